// ReservationHolder: keeps one reservation on one relay alive. Reserve itself renews
// nothing, so the holder reserves again once three quarters of the reservation's
// lifetime (from its grant to its Expiration) have passed, whether or not the relay
// stayed connected all along. A failed renewal is tried again with exponential
// back-off; once the reservation has expired that way the loss is reported (once per
// reservation) and the holder goes on trying.
//
// Each reservation should have one renewer: AutoRelay renews its own; the holder is for
// the others (static relays). Attempts run Reserve on a util::BlockingPool, timed by
// a TimerService (its clock is also the clock of the expiry checks). The callbacks run
// on the pool's threads, one at a time. Every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/p2p/host/basic/backoff.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"

namespace p2p::circuitv2::client {

inline basichost::ExpBackoff defaultBackoff() {
  basichost::ExpBackoff b;
  b.Delay = std::chrono::seconds(1);
  b.MaxDelay = std::chrono::seconds(60);
  return b;
}

struct HolderOptions {
  vantle::util::TimerService* Timers = nullptr;  // null: the process-wide service
  vantle::util::BlockingPool* Pool = nullptr;    // null: the process-wide pool
  ReserveOptions Reserve;                        // its Clock defaults to the timers' clock
  // Failed attempts: 1 s, doubling, at most 60 s between tries.
  basichost::ExpBackoff Backoff = defaultBackoff();
  std::function<void(const Reservation&)> OnReservation;  // each grant and renewal
  std::function<void(const vantle::util::Error&)> OnExpired;  // the reservation lapsed
  // A reservation the caller has just made: held from the start, and renewed at three
  // quarters of its remaining lifetime instead of reserving at once.
  std::optional<Reservation> Held;
};

class ReservationHolder : public std::enable_shared_from_this<ReservationHolder> {
 public:
  // Starts reserving at once (with opts.Held: renewing that reservation when due).
  static std::shared_ptr<ReservationHolder> Start(host::Host& h, peer::AddrInfo relay, HolderOptions opts = {});
  ~ReservationHolder();

  // Stops renewing; returns once no attempt runs. A second call does nothing.
  void Close();

  // The reservation held now, if any.
  std::optional<Reservation> Current();

 private:
  ReservationHolder(host::Host& h, peer::AddrInfo relay, HolderOptions opts);
  void schedule(vantle::util::Duration after);
  void launch();
  void attempt();

  host::Host& host_;
  const peer::AddrInfo relay_;
  HolderOptions opts_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc cancel_;
  vantle::util::WaitGroup running_;
  std::mutex mu_;
  std::unique_ptr<vantle::util::Timer> timer_;
  std::optional<Reservation> current_;
  bool reported_ = false;
  bool closed_ = false;
};

}  // namespace p2p::circuitv2::client
