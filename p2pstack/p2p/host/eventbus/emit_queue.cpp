#include "p2pstack/p2p/host/eventbus/emit_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/log_sink.h"

namespace p2p::eventbus {

namespace util = vantle::util;

struct EmitQueue::State {
  std::unique_ptr<event::Emitter> emitter;
  util::BlockingPool* pool;
  OnFailure onFailure;
  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::any> pending;  // guarded by mu
  bool draining = false;         // a pool job owns the emitting; guarded by mu
  bool closed = false;           // guarded by mu

  // Runs on the pool; emits until nothing is left.
  static void drain(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->mu);
    while (!s->pending.empty()) {
      std::any ev = std::move(s->pending.front());
      s->pending.pop_front();
      lk.unlock();
      if (auto st = s->emitter->Emit(ev); !st.ok()) {
        if (s->onFailure) {
          s->onFailure(ev, st.error());
        } else {
          static const util::Logger log("eventbus");
          log.Debugf("dropping event: {}", st.error().Message());
        }
      }
      lk.lock();
    }
    s->draining = false;
    s->idle.notify_all();
  }
};

EmitQueue::EmitQueue(std::unique_ptr<event::Emitter> emitter, util::BlockingPool& pool, OnFailure on_failure)
    : state_(std::make_shared<State>()) {
  state_->emitter = std::move(emitter);
  state_->pool = &pool;
  state_->onFailure = std::move(on_failure);
}

EmitQueue::~EmitQueue() { Close(); }

void EmitQueue::Post(std::any event) {
  std::unique_lock lk(state_->mu);
  if (state_->closed) return;
  state_->pending.push_back(std::move(event));
  if (state_->draining) return;
  state_->draining = true;
  lk.unlock();
  auto s = state_;
  if (!s->pool->Submit([s] { State::drain(s); }).ok()) {
    // No pool to emit from (shut down or full): the events queued so far are lost.
    std::lock_guard relock(s->mu);
    s->pending.clear();
    s->draining = false;
    s->idle.notify_all();
  }
}

void EmitQueue::WaitIdle() {
  std::unique_lock lk(state_->mu);
  state_->idle.wait(lk, [&] { return !state_->draining; });
}

void EmitQueue::Close() {
  std::unique_lock lk(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  state_->idle.wait(lk, [&] { return !state_->draining; });
  lk.unlock();
  (void)state_->emitter->Close();
}

}  // namespace p2p::eventbus
