/*
 * Builds the address lists that a host publishes and compares successive ones. computeAllAddrs
 * expands the listen addresses over the interfaces, then adds either NAT mappings or observed
 * addresses, and removes duplicates. applyRelayAddrs, addCertHashes and makeUpdatedAddrEvent each
 * take a finished list, so a caller can chain them. The two address matchers count certificate
 * hashes, and that count decides both what NormalizeMultiaddr strips and which addresses
 * addCertHashes asks a transport about. No mutable state is kept between calls.
 */
#include "p2pstack/p2p/host/basic/host_addrs.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/multiaddr/net/interfaces.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "p2pstack/p2p/host/basic/host_log.h"

namespace p2p::basichost {

namespace util = vantle::util;
using multiaddr::Component;
using multiaddr::Multiaddr;

namespace {

const Multiaddr& circuitPlaceholder() {
  static const Multiaddr m = *Multiaddr::FromString("/p2p-circuit");
  return m;
}

// Only the leading component is classified, so later components cannot affect the answer. A true
// result also guarantees that First() holds a value, which appendMapped relies on when it
// dereferences it.
bool hasPublicIP(const Multiaddr& a) {
  auto first = a.First();
  if (!first || (first->Code() != multiaddr::P_IP4 && first->Code() != multiaddr::P_IP6)) return false;
  return identify::IsPublicAddr(Multiaddr(*first));
}

std::vector<Multiaddr> expand(std::span<const Multiaddr> listen, std::span<const Multiaddr> ifaces) {
  auto r = manet::ResolveUnspecifiedAddresses(listen, ifaces);
  if (!r) {
    hostLog().Debugf("failed to resolve listen addrs: {}", r.error().Message());
    // A failed resolution yields an empty list, not an error, so computeAllAddrs still goes on to
    // the NAT or observed addresses.
    return {};
  }
  return std::move(*r);
}

// The NAT's view of each listen address, appended to `out`.
void appendMapped(const AddrSources& src, std::vector<Multiaddr>& out) {
  // Requires a non-null natmgr; computeAllAddrs checks that before calling.
  for (const auto& listen : src.listen) {
    auto mapped = src.natmgr->GetMapping(listen);
    if (!mapped) continue;
    // An unspecified IP is not published, but the loop goes on: the mapped port can still be
    // joined to an observed public IP below.
    if (multiaddr::IsIPUnspecified(*mapped)) {
      hostLog().Warnf("NAT device reported an unspecified IP as it's external address");
    } else {
      out.push_back(*mapped);
    }
    if (identify::IsPublicAddr(*mapped)) continue;
    // A second NAT stands behind this one: peers saw the outer public IP, reachable at
    // the port this NAT mapped.
    if (!src.observedAddrsFor) continue;
    auto r = manet::ResolveUnspecifiedAddresses(std::span(&listen, 1), src.allInterfaceAddrs);
    if (!r) continue;
    // Everything after the mapped IP, such as /tcp/5001. If a peer observed public IP X with
    // /tcp/7000, the result is X with /tcp/5001: the IP comes from the observation, the port from
    // the mapping.
    const Multiaddr rest = mapped->SplitFirst().second;
    for (const auto& local : *r) {
      for (const auto& obs : src.observedAddrsFor(local)) {
        if (!hasPublicIP(obs)) continue;
        out.push_back(Multiaddr(*obs.First()).Encapsulate(rest));
      }
    }
  }
}

// Counts certhash components from index i on. With contiguous set, the first other component ends
// the count; otherwise others are skipped over.
size_t certHashesFrom(const std::vector<Component>& comps, size_t i, bool contiguous) {
  size_t n = 0;
  for (; i < comps.size(); ++i) {
    if (comps[i].Code() == multiaddr::P_CERTHASH) {
      ++n;
    } else if (contiguous) {
      break;
    }
  }
  return n;
}

}  // namespace

bool IsWebTransportAddr(const Multiaddr& a, size_t* certHashes) {
  if (!a.HasProtocol(multiaddr::P_WEBTRANSPORT)) return false;  // the common case, without a copy
  const auto comps = a.Components();
  // udp, then quic-v1, then webtransport, in this order.
  const uint64_t want[] = {multiaddr::P_UDP, multiaddr::P_QUIC_V1, multiaddr::P_WEBTRANSPORT};
  // Index of the next protocol to find. It never moves back, so the three must appear in order,
  // while unrelated components between them are ignored.
  size_t next = 0;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i].Code() != want[next]) continue;
    if (++next == 3) {
      if (certHashes) *certHashes = certHashesFrom(comps, i + 1, false);
      return true;
    }
  }
  return false;
}

