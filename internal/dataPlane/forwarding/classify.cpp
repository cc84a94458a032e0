#include "internal/dataPlane/forwarding/classify.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/packet/five_tuple.h"
#include "platform/ip.h"

namespace vantle::dataplane::forwarding {
namespace {

uint32_t PrefixMask(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

// An IPv4 CIDR text as (network, mask, bits).
std::optional<std::tuple<uint32_t, uint32_t, int>> ParseIPv4Subnet(std::string_view text) {
  auto cidr = platform::ParseCIDR(text);
  if (!cidr || !cidr->net.ip.is4()) return std::nullopt;
  const uint32_t mask = PrefixMask(cidr->net.bits);
  return std::tuple{cidr->net.ip.v4() & mask, mask, cidr->net.bits};
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool RuleMatches(const ForwardingRule& r, const packet::FiveTuple& t) {
  if (r.SrcIpAddr.empty() && r.DstIpAddr.empty() && r.SrcPort.empty() && r.DstPort.empty() &&
      r.Protocol.empty()) {
    return false;
  }
  auto field = [](const std::string& want, const std::string& have) {
    return want.empty() || want == have;
  };
  return field(r.SrcIpAddr, t.srcIP) && field(r.DstIpAddr, t.dstIP) &&
         field(r.SrcPort, t.srcPort) && field(r.DstPort, t.dstPort) &&
         (r.Protocol.empty() || EqualsNoCase(r.Protocol, t.protocol));
}

bool SameRule(const ForwardingRule& a, const ForwardingRule& b) {
  return a.SrcIpAddr == b.SrcIpAddr && a.DstIpAddr == b.DstIpAddr && a.SrcPort == b.SrcPort &&
         a.DstPort == b.DstPort && a.Protocol == b.Protocol && a.Priority == b.Priority &&
         a.NextHop == b.NextHop;
}

}  // namespace

bool PeerRouteTable::Set(std::string_view key, PeerRef peer) {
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
  std::erase_if(subnets_, [&](const Subnet& s) { return s.key == key; });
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
  ++version_;
}

void PeerRouteTable::RemovePeer(std::string_view peer) {
  std::unique_lock lk(mu_);
  for (auto it = exact_.begin(); it != exact_.end();) {
    if (*it->second == peer) {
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

PeerRef PeerRouteTable::ResolveLocked(uint32_t address) const {
  if (auto it = exact_.find(address); it != exact_.end()) return it->second;
  if (subnets_.empty()) return nullptr;
  {
    std::shared_lock lk(cache_mu_);
    auto it = cache_.find(address);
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
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

void SortRulesByPriority(ForwardingRules& rules) {
  std::sort(rules.begin(), rules.end(), [](const ForwardingRule& a, const ForwardingRule& b) {
    return RulePriority(a.Priority) > RulePriority(b.Priority);
  });
}

Classifier::Classifier(PeerRouteTable& table, SendCheck allowed, DropLog* drops)
    : table_(table), allowed_(std::move(allowed)), drops_(drops) {}

void Classifier::SetRules(ForwardingRules rules) {
  SortRulesByPriority(rules);
  std::unique_lock lk(settings_mu_);
  rules_ = std::move(rules);
}

util::Status Classifier::AddForwardingRule(const ForwardingRule& rule) {
  std::unique_lock lk(settings_mu_);
  rules_.push_back(rule);
  SortRulesByPriority(rules_);
  return {};
}

util::Status Classifier::RemoveForwardingRule(const ForwardingRule& rule) {
  std::unique_lock lk(settings_mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(),
                         [&](const ForwardingRule& r) { return SameRule(r, rule); });
  if (it != rules_.end()) rules_.erase(it);
  SortRulesByPriority(rules_);
  return {};
}

ForwardingRules Classifier::Rules() const {
  std::shared_lock lk(settings_mu_);
  return rules_;
}

const ForwardingRule* Classifier::MatchLocked(std::span<const uint8_t> packet) const {
  if (rules_.empty()) return nullptr;
  const packet::FiveTuple t = packet::GetFiveTuple(packet);
  for (const ForwardingRule& r : rules_) {
    if (RuleMatches(r, t)) return &r;
  }
  return nullptr;
}

std::optional<std::string> Classifier::LookupTable(std::span<const uint8_t> packet) const {
  std::shared_lock lk(settings_mu_);
  if (const ForwardingRule* r = MatchLocked(packet)) return r->NextHop;
  return std::nullopt;
}

void Classifier::SetRouteToExit(std::string route) {
  std::unique_lock lk(settings_mu_);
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
  exit_subnet_list_set_ = !subnets.empty();
}

void Classifier::SetDNS(std::string dns) {
  std::unique_lock lk(settings_mu_);
  dns_addr_ = ParseIPv4(dns);
  dns_text_ = std::move(dns);
}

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
    if (drops_) drops_->logTunDrop(kDropShortPacket, "", "", packet.size(), table_.Size());
    return ClassifyResult{nullptr, kDropShortPacket, false};
  }
  if ((packet[0] >> 4) != 4) {
    if (drops_) drops_->logTunDrop(kDropNotIPv4, "", "", packet.size(), table_.Size());
    return ClassifyResult{nullptr, kDropNotIPv4, false};
  }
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
  if (const ForwardingRule* rule = MatchLocked(packet)) {
    target_text = rule->NextHop;
    auto hop = ParseIPv4(rule->NextHop);
    if (!hop) return Drop(kDropPeerNotFound, dst, target_text, len, false);
    target = *hop;
  } else {
    if (!table_.ResolveLocked(dst) && !route_to_exit_.empty()) {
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
    if (dns_addr_ && exit_addr_ && target == *exit_addr_) {
      rewritten = RewriteDNSDestination(packet, *dns_addr_);
    }
  }
  const bool hop_is_dst = target_text.empty();
  PeerRef peer = table_.ResolveLocked(target);
  if (!peer) return Drop(kDropPeerNotFound, dst, target_text, len, hop_is_dst);
  if (allowed_ && !allowed_(*peer, packet)) {
    return Drop(kDropServiceWhitelist, dst, target_text, len, hop_is_dst);
  }
  return ClassifyResult{std::move(peer), {}, rewritten};
}

}  // namespace vantle::dataplane::forwarding
