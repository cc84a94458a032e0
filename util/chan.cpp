/*
 * Holds the parts of channel waiting that do not depend on the value type: parking one blocked
 * thread, and the loop behind Select. RunSelect tries the cases from a random start, registering
 * one waiter with those not ready, waits if none completed it, then unregisters.
 */
#include "util/chan.h"

#include <cstdint>

namespace vantle::util::detail {

void ChanWaiter::Cancel(int code) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fired_ != kPending) return;
  fired_ = code;
  cv_.notify_one();
}

int ChanWaiter::fired() {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

int ChanWaiter::Wait(const MonoTime* deadline, const ContextPtr* ctx) {
  std::optional<ScopedDoneCallback> on_done;
  if (ctx && *ctx) {
    on_done.emplace(
        *ctx, [](void* self) { static_cast<ChanWaiter*>(self)->Cancel(kCanceled); }, this);
  }
  std::unique_lock<std::mutex> lk(mu_);
  if (deadline) {
    // The predicate is checked once more at the deadline, so a completion that got in first wins;
    // storing kTimedOut under mu_ makes later Complete calls return kAlreadyDone.
    if (!cv_.wait_until(lk, *deadline, [&] { return fired_ != kPending; })) fired_ = kTimedOut;
  } else {
    cv_.wait(lk, [&] { return fired_ != kPending; });
  }
  return fired_;
  // on_done unregisters after mu_ is released, waiting out a callback in progress.
}

namespace {
// Each thread seeds from its own variable's address; n must be nonzero.
std::size_t RandomStart(std::size_t n) {
  thread_local uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(
                                              reinterpret_cast<uintptr_t>(&x) >> 4);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x % n;
}
}  // namespace

Result<std::size_t> RunSelect(std::span<SelectCase* const> cases, const MonoTime* deadline,
                              const ContextPtr* ctx, SelectMode mode) {
  if (ctx && *ctx && (*ctx)->Done()) return (*ctx)->Err();
  const std::size_t n = cases.size();
  for (SelectCase* c : cases) c->Clear();
  ChanWaiter w;
  const bool block = mode == SelectMode::kBlock;
  const std::size_t start = RandomStart(n);
  std::size_t visited = 0;
  bool complete = false;
  while (visited < n && !complete) {
    std::size_t i = (start + visited) % n;
    complete = cases[i]->TryOrRegister(w, static_cast<int>(i), block);
    ++visited;
  }
  int r;
  if (complete) {
    // May name an earlier case than the last one tried, since a registered channel can complete w
    // during the loop.
    r = w.fired();
  } else if (block) {
    r = w.Wait(deadline, ctx);
  } else {
    return ErrTimeout;  // nothing ready; nothing was registered
  }
  if (block) {
    // Channels hold pointers to w, so these must go before it leaves the stack.
    for (std::size_t k = 0; k < visited; ++k) cases[(start + k) % n]->Unregister(w);
  }
  if (r >= 0) return static_cast<std::size_t>(r);
  if (r == ChanWaiter::kTimedOut) return ErrTimeout;
  return (*ctx)->Err();
}

}  // namespace vantle::util::detail
