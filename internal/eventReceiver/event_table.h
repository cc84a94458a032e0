// The daemon's own events on the local event socket (the seven that are not the data
// plane's "DP-" events): CP-GetStatus, Profile-Use, Service-GetStatus,
// Network-GetNATType, DeviceAuth-GetStatus, DeviceAuth-Resend and VantleAgent-Down,
// over the services they reach.
//
// Replies: "error" empty plus the event's keys, or "error" set; "CP-GetStatus" and
// "Service-GetStatus" answer with the component's map unchanged ("Service-GetStatus"
// holds only "status").
//
// Thread safety: the handlers may run on any number of threads at once; they keep no
// state, and the services do their own locking.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/deviceAuth/device_auth.h"
#include "internal/network/nat/nat.h"
#include "model/controller.h"
#include "util/result.h"

namespace vantle::eventsender {
class Dispatcher;
}

namespace vantle::eventreceiver {

// What the events reach. RegisterEvents needs every member.
struct Services {
  // The control plane's link-status map; nullopt while there is no control plane.
  std::function<std::optional<nlohmann::json>()> controlPlaneStatus;
  std::function<util::Status(const std::string& name)> useProfile;  // the profile switch
  std::function<nlohmann::json()> serviceStatus;                    // {"status": connected}
  std::function<network::NATType()> detectNATType;
  std::function<deviceauth::Snapshot()> deviceAuth;
  std::function<util::Result<model::controller::MagicLinkResendResult>()> resend;
  // Starts the daemon's shutdown (SIGTERM to the own process).
  std::function<util::Status()> shutdown;
};

// Registers the seven events on `d`.
void RegisterEvents(eventsender::Dispatcher& d, Services services);

}  // namespace vantle::eventreceiver
