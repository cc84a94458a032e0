#include "util/timer_service.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "util/recover.h"

namespace vantle::util {
namespace detail {

constexpr std::size_t kNotInHeap = std::numeric_limits<std::size_t>::max();
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct TimerNode {
  Job fn;
  JobTarget* target = nullptr;  // null: run inline
  std::shared_ptr<JobTarget> keep;
  int64_t period = 0;
  std::size_t heap_index = kNotInHeap;  // guarded by the core's mutex
  uint64_t tokens = 0;                  // guarded by the core's mutex
  // Token of the expiry fired but not started; 0 when none. Whoever swaps it to 0
  // first decides: the callback runs, or Stop/Reset cancelled it.
  std::atomic<uint64_t> inflight{0};
  std::atomic<int> refs{1};  // the owning Timer plus each expiry in flight
};

void Unref(TimerNode* n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
}

// An expiry posted to a target; it holds a reference so the node outlives the Timer.
struct FireJob {
  TimerNode* n;
  uint64_t token;
  FireJob(TimerNode* node, uint64_t t) : n(node), token(t) {}
  FireJob(FireJob&& o) noexcept : n(o.n), token(o.token) { o.n = nullptr; }
  FireJob(const FireJob&) = delete;
  ~FireJob() {
    if (n) Unref(n);
  }
  void operator()() {
    uint64_t t = token;
    if (n->inflight.compare_exchange_strong(t, 0, std::memory_order_acq_rel)) n->fn();
  }
};

int64_t Ns(MonoTime t) { return t.time_since_epoch().count(); }

class TimerCore final : public ManualClock::Listener {
 public:
  explicit TimerCore(Clock& clock) : clock_(clock), manual_(clock.AsManual()) {
    if (manual_) {
      manual_->AddListener(this);  // nobody sleeps: Advance drives the service
      return;
    }
    alarm_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (alarm_ < 0) {
      std::fprintf(stderr, "BUG: util.TimerService: timerfd_create failed (errno %d)\n", errno);
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~TimerCore() {
    if (manual_) {
      manual_->RemoveListener(this);
    } else {
      {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
        Program(clock_.Now().time_since_epoch().count());  // the thread wakes at once
      }
      thread_.join();
      ::close(alarm_);
    }
    for (auto& e : heap_) e.node->heap_index = kNotInHeap;
  }

  Clock& clock() const { return clock_; }

  std::size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return heap_.size();
  }

  void Arm(TimerNode* n, int64_t when, int64_t period) {
    std::lock_guard<std::mutex> lk(mu_);
    n->inflight.store(0, std::memory_order_release);
    n->period = period;
    if (n->heap_index == kNotInHeap) {
      heap_.push_back(Entry{when, ++seq_, n});
      n->heap_index = heap_.size() - 1;
      SiftUp(heap_.size() - 1);
    } else {
      std::size_t i = n->heap_index;
      heap_[i].when = when;
      heap_[i].seq = ++seq_;
      Fix(i);
    }
    // Only an earlier deadline moves the alarm: a later one (a connection re-arming on
    // every packet) is found when the alarm goes off. Moving it costs this thread one
    // system call and wakes nobody.
    if (!manual_ && when < alarm_at_) Program(when);
  }

  bool Cancel(TimerNode* n) {
    std::lock_guard<std::mutex> lk(mu_);
    bool cancelled = false;
    if (n->heap_index != kNotInHeap) {
      RemoveAt(n->heap_index);
      cancelled = true;
    }
    if (n->inflight.exchange(0, std::memory_order_acq_rel) != 0) cancelled = true;
    return cancelled;
  }

  bool IsArmed(TimerNode* n) {
    std::lock_guard<std::mutex> lk(mu_);
    return n->heap_index != kNotInHeap || n->inflight.load(std::memory_order_acquire) != 0;
  }

  std::optional<MonoTime> NextDeadline() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (heap_.empty()) return std::nullopt;
    return MonoTime(Duration(heap_[0].when));
  }

  void FireDue(MonoTime now) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      CollectDue(Ns(now), manual_batch_);
    }
    Deliver(manual_batch_);
  }

 private:
  struct Entry {
    int64_t when;
    uint64_t seq;  // arm order: ties fire first-armed first
    TimerNode* node;
  };
  struct Due {
    TimerNode* node;
    uint64_t token;
  };
  static constexpr std::size_t kArity = 4;  // shallower than binary: fewer cache misses

