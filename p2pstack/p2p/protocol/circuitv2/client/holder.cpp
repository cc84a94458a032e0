/*
 * Keeps a relay reservation renewed through a loop of timer, pool job and next timer. launch puts
 * an attempt on the pool, attempt calls Reserve, and schedule arms the timer that leads back to
 * launch. The mutex guards the held reservation and the closed flag, and is released before
 * callbacks and waits. Close breaks the loop by setting the flag, cancelling the context and
 * waiting for the running attempt.
 */
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"

#include <utility>

#include "util/log_sink.h"

namespace p2p::circuitv2::client {

namespace vu = vantle::util;

namespace {
const vu::Logger& log() {
  static const vu::Logger l("p2p-circuit");
  return l;
}
}  // namespace

ReservationHolder::ReservationHolder(host::Host& h, peer::AddrInfo relay, HolderOptions opts)
    : host_(h), relay_(std::move(relay)), opts_(std::move(opts)) {
  if (!opts_.Timers) opts_.Timers = &vu::DefaultTimerService();
  if (!opts_.Pool) opts_.Pool = &vu::DefaultBlockingPool();
  // Must follow the Timers default, since it takes its clock from there.
  if (!opts_.Reserve.Clock) opts_.Reserve.Clock = &opts_.Timers->clock();
  std::tie(ctx_, cancel_) = vu::WithCancel(nullptr);
}

std::shared_ptr<ReservationHolder> ReservationHolder::Start(host::Host& h, peer::AddrInfo relay, HolderOptions opts) {
  std::shared_ptr<ReservationHolder> r(new ReservationHolder(h, std::move(relay), std::move(opts)));
  // The holder owns the timer, so a strong pointer in the timer's callback would keep the holder
  // alive forever.
  std::weak_ptr<ReservationHolder> weak = r;
  r->timer_ = std::make_unique<vu::Timer>(*r->opts_.Timers, [weak] {
    if (auto self = weak.lock()) self->launch();
  });
  if (auto held = std::exchange(r->opts_.Held, std::nullopt)) {
    const auto life = held->Expiration - r->opts_.Timers->clock().WallNow();
    {
      std::lock_guard lk(r->mu_);
      r->current_ = std::move(held);
    }
    // With 40 minutes left the renewal comes in 30; an already lapsed reservation gives a negative
    // delay, which schedule raises to zero.
    r->schedule(life - life / 4);
  } else {
    r->launch();
  }
  return r;
}

void ReservationHolder::launch() {
  {
    // Counted under the lock, so Close's wait sees every attempt it did not prevent.
    std::lock_guard lk(mu_);
    if (closed_) return;
    running_.Add();
  }
  auto st = opts_.Pool->Submit([self = shared_from_this()] {
    self->attempt();
    self->running_.Done();
  });
  if (!st) {
    running_.Done();
    // The pool is full: try again after the back-off.
    schedule(opts_.Backoff.Delay);
  }
}

ReservationHolder::~ReservationHolder() { Close(); }

void ReservationHolder::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->Stop();
  }
  cancel_();
  // Waits without the lock, because a finishing attempt takes it in schedule. The callbacks run
  // inside an attempt, so calling Close from one would wait on itself.
  running_.Wait();
}

std::optional<Reservation> ReservationHolder::Current() {
  std::lock_guard lk(mu_);
  return current_;
}

void ReservationHolder::schedule(vu::Duration after) {
  std::lock_guard lk(mu_);
  // Keeps an attempt that ends during Close from arming the stopped timer again.
  if (closed_) return;
  timer_->Reset(opts_.Timers->clock().Now() + std::max(after, vu::Duration::zero()));
}

void ReservationHolder::attempt() {
  std::optional<Reservation> got;
  vu::Error err;
  auto& clock = opts_.Timers->clock();
  const auto outcome = opts_.Backoff.Run(
      [&]() -> vu::Status {
        const auto granted = clock.WallNow();
        auto r = Reserve(ctx_, host_, relay_, opts_.Reserve);
        if (!r) return r.error();
        got = std::move(*r);
        // Renew at three quarters of the lifetime the relay granted.
        const auto life = got->Expiration - granted;
        // A grant at 12:00 that expires at 13:00 is renewed 45 minutes after this call.
        schedule(life - life / 4);
        return {};
      },
      clock);
  // After Close nothing is stored, reported or scheduled.
  if (ctx_->Done()) return;
  if (got) {
    {
      std::lock_guard lk(mu_);
      current_ = got;
      // A new grant makes a later loss reportable again.
      reported_ = false;
    }
    if (opts_.OnReservation) opts_.OnReservation(*got);
    return;
  }
  if (outcome.Ran) {
    err = outcome.Err.error();
    log().Debugf("renewing the reservation on {} failed: {}", relay_.ID.String(), err.Message());
  }
  bool report = false;
  {
    std::lock_guard lk(mu_);
    // A failed renewal leaves the reservation in place until its own expiry, as it still holds
    // until then.
    if (current_ && clock.WallNow() >= current_->Expiration) {
      current_.reset();
      report = !reported_;
      reported_ = true;
    }
  }
  if (report && opts_.OnExpired) {
    // err is empty when the back-off did not run the attempt, hence the general text.
    opts_.OnExpired(err ? err : vu::Error::New("reservation expired"));
  }
  schedule(opts_.Backoff.Wait());
}

}  // namespace p2p::circuitv2::client
