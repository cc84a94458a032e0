// Chan<T>: a bounded, closable channel between threads (the model of Go's channels),
// and Select, which waits on the receive side of several channels and a Context.
//
// - Capacity 0 is a rendezvous, as Go's unbuffered channel: a send completes only when
//   a receiver takes the value; TrySend succeeds only when a receiver is waiting.
//   Capacity n > 0 buffers up to n values.
// - Send and receive come blocking, with a deadline (steady clock), with a Context, and
//   non-blocking (Try...). A done Context wins over a ready value, so a cancelled loop
//   stops promptly; drain with TryRecv where the values matter.
// - Close() makes every later send fail with ErrClosed, fails blocked senders with
//   ErrClosed (their values are dropped), and lets receivers drain what is buffered;
//   after that, receives report closed (nullopt / ErrClosed). Close is idempotent.
// - Waiting costs no thread and no timer: a blocked call parks on a condition variable
//   with its deadline, and a Context wakes it through a callback registered for the
//   duration of the wait.
// - RecvAsync is the completion form of Recv(ctx) for executor jobs: it waits without
//   a thread and posts the outcome to the caller's JobTarget (util/completion.h).
//   Blocked receivers are served before completion-form ones.
// Every method is safe from any thread. Values are delivered in send order (blocked
// senders are served first come, first served). The channel must outlive its blocked
// callers; values still buffered are destroyed with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

#include "util/clock.h"
#include "util/completion.h"
#include "util/context.h"
#include "util/result.h"
#include "util/ring_queue.h"

namespace vantle::util {

template <class T>
class Chan;

namespace detail {

// One blocked operation (a send, a receive or a Select), completed exactly once: by a
// channel handing it a value or closing, or by its own deadline or Context.
class ChanWaiter {
 public:
  static constexpr int kPending = -1;
  static constexpr int kTimedOut = -2;
  static constexpr int kCanceled = -3;
  enum class Outcome { kCompleted, kAlreadyDone, kDeclined };

  // Completes the waiter as case `index` if nobody did: `fill` moves the value in (it
  // returns false to decline), then the waiter wakes. Lock order: channel, then the
  // receiving waiter, then a sending waiter.
  template <class F>
  Outcome Complete(int index, F&& fill) {
    std::lock_guard<std::mutex> lk(mu_);
    if (fired_ != kPending) return Outcome::kAlreadyDone;
    if (!fill()) return Outcome::kDeclined;
    fired_ = index;
    cv_.notify_one();  // under the lock: the waiter lives on its thread's stack
    return Outcome::kCompleted;
  }
  // Blocks until completed, the deadline passes or ctx is done; returns the case
  // index, kTimedOut or kCanceled.
  int Wait(const MonoTime* deadline, const ContextPtr* ctx);
  int fired();

 private:
  void Cancel(int code);
  std::mutex mu_;
  std::condition_variable cv_;
  int fired_ = kPending;
};

template <class T>
struct RecvWait {
  ChanWaiter* w;
  int index;
  std::optional<T>* out;
  bool* closed;
};

template <class T>
struct SendWait {
  ChanWaiter* w;
  T* value;
  bool* closed;
};

class SelectCase {
 public:
  virtual void Clear() = 0;
  // Takes a ready value (or the closed state) for `w` as case `index`; true when `w`
  // is complete (by this call or an earlier one). Otherwise registers `w` if asked.
  virtual bool TryOrRegister(ChanWaiter& w, int index, bool do_register) = 0;
  virtual void Unregister(ChanWaiter& w) = 0;

 protected:
  ~SelectCase() = default;
};

enum class SelectMode { kBlock, kPoll };
// Returns the index of the case that fired, or ErrTimeout, ctx's Err(), or (kPoll)
// ErrTimeout when nothing is ready.
Result<std::size_t> RunSelect(std::span<SelectCase* const> cases, const MonoTime* deadline,
                              const ContextPtr* ctx, SelectMode mode);

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken (or buffered). ErrClosed when closed.
  Status Send(T v) { return SendImpl(v, nullptr, nullptr); }
  // ErrTimeout when the steady clock passes `deadline` first.
  Status Send(T v, MonoTime deadline) { return SendImpl(v, &deadline, nullptr); }
  // ctx->Err() when ctx is done first.
  Status Send(T v, const ContextPtr& ctx) { return SendImpl(v, nullptr, &ctx); }
  // Never blocks; false when the value could not be delivered now (full, or no waiting
  // receiver on a rendezvous channel) or the channel is closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    return !closed_ && (HandToReceiver(v) || Buffer(v));
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvImpl(out, nullptr, nullptr, true);
    return out;
  }
  // ErrClosed when closed and drained, ErrTimeout at the deadline.
  Result<T> Recv(MonoTime deadline) { return RecvResult(&deadline, nullptr); }
  // ErrClosed when closed and drained, ctx->Err() when ctx is done.
  Result<T> Recv(const ContextPtr& ctx) { return RecvResult(nullptr, &ctx); }
  // Never blocks; nullopt when nothing is ready (Closed() tells whether more can come).
  std::optional<T> TryRecv() {
    std::optional<T> out;
    RecvImpl(out, nullptr, nullptr, false);
    return out;
  }

