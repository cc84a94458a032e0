// Dialling a peer: the dial synchroniser, which lets any number of concurrent DialPeer
// calls for one peer share one dial worker, and the worker, which decides which of the
// peer's addresses to dial and when.
//
// The worker dials each address at most once in its life, paces the dials in batches
// by the ranker's delays (counted from its start), fires the next batch at once when
// everything in flight has failed, gives a public TCP dial whose TCP handshake is done
// 250 ms of grace for its upgrade, pulls a simultaneous-connect request's addresses to
// the front, and backs off failed addresses while none of its dials has succeeded.
//
// Where it runs: all of a worker's state belongs to its util::SerialQueue, so it needs
// no lock; its timer posts to that queue. Address preparation (DNS look-ups) runs on
// the BlockingPool, and while it runs the worker holds back its other events (later
// requests, timer fires, dial outcomes, its end) and handles them in arrival order once
// the look-up is back. Address dials run in the dial limiter's pool jobs; their
// outcomes are posted to the queue, never waited for. Transports' progress updates go
// through a rendezvous channel drained by a pump on the pool while the worker dials:
// an update offered while the pump is busy is lost, and the worker then simply does
// not delay the next batch for that dial. Callers of Dial wait on their own thread
// for a one-slot reply, bounded by their context.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/net/swarm/dial_addrs.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"

namespace p2p::swarm {

class Swarm;
class SwarmConn;

// Exactly one of conn and err is set.
struct dialReply {
  std::shared_ptr<SwarmConn> conn;
  vantle::util::Error err;
};

struct dialRequest {
  vantle::util::ContextPtr ctx;  // the shared dial's context with the caller's marks
  std::shared_ptr<vantle::util::Chan<dialReply>> resch;  // room for one reply
};

// What the synchroniser hands requests to; Close ends the worker.
class dialRequestSink {
 public:
  virtual ~dialRequestSink() = default;
  virtual void Request(dialRequest req) = 0;
  virtual void Close() = 0;
};
using dialWorkerFunc = std::function<std::shared_ptr<dialRequestSink>(const peer::ID& p)>;

class dialSync {
 public:
  explicit dialSync(dialWorkerFunc worker) : dialWorker_(std::move(worker)) {}
  vantle::util::Result<std::shared_ptr<SwarmConn>> Dial(const vantle::util::ContextPtr& ctx, const peer::ID& p);
  // Peers with a shared dial in progress, and the callers inside one (for tests).
  size_t activeDials() const;
  int callers(const peer::ID& p) const;

 private:
  struct activeDial {
    int refCnt = 0;
    vantle::util::ContextPtr ctx;
    vantle::util::CancelFunc cancelCause;
    std::shared_ptr<dialRequestSink> worker;
    vantle::util::Result<std::shared_ptr<SwarmConn>> dial(const vantle::util::ContextPtr& ctx) const;
  };
  std::shared_ptr<activeDial> getActiveDial(const peer::ID& p);

  const dialWorkerFunc dialWorker_;
  mutable std::mutex mutex_;
  std::unordered_map<peer::ID, std::shared_ptr<activeDial>> dials_;
};

// Ascending by delay; among equal delays the earlier added first.
class dialQueue {
 public:
  dialQueue() { q_.reserve(16); }
  void Add(network::AddrDelay e);
  void UpdateOrAdd(network::AddrDelay e);
  std::vector<network::AddrDelay> NextBatch();
  size_t Len() const { return q_.size(); }
  const network::AddrDelay& top() const { return q_.front(); }

 private:
  std::vector<network::AddrDelay> q_;
};

class dialWorker final : public dialRequestSink, public std::enable_shared_from_this<dialWorker> {
 public:
  static std::shared_ptr<dialWorker> New(std::shared_ptr<Swarm> s, peer::ID p);
  ~dialWorker() override;

  void Request(dialRequest req) override;
  void Close() override;

 private:
  struct pendRequest {
    dialRequest req;
    DialError err;
    std::set<std::string> addrs;  // binary forms still waited for
  };
  struct addrDial {
    multiaddr::Multiaddr addr;
    vantle::util::ContextPtr ctx;
    std::shared_ptr<SwarmConn> conn;
    vantle::util::Error err;
    bool dialed = false;
    vantle::util::MonoTime createdAt{};
    vantle::util::Duration dialRankingDelay{};
    std::optional<vantle::util::MonoTime> expectedTCPUpgradeTime;
  };
  struct event {
    enum Kind { kRequest, kClose, kTimer, kUpdate } kind;
    dialRequest req;
    transport::DialUpdate update;
  };

  dialWorker(std::shared_ptr<Swarm> s, peer::ID p);
  void dispatch(event ev);  // on the queue
  void handle(event& ev);
  void onRequest(dialRequest req);
  void continueRequest(const dialRequest& req, DialAddrs da);
  void addConn(addrDial& ad, std::shared_ptr<transport::CapableConn> tc);
  void connAdded(const std::string& key, vantle::util::Result<std::shared_ptr<SwarmConn>> r);
  void drain();
  void onTimer();
  void onUpdate(transport::DialUpdate u);
  void onClose();
  void dispatchError(addrDial& ad, const vantle::util::Error& err);
  void scheduleNextDial();
  std::vector<network::AddrDelay> rankAddrs(std::span<const multiaddr::Multiaddr> addrs, bool simConnect) const;
  void startProgressPump();

  const std::shared_ptr<Swarm> s_;
  const peer::ID peer_;
  vantle::util::Clock& cl_;
  std::shared_ptr<vantle::util::SerialQueue> queue_;
  vantle::util::Timer timer_;

  // Owned by the queue.
  std::vector<std::unique_ptr<pendRequest>> pendingRequests_;
  std::map<std::string, addrDial> trackedDials_;
  dialQueue dq_;
  bool connected_ = false;
  bool closed_ = false;
  bool busy_ = false;  // an address preparation or registration runs; events wait in backlog_
  std::deque<event> backlog_;
  vantle::util::MonoTime startTime_{};
  bool timerRunning_ = false;
  uint64_t fireGen_ = 0;
  int dialsInFlight_ = 0;
  int totalDials_ = 0;
  bool pumpStarted_ = false;
  const std::shared_ptr<transport::DialUpdateQueue> progress_;
};

}  // namespace p2p::swarm
