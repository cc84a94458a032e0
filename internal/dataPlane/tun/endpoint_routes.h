// Host routes that pin chosen endpoints to the WAN's default gateway, remembered so
// that they are taken away again. One class serves both planes: the data plane's TUN
// and the control plane's user-space stack each own one set.
//
// Each key is "<destination> <gateway>", the destination in network-with-prefix form
// ("203.0.113.5/32 192.168.1.1"). A route whose delete fails keeps its key, so the next
// removal tries it again instead of leaving a stale route for ever.
//
// Log lines carry module "tun", fn "SetRoute". Thread safety: every method may be
// called from any thread; the lock is never held while the kernel is asked. The
// kernel requests go to the network namespace of the calling thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::dataplane::tun {

class EndpointRoutes {
 public:
  // A host route for `endpoint` (CIDR text) via the default gateway. A key already
  // recorded does nothing; the gateway is looked up every time, so a new gateway makes
  // a new key. Errors: the parse error, the gateway look-up's, "failed to add route for
  // endpoint %s: %v" (nothing recorded).
  util::Status Add(std::string_view endpoint);
  // Deletes the recorded routes of one destination (CIDR text), whatever their gateway.
  // Errors: the parse error; "failed to remove route for endpoint %s: %v" when a delete
  // failed (that key stays). A destination never added is no error.
  util::Status Remove(std::string_view endpoint);
  // Deletes every recorded route; failures are logged as warnings and keep their keys.
  // Always succeeds.
  util::Status RemoveAll();
  std::set<std::string> Keys() const;

 private:
  // Deletes the route of one key; a route already gone counts as deleted.
  static util::Status deleteKey(const std::string& key);

  mutable std::mutex mu_;
  std::set<std::string> keys_;  // guarded by mu_
};

}  // namespace vantle::dataplane::tun
