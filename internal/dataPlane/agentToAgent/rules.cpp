/*
 * Checks what another agent sends before this one acts on it, and refuses with a reason instead of
 * altering the value. Addresses and subnets go through IsV4 and V4Net, so IPv6 spellings are
 * refused the same way everywhere. CheckLANSubnet is the shared rule for one subnet: a sharing
 * request fails as a whole on its first bad entry, while an announcement loses its bad entries and
 * keeps the rest. The functions keep no state between calls; the one shared object is a constant
 * table built on first use.
 */
#include "internal/dataPlane/agentToAgent/rules.h"

#include <algorithm>

#include "internal/dataPlane/agentToAgent/messages.h"
#include "util/utf8.h"

namespace vantle::dataplane::agenttoagent {
namespace {

bool IsV4(std::string_view text) {
  auto ip = platform::ParseIP(text);
  return ip && ip->is4() && text.find(':') == std::string_view::npos;
}

util::Result<platform::IPNet> V4Net(std::string_view text) {
  auto cidr = platform::ParseCIDR(text);
  if (!cidr) return cidr.error();
  if (!cidr->ip.is4() || text.find(':') != std::string_view::npos) {
    return util::Errorf("not an IPv4 CIDR: {}", text);
  }
  return cidr->net;
}

bool Overlaps(const platform::IPNet& a, const platform::IPNet& b) {
  if (a.ip.family() != b.ip.family()) return false;
  return a.Contains(b.ip) || b.Contains(a.ip);
}

// Ranges no neighbour's subnet may reach into: the overlay itself, and addresses that
// are never a LAN.
const std::vector<platform::IPNet>& ForbiddenNetworks() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const auto* nets = new std::vector<platform::IPNet>{
      {platform::IPAddr::V4(100, 64, 0, 0), 10},
      {platform::IPAddr::V4(127, 0, 0, 0), 8},
      {platform::IPAddr::V4(169, 254, 0, 0), 16},
      {platform::IPAddr::V4(224, 0, 0, 0), 4},
  };
  return *nets;
}

// Port and protocol together identify a service. The name is not part of the key, which lets
// WhitelistOnlyEdit find the stored entry and then refuse a rename.
bool SameService(const md::Service& a, const md::Service& b) {
  return a.Port == b.Port && a.Protocol == b.Protocol;
}

}  // namespace

util::Status MayServe(const RequestKind& kind, std::string_view peer, const std::vector<std::string>& adminPeers) {
  if (!kind.changes) return {};
  // Peers are compared as exact text. With an empty list every changing request is refused.
  if (std::find(adminPeers.begin(), adminPeers.end(), peer) != adminPeers.end()) return {};
  return util::Errorf("permission denied: peer {} may not {}", peer, kind.type);
}

util::Status CheckDeviceName(std::string_view name) {
  // Must come first: the byte tests below rely on well-formed UTF-8, where 0xC2 and 0xE2 occur
  // only as the first byte of a character.
  if (!util::IsValidUTF8(name)) return util::Error::New("device name is not UTF-8 text");
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Continuation bytes have the form 10xxxxxx and are skipped, so characters are counted, not
    // bytes: "Zoë" is 4 bytes but 3 characters.
    if ((c & 0xC0) != 0x80) ++chars;
    const bool c0 = c < 0x20 || c == 0x7F;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. From C2 A0, the no-break space, onwards the
    // character is allowed.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    // Matches the line and paragraph separators, E2 80 A8 and E2 80 A9; the mask 0xFE folds the
    // two last bytes into one test.
    const bool lineSep = c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80 &&
                         (static_cast<unsigned char>(name[i + 2]) & 0xFE) == 0xA8;
    if (c0 || c1 || lineSep) return util::Error::New("device name holds a control character");
  }
  if (chars == 0) return util::Error::New("device name is empty");
  if (chars > kMaxDeviceNameChars) {
    return util::Errorf("device name is longer than {} characters", kMaxDeviceNameChars);
  }
  return {};
}

util::Status CheckTunnelMode(std::string_view mode) {
  if (mode == "high_throughput" || mode == "low_latency") return {};
  // Text that is not valid UTF-8 is replaced by "?", so its raw bytes do not reach the message.
  return util::Errorf("invalid tunnel mode {:?}", util::IsValidUTF8(mode) ? mode : "?");
}

