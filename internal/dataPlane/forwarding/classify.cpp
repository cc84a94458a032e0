/*
 * Turns an outbound IPv4 packet into a peer or a drop reason. Settings are parsed into numbers
 * when they are set, so Classify mostly compares integers: it picks a target address from rules,
 * destination or exit route, then has PeerRouteTable resolve it to a peer. Locks are taken in the
 * order settings_mu_, the table's mu_, cache_mu_. Methods whose names end in Locked expect the
 * caller to hold the lock, and Classify must use those, because locking a shared_mutex again on
 * the same thread is undefined.
 */
#include "internal/dataPlane/forwarding/classify.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "platform/ip.h"

namespace vantle::dataplane::forwarding {
namespace {

// Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. For 24 bits the
// shift is 8 and the mask 0xffffff00.
uint32_t PrefixMask(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

// An IPv4 CIDR text as (network, mask, bits).
std::optional<std::tuple<uint32_t, uint32_t, int>> ParseIPv4Subnet(std::string_view text) {
  auto cidr = platform::ParseCIDR(text);
  if (!cidr || !cidr->net.ip.is4()) return std::nullopt;
  const uint32_t mask = PrefixMask(cidr->net.bits);
  // Host bits are cleared so that (address & mask) == net can hold: 0x0a010203 with 24 bits is
  // stored as 0x0a010200.
  return std::tuple{cidr->net.ip.v4() & mask, mask, cidr->net.bits};
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so a prefix does not match. Only
  // ASCII letters are folded, whatever the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// A port in canonical decimal (no sign, no leading zero), as a five-tuple writes it.
std::optional<uint16_t> ParseCanonicalPort(std::string_view text) {
  // "0" passes but "080" does not. The limit of five digits keeps v at 99999 or less, so it cannot
  // overflow before the range check below.
  if (text.empty() || text.size() > 5 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The five-tuple of a packet as numbers, read as GetFiveTuple reads it.
struct PacketTuple {
  uint32_t src, dst;
  uint8_t protocol;    // 6, 17, or 0 for any other (no protocol text)
  bool ports = false;  // TCP or UDP with its ports inside the packet
  uint16_t src_port = 0, dst_port = 0;
};
// The packet must hold at least 20 bytes, which callers check, since the fixed header is read
// without a test.
PacketTuple ReadTuple(std::span<const uint8_t> p) {
  PacketTuple t{Load32(&p[12]), Load32(&p[16]), 0};
  if (p[9] != kProtoTCP && p[9] != kProtoUDP) return t;
  t.protocol = p[9];
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, so the ports lie at bytes 20 and
  // 22. A header length below 20, or a packet ending before byte 24 in this case, leaves ports
  // false.
  const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (hl < kIPv4MinHeader || p.size() < hl + 4) return t;
  t.ports = true;
  t.src_port = Load16(&p[hl]);
  t.dst_port = Load16(&p[hl + 2]);
  return t;
}

// Fields are compared as texts, so priorities "1" and "+1" make different rules although they sort
// alike.
bool SameRule(const ForwardingRule& a, const ForwardingRule& b) {
  return a.SrcIpAddr == b.SrcIpAddr && a.DstIpAddr == b.DstIpAddr && a.SrcPort == b.SrcPort &&
         a.DstPort == b.DstPort && a.Protocol == b.Protocol && a.Priority == b.Priority &&
         a.NextHop == b.NextHop;
}

}  // namespace

bool PeerRouteTable::Set(std::string_view key, PeerRef peer) {
  // Refusing null here keeps every stored PeerRef non-null, which RemovePeer relies on when it
  // dereferences them.
  if (!peer) return false;
  if (key.find('/') == std::string_view::npos) {
    auto addr = ParseIPv4(key);
    if (!addr) return false;
    std::unique_lock lk(mu_);
    exact_[*addr] = std::move(peer);
    exact_keys_[*addr] = std::string(key);
    ++version_;
    return true;
  }
  auto subnet = ParseIPv4Subnet(key);
  if (!subnet) return false;
  auto [net, mask, bits] = *subnet;
  std::unique_lock lk(mu_);
  // Setting the same key text again replaces its entry instead of adding a second one.
  std::erase_if(subnets_, [&](const Subnet& s) { return s.key == key; });
  // Finds the first strictly shorter prefix and inserts before it, which keeps the list longest
  // first: a new /16 among /24, /16 and /8 lands just before the /8. ResolveLocked depends on this
  // order to stop at its first hit.
  auto at = std::find_if(subnets_.begin(), subnets_.end(),
                         [bits = bits](const Subnet& s) { return s.bits < bits; });
  subnets_.insert(at, Subnet{net, mask, bits, std::string(key), std::move(peer)});
  ++version_;
  return true;
}

void PeerRouteTable::Remove(std::string_view key) {
  std::unique_lock lk(mu_);
  if (key.find('/') == std::string_view::npos) {
    if (auto addr = ParseIPv4(key)) {
      exact_.erase(*addr);
      exact_keys_.erase(*addr);
    }
  } else {
    std::erase_if(subnets_, [&](const Subnet& s) { return s.key == key; });
  }
  // Raised even when nothing was removed; that costs only a fresh subnet search for the cached
  // destinations.
  ++version_;
}

void PeerRouteTable::RemovePeer(std::string_view peer) {
  std::unique_lock lk(mu_);
  for (auto it = exact_.begin(); it != exact_.end();) {
    if (*it->second == peer) {
      // The key text goes before the iterator is advanced, as it->first is needed for it, and the
      // two maps stay in step.
      exact_keys_.erase(it->first);
      it = exact_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(subnets_, [&](const Subnet& s) { return *s.peer == peer; });
  ++version_;
}

std::size_t PeerRouteTable::Size() const {
  std::shared_lock lk(mu_);
  return exact_.size() + subnets_.size();
}

PeerRef PeerRouteTable::Resolve(uint32_t address) const {
  std::shared_lock lk(mu_);
  return ResolveLocked(address);
}

// The caller holds mu_, so version_ and the subnets cannot change during the search. Exact keys
// win over any subnet and skip the cache. Destinations without an owner are not cached and are
// searched for again each time.
PeerRef PeerRouteTable::ResolveLocked(uint32_t address) const {
  if (auto it = exact_.find(address); it != exact_.end()) return it->second;
  if (subnets_.empty()) return nullptr;
  {
    std::shared_lock lk(cache_mu_);
    auto it = cache_.find(address);
    // Comparing versions spares table writers from clearing the cache: an entry stored at version
    // 7 is ignored once version_ is 8 and overwritten by the next match.
    if (it != cache_.end() && it->second.version == version_) return it->second.peer;
  }
  for (const Subnet& s : subnets_) {
    if ((address & s.mask) != s.net) continue;
    std::unique_lock lk(cache_mu_);
    if (cache_.size() >= kRouteCacheEntries) cache_.clear();
    cache_[address] = Cached{version_, s.peer};
    return s.peer;
  }
  return nullptr;
}

int64_t RulePriority(std::string_view text) {
  // std::from_chars accepts "-" but not "+", so a leading plus is removed first. Trailing
  // characters or a value outside int64_t give 0: "+5" is 5, "5x" is 0.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

void SortRulesByPriority(ForwardingRules& rules) {
  // Rules without a numeric priority count as 0, so they come after positive priorities and before
  // negative ones.
  std::sort(rules.begin(), rules.end(), [](const ForwardingRule& a, const ForwardingRule& b) {
    return RulePriority(a.Priority) > RulePriority(b.Priority);
  });
}

Classifier::Classifier(PeerRouteTable& table, SendCheck allowed, DropLog* drops)
    : table_(table), allowed_(std::move(allowed)), drops_(drops) {}

// An empty field leaves its optional unset, which MatchLocked takes as "any value". A text that
// cannot be parsed must not end up as such a wildcard, so it sets never instead.
Classifier::CompiledRule Classifier::Compile(const ForwardingRule& r) {
  CompiledRule c;
  c.never = r.SrcIpAddr.empty() && r.DstIpAddr.empty() && r.SrcPort.empty() &&
            r.DstPort.empty() && r.Protocol.empty();
  auto addr = [&c](const std::string& text, std::optional<uint32_t>& out) {
    if (text.empty()) return;
    out = ParseIPv4(text);
    c.never |= !out;
  };
  auto port = [&c](const std::string& text, std::optional<uint16_t>& out) {
    if (text.empty()) return;
    out = ParseCanonicalPort(text);
    c.never |= !out;
  };
  addr(r.SrcIpAddr, c.src);
  addr(r.DstIpAddr, c.dst);
  port(r.SrcPort, c.src_port);
  port(r.DstPort, c.dst_port);
  if (!r.Protocol.empty()) {
    if (EqualsNoCase(r.Protocol, "tcp")) {
      c.protocol = kProtoTCP;
    } else if (EqualsNoCase(r.Protocol, "udp")) {
      c.protocol = kProtoUDP;
    } else {
      c.never = true;  // ICMP and others have no protocol text in a five-tuple
    }
  }
  return c;
}

// Sorting has to come before compiling, because MatchLocked uses one index for both compiled_ and
// rules_. The caller holds settings_mu_ exclusively.
void Classifier::RulesChangedLocked() {
  SortRulesByPriority(rules_);
  compiled_.clear();
  for (const ForwardingRule& r : rules_) compiled_.push_back(Compile(r));
}

void Classifier::SetRules(ForwardingRules rules) {
  std::unique_lock lk(settings_mu_);
  rules_ = std::move(rules);
  RulesChangedLocked();
}

util::Status Classifier::AddForwardingRule(const ForwardingRule& rule) {
  std::unique_lock lk(settings_mu_);
  rules_.push_back(rule);
  RulesChangedLocked();
  return {};
}

util::Status Classifier::RemoveForwardingRule(const ForwardingRule& rule) {
  std::unique_lock lk(settings_mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(),
                         [&](const ForwardingRule& r) { return SameRule(r, rule); });
  // A rule that is not found is no error, and of several equal ones a single copy goes.
  if (it != rules_.end()) rules_.erase(it);
  RulesChangedLocked();
  return {};
}

ForwardingRules Classifier::Rules() const {
  std::shared_lock lk(settings_mu_);
  return rules_;
}

// The returned pointer refers into rules_ and is valid only while the caller holds settings_mu_.
const ForwardingRule* Classifier::MatchLocked(std::span<const uint8_t> packet) const {
  if (rules_.empty() || packet.size() < kIPv4MinHeader) return nullptr;
  const PacketTuple t = ReadTuple(packet);
  for (std::size_t i = 0; i < compiled_.size(); ++i) {
    const CompiledRule& c = compiled_[i];
    if (c.never) continue;
    if (c.src && *c.src != t.src) continue;
    if (c.dst && *c.dst != t.dst) continue;
    if (c.protocol && *c.protocol != t.protocol) continue;
    // A rule for port 53 without a protocol matches both TCP and UDP, but not a packet whose ports
    // could not be read, where the zeros in the tuple mean nothing.
    if ((c.src_port || c.dst_port) && !t.ports) continue;
    if (c.src_port && *c.src_port != t.src_port) continue;
    if (c.dst_port && *c.dst_port != t.dst_port) continue;
    return &rules_[i];
  }
  return nullptr;
}

std::optional<std::string> Classifier::LookupTable(std::span<const uint8_t> packet) const {
  std::shared_lock lk(settings_mu_);
  // The next hop is copied into the result while the lock is held, so it stays valid afterwards.
  if (const ForwardingRule* r = MatchLocked(packet)) return r->NextHop;
  return std::nullopt;
}

void Classifier::SetRouteToExit(std::string route) {
  std::unique_lock lk(settings_mu_);
  // Text and number are both kept: text that is not an address still counts as a configured exit
  // route, and packets that need it are dropped as kDropPeerNotFound.
  exit_addr_ = ParseIPv4(route);
  route_to_exit_ = std::move(route);
}

void Classifier::SetRouteSubnetToExitList(std::vector<std::string> subnets) {
  std::vector<ExitSubnet> parsed;
  for (const std::string& s : subnets) {
    if (auto sn = ParseIPv4Subnet(s)) parsed.push_back({std::get<0>(*sn), std::get<1>(*sn)});
  }
  std::unique_lock lk(settings_mu_);
  exit_subnets_ = std::move(parsed);
  // Set from the given list, not the parsed one, so a list with only unreadable entries serves no
  // destination instead of all of them.
  exit_subnet_list_set_ = !subnets.empty();
}

void Classifier::SetDNS(std::string dns) {
  std::unique_lock lk(settings_mu_);
  // Parsed before the text is moved away. Unreadable text gives no address to rewrite to, yet
  // still turns the numeric path off.
  dns_addr_ = ParseIPv4(dns);
  dns_text_ = std::move(dns);
}

// Expects the table's lock to be held by the caller. next_hop_is_dst makes the log show the
// destination as its own next hop, which saves callers from formatting it.
ClassifyResult Classifier::Drop(std::string_view reason, uint32_t dst,
                                std::string_view next_hop, std::size_t len,
                                bool next_hop_is_dst) {
  if (drops_) {
    const std::string d = ipv4RouteString(dst);
    // The table's lock is held by the caller; its size is read without another lock.
    drops_->logTunDrop(reason, d, next_hop_is_dst ? std::string_view(d) : next_hop, len,
                       table_.exact_.size() + table_.subnets_.size());
  }
  return ClassifyResult{nullptr, reason, false};
}

ClassifyResult Classifier::Classify(std::span<uint8_t> packet) {
  if (packet.size() < kIPv4MinHeader) {
    // No lock is held yet in these two early drops, so Size() may take the table's own lock.
    if (drops_) drops_->logTunDrop(kDropShortPacket, "", "", packet.size(), table_.Size());
    return ClassifyResult{nullptr, kDropShortPacket, false};
  }
  if ((packet[0] >> 4) != 4) {
    if (drops_) drops_->logTunDrop(kDropNotIPv4, "", "", packet.size(), table_.Size());
    return ClassifyResult{nullptr, kDropNotIPv4, false};
  }
  // Both locks stay held until return, which keeps the rule and exit texts behind target_text
  // valid. The allowed_ callback runs under them too, so it must not call back into this
  // classifier or its table.
  std::shared_lock settings(settings_mu_);
  std::shared_lock table(table_.mu_);
  const uint32_t dst = Load32(&packet[16]);
  const std::size_t len = packet.size();

  if (NumericPathLocked()) {
    PeerRef peer = table_.ResolveLocked(dst);
    if (!peer) return Drop(kDropPeerNotFound, dst, {}, len, true);
    if (allowed_ && !allowed_(*peer, packet)) return Drop(kDropServiceWhitelist, dst, {}, len, true);
    return ClassifyResult{std::move(peer), {}, false};
  }

  uint32_t target = dst;
  std::string_view target_text;  // for the drop log when it is not dst
  bool rewritten = false;
  // A matching rule is final: neither the exit route nor the DNS rewrite applies to it, even if
  // its next hop is the exit address.
  if (const ForwardingRule* rule = MatchLocked(packet)) {
    target_text = rule->NextHop;
    auto hop = ParseIPv4(rule->NextHop);
    if (!hop) return Drop(kDropPeerNotFound, dst, target_text, len, false);
    target = *hop;
  } else {
    if (!table_.ResolveLocked(dst) && !route_to_exit_.empty()) {
      // Without a subnet list every unowned destination is served. With a list for 0xc0a80000
      // under mask 0xffff0000, destination 0x08080808 masks to 0x08080000, matches nothing and is
      // dropped as kDropNoExitRoute.
      bool served = !exit_subnet_list_set_;
      for (const ExitSubnet& s : exit_subnets_) {
        if ((dst & s.mask) == s.net) {
          served = true;
          break;
        }
      }
      if (!served) return Drop(kDropNoExitRoute, dst, {}, len, true);
      target_text = route_to_exit_;
      if (!exit_addr_) return Drop(kDropPeerNotFound, dst, target_text, len, false);
      target = *exit_addr_;
    }
    // This also covers a packet addressed directly to the exit peer's own address. Only the
    // packet's destination changes; target remains the exit address, so the peer lookup below
    // still finds the exit peer.
    if (dns_addr_ && exit_addr_ && target == *exit_addr_) {
      rewritten = RewriteDNSDestination(packet, *dns_addr_);
    }
  }
  const bool hop_is_dst = target_text.empty();
  PeerRef peer = table_.ResolveLocked(target);
  if (!peer) return Drop(kDropPeerNotFound, dst, target_text, len, hop_is_dst);
  // The check sees the packet after any DNS rewrite, while the drop log gets the original
  // destination saved in dst.
  if (allowed_ && !allowed_(*peer, packet)) {
    return Drop(kDropServiceWhitelist, dst, target_text, len, hop_is_dst);
  }
  return ClassifyResult{std::move(peer), {}, rewritten};
}

}  // namespace vantle::dataplane::forwarding
