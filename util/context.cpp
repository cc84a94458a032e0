#include "util/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/recover.h"
#include "util/timer_service.h"

namespace vantle::util {
namespace detail {

// The cancellation state of one cancellable context: done flag, errors, and the
// intrusive list of registrations (children and callbacks) run when it ends.
class CancelState {
 public:
  CancelState() { head_.next = head_.prev = &head_; }
  ~CancelState() {
    // Only registrations released to the list can remain: children and handles keep
    // the context alive while they are registered.
    while (head_.next != &head_) {
      DoneNode* n = head_.next;
      Unlink(n);
      if (n->owned_by_list) n->dispose(n);
    }
  }

  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  // Valid once IsDone(): written before done_ and never again.
  const Error& err() const { return err_; }
  const Error& cause() const { return cause_; }

  // Ends the context and runs the registrations on this thread. False when it had
  // already ended.
  bool Cancel(Error err, Error cause) {
    std::unique_lock<std::mutex> lk(mu_);
    if (IsDone()) return false;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    done_.store(true, std::memory_order_release);
    done_cv_.notify_all();
    exec_thread_ = std::this_thread::get_id();
    while (head_.next != &head_) {
      DoneNode* n = head_.next;
      Unlink(n);
      executing_ = n;
      free_executing_ = n->owned_by_list;
      lk.unlock();
      // `n` may be gone once this returns (a child context freed by its own cancel), so
      // it is touched afterwards only when the list owns it.
      n->invoke(n);
      lk.lock();
      executing_ = nullptr;
      if (free_executing_) n->dispose(n);
      if (exec_waiters_ > 0) exec_cv_.notify_all();
    }
    return true;
  }

  // Adds `n`; false (not added) when the context has already ended.
  bool Register(DoneNode* n) {
    std::lock_guard<std::mutex> lk(mu_);
    if (IsDone()) return false;
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
    n->linked = true;
    return true;
  }

  // Removes `n`; true when it was removed before it ran. Waits for a run of `n` in
  // progress on another thread.
  bool Unregister(DoneNode* n) {
    std::unique_lock<std::mutex> lk(mu_);
    if (n->linked) {
      Unlink(n);
      return true;
    }
    WaitNotExecuting(lk, n);
    return false;
  }

  // Gives up the owner's hold on a heap node: frees it now, or, when it is still
  // registered or running on this thread, lets the list free it after its run.
  void Dispose(DoneNode* n, bool keep_registered) {
    std::unique_lock<std::mutex> lk(mu_);
    if (n->linked && !keep_registered) Unlink(n);
    // Still registered, or running: the list frees it after the run. Only a destroyed
    // handle waits for a run on another thread, so that captured state may go after.
    if (n->linked) {
      n->owned_by_list = true;
      return;
    }
    bool running_here = executing_ == n && exec_thread_ == std::this_thread::get_id();
    if (running_here || (executing_ == n && keep_registered)) {
      free_executing_ = true;
      return;
    }
    WaitNotExecuting(lk, n);
    lk.unlock();
    n->dispose(n);
  }

  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    done_cv_.wait(lk, [&] { return IsDone(); });
  }
  bool Wait(MonoTime deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    return done_cv_.wait_until(lk, deadline, [&] { return IsDone(); });
  }

