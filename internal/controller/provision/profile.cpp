/*
 * Takes a controller's profile from received bytes to stored records and a restarted control
 * plane. Stream data enters through streamHandler, which reads it and passes ServeProfile a
 * callback for the answer. ServeProfile parses the profile, has RefusalReason judge it on inputs
 * collected beforehand, then renames the host and writes the records before the restart.
 * Process-wide flags remember the outcome, so a later profile can be answered without being
 * applied.
 */
#include "internal/controller/provision/profile.h"

#include <sys/socket.h>

#include <openssl/evp.h>

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/provision/provision_key.h"
#include "internal/controller/provision/provision_log.h"
#include "internal/database/control_plane.h"
#include "model/controller_flags.h"
#include "model/json.h"
#include "platform/net_config.h"

namespace vantle::provision {

namespace ctl = model::controller;

namespace {

constexpr std::string_view kControllerTunnelIP = "100.64.0.1";
constexpr std::string_view kNodeIface = "cp-tun0";
constexpr int kTunnelPrefix = 10;
constexpr std::string_view kDataPlaneTun = "dp-tun0";
// Hex digits of the SHA-256 of a profile that did not parse, enough to match it with
// what the controller sent.
constexpr std::size_t kDigestPrefix = 16;

// Allocated once and not deleted, so a thread still serving a profile at process exit doesn't meet
// a destroyed mutex.
std::mutex& provisionMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Separate from provisionMu because ServeProfile calls Env() while holding that one, and a thread
// must not lock a std::mutex it already holds.
std::mutex& envMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
ProvisionEnvironment& envSlot() {
  static auto* env = new ProvisionEnvironment(DefaultProvisionEnvironment());
  return *env;
}
// Returns a copy, so the callbacks run without envMu held and a concurrent swap can't change them
// midway.
ProvisionEnvironment Env() {
  std::lock_guard lk(envMu());
  return envSlot();
}

// Each byte adds two digits, so the loop stops after 8 of the 32 digest bytes. A failed digest
// gives an empty string.
std::string DigestPrefix(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < len && hex.size() < kDigestPrefix; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// An mDNS stream satisfies both this and OnStream, so it gets the subnet check as well as the peer
// check.
bool OnLan(ProfilePath p) { return p != ProfilePath::kRelayStream; }
bool OnStream(ProfilePath p) { return p != ProfilePath::kTcp; }

std::string HandlerFn(ProfilePath p) {
  return OnStream(p) ? "stream_handler" : "multicast_discover_response_handler";
}

// Collects everything RefusalReason needs, so that function looks up no records itself. An id with
// no record stays empty, and an empty storedAgentID counts as not provisioned.
CheckInput Gather(const ProfileSource& from, const ctl::Profile& profile, std::vector<platform::IPNet> subnets) {
  const config::ConfigOutput cfg = config::VANTLEAGENTCFG();
  CheckInput in;
  in.path = from.path;
  in.provisionKey = cfg.ProvisionKey;
  in.allowLanWithoutKey = cfg.AllowLanProvisioningWithoutKey;
  if (auto node = database::controlplane::GetNodeCfg()) in.storedAgentID = node->Id;
  if (auto peer = database::controlplane::GetPeerCfg()) in.storedControllerID = peer->Id;
  in.source = from.address;
  in.lanSubnets = std::move(subnets);
  in.remotePeer = from.remotePeer;
  in.profileController = profile.VPN.ID;
  return in;
}

std::string TunnelAddress(std::uint32_t ip) { return platform::IPAddr::V4FromUint(ip).String(); }

}  // namespace

std::optional<std::string> RefusalReason(const CheckInput& in) {
  const bool lan = OnLan(in.path);
  // The LAN allowance makes up for a missing key only on LAN paths; a relay stream without a key
  // is refused whatever the setting.
  if (in.provisionKey.empty() && !(lan && in.allowLanWithoutKey)) return "no provision key configured";
  if (lan) {
    bool inside = false;
    // An unknown or non-IPv4 source matches no subnet, and an empty list matches no source.
    for (const auto& net : in.lanSubnets) inside = inside || (in.source.is4() && net.Contains(in.source));
    if (!inside) return fmt::format("source {} is outside the LAN subnets", in.source.String());
  }
  // An empty key gets this far only through the LAN allowance, and then there is no controller to
  // compare with.
  if (!in.provisionKey.empty()) {
    const std::string controller = ProvisionController(in.provisionKey);
    if (in.profileController != controller || (OnStream(in.path) && in.remotePeer != controller)) {
      return "profile is not from the provisioning controller";
    }
  }
  // On the LAN a stored identity stays until its controller itself sends again (a
  // resend after its "ok" got lost); the relay path already proved the controller.
  if (lan && !in.storedAgentID.empty() && in.profileController != in.storedControllerID) {
    return "agent already provisioned";
  }
  return std::nullopt;
}

util::Result<std::vector<platform::IPNet>> HostLanSubnets() {
  VTRY_ASSIGN(auto addrs, platform::ListAllAddresses(AF_INET));
  VTRY_ASSIGN(auto ifaces, platform::ListInterfaces());
  std::vector<platform::IPNet> nets;
  for (const auto& a : addrs) {
    bool skip = a.addr.local.IsLoopback();
    // An address belongs to the interface with the same index. Skipping the data-plane tunnel
    // keeps its network from counting as LAN.
    for (const auto& i : ifaces) skip = skip || (i.index == a.ifindex && (i.loopback || i.name == kDataPlaneTun));
    if (skip) continue;
    platform::IPNet net;
    net.ip = a.addr.local.Masked(a.addr.prefix);
    net.bits = a.addr.prefix;
    nets.push_back(net);
  }
  return nets;
}

util::Status writeCPP2PConfig(const ctl::Profile& p) {
  auto log = ProvisionLog("write_cpp2p_config");
  const std::string ip = TunnelAddress(p.VPN.IP);
  if (auto st = database::controlplane::SaveNodeCfg(std::string(kNodeIface), fmt::format("{}/{}", ip, kTunnelPrefix),
                                                    p.VPN.VANTLEAGENTID, p.VPN.AuthKey, p.VPN.VersionType);
      !st) {
    return util::Errorf("save node config: {}", st.error());
  }
  log.Infof("SaveNodeCfg ipAddr: {}/{}, VANTLEAGENTID: {}, VersionType: {}", ip, kTunnelPrefix, p.VPN.VANTLEAGENTID,
            p.VPN.VersionType);
  if (auto st = database::controlplane::SavePeerCfg(p.VPN.ID, std::string(kControllerTunnelIP)); !st) {
    return util::Errorf("save controller peer config: {}", st.error());
  }
  // SaveSecureOption takes all four switches, so the three the profile doesn't set are read first
  // and written back unchanged.
  const auto secure = database::controlplane::GetSecureOption();
  if (auto st = database::controlplane::SaveSecureOption(p.VPN.DisableDHT, secure.DisableRelayTransport,
                                                         secure.DisableUDPHolePunch, secure.DisableMDNS);
      !st) {
    return util::Errorf("save secure option: {}", st.error());
  }
  // Without this section the stored relays stay; a section without multi_addrs passes an empty
  // list.
  if (p.ControlPlaneRelay) {
    const auto& r = *p.ControlPlaneRelay;
    const std::vector<std::string> relays = r.MultiAddrs.value_or(std::vector<std::string>{});
    VTRY(database::controlplane::UpdateRelayAddrs(relays, r.IdentificationMultiAddrs, r.RateLimitMbps));
    log.Infof(
        "persisted control plane self-owned relay config before restart: relay_addrs=[{}] "
        "identification_relay_addrs=[{}] rate_limit_mbps={}",
        fmt::join(relays, " "), fmt::join(r.IdentificationMultiAddrs.value_or(std::vector<std::string>{}), " "),
        r.RateLimitMbps);
  }
  return {};
}

// The lock is held from the flag checks through the answer, so a second profile waits and then
// sees what the first one did. Each path calls the answer callback exactly once.
void ServeProfile(const std::string& bytes, const ProfileSource& from, const Answer& answer) {
  auto log = ProvisionLog(HandlerFn(from.path));
  auto raw = ProvisionLog("multicast_discover_response_handler");
  if (!OnStream(from.path)) log.Info("received profile from control plane");
  std::lock_guard lk(provisionMu());
  if (OnStream(from.path) && ctl::IsConnectedController.load() != 0) {
    (void)answer("ok");
    return;
  }
  if (ctl::IsProvisioned.load() != 0) {
    log.Info(OnStream(from.path) ? "device already provisioned, ignoring stream"
                                 : "device already provisioned, ignoring multicast discover response");
    (void)answer("ok");
    return;
  }
  if (OnStream(from.path)) log.Info("received profile from control plane");

  auto profile = ParseProfile(bytes);
  if (!profile) {
    log.Debugf("unmarshal profile error: {}", profile.error().Message());
    // Bytes that didn't parse may still contain the private key, so only their size and digest are
    // logged.
    raw.Debugf("error data received: {} bytes, sha256 {}", bytes.size(), DigestPrefix(bytes));
    (void)answer("unmarshal profile error: " + profile.error().Message());
    return;
  }
  std::vector<platform::IPNet> subnets;
  if (OnLan(from.path)) {
    auto nets = Env().lanSubnets();
    if (nets) {
      subnets = std::move(*nets);
    } else {
      // The handler goes on with an empty subnet list, which makes RefusalReason refuse the LAN
      // profile.
      ProvisionLog(HandlerFn(from.path)).WithError(nets.error()).Debug("list LAN subnets error");
    }
  }
  if (auto reason = RefusalReason(Gather(from, *profile, std::move(subnets)))) {
    log.Infof("provisioning refused: {}", *reason);
    (void)answer("provisioning refused: " + *reason);
    return;
  }
  raw.Infof("data received: {}", LoggableProfile(*profile));

  log.Info("start setting device name");
  if (auto st = config::Rename(profile->DeviceName); !st) {
    log.Debugf("setup device name error: {}", st.error().Message());
    (void)answer("setup device name error: " + st.error().Message());
    return;
  }
  log.Info("writing control plane P2P config");
  if (auto st = writeCPP2PConfig(*profile); !st) {
    log.Debugf("write control plane P2P config error: {}", st.error().Message());
    (void)answer("write control plane P2P config error: " + st.error().Message());
    return;
  }
  if (OnStream(from.path)) ctl::IsRegistered.store(1);
  log.Info("restarting control plane p2p connection");
  const auto env = Env();
  // Reached only once the records are stored; a failure before this point returns and leaves the
  // running connection alone.
  env.setControlPlaneStatus("disable");
  env.setControlPlaneStatus("enable");
  log.Info("control plane p2p connection restarted successfully");
  // If the "ok" can't be written, IsProvisioned stays 0 and a resend from the same controller is
  // applied again, restart included.
  if (!answer("ok")) {
    log.Debug("write ok to control plane error: the answer could not be written");
    return;
  }
  ctl::IsProvisioned.store(1);
  log.Info("setup device name and write control plane P2P config successfully");
}

// Without a connection or an IPv4 remote address the source stays unset, and RefusalReason then
// refuses the profile on the LAN path.
void streamHandler(const std::shared_ptr<p2p::network::Stream>& s, ProfilePath path) {
  ProfileSource from{path, {}, {}};
  if (auto conn = s->Conn()) {
    from.remotePeer = conn->RemotePeer().String();
    if (auto ip = conn->RemoteMultiaddr().ValueForProtocol(p2p::multiaddr::P_IP4)) {
      if (auto addr = platform::ParseIP(*ip)) from.address = *addr;
    }
  }
  // One absolute deadline covers the whole profile, so pieces that arrive slowly don't extend it.
  // The stream applies it to Read, and ReadProfile checks it between reads.
  const util::MonoTime deadline = util::SystemClock().Now() + kProfileReadTime;
  (void)s->SetReadDeadline(deadline);
  auto bytes = ReadProfile(
      [&](std::span<std::uint8_t> buf, util::MonoTime) -> util::Result<std::size_t> {
        auto r = s->Read(buf);
        // A read can bring bytes together with an error, so the bytes are passed on before the
        // error is looked at.
        if (r.N > 0) return r.N;
        if (!r.Err || util::Is(r.Err, p2p::manet::ErrEOF)) return std::size_t{0};
        return r.Err;
      },
      deadline);
  if (!bytes) {
    (void)s->Reset();
    return;
  }
  (void)s->SetWriteDeadline(util::SystemClock().Now() + kProfileReadTime);
  ServeProfile(*bytes, from, [&](std::string_view text) {
    return !s->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                .Err;
  });
  (void)s->Close();
}

ProvisionEnvironment DefaultProvisionEnvironment() {
  return {[](std::string_view status) { controlplane::SetStatus(status); }, HostLanSubnets};
}

void SetProvisionEnvironment(ProvisionEnvironment env) {
  std::lock_guard lk(envMu());
  envSlot() = std::move(env);
}

}  // namespace vantle::provision
