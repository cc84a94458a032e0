// The flows of one peer that the whitelist lets through whatever its rules say: the
// replies to connections and exchanges that one side opened and the rules allowed.
// Internal to the service package (the whitelist owns one per peer).
//
// An entry names the packets travelling in one direction with one tuple. It lives
// while packets use it, up to an idle time-out by protocol (TCP 2 h, UDP 180 s,
// ICMP 30 s). A table holds at most kMaxFlowsPerPeer entries in kFlowShards shards;
// a full shard makes room by clock (second-chance) eviction: an entry that was used
// since the hand last passed gets another round, one that was not (a flood of
// openings that never saw a reply) goes first. Expired entries are swept from a shard
// whenever it adds a flow and kFlowSweepPeriod has passed, and by Sweep().
//
// Thread safety: every method may be called from any thread. A hit (Touch, or
// Remember of a known flow) takes only the shard's shared lock and stores the time
// and the used mark atomically; adding and sweeping take the shard's exclusive lock.
// First-fragment decisions sit behind one mutex per table (fragments are rare).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/dataPlane/service/constants.h"
#include "internal/dataPlane/service/packet.h"
#include "util/clock.h"

namespace vantle::dataplane::service::detail {

enum class Direction : uint8_t { ToPeer = 0, FromPeer = 1 };

inline Direction Opposite(Direction d) {
  return d == Direction::ToPeer ? Direction::FromPeer : Direction::ToPeer;
}

class PeerFlows {
 public:
  // `seed` keys the hash so that a peer cannot aim its tuples at one probe chain.
  explicit PeerFlows(uint64_t seed);
  ~PeerFlows();
  PeerFlows(const PeerFlows&) = delete;
  PeerFlows& operator=(const PeerFlows&) = delete;

  // True when a packet travelling in `dir` with tuple `t` belongs to a live flow;
  // the flow is then kept alive.
  bool Touch(Direction dir, const Tuple& t, util::MonoTime now);
  // Lets packets travelling in `dir` with tuple `t` pass from now on (adds the flow,
  // or keeps a known one alive).
  void Remember(Direction dir, const Tuple& t, util::MonoTime now);
  // Removes expired flows; returns how many.
  size_t Sweep(util::MonoTime now);
  size_t Count() const;

  // The decision for a first fragment (allowed only; a refused one is not kept) and
  // the look-up of a later fragment of the same datagram.
  void RememberFragment(Direction dir, const PacketView& v, util::MonoTime now);
  bool FragmentAllowed(Direction dir, const PacketView& v, util::MonoTime now) const;

 private:
  struct Slot;
  struct Shard;
  struct Fragment {
    uint64_t addrs = 0;
    uint32_t rest = 0;  // IP ID, protocol, direction, valid bit
    util::MonoTime at{};
  };

  const uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
  mutable std::mutex frag_mu_;
  std::array<Fragment, kMaxFragmentsPerPeer> frags_{};
  size_t frag_next_ = 0;
};

}  // namespace vantle::dataplane::service::detail
