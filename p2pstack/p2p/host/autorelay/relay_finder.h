// The relay finder: while the node is not publicly reachable it asks the peer source
// for relay candidates, checks that they speak circuit relay v2, holds reservations
// with the desired number of relays, refreshes them before they expire, and publishes
// the node's relayed addresses as EvtAutoRelayAddrsUpdated.
//
// Where things run: the main task, the candidate loop and the connection task are
// jobs of three util::SerialQueues, woken only through the notify* calls (each
// merges while one is pending, like a queue of capacity one) and the main task's two
// timers; a task's own state is touched only on its queue. Checks, connections,
// refreshes, peer-source calls and event emission block and run on the BlockingPool.
// The connectedness subscription delivers to the main task's queue.
//
// Locks: ctxCancelMx serialises Start and Stop; candidateMx guards candidates and
// backoff; relayMx guards relays. relayMx may be taken while candidateMx is held,
// never the other way; no lock is held across Connect, Reserve or the peer source.
//
// Start and Stop may be called from any thread; Stop waits for the finder's work to
// end, so never from an executor job. The tables survive Stop; a later Start goes on
// with them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/context.h"
#include "util/executor.h"
#include "util/log_sink.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/autorelay/metrics.h"
#include "p2pstack/p2p/host/autorelay/options.h"
#include "p2pstack/p2p/host/autorelay/relay_client.h"
#include "p2pstack/p2p/host/eventbus/emit_queue.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"

namespace p2p::autorelay {

inline constexpr vantle::util::Duration kRsvpRefreshInterval = std::chrono::minutes(1);
inline constexpr vantle::util::Duration kRsvpExpirationSlack = std::chrono::minutes(2);
inline constexpr vantle::util::Duration kNodeCheckTimeout = std::chrono::seconds(20);
inline constexpr vantle::util::Duration kConnectToRelayTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxRelayAddrs = 100;
inline constexpr const char* kAutoRelayTag = "autorelay";
inline constexpr const char* kProtoIDv2Hop = "/libp2p/circuit/relay/0.2.0/hop";

const vantle::util::Logger& log();

extern const vantle::util::Error& errNotPublicNode;      // "not a public node"
extern const vantle::util::Error& errProtocolNotSupported;  // "doesn't speak circuit v2"
// "Can not create a new relayFinder. ..." (no peer source)
extern const vantle::util::Error& errNoPeerSource;

struct candidate {
  vantle::util::MonoTime added;
  bool supportsRelayV2 = false;
  peer::AddrInfo ai;
};

class relayFinder : public std::enable_shared_from_this<relayFinder> {
 public:
  static vantle::util::Result<std::shared_ptr<relayFinder>> newRelayFinder(std::shared_ptr<host::Host> h,
                                                                          const config& conf);
  ~relayFinder();

  // "relayFinder already running" while it runs.
  vantle::util::Status Start();
  // Always succeeds.
  vantle::util::Status Stop();

  // ---- Views for tests ----
  bool running();
  size_t numCandidates();
  size_t numRelays();
  bool inBackoff(const peer::ID& p);
  std::optional<Reservation> reservationOf(const peer::ID& p);

 private:
  struct run;  // one Start..Stop period
  relayFinder() = default;

  vantle::util::Clock& clock() const { return timers_->clock(); }
  vantle::util::WallTime wallAt(vantle::util::MonoTime t) const;
  void initMetrics();
  void resetMetrics();
  void submit(vantle::util::Job job);  // on the pool, counted in refCount

  // Notifications (merge while one is pending).
  void notifyNewCandidate();
  void notifyMaybeConnectToRelay();
  void notifyMaybeNeedNewCandidates();
  void notifyRelayReservationUpdated();
  void notifyTriggerRunScheduledWork();

  // Main task (mainQ_).
  void mainStart(const std::shared_ptr<run>& r);
  void mainStop(const std::shared_ptr<run>& r);
  void mainWake();
  vantle::util::MonoTime runScheduledWork(vantle::util::MonoTime now);
  void armSchedule(vantle::util::MonoTime t);
  void startRefresh(vantle::util::MonoTime now);
  vantle::util::MonoTime clearBackoff(vantle::util::MonoTime now);
  vantle::util::MonoTime clearOldCandidates(vantle::util::MonoTime now);
  void updateAddrs();
  std::vector<multiaddr::Multiaddr> getCircuitAddrs();
  void emit(std::vector<multiaddr::Multiaddr> addrs);
  void watchDisconnects(const std::shared_ptr<run>& r);
  void onConnectedness(const std::any& ev);

