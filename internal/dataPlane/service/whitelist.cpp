/*
 * Decides for IPv4 packets to and from peers whether the service whitelists let them pass, and
 * remembers permitted flows so that their answers pass too. Stored settings and peers'
 * announcements become rule sets inside an immutable State, which StateCell publishes to the
 * packet path. A packet is parsed and judged by the rules, then Decide consults or updates the
 * peer's flow table, which successive States share. Writers copy the State, change the copy and
 * publish it under one mutex. A background timer re-reads the node's own rules and sweeps flow
 * tables; until a first successful read, incoming packets pass only as part of tracked traffic.
 */
#include "internal/dataPlane/service/whitelist.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <unordered_map>

#include "internal/dataPlane/service/constants.h"
#include "internal/dataPlane/service/flow_table.h"
#include "internal/dataPlane/service/packet.h"
#include "internal/database/database.h"
#include "internal/database/dataplane_tables.h"
#include "internal/logger/logger.h"
#include "util/blocking_pool.h"
#include "util/text.h"
#include "util/timer_service.h"

namespace vantle::dataplane::service {

namespace db = vantle::database;
using detail::Direction;
using detail::PacketView;
using detail::PeerFlows;

// ---- Rule texts and keys -----------------------------------------------------------

std::string normalizeProtocol(std::string_view protocol) {
  std::string out(util::TrimSpace(protocol));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Both parts are trimmed but only the protocol is lower-cased, so " TCP" and " 80 " give "tcp:80".
// The port is not validated here.
std::string serviceRuleKey(std::string_view protocol, std::string_view port) {
  return normalizeProtocol(protocol) + ":" + std::string(util::TrimSpace(port));
}

// Packs a rule into one integer for the packet path: protocol number in the upper bits, port in
// the lower 16. TCP port 443 gives 6 << 16 | 443 = 393659. Anything but tcp or udp with a plain
// decimal port has no fast key and so can never match a packet.
std::optional<uint32_t> whitelistFastKey(std::string_view protocol, std::string_view port) {
  std::string proto = normalizeProtocol(protocol);
  uint32_t number;
  if (proto == "tcp") {
    number = detail::kProtoTCP;
  } else if (proto == "udp") {
    number = detail::kProtoUDP;
  } else {
    return std::nullopt;
  }
  std::string_view p = util::TrimSpace(port);
  // At most five digits keeps the value at 99999 or less, so the parse below can neither overflow
  // nor fail.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  uint32_t value = 0;
  std::from_chars(p.data(), p.data() + p.size(), value);
  // Comparing the printed number with the text refuses leading zeros: "080" parses to 80, which
  // prints as "80" and differs.
  if (value > 65535 || std::to_string(value) != p) return std::nullopt;
  return number << 16 | value;
}

// Keeps two views of the rules in step: the canonical texts, which Refresh compares to detect a
// change, and the fast keys, which packets are matched against. A rule without a fast key is kept
// as text only; an empty protocol or port is ignored.
void whitelistRules::add(std::string_view protocol, std::string_view port) {
  std::string proto = normalizeProtocol(protocol);
  std::string_view p = util::TrimSpace(port);
  if (proto.empty() || p.empty()) return;
  canonical_.insert(proto + ":" + std::string(p));
  if (auto key = whitelistFastKey(proto, p)) {
    // fast_ must stay sorted and free of duplicates, since hasFastKey uses a binary search and
    // remove erases a single element.
    auto it = std::lower_bound(fast_.begin(), fast_.end(), *key);
    if (it == fast_.end() || *it != *key) fast_.insert(it, *key);
  }
}

void whitelistRules::remove(std::string_view protocol, std::string_view port) {
  std::string proto = normalizeProtocol(protocol);
  std::string_view p = util::TrimSpace(port);
  if (proto.empty() || p.empty()) return;
  canonical_.erase(proto + ":" + std::string(p));
  if (auto key = whitelistFastKey(proto, p)) {
    auto it = std::lower_bound(fast_.begin(), fast_.end(), *key);
    if (it != fast_.end() && *it == *key) fast_.erase(it);
  }
}

bool whitelistRules::hasFastKey(uint32_t key) const {
  return std::binary_search(fast_.begin(), fast_.end(), key);
}

// Matches the destination port only, with no knowledge of flows. For a 20-byte header the port is
// read from bytes 22 and 23. Packets that are neither TCP nor UDP never match a rule, so with the
// whitelist on they depend on flow tracking.
bool whitelistRules::allowsPacket(std::span<const uint8_t> packet) const {
  size_t hl = detail::IPv4HeaderLength(packet);
  // Four bytes past the header cover both ports, which keeps the read below within the packet.
  if (hl == 0 || packet.size() < hl + 4) return false;
  uint8_t proto = packet[9];
  if (proto != detail::kProtoTCP && proto != detail::kProtoUDP) return false;
  // A later fragment holds payload where the ports would be.
  if ((detail::Be16(&packet[6]) & 0x1fff) != 0) return false;
  return hasFastKey(uint32_t(proto) << 16 | detail::Be16(&packet[hl + 2]));
}

void whitelistRules::addService(const Service& s) {
  if (!s.Whitelist) return;
  add(s.Protocol, s.Port);
  // An enabled proxy is reached on its own port, so that port needs a rule besides the service's.
  // A service on tcp 80 with a proxy on 8080 yields tcp:80 and tcp:8080.
  if (s.ProxyEnabled && !s.ProxyPort.empty()) add(s.Protocol, s.ProxyPort);
}

whitelistRules whitelistRules::FromServices(const std::vector<Service>& services) {
  whitelistRules r;
  for (const auto& s : services) r.addService(s);
  return r;
}

// Reads the switch first and the services only when it is on. A missing switch record means the
// whitelist is off, not that the read failed; other database errors are returned so that Refresh
// can keep the previous rules.
util::Result<OwnWhitelist> ReadOwnWhitelist() {
  auto d = db::Database();
  VTRY((db::MigrateOnce<db::dataplane::ServicesDB, db::dataplane::ServiceWhitelistDB>(*d)));
  auto sw = db::First<db::dataplane::ServiceWhitelistDB>(*d);
  if (!sw.ok()) {
    if (util::Is(sw.error(), db::ErrRecordNotFound)) return OwnWhitelist{};
    return sw.error();
  }
  OwnWhitelist out;
  out.enabled = sw->Enable;
  // The rules stay empty here, which does no harm because callers test `enabled` before they
  // consult them.
  if (!out.enabled) return out;
  VTRY_ASSIGN(auto rows, db::Find<db::dataplane::ServicesDB>(*d, db::Sql("whitelist = ?", true)));
  for (const auto& row : rows) {
    Service s;
    s.Protocol = row.Protocol;
    s.Port = row.Port;
    s.Whitelist = row.Whitelist;
    s.ProxyEnabled = row.ProxyEnabled;
    s.ProxyPort = row.ProxyPort;
    out.rules.addService(s);
  }
  return out;
}

// ---- Snapshot ------------------------------------------------------------------------

namespace {

// What a peer announced about itself. It is not modified once published; a change builds a new
// snapshot. With `enabled` false the rules are ignored and everything may be sent to the peer.
struct peerWhitelistSnapshot {
  bool enabled = false;
  whitelistRules rules;
};

// Copying an entry copies the pointers, so each new State keeps using the same flow table and
// tracked flows survive rule changes.
struct PeerEntry {
  std::shared_ptr<const peerWhitelistSnapshot> announced;  // null: nothing announced
  std::shared_ptr<PeerFlows> flows;                        // never null
};

// The transparent hash lets the map be searched with a string_view, so the packet path builds no
// std::string per lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PeerMap = std::unordered_map<std::string, PeerEntry, StringHash, std::equal_to<>>;

// Read without a lock once published, so it must never be changed in place. Only the flow tables
// it points to are mutable.
struct State {
  std::shared_ptr<const PeerMap> peers = std::make_shared<PeerMap>();
  std::shared_ptr<const OwnWhitelist> own;  // null before the first successful read
};

// Ids start at 1 so that an unused slot, whose cell is 0, never matches. They are not reused, so a
// slot left by a destroyed cell cannot be taken for a later cell at the same address.
std::atomic<uint64_t> g_next_cell_id{1};

// Publishes immutable States. Readers keep the last State they saw in a small
// thread-local cache and compare one version number per call, so the packet path
// shares only a read-mostly cache line; after a change each thread takes the mutex
// once to pick up the new State.
class StateCell {
 public:
  StateCell() : cur_(std::make_shared<const State>()) {}

  // Valid until this thread's next Load of any cell.
  const State& Load() const {
    // Cells whose ids are equal modulo 4 share a slot, for example 1 and 5. They evict each other,
    // which costs a lock but never gives the wrong State, because the id is compared as well.
    Slot& slot = tls_slots_[id_ % tls_slots_.size()];
    uint64_t v = version_.load(std::memory_order_acquire);
    if (slot.cell == id_ && slot.version == v) return *slot.state;
    std::lock_guard lk(mu_);
    slot.cell = id_;
    // Read again under the mutex that Store holds while it changes both, so the version kept in
    // the slot belongs to the State kept with it. The mutex gives the ordering, so relaxed is
    // enough.
    slot.version = version_.load(std::memory_order_relaxed);
    slot.state = cur_;
    return *slot.state;
  }

  // Returns an owning reference, which stays valid across later Loads and Stores. Writers and
  // maintenance calls use it and leave the thread's cached slot alone.
  std::shared_ptr<const State> Current() const {
    std::lock_guard lk(mu_);
    return cur_;
  }

  void Store(std::shared_ptr<const State> s) {
    std::lock_guard lk(mu_);
    cur_ = std::move(s);
    // Raised while the mutex is still held: a reader that notices the new version early waits for
    // the lock and then finds the new State.
    version_.fetch_add(1, std::memory_order_release);
  }

 private:
  struct Slot {
    uint64_t cell = 0;
    uint64_t version = 0;
    std::shared_ptr<const State> state;
  };
  static thread_local std::array<Slot, 4> tls_slots_;

  const uint64_t id_ = g_next_cell_id.fetch_add(1);
  std::atomic<uint64_t> version_{1};
  mutable std::mutex mu_;
  std::shared_ptr<const State> cur_;
};

thread_local std::array<StateCell::Slot, 4> StateCell::tls_slots_;

// The entry lives inside `st`, so the pointer is good only as long as that State is. An empty peer
// id is never found.
const PeerEntry* FindPeer(const State& st, std::string_view peer) {
  if (peer.empty()) return nullptr;
  auto it = st.peers->find(peer);
  return it == st.peers->end() ? nullptr : &it->second;
}

// Tells whether a packet may start a flow whose answers are then let through. Any UDP packet with
// a tuple counts, TCP needs SYN without ACK, and ICMP must be an echo request, whose type is
// compared through the tuple's dport. A negative tcp_flags never counts.
bool OpensFlow(const PacketView& v) {
  if (!v.has_tuple) return false;
  switch (v.proto) {
    case detail::kProtoUDP: return true;
    case detail::kProtoTCP:
      return v.tcp_flags >= 0 && (v.tcp_flags & detail::kTCPFlagSYN) &&
             !(v.tcp_flags & detail::kTCPFlagACK);
    case detail::kProtoICMP: return v.tuple.dport == detail::kICMPEchoRequest;
    default: return false;
  }
}

}  // namespace

// ---- Whitelist -------------------------------------------------------------------------

namespace {

// The system clock at the kernel's tick resolution: a fraction of the cost of a
// precise reading, and plenty for time-outs of seconds.
util::MonoTime CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return util::MonoTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

// Held by shared_ptr so that background jobs can refer to it weakly. Packet calls read the State
// through cell.Load; changes to it go through Update.
struct Whitelist::Impl {
  util::Clock& clock;
  const bool coarse;  // the system clock: read it coarsely
  std::function<util::Result<OwnWhitelist>()> read;
  StateCell cell;
  std::mutex write_mu;  // serialises read-modify-publish of the State
  std::mutex refresh_mu;  // one own-rules read at a time
  // Set by packet checks and cleared by each timer tick, so an instance that sees no packets
  // causes no database reads.
  std::atomic<bool> used{false};
  // This flag and the next keep at most one timer job of each kind waiting or running, however
  // slow the blocking pool is.
  std::atomic<bool> refresh_queued{false};
  std::atomic<bool> sweep_queued{false};
  std::atomic<uint64_t> ticks{0};
  std::atomic<uint64_t> seed_counter;
  util::MonoTime last_failure_log{};  // under refresh_mu
  bool failure_logged = false;        // under refresh_mu

  // Moves read_rules out of the caller's options but leaves the other members usable. A clock
  // given there is held by reference and must outlive the Impl.
  explicit Impl(WhitelistOptions& o)
      : clock(o.clock ? *o.clock : util::SystemClock()),
        coarse(o.clock == nullptr),
        read(o.read_rules ? std::move(o.read_rules) : std::function(ReadOwnWhitelist)),
        seed_counter(std::random_device{}() | uint64_t(std::random_device{}()) << 32) {}

  util::MonoTime Now() const { return coarse ? CoarseNow() : clock.Now(); }

  void MarkUsed() {
    // Tests before writing, so busy packet threads do not keep taking the flag's cache line from
    // each other.
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
  }

  // Copies the State, lets `fn` change the copy and publishes it.
  template <class F>
  void Update(F&& fn) {
    // Without this lock two writers could copy the same State and the later publish would lose the
    // earlier change. `fn` runs with the lock held and must not call Update again, or it
    // deadlocks.
    std::lock_guard lk(write_mu);
    auto next = std::make_shared<State>(*cell.Current());
    fn(*next);
    cell.Store(std::move(next));
  }

  template <class F>
  void UpdatePeer(std::string_view peer, F&& fn) {
    if (peer.empty()) return;
    Update([&](State& st) {
      // The map is copied whole, so the cost grows with the number of peers. The packet path pays
      // it only to create the table of a peer without an entry.
      auto peers = std::make_shared<PeerMap>(*st.peers);
      auto [it, inserted] = peers->try_emplace(std::string(peer));
      if (inserted) it->second.flows = NewFlows();
      fn(it->second);
      st.peers = std::move(peers);
    });
  }

  std::shared_ptr<PeerFlows> NewFlows() {
    // Gives each table its own seed. The step is odd, so the wrapping counter repeats no value
    // until 2^64 tables have been made.
    return std::make_shared<PeerFlows>(seed_counter.fetch_add(0x9e3779b97f4a7c15ULL));
  }

  // The flow table of a peer that had none in the State the caller read.
  std::shared_ptr<PeerFlows> FlowsFor(std::string_view peer) {
    // If two threads create the same peer at once, the second finds the first one's entry and both
    // get the same table. The update goes through Current rather than Load, so the State reference
    // held by the packet call stays valid.
    std::shared_ptr<PeerFlows> flows;
    UpdatePeer(peer, [&](PeerEntry& e) { flows = e.flows; });
    return flows;
  }

  bool IsTrackedReply(PeerFlows& flows, Direction dir, const PacketView& v, util::MonoTime now) {
    if (v.has_tuple && flows.Touch(dir, v.tuple, now)) return true;
    if (v.has_inner) {
      // An ICMP error about a packet of a tracked flow; that packet travelled the
      // other way, either as a reply or as one of the opener's packets.
      return flows.Touch(Opposite(dir), v.inner, now) ||
             flows.Touch(dir, detail::ReplyTuple(v.inner), now);
    }
    return false;
  }

  // The decision for a packet travelling in `dir` that the rules allowed or not.
  bool Decide(std::string_view peer, const PeerEntry* pe, Direction dir, const PacketView& v,
              bool allowed) {
    // Without a peer id there is no flow table to use, and without an IP packet nothing to track,
    // so the rules' answer stands alone.
    if (peer.empty() || !v.ip) return allowed;
    bool opener = OpensFlow(v);
    // A packet the rules allowed that neither opens a flow nor starts a datagram
    // needs no bookkeeping (and no clock reading).
    if (allowed && !opener && !v.FirstFragment()) return true;
    PeerFlows* flows = pe ? pe->flows.get() : nullptr;
    if (!allowed && !flows) return false;
    util::MonoTime now = Now();
    // A packet the rules refused can still pass as part of a tracked flow. If it is a first
    // fragment it is remembered, because the fragments after it carry no ports to judge.
    if (!allowed) {
      if (!IsTrackedReply(*flows, dir, v, now)) return false;
      if (v.FirstFragment()) flows->RememberFragment(dir, v, now);
      return true;
    }
    // A packet that already matches a tracked flow refreshes it and opens nothing. This keeps an
    // answer that the rules also allow from being recorded as a flow of its own.
    bool opens = opener && !(flows && flows->Touch(dir, v.tuple, now));
    if (!opens && !v.FirstFragment()) return true;
    std::shared_ptr<PeerFlows> created;  // holds a new table while this call uses it
    if (!flows) {
      created = FlowsFor(peer);
      flows = created.get();
    }
    // Stores the flow as its answer will look. A UDP packet sent to the peer from port 5000 to 53
    // is kept as an incoming one from 53 to 5000, which IsTrackedReply then finds by the answer's
    // own direction and tuple.
    if (opens) flows->Remember(Opposite(dir), detail::ReplyTuple(v.tuple), now);
    if (v.FirstFragment()) flows->RememberFragment(dir, v, now);
    return true;
  }

  // Later fragments have no ports, so the rules are not consulted even when the whitelist is off;
  // only a remembered first fragment can admit them. One from an unknown peer is refused.
  bool FragmentDecision(const PeerEntry* pe, Direction dir, const PacketView& v) {
    // Offsets count in units of 8 bytes, so offset 1 lies inside the TCP header and could replace
    // the flags by which the first fragment was judged.
    if (v.proto == detail::kProtoTCP && v.frag_offset == 1) return false;
    return pe && pe->flows->FragmentAllowed(dir, v, Now());
  }

  // The peer's announced rules decide whether it will accept the packet. While it has announced
  // nothing, this node's own rules stand in, and if those have not been read either, the packet is
  // let out.
  bool Send(std::string_view peer, std::span<const uint8_t> packet) {
    MarkUsed();
    const State& st = cell.Load();
    const PeerEntry* pe = FindPeer(st, peer);
    PacketView v = detail::ParsePacket(packet);
    if (v.NonFirstFragment()) return FragmentDecision(pe, Direction::ToPeer, v);
    bool allowed;
    if (pe && pe->announced) {
      allowed = !pe->announced->enabled || pe->announced->rules.allowsPacket(packet);
    } else {
      allowed = !st.own || !st.own->enabled || st.own->rules.allowsPacket(packet);
    }
    return Decide(peer, pe, Direction::ToPeer, v, allowed);
  }

  bool Receive(std::string_view peer, std::span<const uint8_t> packet) {
    MarkUsed();
    const State& st = cell.Load();
    const PeerEntry* pe = FindPeer(st, peer);
    PacketView v = detail::ParsePacket(packet);
    if (v.NonFirstFragment()) return FragmentDecision(pe, Direction::FromPeer, v);
    // Stricter than Send: rules not yet read count as a refusal, so at that stage only tracked
    // replies get in.
    bool allowed = st.own && (!st.own->enabled || st.own->rules.allowsPacket(packet));
    return Decide(peer, pe, Direction::FromPeer, v, allowed);
  }

  // Publishes only after a successful read that changed something, so a failure leaves the last
  // good rules in force. refresh_mu also keeps a slow older read from overwriting the result of a
  // newer one.
  util::Status Refresh() {
    std::lock_guard lk(refresh_mu);
    auto r = read();
    if (!r.ok()) {
      util::MonoTime now = Now();
      // Limits the log, not the returned error. A success clears failure_logged, so the first
      // failure after a recovery is logged at once.
      if (!failure_logged || now - last_failure_log >= kOwnRulesFailureLogPeriod) {
        failure_logged = true;
        last_failure_log = now;
        logger::With({{"module", "dataplane"}, {"fn", "getWhitelistRules"}})
            .WithError(r.error())
            .Warn(cell.Current()->own ? "Failed to read service whitelist rules, keeping the last good rules"
                                      : "Failed to read service whitelist rules, refusing new flows from peers");
      }
      return r.error();
    }
    failure_logged = false;
    auto cur = cell.Current()->own;
    if (cur && cur->enabled == r->enabled && cur->rules.canonical() == r->rules.canonical()) {
      return {};  // unchanged: readers keep their snapshot
    }
    auto own = std::make_shared<const OwnWhitelist>(std::move(r).value());
    Update([&](State& st) { st.own = std::move(own); });
    return {};
  }

  // Works on the shared flow tables through a State it owns, so no new State is published and
  // packet threads keep their cached one.
  size_t Sweep() {
    auto st = cell.Current();
    util::MonoTime now = Now();
    size_t n = 0;
    for (const auto& [id, e] : *st->peers) n += e.flows->Sweep(now);
    return n;
  }
};

// The periodic refresh and sweep of a long-lived instance. The timer's inline
// callback only queues work on the blocking pool; both hold the Impl weakly.
struct Whitelist::Background {
  util::Timer timer;

  explicit Background(const std::shared_ptr<Impl>& impl) {
    // Weak references let the Impl be destroyed while a tick or queued job is outstanding; the job
    // then finds nothing to lock and does nothing.
    std::weak_ptr<Impl> weak = impl;
    timer = util::Timer(util::DefaultTimerService(), [weak] { Tick(weak); });
    timer.ResetPeriodic(util::DefaultTimerService().clock().Now() + kOwnRulesRefreshPeriod,
                        kOwnRulesRefreshPeriod);
  }

  static void Tick(const std::weak_ptr<Impl>& weak) {
    auto impl = weak.lock();
    if (!impl) return;
    uint64_t ticks = impl->ticks.fetch_add(1) + 1;
    bool used = impl->used.exchange(false, std::memory_order_relaxed);
    if (used && !impl->refresh_queued.exchange(true)) {
      auto st = util::DefaultBlockingPool().Submit([weak] {
        if (auto i = weak.lock()) {
          (void)i->Refresh();
          i->refresh_queued = false;
        }
      });
      // A rejected job never runs and so cannot clear the flag itself; left set, it would block
      // every later refresh.
      if (!st.ok()) impl->refresh_queued = false;
    }
    // Whole ticks per sweep, rounded down: periods of 60 s and 25 s would give 2. The sweep period
    // must not be shorter than the refresh period, or this becomes 0 and the modulo below is
    // invalid.
    constexpr uint64_t kSweepTicks = kFlowSweepPeriod / kOwnRulesRefreshPeriod;
    if (ticks % kSweepTicks == 0 && !impl->sweep_queued.exchange(true)) {
      auto st = util::DefaultBlockingPool().Submit([weak] {
        if (auto i = weak.lock()) {
          i->Sweep();
          i->sweep_queued = false;
        }
      });
      if (!st.ok()) impl->sweep_queued = false;
    }
  }
};

// Reads no rules itself: they arrive with a call to RefreshOwnRules or invalidateWhitelistCache,
// or from a background tick after packets have been seen.
Whitelist::Whitelist(WhitelistOptions options) : impl_(std::make_shared<Impl>(options)) {
  if (options.background) background_ = std::make_unique<Background>(impl_);
}

// Lets go of the timer before the reference to the Impl.
Whitelist::~Whitelist() { background_.reset(); }

bool Whitelist::IsPacketAllowedByWhitelistForPeer(std::string_view peerID,
                                                  std::span<const uint8_t> packet) {
  return impl_->Send(peerID, packet);
}

bool Whitelist::ObservePacketFromPeer(std::string_view peerID, std::span<const uint8_t> packet) {
  return impl_->Receive(peerID, packet);
}

// Applies this node's own rules alone, without flow tracking: a reply to a flow the node opened is
// refused here unless a rule covers its destination port.
bool Whitelist::IsPacketAllowedByWhitelist(std::span<const uint8_t> packet) const {
  impl_->MarkUsed();
  const State& st = impl_->cell.Load();
  return st.own && (!st.own->enabled || st.own->rules.allowsPacket(packet));
}

// Replaces everything the peer announced before but keeps its flow table, so tracked flows go on
// even if the new rules no longer list their service.
void Whitelist::SetPeerWhitelistServices(std::string_view peerID, const ServicesOutput& services) {
  auto snap = std::make_shared<peerWhitelistSnapshot>();
  snap->enabled = services.WhitelistEnabled;
  snap->rules = whitelistRules::FromServices(model::Items(services.Services));
  impl_->UpdatePeer(peerID, [&](PeerEntry& e) { e.announced = std::move(snap); });
}

// Keeps the rules announced so far. Enabling a peer that has announced none leaves an empty rule
// set, so only replies to tracked flows can then be sent to it.
void Whitelist::SetPeerWhitelistEnabled(std::string_view peerID, bool enabled) {
  impl_->UpdatePeer(peerID, [&](PeerEntry& e) {
    auto snap = std::make_shared<peerWhitelistSnapshot>();
    if (e.announced) snap->rules = e.announced->rules;
    snap->enabled = enabled;
    e.announced = std::move(snap);
  });
}

void Whitelist::SetPeerWhitelistService(std::string_view peerID, const Service& service) {
  impl_->UpdatePeer(peerID, [&](PeerEntry& e) {
    auto snap = std::make_shared<peerWhitelistSnapshot>();
    if (e.announced) *snap = *e.announced;
    // Old rules go before the new ones are added, so a service whose mark was cleared disappears.
    // For tcp 80 with proxy port 8080 and the proxy now off, both rules are removed and only
    // tcp:80 returns.
    snap->rules.remove(service.Protocol, service.Port);
    if (!service.ProxyPort.empty()) snap->rules.remove(service.Protocol, service.ProxyPort);
    snap->rules.addService(service);
    e.announced = std::move(snap);
  });
}

// Drops the announced rules together with the tracked flows, so a peer that comes back starts with
// an empty table. Calls still using the previous State keep the old table alive until they finish.
void Whitelist::RemovePeer(std::string_view peerID) {
  if (peerID.empty()) return;
  impl_->Update([&](State& st) {
    if (st.peers->find(peerID) == st.peers->end()) return;
    auto peers = std::make_shared<PeerMap>(*st.peers);
    // Erased through an iterator because lookup by string_view works here, while erasing by such a
    // key needs C++23.
    peers->erase(peers->find(peerID));
    st.peers = std::move(peers);
  });
}

util::Status Whitelist::RefreshOwnRules() { return impl_->Refresh(); }

// Reads the rules again at once instead of discarding them. If that fails the old rules stay in
// force and the caller is not told; RefreshOwnRules returns the error.
void Whitelist::invalidateWhitelistCache() { (void)impl_->Refresh(); }

bool Whitelist::OwnRulesLoaded() const { return impl_->cell.Current()->own != nullptr; }

size_t Whitelist::SweepFlows() { return impl_->Sweep(); }

size_t Whitelist::FlowCount(std::string_view peerID) const {
  auto st = impl_->cell.Current();
  const PeerEntry* pe = FindPeer(*st, peerID);
  return pe ? pe->flows->Count() : 0;
}

// ---- Process-wide whitelist ------------------------------------------------------------

Whitelist& DefaultWhitelist() {
  // Built on the first call, which also starts the background timer, and never deleted, so calls
  // made during process exit still find a live object.
  static Whitelist* w = [] {
    WhitelistOptions o;
    o.background = true;
    return new Whitelist(std::move(o));
  }();
  return *w;
}

bool IsPacketAllowedByWhitelistForPeer(std::string_view peerID, std::span<const uint8_t> packet) {
  return DefaultWhitelist().IsPacketAllowedByWhitelistForPeer(peerID, packet);
}
bool ObservePacketFromPeer(std::string_view peerID, std::span<const uint8_t> packet) {
  return DefaultWhitelist().ObservePacketFromPeer(peerID, packet);
}
bool IsPacketAllowedByWhitelist(std::span<const uint8_t> packet) {
  return DefaultWhitelist().IsPacketAllowedByWhitelist(packet);
}
void SetPeerWhitelistServices(std::string_view peerID, const ServicesOutput& services) {
  DefaultWhitelist().SetPeerWhitelistServices(peerID, services);
}
void SetPeerWhitelistEnabled(std::string_view peerID, bool enabled) {
  DefaultWhitelist().SetPeerWhitelistEnabled(peerID, enabled);
}
void SetPeerWhitelistService(std::string_view peerID, const Service& service) {
  DefaultWhitelist().SetPeerWhitelistService(peerID, service);
}
void invalidateWhitelistCache() { DefaultWhitelist().invalidateWhitelistCache(); }

}  // namespace vantle::dataplane::service
