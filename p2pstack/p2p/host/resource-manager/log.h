// The resource manager's named logger.
#pragma once

#include "util/log_sink.h"

namespace p2p::rcmgr {

inline const vantle::util::Logger& rcmgrLog() {
  // Never destroyed: scopes may be finished by threads that outlive main.
  static const auto* log = new vantle::util::Logger("rcmgr");
  return *log;
}

}  // namespace p2p::rcmgr
