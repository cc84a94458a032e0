// The configuration routes under "/api/v1/config": the basic save (provision key, host
// name and the two switches), the full save (also the four ports, with its checks, the
// management servers re-bound and the planes restarted), and the read.
//
// - Both saves hold the configuration lock from their first step to their reply, the
//   report, the port hand-over and the plane restarts of a full save included.
// - The provision key is a secret: the read answers "********" when one is set and ""
//   when not; a save given "********" keeps the stored key, and so does a full save
//   given "". Port texts are made canonical before the checks and the store.
// - After a full save the proxies of a management port whose port in force changed
//   move, the server takes its new port (the handler waits until it did, at most
//   kPortHandOverWait), and a plane whose tunnel port in force changed restarts when it
//   was running; one that was off stays off.
//
// Thread safety: the handlers may run on any number of threads; all three are blocking
// routes (the file, the report, the plane restarts).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "api/features/config/checks.h"
#include "internal/webServer/context.h"
#include "util/chan.h"

namespace vantle::api::features::config {

inline constexpr std::string_view kMaskedKey = "********";
inline constexpr std::chrono::seconds kPortHandOverWait{30};

webserver::HandlerFunc SaveBasicConfig();  // POST /config/basic
webserver::HandlerFunc SaveConfig();       // POST /config/
webserver::HandlerFunc LoadConfig();       // GET /config/

// What a full save sets going once the file is written. The defaults are the daemon's
// own; tests put stand-ins in their place.
struct SaveEffects {
  std::function<void()> saveToController;
  std::function<void(std::string_view port)> startProxy;
  std::function<void(std::string_view port)> stopProxy;
  util::Chan<std::string>* httpPortChange = nullptr;
  util::Chan<std::string>* httpsPortChange = nullptr;
  // Each restarts its plane when it runs, and says whether it did.
  std::function<bool()> restartControlPlane;
  std::function<bool()> restartDataPlane;
  PortProbe probe;
  // The basic save's provision-key setter.
  std::function<util::Status(const std::string&)> setProvisionKey;
};
SaveEffects DefaultEffects();
void SetEffects(SaveEffects effects);

}  // namespace vantle::api::features::config