  static bool Less(const Entry& a, const Entry& b) {
    return a.when < b.when || (a.when == b.when && a.seq < b.seq);
  }
  void Place(std::size_t i, const Entry& e) {
    heap_[i] = e;
    e.node->heap_index = i;
  }
  void SiftUp(std::size_t i) {
    Entry e = heap_[i];
    while (i > 0) {
      std::size_t parent = (i - 1) / kArity;
      if (!Less(e, heap_[parent])) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, e);
  }
  void SiftDown(std::size_t i) {
    Entry e = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t first = i * kArity + 1;
      if (first >= n) break;
      std::size_t best = first;
      std::size_t last = first + kArity < n ? first + kArity : n;
      for (std::size_t c = first + 1; c < last; ++c) {
        if (Less(heap_[c], heap_[best])) best = c;
      }
      if (!Less(heap_[best], e)) break;
      Place(i, heap_[best]);
      i = best;
    }
    Place(i, e);
  }
  void Fix(std::size_t i) {
    if (i > 0 && Less(heap_[i], heap_[(i - 1) / kArity])) {
      SiftUp(i);
    } else {
      SiftDown(i);
    }
  }
  void RemoveAt(std::size_t i) {
    heap_[i].node->heap_index = kNotInHeap;
    Entry last = heap_.back();
    heap_.pop_back();
    if (i < heap_.size()) {
      Place(i, last);
      Fix(i);
    }
  }

  // Takes every timer due at `now` off the heap (periodic ones go back with their next
  // deadline) and marks its expiry in flight. mu_ held.
  void CollectDue(int64_t now, std::vector<Due>& out) {
    while (!heap_.empty() && heap_[0].when <= now) {
      TimerNode* n = heap_[0].node;
      uint64_t token = ++n->tokens;
      n->inflight.store(token, std::memory_order_release);
      n->refs.fetch_add(1, std::memory_order_relaxed);
      out.push_back(Due{n, token});
      if (n->period > 0) {
        int64_t next = heap_[0].when + n->period;
        if (next <= now) next += ((now - next) / n->period + 1) * n->period;
        heap_[0].when = next;
        heap_[0].seq = ++seq_;
        SiftDown(0);
      } else {
        RemoveAt(0);
      }
    }
  }

  // Runs or posts the collected expiries. mu_ not held.
  static void Deliver(std::vector<Due>& batch) {
    for (const Due& d : batch) {
      TimerNode* n = d.node;
      if (n->target) {
        n->target->Post(Job(FireJob(n, d.token)));
        continue;
      }
      uint64_t t = d.token;
      if (n->inflight.compare_exchange_strong(t, 0, std::memory_order_acq_rel)) {
        RunRecovering("timer callback", n->fn);
      }
      Unref(n);
    }
    batch.clear();
  }

  // Sets the alarm to go off at `when` (on the service's clock). mu_ held.
  void Program(int64_t when) {
    alarm_at_ = when;
    const int64_t left = std::max<int64_t>(when - Ns(clock_.Now()), 1);  // 0 would disarm
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(left / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(left % 1000000000);
    ::timerfd_settime(alarm_, 0, &spec, nullptr);
  }

  // Sleeps until the alarm goes off (or was due already); mu_ not held.
  void AwaitAlarm() {
    uint64_t expirations = 0;
    while (::read(alarm_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

  // The thread sleeps on the alarm, never on a condition: re-arming from other threads
  // (several times per packet on a busy connection) then never wakes it early.
  void Run() {
    std::vector<Due> batch;
    for (;;) {
      AwaitAlarm();
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) return;
        alarm_at_ = kNever;  // gone off; nothing is programmed until below
        CollectDue(Ns(clock_.Now()), batch);
        if (!heap_.empty()) Program(heap_[0].when);
      }
      Deliver(batch);
    }
  }

  Clock& clock_;
  ManualClock* manual_;
  std::mutex mu_;
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  int alarm_ = -1;             // the thread's timerfd (none on a ManualClock)
  int64_t alarm_at_ = kNever;  // when it goes off; guarded by mu_
  bool stop_ = false;
  std::vector<Due> manual_batch_;  // used by FireDue only (Advance is serialised)
  std::thread thread_;
};

}  // namespace detail

namespace {
[[noreturn]] void UnboundTimer() {
  std::fprintf(stderr, "BUG: util.Timer used without a TimerService\n");
  std::abort();
}
}  // namespace

TimerService::TimerService(Clock& clock) : core_(std::make_unique<detail::TimerCore>(clock)) {}
TimerService::~TimerService() = default;
Clock& TimerService::clock() const { return core_->clock(); }
std::size_t TimerService::ArmedCount() const { return core_->Count(); }

TimerService& DefaultTimerService() {
  static TimerService* svc = new TimerService(SystemClock());  // lives until exit
  return *svc;
}

Timer::Timer(TimerService& svc, Job fn) : core_(svc.core_.get()), node_(new detail::TimerNode) {
  node_->fn = std::move(fn);
}

Timer::Timer(TimerService& svc, JobTarget& target, Job fn) : Timer(svc, std::move(fn)) {
  node_->target = &target;
}

Timer::Timer(TimerService& svc, std::shared_ptr<JobTarget> target, Job fn)
    : Timer(svc, std::move(fn)) {
  node_->target = target.get();
  node_->keep = std::move(target);
}

Timer::Timer(Timer&& o) noexcept : core_(o.core_), node_(o.node_) {
  o.core_ = nullptr;
  o.node_ = nullptr;
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Release();
    core_ = o.core_;
    node_ = o.node_;
    o.core_ = nullptr;
    o.node_ = nullptr;
  }
  return *this;
}

Timer::~Timer() { Release(); }

void Timer::Release() noexcept {
  if (!node_) return;
  core_->Cancel(node_);
  detail::Unref(node_);
  node_ = nullptr;
  core_ = nullptr;
}

void Timer::Reset(MonoTime deadline) {
  if (!node_) UnboundTimer();
  core_->Arm(node_, detail::Ns(deadline), 0);
}

void Timer::ResetAfter(Duration d) {
  if (!node_) UnboundTimer();
  core_->Arm(node_, detail::Ns(core_->clock().Now() + d), 0);
}

void Timer::ResetPeriodic(MonoTime first, Duration period) {
  if (!node_) UnboundTimer();
  core_->Arm(node_, detail::Ns(first), period.count() > 0 ? period.count() : 0);
}

bool Timer::Stop() { return node_ ? core_->Cancel(node_) : false; }

bool Timer::Armed() const { return node_ ? core_->IsArmed(node_) : false; }

}  // namespace vantle::util