  // Runs done(value), done(ErrClosed) once closed and drained, or done(ctx->Err())
  // when ctx is done first, as a job on `target` (never on the calling thread).
  void RecvAsync(const ContextPtr& ctx, JobTarget& target, std::function<void(Result<T>)> done) {
    auto c = Completion<T>::New(target, std::move(done));
    if (ctx && ctx->Done()) {
      c->Complete(ctx->Err());
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      std::optional<T> out;
      if (TakeReady(out)) {
        c->Complete(std::move(*out));
        return;
      }
      if (closed_) {
        c->Complete(ErrClosed);
        return;
      }
      asyncq_.Push(c);
    }
    c->EndWith(ctx);
  }

  // False when it was already closed.
  bool Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    closed_ = true;
    for (auto& c : asyncq_.ClaimAll()) c->Finish(ErrClosed);
    while (!recvq_.empty()) {
      auto r = recvq_.take_front();
      r.w->Complete(r.index, [&] { return *r.closed = true; });
    }
    while (!sendq_.empty()) {
      auto s = sendq_.take_front();
      s.w->Complete(0, [&] { return *s.closed = true; });
    }
    return true;
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return buf_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  template <class U>
  friend class RecvCase;
  using Waiter = detail::ChanWaiter;
  using Outcome = Waiter::Outcome;
  enum class Got { kValue, kClosed, kTimedOut, kCanceled, kEmpty };

