/*
 * Turns the addresses stored for a peer into the list to dial. AddrsForDial drives the path:
 * ResolveAddrs expands names through ChainResolvers, SortUnique merges duplicates, and
 * FilterKnownUndialables drops what cannot or need not be dialled, with an error for some of the
 * drops. The survivors are handed to add_peer_addrs before they are returned. Transports, listen
 * addresses, filter and gater come in through DialAddrSources; an unset listen source, filter or
 * gater only skips its own check.
 */
#include "p2pstack/p2p/net/swarm/dial_addrs.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "util/log_sink.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/net/swarm/resolve.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"

namespace p2p::swarm {

namespace util = vantle::util;
using multiaddr::Component;
using multiaddr::Multiaddr;

namespace {

const util::Logger& DialAddrsLog() {
  static const auto* l = new util::Logger("swarm2");
  return *l;
}

std::shared_ptr<transport::Transport> TransportFor(const DialAddrSources& src, const Multiaddr& a) {
  return src.transport_for_dialing ? src.transport_for_dialing(a) : nullptr;
}

network::MultiaddrDNSResolver& ResolverOf(const DialAddrSources& src) {
  if (src.resolver) return *src.resolver;
  // Created on first use and deliberately never destroyed, so the returned reference stays valid
  // even during process shutdown.
  static auto* fallback = new std::shared_ptr<ResolverFromMaDNS>(ResolverFromMaDNS::Default());
  return **fallback;
}

// The first component after any leading ip6zone components.
std::optional<Component> DecidingComponent(const Multiaddr& a) {
  std::optional<Component> out;
  a.ForEach([&](const Component& c) {
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    out = c;
    return false;
  });
  return out;
}

// ff02::/16-style link-local multicast (scope 2).
bool IsIP6LinkLocalMulticast(const Multiaddr& a) {
  auto c = DecidingComponent(a);
  if (!c || c->Code() != multiaddr::P_IP6) return false;
  auto raw = c->RawValue();
  // The length check comes first because the next two bytes are indexed. Only the low four bits of
  // the second byte are the scope, so ff02 and ff12 both match while ff05 does not.
  return raw.size() == 16 && raw[0] == 0xff && (raw[1] & 0x0f) == 0x02;
}

// Exactly ip4 or ip6, then udp, then quic (draft-29), and nothing else.
bool IsQUICDraft29(const Multiaddr& a) {
  auto comps = a.Components();
  return comps.size() == 3 &&
         (comps[0].Code() == multiaddr::P_IP4 || comps[0].Code() == multiaddr::P_IP6) &&
         comps[1].Code() == multiaddr::P_UDP && comps[2].Code() == multiaddr::P_QUIC;
}

using PairSet = std::set<std::pair<std::vector<uint8_t>, uint16_t>>;

// An address without a usable IP and port adds nothing, so it can never cause another address to
// be dropped.
void AddPair(PairSet& set, const Multiaddr& a, uint64_t port) {
  if (auto ipp = AddrPort(a, port); ipp.ok()) set.emplace(std::move(ipp->ip), ipp->port);
}

bool InSet(const PairSet& set, const Multiaddr& a, uint64_t port) {
  auto ipp = AddrPort(a, port);
  return ipp.ok() && set.count({ipp->ip, ipp->port}) > 0;
}

}  // namespace

bool StartsWithDNSADDR(const Multiaddr& addr) {
  auto first = addr.First();
  return first && first->Code() == multiaddr::P_DNSADDR;
}

bool StartsWithDNSComponent(const Multiaddr& addr) {
  auto first = addr.First();
  if (!first) return false;
  const uint64_t c = first->Code();
  return c == multiaddr::P_DNS || c == multiaddr::P_DNS4 || c == multiaddr::P_DNS6;
}

// False also when no transport handles the address.
bool NonProxyAddr(const DialAddrSources& src, const Multiaddr& addr) {
  auto t = TransportFor(src, addr);
  return t && !t->Proxy();
}

// Only the last component is looked at, so a relay address ending in /p2p/R/p2p-circuit/p2p/X
// loses /p2p/X and keeps the relay's own ID.
std::vector<Multiaddr> StripP2PComponent(std::vector<Multiaddr> addrs) {
  for (Multiaddr& a : addrs) {
    auto [head, last] = a.SplitLast();
    if (last && last->Code() == multiaddr::P_P2P) a = head;
  }
  return addrs;
}

std::vector<Multiaddr> SortUnique(std::vector<Multiaddr> addrs) {
  // Each address as the list of its components' binary forms: lexicographic order on
  // that list is component-wise and puts a leading part first.
  std::vector<std::pair<std::vector<std::string>, size_t>> keys;
  keys.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::vector<std::string> parts;
    for (const Component& c : addrs[i].Components()) {
      const Multiaddr one(c);
      ByteView b = one.bytes();
      parts.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    }
    keys.emplace_back(std::move(parts), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Multiaddr> out;
  out.reserve(addrs.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    // Equal keys are neighbours after the sort. The comparison uses the keys, never the addresses,
    // because earlier addresses have already been moved out.
    if (k > 0 && keys[k].first == keys[k - 1].first) continue;
    out.push_back(std::move(addrs[keys[k].second]));
  }
  return out;
}

// The IP must come first, apart from zone components, and the port is the value of the protocol
// whose code is passed in. The result holds 4 or 16 raw bytes, so an IPv4 and an IPv6 address
// never compare equal.
util::Result<IPPort> AddrPort(const Multiaddr& addr, uint64_t port) {
  auto ipc = DecidingComponent(addr);
  if (!ipc || (ipc->Code() != multiaddr::P_IP4 && ipc->Code() != multiaddr::P_IP6)) {
    return util::Error::New("multiaddr does not start with an IP address");
  }
  VTRY_ASSIGN(std::string text, addr.ValueForProtocol(port));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing characters: "4001" parses, "4001x" does not.
  if (ec != std::errc() || end != text.data() + text.size()) return util::Errorf("invalid port {}", text);
  auto raw = ipc->RawValue();
  if (raw.size() != 4 && raw.size() != 16) return util::Errorf("failed to parse IP {}", ipc->Value());
  return IPPort{std::vector<uint8_t>(raw.begin(), raw.end()), static_cast<uint16_t>(n)};
}

std::vector<Multiaddr> FilterLowPriorityAddresses(std::vector<Multiaddr> addrs) {
  PairSet quic_v1, tcp;
  for (const Multiaddr& a : addrs) {
    // A webtransport address can also contain quic-v1, and a websocket address contains tcp. Both
    // are skipped here, otherwise they would enter the preferred sets and cause their own removal
    // below.
    if (a.HasProtocol(multiaddr::P_WEBTRANSPORT)) continue;
    if (a.HasProtocol(multiaddr::P_QUIC_V1)) {
      AddPair(quic_v1, a, multiaddr::P_UDP);
    } else if (a.HasProtocol(multiaddr::P_WS) || a.HasProtocol(multiaddr::P_WSS)) {
      continue;
    } else if (a.HasProtocol(multiaddr::P_TCP)) {
      AddPair(tcp, a, multiaddr::P_TCP);
    }
  }
  std::erase_if(addrs, [&](const Multiaddr& a) {
    if (a.HasProtocol(multiaddr::P_WEBTRANSPORT) || a.HasProtocol(multiaddr::P_QUIC)) {
      return InSet(quic_v1, a, multiaddr::P_UDP);
    }
    if (a.HasProtocol(multiaddr::P_WS) || a.HasProtocol(multiaddr::P_WSS)) return InSet(tcp, a, multiaddr::P_TCP);
    return false;
  });
  return addrs;
}

// The order of the steps matters. Addresses without a transport go first, so that an undialable
// quic-v1 address cannot displace a webtransport one that works. The black-hole filter then sees
// only the addresses left after that preference, and the gater is asked last, about addresses that
// passed everything else. Low-priority, unspecified and link-local addresses vanish without an
// error.
std::pair<std::vector<Multiaddr>, std::vector<util::Error>> FilterKnownUndialables(
    const DialAddrSources& src, const peer::ID& p, std::vector<Multiaddr> addrs) {
  std::vector<Multiaddr> ours;
  if (src.interface_listen_addresses) {
    if (auto listen = src.interface_listen_addresses(); listen.ok()) {
      for (Multiaddr& a : *listen) {
        auto first = a.First();
        if (first && (first->Code() == multiaddr::P_IP4 || first->Code() == multiaddr::P_IP6)) {
          ours.push_back(std::move(a));
        }
      }
    }
  }
  std::vector<util::Error> errs;
  errs.reserve(addrs.size());

  std::erase_if(addrs, [&](const Multiaddr& a) {
    if (TransportFor(src, a)) return false;
    // The draft-29 test wants exactly three components, so an address with a trailing p2p
    // component gets the general error instead.
    errs.push_back(MakeTransportError(a, IsQUICDraft29(a) ? ErrQUICDraft29 : ErrNoTransport));
    return true;
  });
  addrs = FilterLowPriorityAddresses(std::move(addrs));
  if (src.black_hole_filter) {
    auto [allowed, blocked] = src.black_hole_filter(std::move(addrs));
    for (const Multiaddr& a : blocked) errs.push_back(MakeTransportError(a, ErrDialRefusedBlackHole));
    addrs = std::move(allowed);
  }
  std::erase_if(addrs, [&](const Multiaddr& a) {
    if (multiaddr::IsIPUnspecified(a)) return true;
    if (std::find(ours.begin(), ours.end(), a) != ours.end()) {
      errs.push_back(MakeTransportError(a, ErrDialToSelf));
      return true;
    }
    if (multiaddr::IsIP6LinkLocal(a) || IsIP6LinkLocalMulticast(a)) return true;
    if (src.gater && !src.gater->InterceptAddrDial(p, a)) {
      errs.push_back(MakeTransportError(a, ErrGaterDisallowedConnection));
      return true;
    }
    return false;
  });
  return {std::move(addrs), std::move(errs)};
}

// Runs the whole filter chain for one address, including the calls to the black-hole filter and
// the gater.
bool CanDial(const DialAddrSources& src, const peer::ID& p, const Multiaddr& addr) {
  return FilterKnownUndialables(src, p, {addr}).first.size() == 1;
}

// Each step works on the complete output of the step before it, so an address produced by one
// resolver can be expanded by a later one. Addresses a step does not handle pass through in place.
// A failed resolution drops that address and is reported, while the others carry on.
std::pair<std::vector<Multiaddr>, std::vector<ResolveErr>> ChainResolvers(const util::ContextPtr& ctx,
                                                                         std::vector<Multiaddr> addrs,
                                                                         int limit,
                                                                         std::span<const ResolverStep> steps) {
  std::vector<ResolveErr> errs;
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
  for (const ResolverStep& step : steps) {
    std::vector<Multiaddr> out;
    out.reserve(addrs.size());
    for (Multiaddr& a : addrs) {
      if (!step.handles(a)) {
        out.push_back(std::move(a));
        continue;
      }
      // Reaching the limit at an address that needs resolving ends the step: the output is cut to
      // the limit and the remaining input is dropped, even addresses that would have passed
      // through. With a limit of 100 and 98 results so far, the next resolver may return 2.
      if (out.size() >= cap) {
        out.resize(cap);
        break;
      }
      auto got = step.resolve(ctx, a, static_cast<int>(cap - out.size()));
      if (!got.ok()) {
        errs.push_back({a, got.error()});
        continue;
      }
      for (Multiaddr& r : *got) out.push_back(std::move(r));
    }
    addrs = std::move(out);
  }
  return {std::move(addrs), std::move(errs)};
}

std::vector<Multiaddr> ResolveAddrs(const util::ContextPtr& ctx, const DialAddrSources& src, const peer::ID& p,
                                    std::vector<Multiaddr> addrs) {
  network::MultiaddrDNSResolver& resolver = ResolverOf(src);
  std::vector<Multiaddr> skipped;
  // The result serves only as a null test. The shared_ptr from TransportFor ends with the
  // statement, so the steps fetch the transport again and hold it before calling through it.
  auto skipper = [&](const Multiaddr& a) {
    return dynamic_cast<transport::SkipResolver*>(TransportFor(src, a).get());
  };
  auto transport_resolver = [&](const Multiaddr& a) {
    return dynamic_cast<transport::Resolver*>(TransportFor(src, a).get());
  };
  // The plain DNS step comes last because it replaces host names, which the transports must still
  // see in the two steps before it. The dnsaddr step comes first, since its results can themselves
  // need any of the later steps.
  const ResolverStep steps[] = {
      {StartsWithDNSADDR,
       [&](const util::ContextPtr& c, const Multiaddr& a, int limit) {
         return resolver.ResolveDNSAddr(c, p, a, kMaxDNSAddrRecursion, limit);
       }},
      {[&](const Multiaddr& a) { return skipper(a) != nullptr; },
       [&](const util::ContextPtr& c, const Multiaddr& a, int) -> util::Result<std::vector<Multiaddr>> {
         auto t = TransportFor(src, a);  // held while asked
         auto* s = dynamic_cast<transport::SkipResolver*>(t.get());
         if (s && s->SkipResolve(c, a)) {
           // Taking the address out of the chain keeps the later DNS step from resolving it. It is
           // appended again after the chain, outside the limit.
           skipped.push_back(a);
           return std::vector<Multiaddr>{};
         }
         return std::vector<Multiaddr>{a};
       }},
      {[&](const Multiaddr& a) { return transport_resolver(a) != nullptr; },
       [&](const util::ContextPtr& c, const Multiaddr& a, int limit) -> util::Result<std::vector<Multiaddr>> {
         auto t = TransportFor(src, a);
         auto* r = dynamic_cast<transport::Resolver*>(t.get());
         if (!r) return std::vector<Multiaddr>{a};
         VTRY_ASSIGN(auto out, r->Resolve(c, a));
         if (out.size() > static_cast<size_t>(std::max(limit, 0))) out.resize(static_cast<size_t>(std::max(limit, 0)));
         return out;
       }},
      {StartsWithDNSComponent,
       [&](const util::ContextPtr& c, const Multiaddr& a, int limit) {
         return resolver.ResolveDNSComponent(c, a, limit);
       }},
  };
  auto [resolved, errs] = ChainResolvers(ctx, std::move(addrs), kMaxResolvedAddrs, steps);
  for (const ResolveErr& e : errs) DialAddrsLog().Warnf("Failed to resolve addr {}: {}", e.addr.String(), e.err.Message());
  for (Multiaddr& a : skipped) resolved.push_back(std::move(a));
  return StripP2PComponent(std::move(resolved));
}

// Empty storage gives ErrNoAddresses; addresses that were all refused give ErrNoGoodAddresses,
// with addr_errs already filled so the caller can see the recorded reasons. Sorting follows
// resolution because different names can lead to the same address.
DialAddrs AddrsForDial(const util::ContextPtr& ctx, const DialAddrSources& src, const peer::ID& p) {
  DialAddrs out;
  std::vector<Multiaddr> stored = src.peer_addrs ? src.peer_addrs(p) : std::vector<Multiaddr>{};
  if (stored.empty()) {
    out.err = ErrNoAddresses;
    return out;
  }
  auto resolved = SortUnique(ResolveAddrs(ctx, src, p, std::move(stored)));
  auto [kept, errs] = FilterKnownUndialables(src, p, std::move(resolved));
  out.addr_errs = std::move(errs);
  // A forced direct dial leaves out proxy transports; these addresses get no entry in addr_errs.
  if (network::GetForceDirectDial(ctx)) {
    std::erase_if(kept, [&](const Multiaddr& a) { return !NonProxyAddr(src, a); });
  }
  if (kept.empty()) {
    out.err = ErrNoGoodAddresses;
    return out;
  }
  if (src.add_peer_addrs) src.add_peer_addrs(p, kept, kDialAddrTTL);
  out.addrs = std::move(kept);
  return out;
}

}  // namespace p2p::swarm
