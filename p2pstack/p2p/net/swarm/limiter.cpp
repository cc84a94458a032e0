/*
 * Admits, queues and runs single-address dials by counting two kinds of token, one per peer and
 * one for descriptors. A job takes its peer token first and then, if its address needs one, a
 * descriptor token, so a job waiting for a descriptor already occupies a peer slot. Admission only
 * collects startable jobs in a list under the mutex; launch submits them once it is released. When
 * a dial ends, its outcome is posted before its tokens are returned, and returning them may yield
 * further jobs, which are launched the same way.
 */
#include "p2pstack/p2p/net/swarm/limiter.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "util/log_sink.h"
#include "p2pstack/core/internal/catch/catch.h"

namespace p2p::swarm {

using multiaddr::Multiaddr;
using transport::DialUpdate;
using transport::DialUpdateKind;
using vantle::util::Error;

namespace {

// Never deleted, so pool threads can still log while static objects are being destroyed.
const vantle::util::Logger& limiterLog() {
  static const auto* l = new vantle::util::Logger("swarm2");
  return *l;
}

}  // namespace

FDLimitSetting ParseFDLimit(const char* value) {
  FDLimitSetting s;
  if (value == nullptr || *value == '\0') return s;
  // A base-10 signed integer: an optional sign, then decimal digits only.
  const char* first = value;
  const char* last = value + std::char_traits<char>::length(value);
  // std::from_chars rejects a leading '+', so it is skipped here. The digit check then keeps "+-5"
  // from being read as -5.
  if (*first == '+') {
    ++first;
    if (first == last || *first < '0' || *first > '9') return s;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return s;
  // Parsing into 64 bits lets a value such as 3000000000 be refused here instead of wrapping in
  // the cast below. It gives the default without a warning, whereas "0" or "-3" passes this test
  // and gets one.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return s;
  if (n < 1) {
    s.warning = fmt::format("{}={} would let no TCP dial start; using {}", kFDLimitEnv, n, DefaultFDLimit);
    return s;
  }
  s.limit = static_cast<int>(n);
  return s;
}

int ConfiguredFDLimit() {
  static const int limit = [] {
    const FDLimitSetting s = ParseFDLimit(std::getenv(std::string(kFDLimitEnv).c_str()));
    if (!s.warning.empty()) limiterLog().Warnf("{}", s.warning);
    return s.limit;
  }();
  return limit;
}

bool isFdConsumingAddr(const Multiaddr& addr) {
  bool first = true;
  bool consuming = false;
  bool atCircuit = false;
  addr.ForEach([&](const multiaddr::Component& c) {
    if (c.Code() == multiaddr::P_CIRCUIT) {
      // True only when no component came before the circuit. With tcp ahead of it the walk stops
      // here too, but the answer then comes from consuming.
      atCircuit = first;  // the address starts with the circuit component
      return false;
    }
    first = false;
    if (c.Code() == multiaddr::P_TCP || c.Code() == multiaddr::P_UNIX) consuming = true;
    return true;
  });
  return atCircuit || consuming;
}

// Evaluated at admission and again in finishedDial, so a job's address must not change in between,
// or the descriptor count would drift.
bool dialLimiter::shouldConsumeFd(const Multiaddr& addr) {
  // A relayed dial runs over the relay's existing connection.
  if (addr.HasProtocol(multiaddr::P_CIRCUIT)) return false;
  return isFdConsumingAddr(addr);
}

dialLimiter::dialLimiter(dialfunc df, dialLimiterOptions opts)
    : dialFunc_(std::move(df)),
      fdLimit_(opts.fdLimit ? *opts.fdLimit : ConfiguredFDLimit()),
      perPeerLimit_(opts.perPeerLimit),
      pool_(opts.pool ? *opts.pool : vantle::util::DefaultBlockingPool()),
      timers_(opts.timers ? *opts.timers : vantle::util::DefaultTimerService()) {}

// Uses new because the constructor is private and make_shared could not reach it. Shared ownership
// is required, as launch calls shared_from_this.
std::shared_ptr<dialLimiter> newDialLimiter(dialfunc df, dialLimiterOptions opts) {
  return std::shared_ptr<dialLimiter>(new dialLimiter(std::move(df), std::move(opts)));
}

void dialLimiter::AddDialJob(dialJob job) {
  auto j = std::make_shared<dialJob>(std::move(job));
  std::vector<JobPtr> starts;
  {
    std::lock_guard<std::mutex> lk(lk_);
    limiterLog().Debugf("[limiter] adding a dial job through limiter: {}", j->addr);
    addCheckPeerLimit(j, starts);
  }
  launch(std::move(starts));
}

// Jobs in this queue hold no token yet, so erasing them needs no change to the counts.
void dialLimiter::clearAllPeerDials(const peer::ID& p) {
  std::lock_guard<std::mutex> lk(lk_);
  waitingOnPeerLimit_.erase(p);
  limiterLog().Debugf("[limiter] clearing all peer dials: {}", p.String());
}

// With a limit of 8, the ninth job for a peer is queued without a token; freePeerToken later takes
// one on its behalf.
void dialLimiter::addCheckPeerLimit(const JobPtr& j, std::vector<JobPtr>& starts) {
  int& active = activePerPeer_[j->peer];
  if (active >= perPeerLimit_) {
    auto& queue = waitingOnPeerLimit_[j->peer];
    limiterLog().Debugf(
        "[limiter] blocked dial waiting on peer limit; peer: {}; addr: {}; active: {}; peer limit: {}; waiting: {}",
        j->peer.String(), j->addr, active, perPeerLimit_, queue.size());
    queue.push_back(j);
    return;
  }
  ++active;
  addCheckFdLimit(j, starts);
}

void dialLimiter::addCheckFdLimit(const JobPtr& j, std::vector<JobPtr>& starts) {
  if (shouldConsumeFd(j->addr)) {
    if (fdConsuming_ >= fdLimit_) {
      limiterLog().Debugf(
          "[limiter] blocked dial waiting on FD token; peer: {}; addr: {}; consuming: {}; limit: {}; waiting: {}",
          j->peer.String(), j->addr, fdConsuming_, fdLimit_, waitingOnFd_.size());
      waitingOnFd_.push_back(j);
      return;
    }
    limiterLog().Debugf("[limiter] taking FD token: peer: {}; addr: {}; prev consuming: {}", j->peer.String(),
                        j->addr, fdConsuming_);
    ++fdConsuming_;
  }
  limiterLog().Debugf("[limiter] executing dial; peer: {}; addr: {}; FD consuming: {}; waiting: {}",
                      j->peer.String(), j->addr, fdConsuming_, waitingOnFd_.size());
  starts.push_back(j);
}

// Passes the freed token straight on: at a limit of 160 the count drops to 159, the first live
// waiter is started and the count is 160 again.
void dialLimiter::freeFDToken(std::vector<JobPtr>& starts) {
  limiterLog().Debugf("[limiter] freeing FD token; waiting: {}; consuming: {}", waitingOnFd_.size(), fdConsuming_);
  --fdConsuming_;
  // Re-checked on every turn: releasing a cancelled job's peer token may admit one of
  // its peer's queued jobs, which can take the token freed here.
  while (!waitingOnFd_.empty() && fdConsuming_ < fdLimit_) {
    JobPtr next = std::move(waitingOnFd_.front());
    waitingOnFd_.pop_front();
    if (waitingOnFd_.empty()) waitingOnFd_.shrink_to_fit();
    if (next->cancelled()) {
      freePeerToken(next, starts);  // it holds one while it waits here
      continue;
    }
    ++fdConsuming_;
    starts.push_back(std::move(next));
    return;
  }
}

void dialLimiter::freePeerToken(const JobPtr& j, std::vector<JobPtr>& starts) {
  auto queueIt = waitingOnPeerLimit_.find(j->peer);
  const size_t waiting = queueIt == waitingOnPeerLimit_.end() ? 0 : queueIt->second.size();
  auto activeIt = activePerPeer_.find(j->peer);
  const int active = activeIt == activePerPeer_.end() ? 0 : activeIt->second;
  limiterLog().Debugf(
      "[limiter] freeing peer token; peer {}; addr: {}; active for peer: {}; waiting on peer limit: {}",
      j->peer.String(), j->addr, active, waiting);
  // The entry is erased at zero so that the map doesn't keep every peer ever dialled; the
  // increment below recreates it if a job is waiting.
  if (activeIt != activePerPeer_.end() && --activeIt->second <= 0) activePerPeer_.erase(activeIt);

  while (queueIt != waitingOnPeerLimit_.end() && !queueIt->second.empty()) {
    JobPtr next = std::move(queueIt->second.front());
    queueIt->second.pop_front();
    if (queueIt->second.empty()) {
      waitingOnPeerLimit_.erase(queueIt);
      queueIt = waitingOnPeerLimit_.end();
    }
    if (next->cancelled()) continue;  // holds no token, gets no answer
    ++activePerPeer_[next->peer];
    // The job now holds its peer token but may still have to queue for a descriptor, in which case
    // nothing is added to starts.
    addCheckFdLimit(next, starts);
    return;
  }
}

void dialLimiter::finishedDial(const JobPtr& j, std::vector<JobPtr>& starts) {
  std::lock_guard<std::mutex> lk(lk_);
  // Freeing the descriptor first offers it to jobs already waiting for one, before this peer's
  // next job asks.
  if (shouldConsumeFd(j->addr)) freeFDToken(starts);
  freePeerToken(j, starts);
}

void dialLimiter::launch(std::vector<JobPtr> starts) {
  // finishedDial may append to starts during the loop, so it goes by index, re-reads the size and
  // copies the pointer, which a reallocation would otherwise invalidate. Jobs admitted by a
  // refused one are thus submitted in the same pass.
  for (size_t i = 0; i < starts.size(); ++i) {
    JobPtr j = starts[i];
    auto submitted = pool_.Submit([self = shared_from_this(), j] { self->executeDial(j); });
    if (submitted) continue;
    // No thread for the dial: it fails now, and its tokens go to the next in line.
    respond(j, DialUpdate{DialUpdateKind::DialFailed, j->addr, nullptr, submitted.error()});
    finishedDial(j, starts);
  }
}

void dialLimiter::respond(const JobPtr& j, DialUpdate u) {
  // A second reference, kept because u is moved into the posted job; it is needed to close the
  // connection if the queue refuses the post.
  std::shared_ptr<transport::CapableConn> conn = u.Conn;
  if (j->cancelled() || !j->resp.queue || !j->resp.deliver) {
    if (conn) (void)conn->Close();
    return;
  }
  // The worker may end before it runs the delivery; its context has ended by then.
  const bool posted = j->resp.queue->Post([j, u = std::move(u)]() mutable {
    if (j->cancelled()) {
      if (u.Conn) (void)u.Conn->Close();
      return;
    }
    j->resp.deliver(std::move(u));
  });
  if (!posted && conn) (void)conn->Close();
}

// Runs on a pool thread. A job cancelled before it starts skips the dial and the answer but still
// returns its tokens, without which its peer's slot would stay taken.
void dialLimiter::executeDial(const JobPtr& j) {
  if (!j->cancelled()) {
    // The time-out starts here, so time spent in the limiter's queues doesn't count against it.
    auto [dctx, cancel] = vantle::util::WithTimeout(j->ctx, j->timeout, timers_);
    auto r = p2p::internal::Guard("dial", [&] { return dialFunc_(dctx, j->peer, j->addr, j->resp.progress.get()); });
    DialUpdate u;
    u.Addr = j->addr;
    if (r) {
      u.Kind = DialUpdateKind::DialSuccessful;
      u.Conn = std::move(*r);
    } else {
      u.Kind = DialUpdateKind::DialFailed;
      u.Err = r.error();
    }
    respond(j, std::move(u));
    cancel();
  }
  std::vector<JobPtr> starts;
  finishedDial(j, starts);
  launch(std::move(starts));
}

}  // namespace p2p::swarm
