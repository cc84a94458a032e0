// The provisioning profile a controller sends: read, checked, stored and answered.
//
// A profile arrives on TCP 9131 (the LAN) or on a "/controlplane-discover/v1" stream
// of a discovery node (the mDNS node on the LAN, or the relay node). Either way the
// bytes are read by one reader (ReadProfile: one whole JSON value, the end of the
// stream or kMaxProfileBytes, within kProfileReadTime) and handled by ServeProfile,
// which answers "ok" or an error text and closes nothing itself.
//
// A profile hands this agent a new control-plane identity and its controller, so it is
// applied only from the controller the provision key names (and, on the LAN, from a
// host inside one of this host's subnets, while the agent has no controller yet or the
// profile names the same one again). The private key it carries (vpn.AuthKey) goes
// only into the control-plane node record: never into a log line, error or answer.
//
// Thread safety: profiles are handled one at a time under one process-wide lock,
// which also covers the control-plane restart; every function may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/provision/profile_reader.h"
#include "model/controller.h"
#include "p2pstack/core/network/conn.h"
#include "platform/ip.h"
#include "util/clock.h"
#include "util/result.h"

namespace vantle::provision {

inline constexpr std::string_view kDiscoverProtocol = "/controlplane-discover/v1";

enum class ProfilePath {
  kTcp,          // TCP 9131
  kLanStream,    // a stream of the mDNS discovery node
  kRelayStream,  // a stream of the relay discovery node
};

// What the checks know about one profile.
struct CheckInput {
  ProfilePath path = ProfilePath::kTcp;
  std::string provisionKey;            // the configured key
  bool allowLanWithoutKey = false;     // agent.allow_lan_provisioning_without_key
  std::string storedAgentID;           // the control-plane node record's id, "" when none
  std::string storedControllerID;      // the controller peer record's id
  platform::IPAddr source;             // the sender's address (LAN paths)
  std::vector<platform::IPNet> lanSubnets;
  std::string remotePeer;              // the stream's authenticated peer (stream paths)
  std::string profileController;       // the profile's vpn.id
};
// Why the profile must not be applied; none when it may.
std::optional<std::string> RefusalReason(const CheckInput& in);

// The IPv4 networks of this host's interfaces, loopback and the data-plane TUN left out.
util::Result<std::vector<platform::IPNet>> HostLanSubnets();

// Writes the answer; false when it could not be written.
using Answer = std::function<bool(std::string_view text)>;

// Where one profile came from.
struct ProfileSource {
  ProfilePath path = ProfilePath::kTcp;
  platform::IPAddr address;  // the sender (invalid when unknown)
  std::string remotePeer;    // stream paths
};

// Handles one profile's bytes: answers "ok" to a profile already applied, refuses or
// applies it (records, host name, control-plane restart), then answers.
void ServeProfile(const std::string& bytes, const ProfileSource& from, const Answer& answer);

// Stores the profile's control-plane records: node, controller, DHT switch and, when the
// profile has them, the relays. The first failed store is returned.
util::Status writeCPP2PConfig(const model::controller::Profile& p);

// The "/controlplane-discover/v1" handler of a discovery node: reads the profile,
// serves it, writes the answer and closes the stream.
void streamHandler(const std::shared_ptr<p2p::network::Stream>& s, ProfilePath path);

// What provisioning calls outside itself; tests swap it.
struct ProvisionEnvironment {
  std::function<void(std::string_view status)> setControlPlaneStatus;  // "disable", "enable"
  std::function<util::Result<std::vector<platform::IPNet>>()> lanSubnets;
};
ProvisionEnvironment DefaultProvisionEnvironment();
void SetProvisionEnvironment(ProvisionEnvironment env);

}  // namespace vantle::provision
