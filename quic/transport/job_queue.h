// boundedJobQueue<T>: a hand-off from any thread to a serial queue of the shared
// Executor, bounded and never waiting. TryPush refuses an item when `cap` items wait
// (the caller drops it); the items are handed to `handler`, one at a time and in
// order, by drain jobs on the target (at most `perTurn` per job, so that a busy queue
// lets other work run). Close drops the waiting items and refuses new ones; a handler
// call in progress finishes. This is how the server's packet and reply tasks and the
// Transport's send task run without a thread of their own.
//
// Thread safety: TryPush, Close and Len from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "util/job.h"
#include "util/ring_queue.h"

namespace quic {

template <class T>
class boundedJobQueue : public std::enable_shared_from_this<boundedJobQueue<T>> {
 public:
  static std::shared_ptr<boundedJobQueue> Create(std::shared_ptr<vantle::util::JobTarget> target, std::size_t cap,
                                                 std::function<void(T&&)> handler, std::size_t perTurn = 16) {
    return std::shared_ptr<boundedJobQueue>(new boundedJobQueue(std::move(target), cap, std::move(handler), perTurn));
  }

  // False (v is dropped) when full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      if (scheduled_) return true;
      scheduled_ = true;
    }
    schedule();
    return true;
  }

  void Close() {
    vantle::util::detail::RingQueue<T> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
  }

  std::size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  boundedJobQueue(std::shared_ptr<vantle::util::JobTarget> target, std::size_t cap, std::function<void(T&&)> handler,
                  std::size_t perTurn)
      : target_(std::move(target)), cap_(cap), handler_(std::move(handler)), perTurn_(perTurn) {}

  void schedule() {
    auto self = this->shared_from_this();
    if (!target_->Post([self] { self->drain(); })) Close();  // the executor has shut down
  }

  void drain() {
    for (std::size_t n = 0; n < perTurn_; ++n) {
      T v;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || items_.empty()) {
          scheduled_ = false;
          return;
        }
        v = items_.take_front();
      }
      handler_(std::move(v));
    }
    schedule();
  }

  const std::shared_ptr<vantle::util::JobTarget> target_;
  const std::size_t cap_;
  const std::function<void(T&&)> handler_;
  const std::size_t perTurn_;
  mutable std::mutex mu_;
  vantle::util::detail::RingQueue<T> items_;  // guarded by mu_
  bool scheduled_ = false;                    // a drain job is posted or running; guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

}  // namespace quic
