/*
 * Runs scripted dials whose timing comes from a manual clock. A dial adds its record, sleeps until
 * the clock reaches its scripted times or its context ends, then stores the outcome and returns a
 * fake connection or an error. One mutex guards scripts, records and wake times. One condition
 * variable serves both the sleeping dials and the test's Wait methods, so a change to the records
 * or wake times notifies all waiters.
 */
#include "p2pstack/testing/scripted_transport.h"

#include <algorithm>

#include "util/testing/test_deadline.h"

namespace p2p::testing {

using multiaddr::Multiaddr;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

std::shared_ptr<ScriptedTransport> ScriptedTransport::New(vantle::util::ManualClock& clock,
                                                          ScriptedTransportParams params) {
  return std::shared_ptr<ScriptedTransport>(new ScriptedTransport(clock, std::move(params)));
}

ScriptedTransport::ScriptedTransport(vantle::util::ManualClock& clock, ScriptedTransportParams params)
    : clock_(clock), params_(std::move(params)) {
  // The clock is handed a plain pointer to this object, so the destructor must take it back.
  clock_.AddListener(this);
}

ScriptedTransport::~ScriptedTransport() { clock_.RemoveListener(this); }

std::optional<MonoTime> ScriptedTransport::NextDeadline() {
  std::lock_guard<std::mutex> lk(mu_);
  if (sleepers_.empty()) return std::nullopt;
  // The multiset is ordered, so its first entry is the earliest wake time.
  return *sleepers_.begin();
}

void ScriptedTransport::FireDue(MonoTime) {
  std::lock_guard<std::mutex> lk(mu_);
  // Sleepers check the clock themselves, so the time argument is ignored and all are woken.
  // Holding the mutex keeps a notification from falling between a sleeper's check and its wait.
  cv_.notify_all();
}

void ScriptedTransport::WakeSleepers(void* self) { static_cast<ScriptedTransport*>(self)->FireDue({}); }

void ScriptedTransport::Script(const Multiaddr& addr, DialScript script) {
  std::lock_guard<std::mutex> lk(mu_);
  // A dial copies its script when it starts, so replacing one affects only later dials.
  scripts_[addr] = std::move(script);
}

bool ScriptedTransport::CanDial(const Multiaddr& addr) const {
  return std::any_of(params_.protocols.begin(), params_.protocols.end(),
                     [&](int code) { return addr.HasProtocol(static_cast<uint64_t>(code)); });
}

Result<std::shared_ptr<transport::Listener>> ScriptedTransport::Listen(const Multiaddr& laddr) {
  return vantle::util::Errorf("listen {}: the scripted transport only dials", laddr.String());
}

Result<std::shared_ptr<transport::CapableConn>> ScriptedTransport::Dial(const ContextPtr& ctx, const Multiaddr& raddr,
                                                                        const peer::ID& p) {
  return DialWithUpdates(ctx, raddr, p, nullptr);
}

Status ScriptedTransport::SleepUntil(const ContextPtr& ctx, MonoTime at) {
  // Registered before the lock is taken: it runs at once when ctx has already ended.
  std::optional<vantle::util::ScopedDoneCallback> on_done;
  // WakeSleepers locks mu_ itself, so a callback that runs at once under the lock would deadlock.
  // Being declared before lk, it is also destroyed after the unlock.
  if (ctx) on_done.emplace(ctx, &WakeSleepers, this);
  std::unique_lock<std::mutex> lk(mu_);
  // Dials with equal wake times keep separate entries, and the iterator removes just this one.
  auto it = sleepers_.insert(at);
  cv_.notify_all();
  // The clock's Advance reads the wake time above and moves to it before FireDue.
  cv_.wait(lk, [&] { return clock_.Now() >= at || (ctx && ctx->Done()); });
  sleepers_.erase(it);
  cv_.notify_all();
  // Checked after the wait, so an ended context wins even if the clock has also reached the time.
  if (ctx && ctx->Done()) return ctx->Err();
  return {};
}

void ScriptedTransport::Finish(size_t index, const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  dials_[index].ended = clock_.Now();
  dials_[index].err = err;
  cv_.notify_all();
}

Result<std::shared_ptr<transport::CapableConn>> ScriptedTransport::DialWithUpdates(
    const ContextPtr& ctx, const Multiaddr& raddr, const peer::ID& p, transport::DialUpdateQueue* updates) {
  // Both waits count from this instant: progress at 100 ms and an end at 250 ms wake at start+100
  // and start+250, not start+350.
  const MonoTime start = clock_.Now();
  DialScript script;
  size_t index;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = scripts_.find(raddr); it != scripts_.end()) script = it->second;
    // Records are only ever appended, so the index stays valid where a reference could dangle
    // after the vector grows.
    index = dials_.size();
    dials_.push_back({raddr, p, start, std::nullopt, {}});
    cv_.notify_all();
  }
  // Progress due at or after the dial's end is never offered.
  if (script.progress_after && *script.progress_after < script.after) {
    if (auto st = SleepUntil(ctx, start + *script.progress_after); !st.ok()) {
      Finish(index, st.error());
      return st.error();
    }
    transport::OfferDialUpdate(updates, {transport::DialUpdateKind::UpdateKindHandshakeProgressed, raddr, nullptr, {}});
  }
  if (auto st = SleepUntil(ctx, start + script.after); !st.ok()) {
    Finish(index, st.error());
    return st.error();
  }
  // The end is recorded before the connection is built, so WaitEnded may return slightly before
  // the caller has its result.
  Finish(index, script.err);
  if (script.err) return script.err;
  FakeCapableConnParams cp;
  cp.local_peer = params_.local_peer;
  cp.remote_peer = script.remote.empty() ? p : script.remote;
  cp.local_addr = *Multiaddr::FromString("/memory/0");
  cp.remote_addr = raddr;
  cp.stats.Stats.Limited = params_.limited;
  // Needs an owning shared_ptr, which New provides.
  cp.transport = weak_from_this();
  return std::shared_ptr<transport::CapableConn>(std::make_shared<FakeCapableConn>(std::move(cp)));
}

std::vector<ScriptedTransport::DialRecord> ScriptedTransport::Dials() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dials_;
}

bool ScriptedTransport::WaitStarted(size_t n) const {
  std::unique_lock<std::mutex> lk(mu_);
  // At the deadline wait_until returns the condition's last value, so false means fewer than n
  // started.
  return cv_.wait_until(lk, vantle::util::testutil::Soon(), [&] { return dials_.size() >= n; });
}

bool ScriptedTransport::WaitSleeping(size_t n) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, vantle::util::testutil::Soon(), [&] { return sleepers_.size() >= n; });
}

bool ScriptedTransport::WaitEnded(size_t n) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, vantle::util::testutil::Soon(), [&] {
    return std::count_if(dials_.begin(), dials_.end(), [](const DialRecord& d) { return d.ended.has_value(); }) >=
           static_cast<std::ptrdiff_t>(n);
  });
}

}  // namespace p2p::testing