 private:
  void Unlink(DoneNode* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = nullptr;
    n->linked = false;
  }
  void WaitNotExecuting(std::unique_lock<std::mutex>& lk, DoneNode* n) {
    if (executing_ != n || exec_thread_ == std::this_thread::get_id()) return;
    ++exec_waiters_;
    exec_cv_.wait(lk, [&] { return executing_ != n; });
    --exec_waiters_;
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::condition_variable exec_cv_;
  std::atomic<bool> done_{false};
  Error err_;
  Error cause_;
  DoneNode head_;
  DoneNode* executing_ = nullptr;
  bool free_executing_ = false;  // the canceller frees executing_ after its run
  std::thread::id exec_thread_;
  int exec_waiters_ = 0;
};

struct AfterDoneNode : DoneNode {
  explicit AfterDoneNode(Job f) : fn(std::move(f)) {
    invoke = [](DoneNode* n) { RunRecovering("context callback", static_cast<AfterDoneNode*>(n)->fn); };
    dispose = [](DoneNode* n) { delete static_cast<AfterDoneNode*>(n); };
  }
  Job fn;
};

struct ContextImpl {
  static void SetCommon(Context& c, const ContextPtr& parent) {
    c.parent_ = parent;
    c.cancel_ = parent->cancel_;
    c.deadline_ = parent->deadline_;
  }
  static CancelState* State(const Context& c) { return c.cancel_; }
  static void SetValue(Context& c, const void* key, std::shared_ptr<const void> v) {
    c.key_ = key;
    c.value_ = std::move(v);
  }
  static void ClearCancel(Context& c) {
    c.cancel_ = nullptr;
    c.deadline_.reset();
  }
};

class PlainCtx final : public Context {
 public:
  PlainCtx() = default;
};

class CancelCtx final : public Context {
 public:
  CancelCtx() {
    link_.owner = this;
    link_.invoke = [](DoneNode* n) { static_cast<Link*>(n)->owner->OnParentDone(); };
  }
  ~CancelCtx() {
    if (parent_state_) parent_state_->Unregister(&link_);
  }

  static std::pair<ContextPtr, CancelFunc> Make(const ContextPtr& parent_in,
                                                std::optional<MonoTime> deadline,
                                                TimerService* timers) {
    ContextPtr parent = parent_in ? parent_in : Background();
    auto c = std::make_shared<CancelCtx>();
    ContextImpl::SetCommon(*c, parent);
    c->cancel_ = &c->state_;
    c->parent_state_ = ContextImpl::State(*parent);
    if (c->parent_state_ && c->parent_state_->IsDone()) {
      c->state_.Cancel(c->parent_state_->err(), c->parent_state_->cause());
      c->parent_state_ = nullptr;
      return {c, CancelFunc(c)};
    }
    if (deadline) {
      c->deadline_ = deadline;
      if (timers->clock().Now() >= *deadline) {
        c->state_.Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
        c->parent_state_ = nullptr;
        return {c, CancelFunc(c)};
      }
      std::weak_ptr<CancelCtx> weak = c;
      c->timer_ = Timer(*timers, [weak] {
        if (auto self = weak.lock()) self->End(ErrDeadlineExceeded, ErrDeadlineExceeded);
      });
      // Armed before the child becomes visible to its parent, so that a cancel
      // coming from the parent never races with setting the timer up.
      c->timer_.Reset(*deadline);
    }
    if (c->parent_state_ && !c->parent_state_->Register(&c->link_)) {
      c->End(c->parent_state_->err(), c->parent_state_->cause());
    } else if (c->parent_state_ && c->state_.IsDone()) {
      c->parent_state_->Unregister(&c->link_);  // the deadline passed while registering
    }
    return {c, CancelFunc(c)};
  }

  void End(Error err, Error cause) {
    if (!state_.Cancel(std::move(err), std::move(cause))) return;
    if (parent_state_) parent_state_->Unregister(&link_);
    timer_.Stop();
  }

 private:
  struct Link : DoneNode {
    CancelCtx* owner = nullptr;
  };

  void OnParentDone() {
    // A failed lock means the context is being destroyed on another thread; its
    // destructor waits in Unregister until this returns.
    auto self = std::static_pointer_cast<const CancelCtx>(weak_from_this().lock());
    if (!self) return;
    End(parent_state_->err(), parent_state_->cause());
  }

