#include "internal/p2pguard/p2pguard.h"

#include <fmt/format.h>

#include "util/log_sink.h"
#include "util/text.h"

namespace vantle::p2pguard {

namespace mad = p2p::multiaddr;

namespace {

constexpr std::string_view kSubsystem = "p2pguard";

// A text in double quotes, with quotes, backslashes and control bytes escaped.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

util::Result<platform::IPNet> ParsePrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto cidr = platform::ParseCIDR(text);
    if (cidr.ok()) return cidr->net;
  } else if (auto ip = platform::ParseIP(text)) {
    // ParseIP folds an IPv4-mapped text onto its IPv4 address: a 32-bit host prefix.
    return platform::IPNet{*ip, static_cast<int>(ip->size() * 8)};
  }
  return util::Error::New("not an IP address or CIDR");
}

util::Status Registry::Register(std::string_view name, const std::vector<std::string>& prefixes) {
  if (name.empty()) return util::Error::New("p2pguard: interface name is required");
  std::vector<platform::IPNet> nets;
  util::Error first;
  for (const auto& text : prefixes) {
    if (text.empty()) continue;
    auto net = ParsePrefix(text);
    if (net.ok()) {
      nets.push_back(*net);
    } else if (first.ok()) {
      first = util::Errorf("p2pguard: invalid prefix {} for {}: {}", QuoteText(text), name, net.error());
    }
  }
  {
    std::unique_lock lk(mu_);
    std::string key(name);
    if (nets.empty()) {
      owners_.erase(key);
      ifaces_.erase(key);
    } else {
      owners_[key] = std::move(nets);
      ifaces_.insert(std::move(key));
    }
  }
  if (!first.ok()) return first;
  return {};
}

void Registry::Unregister(std::string_view name) {
  std::unique_lock lk(mu_);
  owners_.erase(std::string(name));
  ifaces_.erase(std::string(name));
}

bool Registry::Contains(const platform::IPAddr& ip) const {
  if (!ip.valid()) return false;
  std::shared_lock lk(mu_);
  for (const auto& [name, nets] : owners_) {
    for (const auto& n : nets) {
      if (n.Contains(ip)) return true;  // IPNet never matches across families
    }
  }
  return false;
}

bool Registry::OwnsInterface(std::string_view name) const {
  if (name.empty()) return false;
  std::shared_lock lk(mu_);
  return ifaces_.contains(std::string(name));
}

bool Registry::Empty() const {
  std::shared_lock lk(mu_);
  return owners_.empty();
}

std::vector<std::string> Registry::Interfaces() const {
  std::shared_lock lk(mu_);
  return {ifaces_.begin(), ifaces_.end()};
}

std::optional<platform::IPAddr> AddrIP(const mad::Multiaddr& addr) {
  std::optional<platform::IPAddr> v4, v6;
  addr.ForEach([&](const mad::Component& c) {
    if (c.Code() == mad::P_IP4 && !v4) {
      v4 = platform::IPAddr::FromBytes(c.RawValue().data(), c.RawValue().size());
      return false;  // an ip4 component wins over any ip6 one
    }
    if (c.Code() == mad::P_IP6 && !v6) v6 = platform::IPAddr::FromBytes(c.RawValue().data(), c.RawValue().size());
    return true;
  });
  auto& ip = v4 ? v4 : v6;
  if (ip && !ip->valid()) return std::nullopt;
  return ip;
}

Guard::Guard(Registry& registry, RouteOwner owner, util::Clock& clock)
    : registry_(registry), owner_(std::move(owner)), clock_(clock) {}

Guard::Decision Guard::Decide(const mad::Multiaddr& addr) {
  if (addr.empty() || registry_.Empty()) return {};
  auto ip = AddrIP(addr);
  if (!ip || !registry_.Contains(*ip)) return {};
  if (!owner_) {
    WarnRouteUnknown(*ip, nullptr);
    return {Verdict::RouteUnknown, ""};
  }
  auto iface = owner_(*ip);
  if (!iface.ok()) {
    WarnRouteUnknown(*ip, &iface.error());
    return {Verdict::RouteUnknown, ""};
  }
  if (!registry_.OwnsInterface(*iface)) return {Verdict::Allowed, std::move(*iface)};
  util::LogField fields[] = {{"module", "p2pguard"}, {"fn", "block_addr"}, {"addr", addr.String()}, {"iface", *iface}};
  util::Log(util::LogLevel::Debug, kSubsystem, "blocked libp2p address routed through this agent's own overlay",
            fields);
  return {Verdict::Blocked, std::move(*iface)};
}

void Guard::WarnRouteUnknown(const platform::IPAddr& ip, const util::Error* err) {
  {
    std::lock_guard lk(warnMu_);
    const auto now = clock_.Now();
    if (warned_ && now - lastWarn_ < kRouteWarnInterval) return;
    warned_ = true;
    lastWarn_ = now;
  }
  std::vector<util::LogField> fields = {{"module", "p2pguard"}, {"fn", "block_addr"}, {"ip", ip.String()}};
  if (err) fields.push_back({"error", err->Message()});
  util::Log(util::LogLevel::Warn, kSubsystem, "cannot determine the route for an overlay address, blocking it",
            fields);
}

std::vector<mad::Multiaddr> Guard::FilterAddrs(std::vector<mad::Multiaddr> addrs) {
  if (addrs.empty() || registry_.Empty()) return addrs;
  std::vector<mad::Multiaddr> kept;
  kept.reserve(addrs.size());
  for (auto& a : addrs) {
    if (!BlockAddr(a)) kept.push_back(std::move(a));
  }
  return kept;
}

std::vector<p2p::peer::AddrInfo> Guard::FilterAddrInfos(std::vector<p2p::peer::AddrInfo> infos) {
  if (infos.empty() || registry_.Empty()) return infos;
  std::vector<p2p::peer::AddrInfo> kept;
  for (auto& info : infos) {
    info.Addrs = FilterAddrs(std::move(info.Addrs));
    if (!info.Addrs.empty()) kept.push_back(std::move(info));
  }
  return kept;
}

namespace {

struct Defaults {
  Registry registry;
  Guard guard{registry, NetlinkRouteOwner};
};

Defaults& InitDefault() {
  static Defaults* d = new Defaults();  // lives until exit: dial tasks may outlive main
  return *d;
}

}  // namespace

Guard& Default() { return InitDefault().guard; }
Registry& DefaultRegistry() { return InitDefault().registry; }

util::Status RegisterOverlay(std::string_view name, const std::vector<std::string>& prefixes) {
  std::vector<std::string> trimmed;
  for (const auto& p : prefixes) {
    auto t = util::TrimSpace(p);
    if (!t.empty()) trimmed.emplace_back(t);
  }
  return DefaultRegistry().Register(name, trimmed);
}

void UnregisterOverlay(std::string_view name) { DefaultRegistry().Unregister(name); }

}  // namespace vantle::p2pguard
