// The in-memory address book: every peer's addresses with their time-to-live, the
// newest signed peer record of each peer, and address streams for subscribers.
//
// Guarantees:
// - An unconnected address (any TTL below TTLConnected) is valid while the clock is
//   strictly before its expiry (now + TTL, saturating); Addrs never returns an expired
//   one. A collection every gc_interval (a util::Timer) drops expired addresses, and a
//   peer's signed record with its last address. Connected and permanent addresses
//   never expire.
// - Memory is bounded: at most max_unconnected_addrs unconnected addresses in all
//   (when reached, new ones are refused; nothing is evicted to make room), at most
//   max_unconnected_addrs_per_peer per peer (the peer's soonest-expiring one gives way
//   to a new one), at most max_signed_peer_records records. Connected addresses count
//   against no limit.
// - ConsumePeerRecord verifies the envelope for "libp2p-peer-record" itself.
// - Address streams never block the book: a broadcast only queues the address; a
//   subscriber that leaves more than its snapshot plus the per-peer cap unread is
//   dropped (its queue closed, with a warning), so each address still arrives at most
//   once and in order.
//
// Thread safety: every operation may be called from any thread. One reader-writer
// lock guards the tables; the subscription list has its own lock, taken after it.
// The collection runs on `target` (default: a serial queue on DefaultExecutor()).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "util/job.h"
#include "util/timer_service.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::peerstore {

struct AddrBookConfig {
  // The clock of expiry and the collection's timer. Null: DefaultTimerService().
  vantle::util::TimerService* timers = nullptr;
  // Where the collection runs. Null: a serial queue on DefaultExecutor().
  std::shared_ptr<vantle::util::JobTarget> target;
  Duration gc_interval = std::chrono::minutes(1);
  std::size_t max_unconnected_addrs = 1'000'000;
  std::size_t max_unconnected_addrs_per_peer = 1000;
  std::size_t max_signed_peer_records = 100'000;
};

// Changes the configuration before the book is built.
using AddrBookOption = std::function<void(AddrBookConfig&)>;

class MemoryAddrBook final : public AddrBook, public CertifiedAddrBook {
 public:
  // Starts the collection.
  explicit MemoryAddrBook(AddrBookConfig cfg = {});
  ~MemoryAddrBook() override;  // Close()
  MemoryAddrBook(const MemoryAddrBook&) = delete;
  MemoryAddrBook& operator=(const MemoryAddrBook&) = delete;

  void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) override;
  void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs, Duration ttl) override;
  std::shared_ptr<AddrChan> AddrStream(const vantle::util::ContextPtr& ctx, const peer::ID& p) override;
  std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) override;
  void ClearAddrs(const peer::ID& p) override;
  std::vector<peer::ID> PeersWithAddrs() override;
  void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) override;
  void SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs, Duration ttl) override;
  void UpdateAddrs(const peer::ID& p, Duration oldTTL, Duration newTTL) override;

  vantle::util::Result<bool> ConsumePeerRecord(const record::EnvelopePtr& envelope, Duration ttl) override;
  record::EnvelopePtr GetPeerRecord(const peer::ID& p) override;

  // Stops the collection and waits for a running one to finish. Idempotent.
  vantle::util::Status Close();
  // Drops every expired address now (what the timer runs).
  void GC();
  std::size_t NumUnconnectedAddrs() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<MemoryAddrBook> NewAddrBook(std::vector<AddrBookOption> opts = {});

// Options.
AddrBookOption WithTimerService(vantle::util::TimerService& timers);
AddrBookOption WithJobTarget(std::shared_ptr<vantle::util::JobTarget> target);
AddrBookOption WithMaxAddresses(std::size_t n);
AddrBookOption WithMaxAddressesPerPeer(std::size_t n);
AddrBookOption WithMaxSignedPeerRecords(std::size_t n);
AddrBookOption WithGCInterval(Duration d);

// The order AddrStream hands out a snapshot in: loopback addresses first (non-TCP
// before TCP among them), then other non-TCP addresses, then plain TCP addresses
// ("/ip4|ip6|dns*/.../tcp/<port>" and nothing more) in descending byte order.
void SortAddrList(std::vector<multiaddr::Multiaddr>& addrs);

}  // namespace p2p::peerstore
