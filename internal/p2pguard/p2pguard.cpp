/*
 * Decides whether a multiaddress may be used, so that libp2p traffic is not routed into this
 * agent's own overlay interfaces. A registry maps interface names to prefixes, and each change to
 * it publishes a fresh snapshot that readers reach through a per-thread cache. The guard takes the
 * address's IP, looks it up in the snapshot and asks for the route only when a registered prefix
 * holds it. A route through a registered interface blocks the address, and a failed lookup counts
 * against it too. One process-wide registry and guard serve the free functions at the end.
 */
#include "internal/p2pguard/p2pguard.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/log_sink.h"
#include "util/text.h"

namespace vantle::p2pguard {

namespace mad = p2p::multiaddr;

namespace {

constexpr std::string_view kSubsystem = "p2pguard";

// A text in double quotes, with quotes, backslashes and control bytes escaped.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass unchanged; as negative signed
  // chars they would fall below 0x20 and be escaped.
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

// Ids start at 1, so a thread's zeroed cache matches no registry, and a registry built at a
// destroyed one's address is not mistaken for it.
uint64_t NextRegistryId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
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

// Starts with an empty snapshot rather than null, since Current may dereference it before the
// first Publish.
Registry::Registry() : id_(NextRegistryId()), snap_(std::make_shared<Snapshot>()) {}

// The lock is taken only when the generation or the registry differs from what this thread cached.
// The cache is one per thread, shared by all registries, so the returned reference holds only
// until the thread's next call of Current on any of them.
const Registry::Snapshot& Registry::Current() const {
  struct Cached {
    uint64_t id = 0;
    uint64_t gen = 0;
    std::shared_ptr<const Snapshot> snap;
  };
  thread_local Cached cache;
  const uint64_t gen = gen_.load(std::memory_order_acquire);
  if (cache.id != id_ || cache.gen != gen || !cache.snap) {
    std::shared_lock lk(mu_);
    cache.snap = snap_;
    cache.gen = gen_.load(std::memory_order_relaxed);  // the snapshot's own generation
    cache.id = id_;
  }
  return *cache.snap;
}

// The caller holds mu_ exclusively. The snapshot is built whole and never changed afterwards, so
// readers still holding the old one are undisturbed; the generation moves last to make them fetch
// the new one.
void Registry::Publish() {
  auto next = std::make_shared<Snapshot>();
  for (const auto& [name, nets] : owners_) {
    for (const auto& n : nets) {
      if (n.ip.is4()) {
        const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
        next->v4.push_back({n.ip.v4() & mask, mask});
      } else {
        next->v6.push_back(n);
      }
    }
  }
  next->ifaces.assign(ifaces_.begin(), ifaces_.end());
  snap_ = std::move(next);
  gen_.fetch_add(1, std::memory_order_release);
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
    Publish();
  }
  if (!first.ok()) return first;
  return {};
}

void Registry::Unregister(std::string_view name) {
  std::unique_lock lk(mu_);
  owners_.erase(std::string(name));
  ifaces_.erase(std::string(name));
  Publish();
}

// An IPv4 address (IPv4-mapped ones are held as IPv4) meets IPv4 prefixes only, an
// IPv6 address IPv6 prefixes only.
bool Registry::Snapshot::Contains(const platform::IPAddr& ip) const {
  if (ip.is4()) {
    const uint32_t a = ip.v4();
    for (const auto& n : v4) {
      if ((a & n.mask) == n.net) return true;
    }
    return false;
  }
  for (const auto& n : v6) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

bool Registry::Contains(const platform::IPAddr& ip) const { return ip.valid() && Current().Contains(ip); }

bool Registry::OwnsInterface(std::string_view name) const {
  if (name.empty()) return false;
  const auto& ifaces = Current().ifaces;
  return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
}

bool Registry::Empty() const { return Current().empty(); }

std::vector<std::string> Registry::Interfaces() const { return Current().ifaces; }

// Takes the first ip4 component wherever it stands, otherwise the first ip6 one, and gives nothing
// when there is neither.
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
  if (addr.empty()) return {};
  // The cheap tests on one snapshot: nothing registered, no IP, outside every prefix.
  const auto& snap = registry_.Current();
  if (snap.empty()) return {};
  const auto ip = AddrIP(addr);
  if (!ip || !snap.Contains(*ip)) return {};
  // `snap` is not used past this point: the registry may change during the lookup.
  if (!owner_) {
    WarnRouteUnknown(*ip, nullptr);
    return {Verdict::RouteUnknown, ""};
  }
  auto iface = owner_(*ip);
  if (!iface.ok()) {
    WarnRouteUnknown(*ip, &iface.error());
    return {Verdict::RouteUnknown, ""};
  }
  // Asks the registry afresh, so an interface unregistered during the lookup no longer blocks.
  // This call may also replace the cached snapshot that `snap` refers to.
  if (!registry_.OwnsInterface(*iface)) return {Verdict::Allowed, std::move(*iface)};
  auto sink = util::GetLogSink();
  if (sink->Enabled(util::LogLevel::Debug, kSubsystem)) {
    util::LogField fields[] = {{"module", "p2pguard"}, {"fn", "block_addr"}, {"addr", addr.String()}, {"iface", *iface}};
    sink->Write(util::LogLevel::Debug, kSubsystem, "blocked libp2p address routed through this agent's own overlay",
                fields);
  }
  return {Verdict::Blocked, std::move(*iface)};
}

// Limits the warning to one per interval for the whole guard, not per address. The lock is
// released before the log is written.
void Guard::WarnRouteUnknown(const platform::IPAddr& ip, const util::Error* err) {
  {
    std::lock_guard lk(warnMu_);
    const auto now = clock_.Now();
    if (warned_ && now - lastWarn_ < kRouteWarnInterval) return;
    warned_ = true;
    lastWarn_ = now;
  }
  // The error field stands last so that the span can leave it out when there is no error.
  const util::LogField fields[] = {
      {"module", "p2pguard"}, {"fn", "block_addr"}, {"ip", ip.String()}, {"error", err ? err->Message() : ""}};
  util::Log(util::LogLevel::Warn, kSubsystem, "cannot determine the route for an overlay address, blocking it",
            std::span(fields, err ? 4 : 3));
}

std::vector<mad::Multiaddr> Guard::FilterAddrs(std::vector<mad::Multiaddr> addrs) {
  if (addrs.empty() || registry_.Empty()) return addrs;
  std::erase_if(addrs, [&](const mad::Multiaddr& a) { return BlockAddr(a); });  // order kept
  return addrs;
}

// Once anything is registered, a peer left without addresses is dropped, including one that came
// with none.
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

// The registry must be declared before the guard, which keeps a reference to it.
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

// Blank texts are dropped, so a list of only blanks reaches Register empty and removes the name.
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
