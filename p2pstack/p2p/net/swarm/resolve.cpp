/*
 * Turns multiaddresses that contain DNS names into the addresses they stand for. DNSResolver
 * handles one step: it finds the first DNS component, looks its name up and puts the answers in
 * its place, or for a dnsaddr name takes the matching TXT records. ResolverFromMaDNS repeats that
 * step for dnsaddr names that lead to further dnsaddr names, sharing one output limit among the
 * branches and filtering by the expected peer. Every look-up uses a copy of the base options that
 * carries the caller's context.
 */
#include "p2pstack/p2p/net/swarm/resolve.h"

#include <netinet/in.h>

#include <algorithm>

#include "util/log_sink.h"
#include "p2pstack/core/peer/addr_info.h"

namespace p2p::swarm {

namespace util = vantle::util;
namespace platform = vantle::platform;
using multiaddr::Component;
using multiaddr::Multiaddr;

namespace {

const util::Logger& ResolveLog() {
  // Allocated once and not freed, so logging still works while other statics are being destroyed
  // at exit.
  static const auto* l = new util::Logger("swarm2");
  return *l;
}

bool IsDNSCode(uint64_t code) {
  return code == multiaddr::P_DNS || code == multiaddr::P_DNS4 || code == multiaddr::P_DNS6 ||
         code == multiaddr::P_DNSADDR;
}

// Compares whole components rather than text. The size check keeps the iterator below from
// pointing before the start; an empty tail matches everything.
bool EndsWith(const std::vector<Component>& all, const std::vector<Component>& tail) {
  if (tail.size() > all.size()) return false;
  return std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// Gives an empty address if the component cannot be built, which Resolve skips.
Multiaddr FromIP(const platform::IPAddr& ip) {
  auto c = Component::FromRaw(ip.is4() ? multiaddr::P_IP4 : multiaddr::P_IP6, ByteView(ip.data(), ip.size()));
  return c.ok() ? Multiaddr(*c) : Multiaddr();
}

// Keeps at most `limit` addresses (none for a limit of 0 or less).
void CutTo(std::vector<Multiaddr>& addrs, int limit) {
  // Converting a negative limit straight to size_t would make it huge and cut nothing.
  const size_t n = limit > 0 ? static_cast<size_t>(limit) : 0;
  if (addrs.size() > n) addrs.resize(n);
}

}  // namespace

std::vector<Multiaddr> ParseDNSAddrRecords(std::span<const std::string> records, const Multiaddr& suffix) {
  const std::vector<Component> tail = suffix.Components();
  std::vector<Multiaddr> out;
  for (const std::string& r : records) {
    if (!r.starts_with(kDNSAddrTXTPrefix)) continue;
    auto addr = Multiaddr::FromString(std::string_view(r).substr(kDNSAddrTXTPrefix.size()));
    if (!addr.ok()) continue;
    if (!tail.empty() && !EndsWith(addr->Components(), tail)) continue;
    out.push_back(std::move(*addr));
  }
  return out;
}

DNSResolver::DNSResolver(platform::DNSQueryOptions base) : base_(std::move(base)) {}

platform::DNSQueryOptions DNSResolver::Options(const util::ContextPtr& ctx) const {
  // Works on a copy, so base_ stays unchanged and concurrent calls do not see each other's
  // context.
  platform::DNSQueryOptions o = base_;
  o.ctx = ctx;
  return o;
}

util::Result<std::vector<platform::IPAddr>> DNSResolver::LookupIPAddr(const util::ContextPtr& ctx,
                                                                      std::string_view host) const {
  return platform::LookupIPAddrs(host, AF_UNSPEC, Options(ctx));
}

util::Result<std::vector<std::string>> DNSResolver::LookupTXT(const util::ContextPtr& ctx,
                                                              std::string_view name) const {
  // The name is queried as given; only Resolve adds the "_dnsaddr." prefix.
  return platform::LookupTXT(name, Options(ctx));
}

util::Result<std::vector<Multiaddr>> DNSResolver::Resolve(const util::ContextPtr& ctx,
                                                          const Multiaddr& maddr) const {
  const std::vector<Component> comps = maddr.Components();
  auto at = std::find_if(comps.begin(), comps.end(), [](const Component& c) { return IsDNSCode(c.Code()); });
  if (at == comps.end()) return std::vector<Multiaddr>{maddr};
  // Splits around the name: "/dns4/both.test/tcp/4001" gives an empty prefix, the name "both.test"
  // and the rest "/tcp/4001".
  std::vector<Multiaddr> before(comps.begin(), at), after(at + 1, comps.end());
  const Multiaddr prefix = Multiaddr::Join(before);
  const Multiaddr rest = Multiaddr::Join(after);
  const std::string name = at->Value();

  std::vector<Multiaddr> out;
  if (at->Code() == multiaddr::P_DNSADDR) {
    VTRY_ASSIGN(auto records, LookupTXT(ctx, std::string(kDNSAddrNamePrefix) + name));
    // The records already end with the rest, so appending it would repeat it. For
    // "/dnsaddr/boot.test/p2p/X" the query is "_dnsaddr.boot.test" and only records ending in
    // "/p2p/X" remain.
    for (Multiaddr& a : ParseDNSAddrRecords(records, rest)) out.push_back(prefix.Encapsulate(a));
    return out;
  }
  const int family = at->Code() == multiaddr::P_DNS4 ? AF_INET
                     : at->Code() == multiaddr::P_DNS6 ? AF_INET6
                                                      : AF_UNSPEC;
  VTRY_ASSIGN(auto ips, platform::LookupIPAddrs(name, family, Options(ctx)));
  for (const auto& ip : ips) {
    Multiaddr a = FromIP(ip);
    if (!a.empty()) out.push_back(prefix.Encapsulate(a).Encapsulate(rest));
  }
  return out;
}

ResolverFromMaDNS::ResolverFromMaDNS(std::shared_ptr<const DNSResolver> resolver)
    : resolver_(std::move(resolver)) {}

std::shared_ptr<ResolverFromMaDNS> ResolverFromMaDNS::Default() {
  return std::make_shared<ResolverFromMaDNS>(std::make_shared<const DNSResolver>());
}

util::Result<std::vector<Multiaddr>> ResolverFromMaDNS::ResolveDNSAddr(const util::ContextPtr& ctx,
                                                                       const peer::ID& expected,
                                                                       const Multiaddr& maddr,
                                                                       int recursionLimit, int outputLimit) {
  // Tested before the recursion limit, so a limit of 0 gives an empty result and sends no query.
  if (outputLimit <= 0) return std::vector<Multiaddr>{};
  if (recursionLimit <= 0) return std::vector<Multiaddr>{maddr};
  VTRY_ASSIGN(auto results, resolver_->Resolve(ctx, maddr));
  // Cutting before the split bounds the number of nested look-ups as well as the results.
  CutTo(results, outputLimit);

  std::vector<Multiaddr> resolved, to_resolve;
  for (Multiaddr& a : results) {
    // Only a leading dnsaddr is followed. Other addresses count as resolved and come ahead of the
    // nested results in the output.
    auto first = a.First();
    (first && first->Code() == multiaddr::P_DNSADDR ? to_resolve : resolved).push_back(std::move(a));
  }
  const int n = static_cast<int>(to_resolve.size());
  for (int i = 0; i < n; ++i) {
    // Leaves one place for each name still to come. With a limit of 10, 3 resolved and 2 names,
    // the first may return 10 - 3 - 2 + 1 = 6; if it does, the second may return 10 - 9 - 1 + 1 =
    // 1. The limit passed down therefore stays at least 1.
    const int limit = outputLimit - static_cast<int>(resolved.size()) - (n - i) + 1;
    // The falling recursion limit is what ends a loop of names that point at each other.
    auto more = ResolveDNSAddr(ctx, expected, to_resolve[i], recursionLimit - 1, limit);
    if (!more.ok()) {
      ResolveLog().Warnf("failed to resolve dnsaddr {} {}: ", to_resolve[i].String(), more.error().Message());
      continue;
    }
    for (Multiaddr& a : *more) resolved.push_back(std::move(a));
  }
  CutTo(resolved, outputLimit);

  if (!expected.empty()) {
    std::erase_if(resolved, [&](const Multiaddr& a) {
      auto last = a.Last();
      // An address that names no peer at its end cannot contradict the expected one and stays. One
      // whose peer ID cannot be read is dropped. The filter follows the cuts, so the result can be
      // shorter than outputLimit.
      if (!last || last->Code() != multiaddr::P_P2P) return false;
      auto id = peer::IDFromP2PAddr(Multiaddr(*last));
      return !id.ok() || !(*id == expected);
    });
  }
  return resolved;
}

util::Result<std::vector<Multiaddr>> ResolverFromMaDNS::ResolveDNSComponent(const util::ContextPtr& ctx,
                                                                            const Multiaddr& maddr,
                                                                            int outputLimit) {
  // The look-up runs whatever the output limit is; a limit of 0 or less only empties the result
  // afterwards.
  VTRY_ASSIGN(auto results, resolver_->Resolve(ctx, maddr));
  CutTo(results, outputLimit);
  return results;
}

}  // namespace p2p::swarm
