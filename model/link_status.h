// What both planes' link-status records (model::dataplane::LinkStatus, one per joined
// peer, and model::controller::LinkStatus, the controller link) show while a link is
// offline. Plain functions on values; no locking.
#pragma once

#include <string>

namespace vantle::model {

// Status "offline", protocol and endpoint "unknown", rates, latency and jitter zero;
// the byte counts are left to their owners.
template <class L>
void MarkLinkOffline(L& l) {
  l.Status = "offline";
  l.Protocol = "unknown";
  l.EndPoint = "unknown";
  l.TxPerSec = 0;
  l.RxPerSec = 0;
  l.Latency = 0;
  l.Jitter = 0;
}

}  // namespace vantle::model
