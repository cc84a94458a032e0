/*
 * Supplies the null manager's notifiee, a new no-op object per call.
 */
#include "p2pstack/core/connmgr/connmgr.h"

namespace p2p::connmgr {

std::shared_ptr<network::Notifiee> NullConnMgr::Notifee() {
  return std::make_shared<network::NoopNotifiee>();
}

}  // namespace p2p::connmgr
