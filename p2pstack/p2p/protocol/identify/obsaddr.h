// The observed-address manager: which external addresses peers see us at, and what
// kind of NAT stands in front of us.
//
// Identify hands every address a peer reports seeing us at to Record. Only
// observations made on connections accepted at one of our listening addresses count,
// and only when the observed address uses the transports of one of our addresses. Each
// connection holds one vote for one observed thin-waist address (ip4/ip6 + tcp/udp)
// under its local thin-waist address; votes are grouped by observer (a whole IPv4
// address, an IPv6 /56), and an external address is used once 4 observers vouch for
// it, at most 3 per local address (most observers first, then by text). A listener
// that shares its thin waist with an observed one (a second transport on the same UDP
// port) gets the same external addresses joined with its own remaining components.
//
// From the same votes getNATType classifies the NAT per transport: with at least 9
// votes, cone when the top 3 observed addresses carry at least half of them (the
// mapping does not depend on the destination), else symmetric.
//
// Threads: Record only queues (at most 16 waiting, further ones are dropped); one
// SerialQueue job at a time consumes the queue. removeConn, Addrs, AddrsFor and
// getNATType run on the caller's thread under the manager's reader-writer lock, with
// the observer sets' cache lock inside it. The address callbacks are called without
// the lock while recording (so the host's address callback may itself read this
// manager), and under the read lock by Addrs' inference of shared thin waists.
// Every method is safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/executor.h"
#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::identify {

inline constexpr size_t kObservationQueueSize = 16;
inline constexpr int ActivationThresh = 4;
inline constexpr size_t maxExternalThinWaistAddrsPerLocalAddr = 3;
inline constexpr size_t maxCachedMultiaddrs = 5;
inline constexpr int minObservationsForNATType = 9;
inline constexpr int kIPv6ObserverPrefixBits = 56;

struct thinWaist {
  multiaddr::Multiaddr Addr;  // the whole address
  multiaddr::Multiaddr TW;    // ip4|ip6 followed by tcp|udp
  multiaddr::Multiaddr Rest;  // what follows
};
// "not a thinwaist address: %s" when the address does not begin so.
vantle::util::Result<thinWaist> thinWaistForm(const multiaddr::Multiaddr& a);
// The observer group of a remote address: the IPv4 text, or the IPv6 /56 network's
// text; "multiaddr does not start with an IP address" otherwise.
vantle::util::Result<std::string> getObserver(const multiaddr::Multiaddr& remote);

using AddrsFunc = std::function<std::vector<multiaddr::Multiaddr>()>;
using AddrsResultFunc = std::function<vantle::util::Result<std::vector<multiaddr::Multiaddr>>()>;
using NormalizeFunc = std::function<multiaddr::Multiaddr(const multiaddr::Multiaddr&)>;

class ObservedAddrManager : public std::enable_shared_from_this<ObservedAddrManager> {
 public:
  ~ObservedAddrManager();

  // Queues the observation; never waits.
  void Record(const std::shared_ptr<network::Conn>& conn, const multiaddr::Multiaddr& observed);
  // The external addresses of every local address.
  std::vector<multiaddr::Multiaddr> Addrs();
  // The external addresses of one local address.
  std::vector<multiaddr::Multiaddr> AddrsFor(const multiaddr::Multiaddr& local);
  // Withdraws the connection's vote (its disconnection).
  void removeConn(const std::shared_ptr<network::Conn>& conn);
  // Grows after every change of the votes, so that with the network's ListenGeneration
  // (the listen and interface addresses Addrs reads) it tells when Addrs and AddrsFor
  // may answer differently.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // (TCP type, UDP type).
  std::pair<network::NATDeviceType, network::NATDeviceType> getNATType();
  // Stops consuming observations; waits for the one being recorded.
  vantle::util::Status Close();

  // Called after every accepted observation and every withdrawn vote; at most one call
  // runs at a time. It must return at once (the NAT-type emitter only posts).
  void SetRecordedNotify(std::function<void()> notify);
  // Waits until the observations queued before the call are consumed (tests, and
  // callers that need to read their own observation).
  void WaitIdle();

 private:
  friend vantle::util::Result<std::shared_ptr<ObservedAddrManager>> NewObservedAddrManager(
      AddrsFunc, AddrsFunc, AddrsResultFunc, NormalizeFunc, vantle::util::Executor*);

  struct observerSet;
  struct thinWaistWithCount {
    thinWaist TW;
    int Count = 0;
  };
  using Key = std::string;  // an address's byte form
  using SetMap = std::unordered_map<Key, std::shared_ptr<observerSet>>;

  ObservedAddrManager() = default;
  void maybeRecordObservation(const std::shared_ptr<network::Conn>& conn, const multiaddr::Multiaddr& observed);
  bool shouldRecordObservation(const network::Conn& conn, const multiaddr::Multiaddr& observed,
                               thinWaist& local, thinWaist& obs);
  // Whether the votes changed.
  bool recordObservationUnlocked(const std::shared_ptr<network::Conn>& conn, const thinWaist& local,
                                 const thinWaist& obs);
  void withdrawVoteUnlocked(const Key& localTW, const Key& observedTW, const std::string& observer);
  std::vector<std::shared_ptr<observerSet>> getTopExternalAddrs(const Key& localTW) const;
  void appendInferredAddrs(std::unordered_map<Key, std::vector<std::shared_ptr<observerSet>>>* twToObserverSets,
                           std::vector<multiaddr::Multiaddr>& out);
  void notifyRecorded();
  multiaddr::Multiaddr norm(const multiaddr::Multiaddr& a) const;

  AddrsFunc listenAddrs_;
  AddrsFunc hostAddrs_;
  AddrsResultFunc interfaceListenAddrs_;
  NormalizeFunc normalize_;

  std::shared_ptr<vantle::util::SerialQueue> worker_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> closed_{false};
  std::mutex workMu_;  // held while an observation is recorded; Close takes it to wait

  std::mutex notifyMu_;
  std::function<void()> notify_;

  mutable std::shared_mutex mu_;  // guards the three maps
  std::unordered_map<Key, SetMap> externalAddrs_;  // local TW → observed TW → votes
  std::unordered_map<const network::Conn*, std::pair<std::shared_ptr<network::Conn>, multiaddr::Multiaddr>>
      connObservedTWAddrs_;  // conn → (conn, observed TW)
  std::unordered_map<Key, thinWaistWithCount> localAddrs_;  // local Addr → form and live votes
  std::atomic<uint64_t> generation_{0};  // raised under mu_ after the maps change
};

// `normalize` may be empty (the identity); `executor` null: the process-wide one.
vantle::util::Result<std::shared_ptr<ObservedAddrManager>> NewObservedAddrManager(
    AddrsFunc listenAddrs, AddrsFunc hostAddrs, AddrsResultFunc interfaceListenAddrs, NormalizeFunc normalize,
    vantle::util::Executor* executor = nullptr);

}  // namespace p2p::identify
