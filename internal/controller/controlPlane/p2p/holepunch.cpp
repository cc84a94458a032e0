/*
 * Binds the shared hole punching runtime to the controller as its single neighbour.
 * UDPHolePunchViaRelay turns its arguments into callbacks that the runtime can call later: the
 * neighbour map, the tunnel address, the public address lookup and the gate. The gate reads the
 * process-wide controller flags on each call, so a change of connection state takes effect without
 * a restart of the runtime.
 */
#include "internal/controller/controlPlane/p2p/holepunch.h"

#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"

namespace vantle::controlplane::overlay {

const vantle::overlay::HolePunchPlaneTable kControlPlaneHolePunch = {
    .module = "controlplane",
    .startFn = "udp_holepunch",
    .startLine = "UDP hole punching service initiated via relay",
    .exitFn = "udp_hole_punch_via_relay",
    .exitLine = "Exiting UDP hole punching via relay",
    .clearLine = true,
    .warnLines = true,
    .capitalSent = true,
    .streamLines = true,
    .missingLinkLine = false,
    .taskLines = true,
    .pauseInfo = true,
};

bool HolePunchGate(bool disableRelayTransport) {
  const bool connected = model::controller::IsConnectedController.load() == 1;
  const bool registered = model::controller::IsRegistered.load() == 1;
  auto log = logger::With({{"module", "controlplane"}, {"fn", "udp_holepunch"}});
  log.Debugf("isConnectedController: {}, isRegistered: {}, disableRelayTransport: {}", connected, registered,
             disableRelayTransport);
  // All three conditions must hold to refuse. Registered, not connected and relay transport on
  // gives false; an agent not yet registered passes, and so does any agent with relay transport
  // disabled.
  if (!connected && !disableRelayTransport && registered) {
    log.Info("Not connected to controller, skipping UDP hole punching");
    return false;
  }
  return true;
}

std::shared_ptr<vantle::overlay::HolePunchRuntime> UDPHolePunchViaRelay(
    const util::ContextPtr& ctx, p2p::host::Host& host, vantle::overlay::HolePunchStages& stages,
    std::string agentAddress, util::WaitGroup& wg, std::string controllerID, std::vector<std::string> relays,
    std::vector<std::string> identRelays, bool disableRelayTransport, vantle::overlay::HolePunchSuccessCallback onSuccess,
    HolePunchExtras extras) {
  vantle::overlay::HolePunchParams p;
  p.relays = relays.empty() ? RelayPlane().DefaultRelayAddrs() : std::move(relays);
  // Copied, not moved, because the public address callback below captures the same list.
  p.identRelays = identRelays;
  // Only the address is kept, so the caller's stages must outlive the runtime's use of them; the
  // same holds for the host captured by reference below.
  p.stages = &stages;
  p.neighbours = [id = std::move(controllerID)] { return std::map<std::string, std::string>{{id, ""}}; };
  p.tunnelAddress = [a = std::move(agentAddress)] { return a; };
  // An empty callback leaves p.onSuccess unset; wrapping it regardless would make a callable that
  // throws when it is invoked. The wrapper drops the device name it receives and passes ""
  // instead.
  if (onSuccess) {
    p.onSuccess = [cb = std::move(onSuccess)](const std::string& peer, const std::string&, const std::string& relay) {
      cb(peer, "", relay);
    };
  }
  p.publicAddr = [&host, identRelays](const util::ContextPtr& c) { return GetPublicMultiAddress(c, host, identRelays); };
  p.gate = [disableRelayTransport] { return HolePunchGate(disableRelayTransport); };
  p.timers = extras.timers;
  p.net = std::move(extras.net);
  p.startTask = std::move(extras.startTask);
  p.afterMessage = std::move(extras.afterMessage);
  return vantle::overlay::UDPHolePunchViaRelay(kControlPlaneHolePunch, ctx, host, wg, std::move(p));
}

}  // namespace vantle::controlplane::overlay
