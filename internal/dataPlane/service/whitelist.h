// The service whitelist: which of a node's services its peers may reach.
//
// A node with its whitelist switched on lets peers open connections and exchanges only
// to its whitelisted services (and their proxy ports). Each node enforces its own
// whitelist on what arrives from peers (ObservePacketFromPeer, called by the receive
// path for every IP packet) and honours the whitelist a peer announced on what it sends
// to that peer (IsPacketAllowedByWhitelistForPeer, called by the packet path for every
// packet). Flows that either side opened with the rules' consent are tracked in both
// directions, so their replies pass whatever the other side's rules say.
//
// Decisions, for an IPv4 packet travelling between this node and peer P:
//   - Rules. Sending: P's announced snapshot decides (switch off, or the destination
//     port is in its rules); without a snapshot this node's own whitelist stands in.
//     Receiving: this node's own whitelist decides. Own rules come from the stored
//     services; when a read fails the last good set stays in force. Before any set
//     was read, receiving refuses everything but replies and sending allows.
//   - Rules are port rules for TCP and UDP; any other protocol is refused by rules
//     that apply (ICMP echo replies and ICMP errors pass as part of a tracked flow).
//   - Tracked flows: a packet the rules allowed that opens a flow (TCP SYN without
//     ACK, any UDP datagram, ICMP echo request) lets its replies pass in the other
//     direction. A packet the rules refuse passes when it belongs to a tracked flow,
//     or when it is an ICMP error about one. Idle flows expire (TCP 2 h, UDP 180 s,
//     ICMP 30 s); at most 4096 are kept per peer (see flow_table.h for eviction).
//   - Fragments: a non-first fragment passes when the first fragment of the same
//     datagram (addresses, protocol, IP ID) passed within the last few seconds; it
//     never opens a flow. A TCP fragment at offset 8 (RFC 1858) is refused.
//   - An empty peer ID gets the rules' decision and no tracked flows.
//
// Thread safety: every method may be called from any thread. The checks read an
// immutable snapshot of the announced whitelists and own rules without taking a lock
// (one shared counter load when nothing changed; a thread re-reads the snapshot under
// a mutex once after each change) and allocate nothing except when a peer's first
// flow is tracked. Setters copy the peer map and publish a new snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::service {

using model::dataplane::Service;
using model::dataplane::ServicesOutput;

// White space trimmed from both ends, lower-cased.
std::string normalizeProtocol(std::string_view protocol);
// "<normalised protocol>:<trimmed port>", e.g. "tcp:22".
std::string serviceRuleKey(std::string_view protocol, std::string_view port);
// protocol number << 16 | port, for "tcp"/"udp" and a canonical decimal port 0-65535
// ("022" and "+22" have none).
std::optional<uint32_t> whitelistFastKey(std::string_view protocol, std::string_view port);

// A set of rules. `canonical` keeps every rule text; only tcp/udp rules with a
// canonical port get a fast key and can match a packet. A value type.
class whitelistRules {
 public:
  // Both ignore a protocol or port that is empty after trimming.
  void add(std::string_view protocol, std::string_view port);
  void remove(std::string_view protocol, std::string_view port);
  // A TCP or UDP IPv4 packet (not a non-first fragment) whose destination port has a
  // rule. Never reads past the packet.
  bool allowsPacket(std::span<const uint8_t> packet) const;

  // The port, and the proxy port when its proxy is on, of a whitelisted service.
  void addService(const Service& service);
  static whitelistRules FromServices(const std::vector<Service>& services);

  const std::set<std::string>& canonical() const { return canonical_; }
  bool hasFastKey(uint32_t key) const;

 private:
  std::set<std::string> canonical_;
  std::vector<uint32_t> fast_;  // sorted
};

// This node's switch and rules as stored (rules empty while the switch is off).
struct OwnWhitelist {
  bool enabled = false;
  whitelistRules rules;
};
// Reads them from the stored services ("dataplane_service_whitelist" and the
// whitelisted rows of "dataplane_services"); no switch row reads as off.
util::Result<OwnWhitelist> ReadOwnWhitelist();

struct WhitelistOptions {
  util::Clock* clock = nullptr;  // nullptr: the system clock
  // The source of the own rules; empty: ReadOwnWhitelist.
  std::function<util::Result<OwnWhitelist>()> read_rules;
  // While checks arrive, read the own rules again every second and sweep idle flows
  // every 30 s, on the default timer service and blocking pool. For long-lived
  // instances (the process-wide one).
  bool background = false;
};

class Whitelist {
 public:
  explicit Whitelist(WhitelistOptions options = {});
  ~Whitelist();
  Whitelist(const Whitelist&) = delete;
  Whitelist& operator=(const Whitelist&) = delete;

  // Sending path: may `packet` go to the peer?
  bool IsPacketAllowedByWhitelistForPeer(std::string_view peerID,
                                         std::span<const uint8_t> packet);
  // Receiving path: notes a packet from the peer and tells whether it may be
  // delivered. The caller drops it when false.
  [[nodiscard]] bool ObservePacketFromPeer(std::string_view peerID,
                                           std::span<const uint8_t> packet);
  // This node's own rules alone (no tracked flows): false before any set was read.
  bool IsPacketAllowedByWhitelist(std::span<const uint8_t> packet) const;

  // A peer's announced switch and services (`status` unused) replace its snapshot.
  void SetPeerWhitelistServices(std::string_view peerID, const ServicesOutput& services);
  // Changes only the switch; the rules stay for when it is switched on again.
  void SetPeerWhitelistEnabled(std::string_view peerID, bool enabled);
  // Replaces one service (its port and proxy port) in the peer's rules.
  void SetPeerWhitelistService(std::string_view peerID, const Service& service);
  // Forgets the peer's snapshot and tracked flows (a neighbour that was removed).
  void RemovePeer(std::string_view peerID);
  // The three setters do nothing for an empty peer ID.

  // Reads the own rules now. On failure the last good set stays and the error is
  // returned (and logged, at most once a minute).
  util::Status RefreshOwnRules();
  // The stored services changed: reads the own rules again at once (errors logged).
  void invalidateWhitelistCache();
  bool OwnRulesLoaded() const;

  // Removes idle flows of every peer; returns how many.
  size_t SweepFlows();
  size_t FlowCount(std::string_view peerID) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  struct Background;
  std::unique_ptr<Background> background_;  // destroyed first
};

// The process-wide whitelist (background refresh on), used by the functions below.
// The data plane calls DefaultWhitelist().RefreshOwnRules() when it starts so that
// peers' first flows are not refused while the first read is pending.
Whitelist& DefaultWhitelist();

bool IsPacketAllowedByWhitelistForPeer(std::string_view peerID, std::span<const uint8_t> packet);
[[nodiscard]] bool ObservePacketFromPeer(std::string_view peerID, std::span<const uint8_t> packet);
bool IsPacketAllowedByWhitelist(std::span<const uint8_t> packet);
void SetPeerWhitelistServices(std::string_view peerID, const ServicesOutput& services);
void SetPeerWhitelistEnabled(std::string_view peerID, bool enabled);
void SetPeerWhitelistService(std::string_view peerID, const Service& service);
void invalidateWhitelistCache();

}  // namespace vantle::dataplane::service
