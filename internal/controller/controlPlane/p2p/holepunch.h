// The control plane's relay-assisted UDP hole punching: the runtime of internal/overlay
// for the controller alone, with the control plane's lines and its controller gate
// (messages dropped while the agent is registered but not connected to the controller
// and relay transport is on).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/overlay/holepunch.h"

namespace vantle::controlplane::overlay {

extern const vantle::overlay::HolePunchPlaneTable kControlPlaneHolePunch;

// Whether a relay's message may start hole punching now; logs the flags and, when it
// may not, the Info line.
bool HolePunchGate(bool disableRelayTransport);

struct HolePunchExtras {
  util::TimerService* timers = nullptr;
  std::shared_ptr<vantle::overlay::PunchNet> net;
  std::function<void(const vantle::overlay::PunchTaskArgs&)> startTask;
  std::function<void()> afterMessage;
};

// Starts the runtime (returns at once). `relays` empty: the current default relay
// list. The controller is the only neighbour; the callback gets an empty device name.
std::shared_ptr<vantle::overlay::HolePunchRuntime> UDPHolePunchViaRelay(
    const util::ContextPtr& ctx, p2p::host::Host& host, vantle::overlay::HolePunchStages& stages,
    std::string agentAddress, util::WaitGroup& wg, std::string controllerID, std::vector<std::string> relays,
    std::vector<std::string> identRelays, bool disableRelayTransport, vantle::overlay::HolePunchSuccessCallback onSuccess,
    HolePunchExtras extras = {});

}  // namespace vantle::controlplane::overlay
