// Classification of outbound packets: which joined peer an IPv4 packet read from the
// TUN device goes to, or why it is dropped.
//
// PeerRouteTable maps the joined peers' tunnel addresses (exact keys) and shared LAN
// subnets (CIDR keys) to peers; of overlapping subnets the longest prefix wins. Subnet
// matches are cached per destination (kRouteCacheEntries, emptied when full); a change
// of the table makes every cached answer stale.
//
// Classifier decides per packet, in this order: packets shorter than 20 bytes
// ("short_packet") and packets that are not IPv4 ("not_ipv4") are dropped; with no
// forwarding rules, no exit route and no DNS readdressing the destination alone
// decides (the numeric path); otherwise the forwarding rules (first match by priority,
// highest first; its next hop is final), then a peer owning the destination, then the
// exit route (for any destination, or only those inside its subnet list, else
// "no_exit_route"). A UDP or TCP packet to port 53 that goes to the exit route is
// readdressed to the DNS server. A next hop no peer owns is "peer_not_found"; a peer
// whose service whitelist refuses the packet is "service_whitelist". Every drop goes
// to the DropLog.
//
// Thread safety: every method may be called from any thread. Classify holds the
// table's lock shared for the whole decision, so joins and removals never change the
// table under it; rules and exit settings are read under their own lock held shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "model/dataplane.h"
#include "util/result.h"

namespace vantle::dataplane::forwarding {

using model::dataplane::ForwardingRule;
using ForwardingRules = std::vector<ForwardingRule>;

class PeerRouteTable {
 public:
  // key: a dotted-decimal address or a CIDR subnet; false (nothing stored) otherwise.
  bool Set(std::string_view key, PeerRef peer);
  void Remove(std::string_view key);
  // Removes every key of the peer.
  void RemovePeer(std::string_view peer);
  std::size_t Size() const;

  // The peer that owns the address: an exact key, else the longest containing subnet.
  PeerRef Resolve(uint32_t address) const;

 private:
  friend class Classifier;
  struct Subnet {
    uint32_t net;
    uint32_t mask;
    int bits;
    std::string key;
    PeerRef peer;
  };
  struct Cached {
    uint64_t version;
    PeerRef peer;
  };
  PeerRef ResolveLocked(uint32_t address) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, PeerRef> exact_;
  std::unordered_map<uint32_t, std::string> exact_keys_;  // the key text each came from
  std::vector<Subnet> subnets_;  // longest prefix first
  uint64_t version_ = 0;         // changes with every write
  // Subnet answers by destination; lock order: mu_ before cache_mu_.
  mutable std::shared_mutex cache_mu_;
  mutable std::unordered_map<uint32_t, Cached> cache_;
};

// Priority as a decimal integer; text that is not a number counts as 0.
int64_t RulePriority(std::string_view priority);
// Highest priority first; the order of equal priorities is not defined.
void SortRulesByPriority(ForwardingRules& rules);

struct ClassifyResult {
  PeerRef peer;                 // the peer; null when dropped
  std::string_view drop;        // the drop reason when dropped
  bool dns_rewritten = false;   // readdressed to the DNS server
};

class Classifier {
 public:
  // May the packet go to the peer (its service whitelist)?
  using SendCheck = std::function<bool(const std::string& peer, std::span<const uint8_t>)>;

  Classifier(PeerRouteTable& table, SendCheck allowed, DropLog* drops);

  // Forwarding rules: replaced as a whole, or one added / the first equal one removed;
  // the table stays sorted by priority. They never fail.
  void SetRules(ForwardingRules rules);
  util::Status AddForwardingRule(const ForwardingRule& rule);
  util::Status RemoveForwardingRule(const ForwardingRule& rule);
  ForwardingRules Rules() const;
  // The next hop of the first rule that matches the packet's five-tuple. A rule whose
  // five match fields are all empty matches nothing.
  std::optional<std::string> LookupTable(std::span<const uint8_t> packet) const;

  // The exit route (an address; "" for none), the subnets it serves (empty: every
  // destination no peer owns) and the DNS server (an IPv4 address; other text, or "",
  // readdresses nothing).
  void SetRouteToExit(std::string route);
  void SetRouteSubnetToExitList(std::vector<std::string> subnets);
  void SetDNS(std::string dns);

  // Decides where the packet goes; may rewrite it (DNS readdressing).
  ClassifyResult Classify(std::span<uint8_t> packet);

 private:
  struct ExitSubnet {
    uint32_t net;
    uint32_t mask;
  };
  // A rule's match fields as numbers. Texts compare equal to a packet's five-tuple
  // exactly when they are its canonical decimal form, so a field that is not
  // canonical can never match and makes the whole rule match nothing.
  struct CompiledRule {
    bool never = false;
    std::optional<uint32_t> src, dst;
    std::optional<uint16_t> src_port, dst_port;
    std::optional<uint8_t> protocol;
  };
  static CompiledRule Compile(const ForwardingRule& r);
  void RulesChangedLocked();
  const ForwardingRule* MatchLocked(std::span<const uint8_t> packet) const;
  ClassifyResult Drop(std::string_view reason, uint32_t dst, std::string_view next_hop,
                      std::size_t len, bool next_hop_is_dst);
  bool NumericPathLocked() const {
    return rules_.empty() && route_to_exit_.empty() && dns_text_.empty();
  }

  PeerRouteTable& table_;
  const SendCheck allowed_;
  DropLog* const drops_;

  mutable std::shared_mutex settings_mu_;  // rules and exit settings; before table_.mu_
  ForwardingRules rules_;
  std::vector<CompiledRule> compiled_;  // rules_ in the same order
  std::string route_to_exit_;
  std::optional<uint32_t> exit_addr_;
  std::vector<ExitSubnet> exit_subnets_;  // the list as given, parsed; bad texts skipped
  bool exit_subnet_list_set_ = false;     // a non-empty list was given
  std::string dns_text_;
  std::optional<uint32_t> dns_addr_;
};

}  // namespace vantle::dataplane::forwarding