bool IsWebRTCDirectAddr(const Multiaddr& a, size_t* certHashes) {
  if (!a.HasProtocol(multiaddr::P_WEBRTC_DIRECT)) return false;
  const auto comps = a.Components();
  for (size_t i = 0; i < comps.size(); ++i) {
    // Only the first udp component decides; a later udp followed by webrtc-direct does not match.
    if (comps[i].Code() != multiaddr::P_UDP) continue;
    if (i + 1 >= comps.size() || comps[i + 1].Code() != multiaddr::P_WEBRTC_DIRECT) return false;
    if (certHashes) *certHashes = certHashesFrom(comps, i + 2, true);
    return true;
  }
  return false;
}

Multiaddr NormalizeMultiaddr(const Multiaddr& a) {
  size_t n = 0;
  // The second matcher runs only if the first found no hashes, so n always comes from the matcher
  // that succeeded. An address without hashes is returned as it came.
  if (!(IsWebTransportAddr(a, &n) && n > 0) && !(IsWebRTCDirectAddr(a, &n) && n > 0)) return a;
  const auto comps = a.Components();
  if (comps.size() <= n) return Multiaddr();
  std::vector<Multiaddr> keep;
  // With udp, quic-v1 and webtransport after an IP and two trailing hashes, there are 6 components
  // and n is 2, so the first 4 are kept.
  for (size_t i = 0; i + n < comps.size(); ++i) keep.emplace_back(comps[i]);
  return Multiaddr::Join(keep);
}

