// The dial limiter: every single-address dial of the swarm passes through it. It bounds
// the dials running at once that hold an operating-system descriptor (TCP and unix
// sockets; 160 across the swarm unless LIBP2P_SWARM_FD_LIMIT says otherwise) and the
// dials running at once to one peer (8). Dials over a limit wait in first-in,
// first-out queues: one per peer for the peer limit, one for descriptors.
//
// An admitted dial runs as a job of the BlockingPool under its own time-out (a timer of
// the TimerService, so tests run it on a ManualClock) and calls the dial function. Its
// final DialUpdate is posted to the dial worker's queue, never waited for: when it runs
// there after the job's context ended, or the queue no longer runs jobs, the update is
// dropped and a connection it carries is closed. A job whose context ends while it is
// queued is skipped, never dialled and never answered. A dial the pool refuses (full or
// shut down) is answered as failed with the pool's error.
//
// Thread safety: every method may be called from any thread. One mutex guards the
// limiter's state; dials and job submission run outside it, so a slow dial never holds
// up admission.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

inline constexpr int DefaultFDLimit = 160;
inline constexpr int DefaultPerPeerRateLimit = 8;
inline constexpr std::string_view kFDLimitEnv = "LIBP2P_SWARM_FD_LIMIT";

// What a value of LIBP2P_SWARM_FD_LIMIT gives. Unset (null), empty, not a base-10
// signed 32-bit integer, or out of that range: DefaultFDLimit. Below 1, which would
// let no descriptor-consuming dial ever start: DefaultFDLimit with a warning.
struct FDLimitSetting {
  int limit = DefaultFDLimit;
  std::string warning;  // empty unless the value was refused with a warning
};
FDLimitSetting ParseFDLimit(const char* value);
// The process's limit: LIBP2P_SWARM_FD_LIMIT read and parsed once, on first use (the
// warning, if any, is logged then).
int ConfiguredFDLimit();

// Whether a dial to the address holds a descriptor: what comes before its first
// "p2p-circuit" has a "tcp" or "unix" component, or the address starts with the
// circuit component.
bool isFdConsumingAddr(const multiaddr::Multiaddr& addr);

// The swarm's single-address dial. `updates` receives progress updates (may be null).
using dialfunc = std::function<vantle::util::Result<std::shared_ptr<transport::CapableConn>>(
    const vantle::util::ContextPtr& ctx, const peer::ID& p, const multiaddr::Multiaddr& addr,
    transport::DialUpdateQueue* updates)>;

// Where a job's outcome goes: `deliver` runs as a job on `queue`, the dial worker's.
struct dialResponse {
  std::shared_ptr<vantle::util::JobTarget> queue;
  std::function<void(transport::DialUpdate)> deliver;
  // Handed to the dial function for progress updates; may be null.
  std::shared_ptr<transport::DialUpdateQueue> progress;
};

struct dialJob {
  multiaddr::Multiaddr addr;
  peer::ID peer;
  vantle::util::ContextPtr ctx;  // the job is cancelled once it has ended
  dialResponse resp;
  vantle::util::Duration timeout{};

  bool cancelled() const { return ctx && ctx->Done(); }
};

struct dialLimiterOptions {
  std::optional<int> fdLimit;  // unset: ConfiguredFDLimit()
  int perPeerLimit = DefaultPerPeerRateLimit;
  vantle::util::BlockingPool* pool = nullptr;    // null: DefaultBlockingPool()
  vantle::util::TimerService* timers = nullptr;  // null: DefaultTimerService()
};

class dialLimiter : public std::enable_shared_from_this<dialLimiter> {
 public:
  // Admits the job now or queues it; returns at once.
  void AddDialJob(dialJob job);
  // Drops the peer's jobs that wait for the peer limit (they never run nor get an
  // answer). Its running dials and its jobs waiting for a descriptor are unaffected.
  void clearAllPeerDials(const peer::ID& p);

  int fdLimit() const { return fdLimit_; }
  int perPeerLimit() const { return perPeerLimit_; }

 private:
  friend std::shared_ptr<dialLimiter> newDialLimiter(dialfunc, dialLimiterOptions);
  using JobPtr = std::shared_ptr<dialJob>;
  dialLimiter(dialfunc df, dialLimiterOptions opts);

  // These run with lk held and append the jobs they admit to `starts`, which the
  // caller launches once it has released lk.
  void addCheckPeerLimit(const JobPtr& j, std::vector<JobPtr>& starts);
  void addCheckFdLimit(const JobPtr& j, std::vector<JobPtr>& starts);
  void freeFDToken(std::vector<JobPtr>& starts);
  void freePeerToken(const JobPtr& j, std::vector<JobPtr>& starts);
  static bool shouldConsumeFd(const multiaddr::Multiaddr& addr);

  void launch(std::vector<JobPtr> starts);  // lk not held
  void finishedDial(const JobPtr& j, std::vector<JobPtr>& starts);  // takes lk
  void executeDial(const JobPtr& j);
  static void respond(const JobPtr& j, transport::DialUpdate u);

  const dialfunc dialFunc_;
  const int fdLimit_;
  const int perPeerLimit_;
  vantle::util::BlockingPool& pool_;
  vantle::util::TimerService& timers_;

  std::mutex lk_;
  int fdConsuming_ = 0;
  std::deque<JobPtr> waitingOnFd_;
  std::unordered_map<peer::ID, int> activePerPeer_;
  std::unordered_map<peer::ID, std::deque<JobPtr>> waitingOnPeerLimit_;
};

std::shared_ptr<dialLimiter> newDialLimiter(dialfunc df, dialLimiterOptions opts = {});

}  // namespace p2p::swarm
