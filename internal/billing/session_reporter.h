// SessionReporter: tells the relay that assisted a hole punch about the direct session
// it made possible (a billing session). After a successful punch the peer gets a 10 s
// stability timer; when it runs, the reporter checks that a direct UDP connection to
// the peer is still open and that the peer answers a ping (5 s), skips a pair reported
// within the last 30 min, and sends one JSON record to the relay on
// "/holepunch-session/1.0.0". A send that fails is retried after 1, 2, 4 ... s (at most
// 60 s apart, ten retries at most), each queued record at its own time; a relay that
// answers "status" false has rejected the record, which is dropped.
//
// Threads: the stability timers and the retry waits are Timers of one TimerService (a
// ManualClock drives them in tests); verifications and sends block, so they run on a
// BlockingPool; the retry worker is a job of one SerialQueue, posted by the retry
// timer, that hands the due records to the pool and never blocks. A failed send arms
// its retry before it returns. The 5 s of a ping and the 10 s of a send (the answer
// included, at most 4 KiB of it) are network bounds on the real clock.
//
// Thread safety: every method may be called from any thread. Stop ends the reporter for
// good; the owner drops it then.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/timer_service.h"
#include "internal/billing/session_record.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/peer_id.h"

namespace vantle::billing {

inline constexpr std::chrono::seconds kStabilityWait{10};
inline constexpr std::chrono::seconds kPingLimit{5};
inline constexpr std::chrono::seconds kSendLimit{10};
inline constexpr std::chrono::minutes kDedupWindow{30};
inline constexpr std::size_t kRetryQueueCap = 100;
inline constexpr int kMaxRetries = 10;
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};

struct ReporterOptions {
  util::TimerService* timers = nullptr;  // null: the process-wide service
  util::Executor* executor = nullptr;    // runs the retry queue; null: the process-wide one
  util::BlockingPool* pool = nullptr;    // verifications and sends; null: the process-wide one
  // Tests: told after each verification ends (reported, queued or skipped), and after
  // each retry's outcome is known.
  std::function<void(const std::string& peer)> afterVerify;
  std::function<void(const std::string& sessionID)> afterRetry;
};

// The relays' identifiers, in order, from multiaddress texts that end in "/p2p/<id>";
// other texts are skipped.
std::vector<p2p::peer::ID> extractRelayPeerInfo(const std::vector<std::string>& relayAddrs);

class SessionReporter {
 public:
  // Null (with the warning) when no relay text resolves. Registers the ping handler on
  // `host`, which must outlive the reporter.
  static std::shared_ptr<SessionReporter> New(const util::ContextPtr& owner, p2p::host::Host& host,
                                              const std::vector<std::string>& relayAddrs, std::string localPeerID,
                                              std::string localHostname, ReporterOptions opts = {});
  ~SessionReporter();

  // Starts the peer's stability timer unless one is pending.
  void OnDirectEstablished(const std::string& peer, const std::string& hostname, const std::string& relay);
  // Stops and forgets the peer's pending timer, if any.
  void CancelPendingTimer(const std::string& peer);
  // Stops every pending timer and ends the retry queue; a verification already running
  // finds the reporter stopped and reports nothing.
  void Stop();

  // The report of a peer that passed its verification: build, send, queue on failure.
  // Blocks (a pool thread's, or a test's).
  void Report(const std::string& peer, const std::string& hostname, const std::string& relay);

  const std::vector<p2p::peer::ID>& relayPeerIDs() const;
  std::size_t PendingTimers() const;
  std::size_t QueuedRetries() const;

  struct State;

 private:
  explicit SessionReporter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// As the planes call it: a reporter, or null.
inline std::shared_ptr<SessionReporter> NewSessionReporter(const util::ContextPtr& owner, p2p::host::Host& host,
                                                           const std::vector<std::string>& relayAddrs,
                                                           std::string localPeerID, std::string localHostname,
                                                           ReporterOptions opts = {}) {
  return SessionReporter::New(owner, host, relayAddrs, std::move(localPeerID), std::move(localHostname),
                              std::move(opts));
}

}  // namespace vantle::billing
