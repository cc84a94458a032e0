// Ping ("/ipfs/ping/1.0.0"): liveness and round-trip time. The asker writes random
// 32-byte payloads on one stream and times each echo; the answerer echoes every 32
// bytes it reads. No framing, no header.
//
// Answering (PingHandler): a stream is served at most streamLimit (30 s) in all, and
// is closed (orderly) after idleTimeout (10 s) without a completed echo; both limits
// are timers of the service's TimerService, so a ManualClock drives them. A partial
// payload followed by the end of the stream ends the loop without an echo. A stream
// that reads on readiness is answered on a serial queue as its bytes arrive, so a
// silent asker holds no thread; an echo the stream does not take at once is written
// by a pool job (in the peer's share when `shares` is set) and reading waits for it.
// Other streams are answered by the calling thread until they end.
//
// Asking (Ping): one loop per call. On a stream that reads on readiness it runs on a
// serial queue and reads each echo as it arrives, so a silent answerer holds no
// thread (a payload the stream does not take at once is written by a pool job, and a
// result the caller is not yet waiting for is handed over by one); on other streams
// it runs on the service's BlockingPool. Every exchange
// delivers one Result on an unbuffered queue (so the loop runs at most one exchange
// ahead of its reader); successful round trips are folded into the peer store's
// latency of the peer. A failed exchange does not end the loop: the next one runs on
// the same stream. When the caller's context ends the stream is reset and the queue
// closed, also before any result; a stream that cannot be opened gives one Result with
// the error and a closed queue.
//
// Both sides attach their streams to the service "libp2p.ping" and reserve their
// buffers there at priority 255. Every operation may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/fair_share.h"
#include "util/timer_service.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::ping {

inline constexpr std::string_view ID = "/ipfs/ping/1.0.0";
inline constexpr std::string_view ServiceName = "libp2p.ping";
inline constexpr size_t PingSize = 32;
inline constexpr vantle::util::Duration kPingTimeout = std::chrono::seconds(10);
inline constexpr vantle::util::Duration kPingDuration = std::chrono::seconds(30);

// "ping packet was incorrect": the echo differed from the payload.
extern const vantle::util::Error& ErrIncorrectEcho;

struct Result {
  vantle::util::Duration RTT{};  // zero when the exchange failed
  vantle::util::Error Error;
};

using ResultChan = vantle::util::Chan<Result>;

struct Options {
  vantle::util::Duration idleTimeout = kPingTimeout;
  vantle::util::Duration streamLimit = kPingDuration;
  // Idle timers; null: the process-wide service.
  vantle::util::TimerService* timers = nullptr;
  // Runs the asking loops; null: the process-wide pool.
  vantle::util::BlockingPool* pool = nullptr;
  // Per-peer shares of `pool` that an answer's delayed echo is written in; null:
  // `pool` itself.
  std::shared_ptr<vantle::util::FairShare> shares;
};

class PingService {
 public:
  // Registers PingHandler for ID on `h`, which must outlive the service.
  PingService(host::Host& h, Options opts = {});

  void PingHandler(std::shared_ptr<network::Stream> s);
  std::shared_ptr<ResultChan> Ping(const vantle::util::ContextPtr& ctx, const peer::ID& p);

  host::Host& Host;

 private:
  Options opts_;
};

std::shared_ptr<ResultChan> Ping(const vantle::util::ContextPtr& ctx, host::Host& h, const peer::ID& p,
                                 const Options& opts = {});

}  // namespace p2p::ping