util::Status CheckRouteToExit(const md::RouteToExitInput& in, const std::vector<std::string>* neighbourTunnelIPs) {
  // DNS and subnets are checked before Enable is looked at, so a malformed value is refused even
  // in a route that is switched off.
  if (!in.DNS.empty() && !IsV4(in.DNS)) return util::Error::New("route to exit: dns is not an IPv4 address");
  for (const auto& s : model::Items(in.Subnets)) {
    if (auto n = V4Net(s); !n) return util::Errorf("route to exit: {}", n.error().Message());
  }
  const std::string& exitIP = in.ExitNode.IP;
  if (!in.Enable) {
    if (!exitIP.empty() && !IsV4(exitIP)) return util::Error::New("route to exit: exit node ip is not an IPv4 address");
    return {};
  }
  if (!IsV4(exitIP)) return util::Error::New("route to exit: exit node ip is not an IPv4 address");
  // A null list skips the membership test, while an empty list refuses every exit node. The
  // comparison is by text, so the address must be spelled as in the list.
  if (neighbourTunnelIPs &&
      std::find(neighbourTunnelIPs->begin(), neighbourTunnelIPs->end(), exitIP) == neighbourTunnelIPs->end()) {
    return util::Errorf("route to exit: {} is not the tunnel address of a neighbour", exitIP);
  }
  return {};
}

util::Status CheckLANSubnet(std::string_view subnet) {
  auto net = V4Net(subnet);
  if (!net) return net.error();
  if (net->bits < kMinLANSubnetBits) {
    return util::Errorf("LAN subnet {} is shorter than /{}", subnet, kMinLANSubnetBits);
  }
  for (const auto& f : ForbiddenNetworks()) {
    if (Overlaps(*net, f)) return util::Errorf("LAN subnet {} overlaps {}", subnet, f.String());
  }
  return {};
}

util::Status CheckLANSubnetSharing(const std::vector<md::LANSubnet>& list) {
  if (list.size() > kMaxLANSubnets) return util::Errorf("more than {} LAN subnets", kMaxLANSubnets);
  for (const auto& s : list) VTRY(CheckLANSubnet(s.Subnet));
  return {};
}

std::vector<md::LANSubnet> FilterAnnouncedSubnets(const std::vector<md::LANSubnet>& list,
                                                  const std::vector<platform::IPNet>& ownNetworks,
                                                  std::vector<std::string>& dropped) {
  std::vector<md::LANSubnet> kept;
  for (const auto& s : list) {
    // The limit counts kept entries, not entries seen, so refused ones use up no room. The loop
    // goes on past it so that each remaining entry still adds its own reason.
    if (kept.size() == kMaxLANSubnets) {
      dropped.push_back(fmt::format("more than {} LAN subnets", kMaxLANSubnets));
      continue;
    }
    if (auto st = CheckLANSubnet(s.Subnet); !st) {
      dropped.push_back(st.error().Message());
      continue;
    }
    // The same text has just passed CheckLANSubnet, which parses it with V4Net, so this result
    // holds a network.
    auto net = V4Net(s.Subnet);
    auto own = std::find_if(ownNetworks.begin(), ownNetworks.end(),
                            [&](const platform::IPNet& o) { return Overlaps(*net, o); });
    if (own != ownNetworks.end()) {
      dropped.push_back(fmt::format("LAN subnet {} overlaps this agent's {}", s.Subnet, own->String()));
      continue;
    }
    kept.push_back(s);
  }
  return kept;
}

util::Result<md::Service> WhitelistOnlyEdit(const std::vector<md::Service>& current, const md::Service& requested) {
  auto it = std::find_if(current.begin(), current.end(),
                         [&](const md::Service& s) { return SameService(s, requested); });
  if (it == current.end()) return util::Error::New("no such service");
  const md::Service& cur = *it;
  // Only these fields are compared. A difference in another one, such as ProxyRunning, is not
  // refused but has no effect, because the result is built from the stored entry.
  const bool same = cur.Name == requested.Name && cur.Type == requested.Type && cur.Username == requested.Username &&
                    cur.ListenIP == requested.ListenIP && cur.ProxyEnabled == requested.ProxyEnabled &&
                    cur.ProxyHTTPS == requested.ProxyHTTPS && cur.ProxyPort == requested.ProxyPort;
  if (!same) return util::Error::New("a neighbour may change only a service's whitelist entry");
  md::Service out = cur;
  out.Whitelist = requested.Whitelist;
  return out;
}

}  // namespace vantle::dataplane::agenttoagent