  // mu_ held in all helpers below.
  bool HandToReceiver(T& v) {
    while (!recvq_.empty()) {
      auto r = recvq_.take_front();
      auto done = r.w->Complete(r.index, [&] {
        r.out->emplace(std::move(v));
        return true;
      });
      if (done == Outcome::kCompleted) return true;
    }
    if (auto c = asyncq_.ClaimNext()) {
      c->Finish(std::move(v));
      return true;
    }
    return false;
  }
  bool Buffer(T& v) {
    if (buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
    return true;
  }
  // Moves a blocked sender's value into `out` (or into the buffer); false when none.
  template <class Put>
  bool TakeFromSender(Put&& put) {
    while (!sendq_.empty()) {
      auto s = sendq_.take_front();
      auto done = s.w->Complete(0, [&] {
        put(std::move(*s.value));
        return true;
      });
      if (done == Outcome::kCompleted) return true;
    }
    return false;
  }
  bool TakeReady(std::optional<T>& out) {
    if (!buf_.empty()) {
      out.emplace(buf_.take_front());
      TakeFromSender([&](T&& v) { buf_.push_back(std::move(v)); });
      return true;
    }
    return TakeFromSender([&](T&& v) { out.emplace(std::move(v)); });
  }
  // Select's take: claims the selecting waiter before moving anything, so a value is
  // never taken for a Select that another channel already completed.
  bool SelectTake(Waiter& self, int index, std::optional<T>& out, bool& closed) {
    if (!buf_.empty()) {
      auto done = self.Complete(index, [&] {
        out.emplace(buf_.take_front());
        return true;
      });
      if (done == Outcome::kCompleted) {
        TakeFromSender([&](T&& v) { buf_.push_back(std::move(v)); });
      }
      return true;
    }
    if (!sendq_.empty()) {
      auto done = self.Complete(index, [&] {
        return TakeFromSender([&](T&& v) { out.emplace(std::move(v)); });
      });
      if (done != Outcome::kDeclined) return true;
    }
    if (closed_) {
      self.Complete(index, [&] { return closed = true; });
      return true;
    }
    return false;
  }
  void RemoveReceiver(Waiter* w) {
    for (std::size_t i = 0; i < recvq_.size(); ++i) {
      if (recvq_[i].w == w) {
        recvq_.erase(i);
        return;
      }
    }
  }
  void RemoveSender(Waiter* w) {
    for (std::size_t i = 0; i < sendq_.size(); ++i) {
      if (sendq_[i].w == w) {
        sendq_.erase(i);
        return;
      }
    }
  }

  Status SendImpl(T& v, const MonoTime* deadline, const ContextPtr* ctx) {
    if (ctx && *ctx && (*ctx)->Done()) return (*ctx)->Err();
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ErrClosed;
    if (HandToReceiver(v) || Buffer(v)) return OkStatus();
    Waiter w;
    bool closed = false;
    sendq_.push_back(detail::SendWait<T>{&w, &v, &closed});
    lk.unlock();
    int r = w.Wait(deadline, ctx);
    if (r >= 0) return closed ? Status(ErrClosed) : OkStatus();
    lk.lock();
    RemoveSender(&w);
    return r == Waiter::kTimedOut ? ErrTimeout : (*ctx)->Err();
  }

  Got RecvImpl(std::optional<T>& out, const MonoTime* deadline, const ContextPtr* ctx,
               bool block) {
    if (ctx && *ctx && (*ctx)->Done()) return Got::kCanceled;
    std::unique_lock<std::mutex> lk(mu_);
    if (TakeReady(out)) return Got::kValue;
    if (closed_) return Got::kClosed;
    if (!block) return Got::kEmpty;
    Waiter w;
    bool closed = false;
    recvq_.push_back(detail::RecvWait<T>{&w, 0, &out, &closed});
    lk.unlock();
    int r = w.Wait(deadline, ctx);
    if (r >= 0) return closed ? Got::kClosed : Got::kValue;
    lk.lock();
    RemoveReceiver(&w);
    return r == Waiter::kTimedOut ? Got::kTimedOut : Got::kCanceled;
  }

  Result<T> RecvResult(const MonoTime* deadline, const ContextPtr* ctx) {
    std::optional<T> out;
    switch (RecvImpl(out, deadline, ctx, true)) {
      case Got::kValue: return std::move(*out);
      case Got::kClosed: return ErrClosed;
      case Got::kTimedOut: return ErrTimeout;
      default: return (*ctx)->Err();
    }
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  detail::RingQueue<T> buf_;
  detail::RingQueue<detail::RecvWait<T>> recvq_;  // only while buf_ is empty
  detail::RingQueue<detail::SendWait<T>> sendq_;  // only while buf_ is full
  CompletionQueue<T> asyncq_;                     // only while buf_ is empty
  bool closed_ = false;
};

// The receive side of one channel in a Select. After the Select, `value` holds what
// was received when this case fired, and is empty when it fired because the channel
// was closed and drained. A case may be reused; each Select clears it first.
template <class T>
class RecvCase final : public detail::SelectCase {
 public:
  explicit RecvCase(Chan<T>& ch) : ch_(ch) {}
  std::optional<T> value;
  bool closed() const { return closed_; }

  void Clear() override {
    value.reset();
    closed_ = false;
  }
  bool TryOrRegister(detail::ChanWaiter& w, int index, bool do_register) override {
    std::lock_guard<std::mutex> lk(ch_.mu_);
    if (ch_.SelectTake(w, index, value, closed_)) return true;
    if (do_register) ch_.recvq_.push_back(detail::RecvWait<T>{&w, index, &value, &closed_});
    return false;
  }
  void Unregister(detail::ChanWaiter& w) override {
    std::lock_guard<std::mutex> lk(ch_.mu_);
    ch_.RemoveReceiver(&w);
  }

 private:
  Chan<T>& ch_;
  bool closed_ = false;
};

// Waits until one case fires and returns its index (in argument order). When several
// are ready one is picked at random, so none starves. ctx (may be null) is checked
// first: a done context gives ctx->Err().
template <class... Cases>
Result<std::size_t> Select(const ContextPtr& ctx, Cases&... cases) {
  static_assert(sizeof...(Cases) > 0);
  detail::SelectCase* all[] = {&cases...};
  return detail::RunSelect(all, nullptr, &ctx, detail::SelectMode::kBlock);
}
// As above, with ErrTimeout when the steady clock passes `deadline` first.
template <class... Cases>
Result<std::size_t> Select(MonoTime deadline, const ContextPtr& ctx, Cases&... cases) {
  static_assert(sizeof...(Cases) > 0);
  detail::SelectCase* all[] = {&cases...};
  return detail::RunSelect(all, &deadline, &ctx, detail::SelectMode::kBlock);
}
// Never blocks: the index of a ready case, or nullopt.
template <class... Cases>
std::optional<std::size_t> TrySelect(Cases&... cases) {
  static_assert(sizeof...(Cases) > 0);
  detail::SelectCase* all[] = {&cases...};
  auto r = detail::RunSelect(all, nullptr, nullptr, detail::SelectMode::kPoll);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace vantle::util