// Lists are short: each address is compared with the kept ones by hash first, and only
// on equal hashes by bytes. Long lists use a set of views of the kept addresses (`out`
// never reallocates), not copies.
std::vector<Multiaddr> uniqueAddrs(std::vector<Multiaddr> addrs) {
  constexpr size_t kShortList = 64;
  std::vector<Multiaddr> out;
  out.reserve(addrs.size());
  if (addrs.size() <= kShortList) {
    std::vector<size_t> hashes;
    hashes.reserve(addrs.size());
    for (auto& a : addrs) {
      const size_t h = a.Hash();
      bool seen = false;
      // hashes[i] belongs to out[i]; both vectors must grow together, and only for kept addresses.
      for (size_t i = 0; i < out.size() && !seen; ++i) seen = hashes[i] == h && out[i] == a;
      if (seen) continue;
      out.push_back(std::move(a));
      hashes.push_back(h);
    }
    return out;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(addrs.size());
  for (auto& a : addrs) {
    if (seen.contains(AsString(a.bytes()))) continue;
    out.push_back(std::move(a));
    // The view must come from the element in `out`, since `a` has just been moved from.
    seen.insert(AsString(out.back().bytes()));
  }
  return out;
}

std::vector<Multiaddr> computeAllAddrs(const AddrSources& src) {
  if (src.listen.empty()) return {};
  auto out = uniqueAddrs(expand(src.listen, src.filteredInterfaceAddrs));
  if (src.natmgr && src.natmgr->HasDiscoveredNAT()) {
    appendMapped(src, out);
  } else if (src.ownObservedAddrs) {
    auto obs = src.ownObservedAddrs();
    out.insert(out.end(), obs.begin(), obs.end());
  }
  // A second pass is needed because mappings and observations can repeat each other or an expanded
  // listen address.
  out = uniqueAddrs(std::move(out));
  // Removes only addresses equal to the bare placeholder; longer addresses that contain a circuit
  // component stay.
  std::erase(out, circuitPlaceholder());
  return out;
}

std::vector<Multiaddr> applyRelayAddrs(std::vector<Multiaddr> addrs, bool private_, std::span<const Multiaddr> relay) {
  if (!private_ || relay.empty()) return addrs;
  std::erase_if(addrs, [](const Multiaddr& a) { return identify::IsPublicAddr(a); });
  addrs.insert(addrs.end(), relay.begin(), relay.end());
  return addrs;
}

namespace {

// Shared by mayTakeCertHashes and the loop in addCertHashes, so the early exit and the loop agree
// on which addresses qualify.
bool wantsCertHashes(const Multiaddr& a) {
  size_t n = 0;
  return (IsWebTransportAddr(a, &n) && n == 0) || (IsWebRTCDirectAddr(a, &n) && n == 0);
}

}  // namespace

bool mayTakeCertHashes(std::span<const Multiaddr> addrs) {
  return std::any_of(addrs.begin(), addrs.end(), wantsCertHashes);
}

std::vector<Multiaddr> addCertHashes(network::Network& net, std::vector<Multiaddr> addrs) {
  if (!mayTakeCertHashes(addrs)) return addrs;
  auto* finder = dynamic_cast<transport::ListeningTransportFinder*>(&net);
  if (!finder) return addrs;
  // Replaces entries in place, so order and length are preserved; an entry whose transport cannot
  // add hashes keeps its old value.
  for (auto& a : addrs) {
    if (!wantsCertHashes(a)) continue;
    auto* adder = dynamic_cast<transport::CertHashAdder*>(finder->TransportForListening(a).get());
    if (!adder) continue;
    auto [withHashes, ok] = adder->AddCertHashes(a);
    if (ok) {
      a = std::move(withHashes);
    } else {
      hostLog().Debugf("Couldn't add certhashes to multiaddr: {}", a.String());
    }
  }
  return addrs;
}

size_t signedRecordBudget(const crypto::PrivKey& key) {
  size_t budget = kSignedRecordSizeLimit - kSignedRecordHeadroom - kPeerIDAllowance;
  // The min stops the unsigned subtraction from wrapping, so a very large key gives 0. With a
  // 64-byte raw key the budget is 8192 - 256 - 64 - 128 = 7744.
  if (auto raw = key.Raw(); raw.ok()) budget -= std::min(budget, 2 * raw->size());
  return budget;
}

std::optional<event::EvtLocalAddressesUpdated> makeUpdatedAddrEvent(std::span<const Multiaddr> previous,
                                                                    std::span<const Multiaddr> current) {
  // Sets collapse duplicates and drop order, so a reordered list is no change, and the event's
  // entries come in no defined order. From {A, B} to {B, C}, Current holds B as Maintained and C
  // as Added, and Removed holds A.
  const std::unordered_set<Multiaddr> before(previous.begin(), previous.end());
  const std::unordered_set<Multiaddr> now(current.begin(), current.end());
  event::EvtLocalAddressesUpdated evt;
  evt.Diffs = true;
  bool changed = false;
  for (const auto& a : now) {
    const bool kept = before.count(a) > 0;
    changed |= !kept;
    evt.Current.push_back({a, kept ? event::AddrAction::Maintained : event::AddrAction::Added});
  }
  for (const auto& a : before) {
    if (now.count(a)) continue;
    changed = true;
    evt.Removed.push_back({a, event::AddrAction::Removed});
  }
  if (!changed) return std::nullopt;
  return evt;
}

}  // namespace p2p::basichost