  CancelState state_;
  CancelState* parent_state_ = nullptr;
  Link link_;
  Timer timer_;
};

ContextPtr WithValueErased(const ContextPtr& parent_in, const void* key,
                           std::shared_ptr<const void> value) {
  ContextPtr parent = parent_in ? parent_in : Background();
  auto c = std::make_shared<PlainCtx>();
  ContextImpl::SetCommon(*c, parent);
  ContextImpl::SetValue(*c, key, std::move(value));
  return c;
}

}  // namespace detail

bool Context::Done() const { return cancel_ && cancel_->IsDone(); }

Error Context::Err() const { return Done() ? cancel_->err() : Error(); }

Error Context::Cause() const { return Done() ? cancel_->cause() : Error(); }

void Context::Wait() const {
  if (!cancel_) {
    // Never done: block for good, as waiting on such a context means.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
  }
  cancel_->Wait();
}

bool Context::Wait(MonoTime deadline) const {
  if (!cancel_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_until(lk, deadline, [] { return false; });
  }
  return cancel_->Wait(deadline);
}

AfterDoneHandle Context::AfterDone(Job fn) const {
  if (!cancel_) return {};
  auto* n = new detail::AfterDoneNode(std::move(fn));
  if (!cancel_->Register(n)) {
    n->invoke(n);
    delete n;
    return {};
  }
  return AfterDoneHandle(shared_from_this(), n);
}

const void* Context::FindValue(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->key_ == key) return c->value_.get();
  }
  return nullptr;
}

AfterDoneHandle::AfterDoneHandle(AfterDoneHandle&& o) noexcept
    : ctx_(std::move(o.ctx_)), node_(o.node_) {
  o.node_ = nullptr;
}

AfterDoneHandle& AfterDoneHandle::operator=(AfterDoneHandle&& o) noexcept {
  if (this != &o) {
    if (node_) ctx_->cancel_->Dispose(node_, false);
    ctx_ = std::move(o.ctx_);
    node_ = o.node_;
    o.node_ = nullptr;
  }
  return *this;
}

AfterDoneHandle::~AfterDoneHandle() {
  if (node_) ctx_->cancel_->Dispose(node_, false);
}

bool AfterDoneHandle::Stop() { return node_ ? ctx_->cancel_->Unregister(node_) : false; }

void AfterDoneHandle::Release() {
  if (node_) ctx_->cancel_->Dispose(node_, true);
  node_ = nullptr;
  ctx_.reset();
}

void CancelFunc::operator()(Error cause) const {
  if (c_) c_->End(ErrCanceled, std::move(cause));
}

ContextPtr Background() {
  static const ContextPtr* bg = new ContextPtr(std::make_shared<detail::PlainCtx>());
  return *bg;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return detail::CancelCtx::Make(parent, std::nullopt, nullptr);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, MonoTime deadline,
                                               TimerService& timers) {
  if (parent && parent->Deadline() && *parent->Deadline() <= deadline) {
    return WithCancel(parent);
  }
  return detail::CancelCtx::Make(parent, deadline, &timers);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout,
                                              TimerService& timers) {
  return WithDeadline(parent, timers.clock().Now() + timeout, timers);
}

ContextPtr WithoutCancel(const ContextPtr& parent_in) {
  ContextPtr parent = parent_in ? parent_in : Background();
  auto c = std::make_shared<detail::PlainCtx>();
  detail::ContextImpl::SetCommon(*c, parent);
  detail::ContextImpl::ClearCancel(*c);
  return c;
}

ScopedDoneCallback::ScopedDoneCallback(const ContextPtr& ctx, void (*fn)(void*), void* arg)
    : ctx_(ctx), fn_(fn), arg_(arg) {
  invoke = &ScopedDoneCallback::Invoke;
  if (!ctx_ || !ctx_->cancel_) return;
  if (!ctx_->cancel_->Register(this)) fn_(arg_);
}

ScopedDoneCallback::~ScopedDoneCallback() {
  if (ctx_ && ctx_->cancel_) ctx_->cancel_->Unregister(this);
}

void ScopedDoneCallback::Invoke(detail::DoneNode* n) {
  auto* self = static_cast<ScopedDoneCallback*>(n);
  self->fn_(self->arg_);
}

}  // namespace vantle::util