  // Candidate loop (candQ_).
  void candStart(const std::shared_ptr<run>& r);
  void candStop(const std::shared_ptr<run>& r);
  void candStep();
  void candOnToken(vantle::util::Status st);
  void candOnQueue(std::shared_ptr<vantle::util::Chan<peer::AddrInfo>> q);
  void candOnPeer(vantle::util::Result<peer::AddrInfo> res);
  void candOnCheckDone(bool added);
  void candQueueClosed();

  // Checks (pool).
  bool handleNewNode(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi);
  vantle::util::Result<bool> tryNode(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi);
  bool usingRelay(const peer::ID& p);
  void addCandidate(candidate c);
  void removeCandidate(const peer::ID& p);

  // Connection task (connQ_) and its connections (pool).
  void connStart(const std::shared_ptr<run>& r);
  void connStop(const std::shared_ptr<run>& r);
  void connWake();
  void maybeConnectToRelay(const vantle::util::ContextPtr& ctx);
  std::vector<candidate> selectCandidates();
  vantle::util::Result<Reservation> connectToRelay(const vantle::util::ContextPtr& ctx, const candidate& cand);

  // Refreshes (pool).
  vantle::util::Status refreshRelayReservation(const vantle::util::ContextPtr& ctx, const peer::ID& p);

  vantle::util::MonoTime bootTime_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<identify::IDService> ids_;  // null when the host offers none
  config conf_;
  vantle::util::TimerService* timers_ = nullptr;
  vantle::util::Executor* executor_ = nullptr;
  vantle::util::BlockingPool* pool_ = nullptr;
  ReserveFunc reserve_;
  vantle::util::WaitGroup refCount_;

  std::mutex ctxCancelMx_;
  std::shared_ptr<run> run_;  // present exactly while running; guarded by ctxCancelMx_ and runMu_
  std::mutex runMu_;          // lets the notifications read run_ without ctxCancelMx_
  std::shared_ptr<run> currentRun();

  std::shared_ptr<vantle::util::SerialQueue> mainQ_, candQ_, connQ_;
  // Pending notifications; set by notify*, cleared by the task that handles them.
  std::atomic<bool> candidateFound_{false}, relayReservationUpdated_{false}, triggerRunScheduledWork_{false};
  std::atomic<bool> maybeConnectToRelayTrigger_{false}, maybeRequestNewCandidates_{false};
  std::atomic<bool> mainWakePosted_{false};

  std::mutex candidateMx_;
  std::unordered_map<peer::ID, candidate> candidates_;
  std::unordered_map<peer::ID, vantle::util::MonoTime> backoff_;

  std::mutex relayMx_;
  std::unordered_map<peer::ID, Reservation> relays_;

  std::unique_ptr<eventbus::EmitQueue> emits_;  // address lists, emitted in order off the queues

  wrappedMetricsTracer metricsTracer_{nullptr};

  // ---- Main task state (mainQ_) ----
  struct schedule {
    vantle::util::MonoTime nextRefresh, nextBackoff, nextOldCandidateCheck, nextAllowedCallToPeerSource;
  };
  std::shared_ptr<run> mainRun_;
  schedule sched_{};
  vantle::util::Duration leastFrequentInterval_{};
  vantle::util::Timer bootDelayTimer_, schedTimer_;
  vantle::util::MonoTime schedDeadline_{};
  bool refreshInFlight_ = false;
  bool refreshOverdue_ = false;  // a pass came due while one was running
  std::vector<multiaddr::Multiaddr> circuitAddrs_;
  std::unique_ptr<event::Subscription> connSub_;

  // ---- Candidate loop state (candQ_) ----
  std::shared_ptr<run> candRun_;
  std::shared_ptr<vantle::util::Chan<peer::AddrInfo>> peerQueue_;
  bool waitingToken_ = false, callInFlight_ = false, recvPending_ = false, draining_ = false;
  int checksInFlight_ = 0;

  // ---- Connection task state (connQ_) ----
  std::shared_ptr<run> connRun_;
  bool connectInFlight_ = false;
};

}  // namespace p2p::autorelay
