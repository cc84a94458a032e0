// The run-time switches of the data plane: the tunnel mode, the DHT and mDNS workers,
// the relay connector and the hole-punch runtime, the relay settings and the session
// reporter. The workers follow the protocol of internal/overlay/switch_worker.h.
#include "internal/billing/session_reporter.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/receive_datagram.h"
#include "internal/logger/logger.h"

namespace vantle::dataplane::forwarding {

namespace {

constexpr std::string_view kModule = "dataplane";

}  // namespace

// ---- tunnel mode ----

void DataPlane::SetTunnelMode(const std::string& mode) {
  std::string old;
  {
    std::unique_lock lk(TunnelModeMux);
    old = TunnelMode;
    TunnelMode = mode;
    // The packet path reads its own copy, once per pass.
    if (Out) Out->mode = ParseTunnelMode(mode);
  }
  if (mode != old && old == "high_throughput" && Out) Out->fast.FlushPendingBatches();
  forwarding::syncDatagramHandlersForTunnelMode(*this);
}

// ---- DHT and mDNS ----

void DataPlane::SetDHTEnabled(bool enable) {
  vantle::overlay::SetDHTEnabled(*this, SecureOption.DisableDHT, enable, timers, kModule);
}

void DataPlane::SetMDNSEnabled(bool enable) {
  vantle::overlay::SetMDNSEnabled(*this, SecureOption.DisableMDNSDiscover, enable, timers, kModule);
}

// ---- relay connector and hole punching ----

void DataPlane::startRelayConnector() {
  vantle::overlay::startRelayConnector(*this, SecureOption.DisableRelayTransport);
}

void DataPlane::startUDPHolePunchRuntime() {
  vantle::overlay::startUDPHolePunchRuntime(*this, SecureOption.DisableUDPHolePunch);
}

void DataPlane::startSwitchableWorkers() {
  vantle::overlay::startSwitchableWorkers(*this, SecureOption.DisableDHT, SecureOption.DisableMDNSDiscover);
}

// ---- session reporter ----

void DataPlane::holePunchSuccessCallback(const std::string& peer, const std::string& device,
                                         const std::string& relay) {
  vantle::overlay::holePunchSuccessCallback(*this, peer, device, relay);
}

void DataPlane::stopSessionReporter() { vantle::overlay::stopSessionReporter(*this); }

void DataPlane::refreshSessionReporter(const std::vector<std::string>& relays) {
  vantle::overlay::refreshSessionReporter(*this, relays);
}

// ---- relay settings ----

void DataPlane::disconnectRelayPeers(const std::vector<std::string>& oldRelays,
                                     const std::vector<std::string>& newRelays) {
  vantle::overlay::disconnectRelayPeers(*this, oldRelays, newRelays, kModule);
}

void DataPlane::SetRelayConfig(const std::vector<std::string>& relays,
                               const std::optional<std::vector<std::string>>& identification, int64_t rateMbps) {
  const int64_t rate = relays.empty() ? kDefaultRelayRateLimit : rateMbps * kBytesPerMbit;
  vantle::overlay::SetRelayConfig(*this, relays, identification, rateMbps, rate, NodeStatus,
                          SecureOption.DisableRelayTransport, SecureOption.DisableUDPHolePunch, kModule);
}

}  // namespace vantle::dataplane::forwarding
