#include "internal/billing/session_reporter.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "util/duration.h"
#include "util/sharded_map.h"
#include "internal/logger/logger.h"
#include "internal/overlay/holepunch.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/net/conn.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace vantle::billing {

namespace {

// One entry per operation, built once.
const logger::Entry& Log(std::string_view fn) {
  static const auto* entries = new std::unordered_map<std::string_view, logger::Entry>{
      {"NewSessionReporter", logger::With({{"module", "billing"}, {"fn", "NewSessionReporter"}})},
      {"verifyAndReport", logger::With({{"module", "billing"}, {"fn", "verifyAndReport"}})},
      {"sendSessionToRelay", logger::With({{"module", "billing"}, {"fn", "sendSessionToRelay"}})},
      {"retryWorker", logger::With({{"module", "billing"}, {"fn", "retryWorker"}})},
      {"retryWithBackoff", logger::With({{"module", "billing"}, {"fn", "retryWithBackoff"}})},
  };
  return entries->at(fn);
}

std::string Join(const std::vector<p2p::peer::ID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ids[i].String();
  }
  return out + "]";
}

}  // namespace

namespace reporter_detail {

// The outcome of one send: rejected is an answer, not a failure.
struct SendOutcome {
  util::Status status;
  bool rejected = false;
};

// A failed record waiting for its next attempt; owned by the retry queue.
struct RetryEntry {
  sessionRequest req;
  int attempts = 0;  // retries made
  util::Duration delay = kFirstBackoff;
  util::MonoTime due;
  bool inFlight = false;
};

// A peer's stability timer and what its verification is given; its entry in
// pendingTimers owns it.
struct Pending {
  util::Timer timer;
  std::string peer, hostname, relay;
};

bool Same(const std::weak_ptr<Pending>& a, const std::shared_ptr<Pending>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace reporter_detail

using namespace reporter_detail;

struct SessionReporter::State : std::enable_shared_from_this<State> {
  State(p2p::host::Host& h, ReporterOptions o)
      : host(h),
        opts(std::move(o)),
        timers(opts.timers ? *opts.timers : util::DefaultTimerService()),
        pool(opts.pool ? *opts.pool : util::DefaultBlockingPool()),
        queue(util::SerialQueue::Create(opts.executor ? *opts.executor : util::DefaultExecutor(),
                                        "billing retry queue")) {}

  p2p::host::Host& host;
  ReporterOptions opts;
  util::TimerService& timers;
  util::BlockingPool& pool;
  std::shared_ptr<util::SerialQueue> queue;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::string localPeerID, localHostname;
  std::vector<p2p::peer::ID> relayPeerIDs;
  std::shared_ptr<p2p::ping::PingService> pinger;
  std::atomic<bool> stopped{false};
  // The success callback's and the link check's lines, bound to the logger of the
  // reporter's start (the daemon sets its logger once, before the planes run), so
  // their level checks skip the process-wide logger slot.
  logger::Entry timerLog, cancelLog;

  // More shards than threads that call at once: the success callbacks rarely meet.
  util::ShardedMap<std::string, std::shared_ptr<Pending>, std::hash<std::string>, 64> pendingTimers;

  std::mutex dedupMu;
  std::unordered_map<std::string, util::MonoTime> dedupMap;  // guarded by dedupMu

  std::atomic<size_t> queued{0};  // places taken in the retry queue
  // The retry queue. The worker is `queue`'s job, which its timer posts; a failed send
  // arms the timer at once, so the wait runs from the failure.
  std::mutex retryMu;  // taken before dedupMu where both are held
  std::deque<RetryEntry> retries;  // guarded by retryMu
  util::Timer retryTimer;          // made before the state is shared

  void verifyAndReport(const std::weak_ptr<Pending>& token, const std::string& peer, const std::string& hostname,
                       const std::string& relay);
  // Removes the peer's entry when it is `token`'s; true then.
  bool TakePending(const std::weak_ptr<Pending>& token, const std::string& peer);
  void Report(const std::string& peer, const std::string& hostname, const std::string& relay);
  SendOutcome sendSession(const sessionRequest& r);
  SendOutcome sendSessionToRelay(const sessionRequest& r, const p2p::peer::ID& relay);
  bool Reported(const std::string& key);
  void Record(const std::string& key);

  // The retry queue.
  void Offer(sessionRequest r);
  void Arm();  // with retryMu held
  void RunDue();
  void Finish(const std::string& sessionID, SendOutcome out);
};

std::vector<p2p::peer::ID> extractRelayPeerInfo(const std::vector<std::string>& relayAddrs) {
  std::vector<p2p::peer::ID> ids;
  for (const auto& text : relayAddrs) {
    auto info = p2p::peer::AddrInfoFromString(text);
    if (info.ok()) ids.push_back(info->ID);
  }
  return ids;
}

std::shared_ptr<SessionReporter> SessionReporter::New(const util::ContextPtr& owner, p2p::host::Host& host,
                                                      const std::vector<std::string>& relayAddrs,
                                                      std::string localPeerID, std::string localHostname,
                                                      ReporterOptions opts) {
  auto relays = extractRelayPeerInfo(relayAddrs);
  if (relays.empty()) {
    Log("NewSessionReporter")
        .Warn("failed to resolve any relay peer IDs from multiAddrs, billing session reporter disabled");
    return nullptr;
  }
  auto s = std::make_shared<State>(host, std::move(opts));
  std::tie(s->ctx, s->cancel) = util::WithCancel(owner ? owner : util::Background());
  s->localPeerID = std::move(localPeerID);
  s->localHostname = std::move(localHostname);
  s->relayPeerIDs = std::move(relays);
  const auto bound = logger::DaemonLogger();
  s->timerLog = logger::Entry(bound).WithFields({{"module", "billing"}, {"fn", "OnDirectEstablished"}});
  s->cancelLog = logger::Entry(bound).WithFields({{"module", "billing"}, {"fn", "CancelPendingTimer"}});
  std::weak_ptr<State> weak = s;
  s->retryTimer = util::Timer(s->timers, s->queue, [weak] {
    if (auto st = weak.lock()) st->RunDue();
  });
  // The node answers pings; the handler holds the service, so it outlives the reporter.
  s->pinger = std::make_shared<p2p::ping::PingService>(host);
  host.SetStreamHandler(std::string(p2p::ping::ID),
                        [ps = s->pinger](std::shared_ptr<p2p::network::Stream> st) { ps->PingHandler(std::move(st)); });
  Log("NewSessionReporter")
      .Infof("billing session reporter initialized (stream mode), relay peers: {}", Join(s->relayPeerIDs));
  return std::shared_ptr<SessionReporter>(new SessionReporter(std::move(s)));
}

SessionReporter::~SessionReporter() { Stop(); }

const std::vector<p2p::peer::ID>& SessionReporter::relayPeerIDs() const { return s_->relayPeerIDs; }
std::size_t SessionReporter::PendingTimers() const {
  std::size_t n = 0;
  s_->pendingTimers.Range([&](const std::string&, const std::shared_ptr<Pending>&) {
    ++n;
    return true;
  });
  return n;
}
std::size_t SessionReporter::QueuedRetries() const { return s_->queued.load(); }

void SessionReporter::OnDirectEstablished(const std::string& peer, const std::string& hostname,
                                          const std::string& relay) {
  // An owner's context that ended (the plane going down) reports no more.
  if (s_->stopped.load(std::memory_order_relaxed) || s_->ctx->Done()) return;
  // Made whole before it is published: no other thread sees it until LoadOrStore.
  auto pending = std::make_shared<Pending>();
  pending->peer = peer;
  pending->hostname = hostname;
  pending->relay = relay;
  std::weak_ptr<Pending> token = pending;
  // The expiry only hands the verification to the pool, which checks there that this
  // timer is still the peer's (a cancel may have come after the expiry).
  pending->timer = util::Timer(s_->timers, [weak = std::weak_ptr<State>(s_), token] {
    auto s = weak.lock();
    auto p = token.lock();
    if (!s || !p) return;
    auto st = s->pool.Submit([s, token, p] { s->verifyAndReport(token, p->peer, p->hostname, p->relay); });
    if (!st.ok()) {
      logger::Entry(Log("verifyAndReport")).WithError(st.error()).Warnf("verification of peer {} not started", p->peer);
      s->TakePending(token, p->peer);
      if (s->opts.afterVerify) s->opts.afterVerify(p->peer);
    }
  });
  auto [held, existed] = s_->pendingTimers.LoadOrStore(peer, pending);
  if (existed) {
    s_->timerLog.Debugf("timer already pending for peer {}, skipping", peer);
    return;
  }
  pending->timer.ResetAfter(kStabilityWait);
  // A Stop that ran meanwhile has not seen this timer.
  if (s_->stopped.load() && s_->TakePending(token, peer)) {
    pending->timer.Stop();
    return;
  }
  s_->timerLog.Infof("holepunch session timer started for peer {} (10s stability check) via relay {}", peer, relay);
}

void SessionReporter::CancelPendingTimer(const std::string& peer) {
  auto timer = s_->pendingTimers.LoadAndDelete(peer);
  if (!timer) return;
  // The last owner's release stops it; otherwise an expiry's job holds it too.
  if (timer->use_count() > 1) (*timer)->timer.Stop();
  timer.reset();
  s_->cancelLog.Debugf("cancelled pending billing timer for peer {}", peer);
}

void SessionReporter::Stop() {
  if (!s_ || s_->stopped.exchange(true)) return;
  std::vector<std::string> peers;
  s_->pendingTimers.Range([&](const std::string& k, const std::shared_ptr<Pending>&) {
    peers.push_back(k);
    return true;
  });
  for (const auto& p : peers) {
    if (auto t = s_->pendingTimers.LoadAndDelete(p)) (*t)->timer.Stop();
  }
  s_->cancel();
  {
    std::lock_guard lk(s_->retryMu);
    s_->retryTimer.Stop();
    s_->queued.fetch_sub(s_->retries.size());
    s_->retries.clear();
  }
  Log("retryWorker").Debug("retry worker shutting down");
}

void SessionReporter::Report(const std::string& peer, const std::string& hostname, const std::string& relay) {
  s_->Report(peer, hostname, relay);
}

// ---- verification ----

bool SessionReporter::State::TakePending(const std::weak_ptr<Pending>& token, const std::string& peer) {
  auto held = pendingTimers.LoadAndDelete(peer);
  if (!held) return false;
  if (Same(token, *held)) return true;
  (void)pendingTimers.LoadOrStore(peer, *held);  // a newer timer: it stays
  return false;
}

void SessionReporter::State::verifyAndReport(const std::weak_ptr<Pending>& token, const std::string& peer,
                                             const std::string& hostname, const std::string& relay) {
  struct Done {
    State* s;
    const std::string& peer;
    ~Done() {
      if (s->opts.afterVerify) s->opts.afterVerify(peer);
    }
  } done{this, peer};
  // Only the timer still on record goes on: a cancel or Stop that came after the expiry
  // but before this job wins.
  if (!TakePending(token, peer) || stopped.load()) return;
  const auto& log = Log("verifyAndReport");
  auto id = p2p::peer::Decode(peer);
  if (!id.ok()) {
    log.Warnf("failed to decode peer ID {}: {}", peer, id.error().Message());
    return;
  }
  if (!overlay::hasDirectUDPConn(host.Network()->ConnsToPeer(*id))) {
    log.Infof("peer {} no longer has direct UDP connection after 10s, skipping billing report", peer);
    return;
  }
  log.Infof("peer {} still has direct UDP connection, proceeding with ping verification", peer);
  {
    // Its own limit: the reporter stopping meanwhile does not cut the ping short.
    auto [pctx, cancel] = util::WithTimeout(util::Background(), kPingLimit);
    auto results = p2p::ping::Ping(pctx, host, *id);
    auto first = results->Recv(pctx);
    cancel();
    // A ping that gave nothing within its time is a failure, as is an error.
    util::Error err = !first.ok() ? util::Error::Wrap("no ping result within 5s", first.error()) : first->Error;
    if (err) {
      log.Warnf("ping verification failed for peer {} (err={}), skipping billing report", peer, err.Message());
      return;
    }
    log.Infof("ping verification succeeded for peer {} (RTT={}), proceeding to dedup check", peer,
              util::FormatDuration(first->RTT));
  }
  if (Reported(dedupKey(localPeerID, peer))) {
    log.Infof("duplicate holepunch session detected for peers {} <-> {} within 30min window, skipping", localPeerID,
              peer);
    return;
  }
  Report(peer, hostname, relay);
}

void SessionReporter::State::Report(const std::string& peer, const std::string& hostname, const std::string& relay) {
  const auto& log = Log("verifyAndReport");
  auto uuid = generateUUID();
  if (!uuid.ok()) {
    logger::Entry(log).WithError(uuid.error()).Warn("no session identifier, skipping billing report");
    return;
  }
  sessionRequest r{*uuid, localPeerID, peer, localHostname, hostname, FormatTimestamp(timers.clock().WallNow()),
                   relay};
  log.Infof("sending billing session to relay via libp2p stream: session_id={}", r.SessionID);
  SendOutcome out = sendSession(r);
  if (out.status.ok()) {
    Record(dedupKey(localPeerID, peer));
    log.Infof("billing session reported successfully: session_id={} peer_a={} peer_b={}", r.SessionID, localPeerID,
              peer);
    return;
  }
  if (out.rejected) {
    log.Warn(out.status.error().Message());
    return;
  }
  log.Warnf("failed to send billing session (will retry): {}", out.status.error().Message());
  Offer(std::move(r));
}

bool SessionReporter::State::Reported(const std::string& key) {
  std::lock_guard lk(dedupMu);
  auto it = dedupMap.find(key);
  return it != dedupMap.end() && timers.clock().Now() - it->second < kDedupWindow;
}

void SessionReporter::State::Record(const std::string& key) {
  const util::MonoTime now = timers.clock().Now();
  std::lock_guard lk(dedupMu);
  // Pairs older than the window can never be skipped again: they leave, so the map holds
  // at most the pairs of the last 30 min.
  std::erase_if(dedupMap, [&](const auto& e) { return now - e.second >= kDedupWindow; });
  dedupMap[key] = now;
}

// ---- the send ----

SendOutcome SessionReporter::State::sendSession(const sessionRequest& r) {
  if (r.RelayPeerID.empty()) return {util::Error::New("no assisting relay peer ID specified in request")};
  auto relay = p2p::peer::Decode(r.RelayPeerID);
  if (!relay.ok()) return {util::Error::Wrap(fmt::format("NewStream to relay {}", r.RelayPeerID), relay.error())};
  return sendSessionToRelay(r, *relay);
}

namespace {

// The answer, up to the relay's end of the stream; longer than the cap fails.
util::Result<std::string> ReadAnswer(p2p::network::Stream& s) {
  std::string text;
  uint8_t buf[1024];
  for (;;) {
    auto r = s.Read(buf);
    text.append(reinterpret_cast<const char*>(buf), r.N);
    if (text.size() > kAnswerCap) {
      return util::Error::New(fmt::format("answer longer than {} bytes", kAnswerCap));
    }
    if (r.Err) {
      if (util::Is(r.Err, p2p::manet::ErrEOF)) return text;
      return r.Err;
    }
  }
}

}  // namespace

SendOutcome SessionReporter::State::sendSessionToRelay(const sessionRequest& r, const p2p::peer::ID& relay) {
  // Network bounds on the real clock: the whole exchange, the answer included.
  auto limited = util::WithTimeout(ctx, kSendLimit);
  const util::ContextPtr& sctx = limited.first;
  const util::CancelFunc& cancel = limited.second;
  const util::MonoTime deadline = util::SystemClock().Now() + kSendLimit;
  const p2p::network::ProtocolID proto(kSessionProtocol);
  auto opened = host.NewStream(sctx, relay, std::span<const p2p::network::ProtocolID>(&proto, 1));
  if (!opened.ok()) {
    cancel();
    return {util::Error::Wrap(fmt::format("NewStream to relay {}", relay.String()), opened.error())};
  }
  auto s = *opened;
  (void)s->SetDeadline(deadline);
  // Stop aborts an exchange in progress.
  util::AfterDoneHandle onDone = sctx->AfterDone([s] { (void)s->Reset(); });
  auto fail = [&](std::string step, util::Error cause) -> SendOutcome {
    (void)s->Reset();
    cancel();
    return {util::Error::Wrap(std::move(step), std::move(cause))};
  };
  const std::string text = MarshalSessionRequest(r);
  auto w = s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (w.Err) return fail("write to stream", w.Err);
  if (auto st = s->CloseWrite(); !st.ok()) return fail("CloseWrite", st.error());
  auto answer = ReadAnswer(*s);
  if (!answer.ok()) return fail("read stream response", answer.error());
  (void)s->Close();
  cancel();
  auto resp = UnmarshalSessionResponse(*answer);
  if (!resp.ok()) return {util::Error::Wrap("unmarshal response", resp.error())};
  if (!resp->Status) {
    return {util::Error::New(fmt::format("relay rejected session (session_id={})", r.SessionID)), true};
  }
  Log("sendSessionToRelay").Debugf("session {} accepted by relay {}", r.SessionID, relay.String());
  return {};
}

// ---- the retry queue ----

void SessionReporter::State::Offer(sessionRequest r) {
  const auto& log = Log("verifyAndReport");
  size_t n = queued.load();
  do {
    if (n >= kRetryQueueCap) {
      log.Warnf("retry queue full, dropping billing session {}", r.SessionID);
      return;
    }
  } while (!queued.compare_exchange_weak(n, n + 1));
  log.Infof("billing session {} queued for retry", r.SessionID);
  // The first wait counts from the failure, not from when the queue takes the record.
  RetryEntry e;
  e.req = std::move(r);
  e.due = timers.clock().Now() + e.delay;
  std::lock_guard lk(retryMu);
  if (stopped.load()) {  // a stopped reporter keeps it unsent
    queued.fetch_sub(1);
    return;
  }
  retries.push_back(std::move(e));
  Arm();
}

// The timer at the earliest due entry not being sent.
void SessionReporter::State::Arm() {
  std::optional<util::MonoTime> next;
  for (const auto& e : retries) {
    if (!e.inFlight && (!next || e.due < *next)) next = e.due;
  }
  if (!next) {
    retryTimer.Stop();
    return;
  }
  retryTimer.Reset(*next);
}

// On the queue: every due record is sent again on the pool, each on its own.
void SessionReporter::State::RunDue() {
  if (stopped.load() || ctx->Done()) return;
  const util::MonoTime now = timers.clock().Now();
  std::lock_guard lk(retryMu);
  for (auto& e : retries) {
    if (e.inFlight || e.due > now) continue;
    e.inFlight = true;
    auto st = pool.Submit([s = shared_from_this(), r = e.req] {
      SendOutcome out = s->sendSession(r);
      (void)s->queue->Post([s, id = r.SessionID, out = std::move(out)]() mutable { s->Finish(id, std::move(out)); });
    });
    if (!st.ok()) {
      e.inFlight = false;
      e.due = now + e.delay;  // counts as nothing sent; tried at its next time
    }
  }
  Arm();
}

// On the queue: one retry's outcome.
void SessionReporter::State::Finish(const std::string& sessionID, SendOutcome out) {
  std::unique_lock lk(retryMu);
  auto it = std::find_if(retries.begin(), retries.end(), [&](const RetryEntry& e) { return e.req.SessionID == sessionID; });
  if (it == retries.end()) return;  // cleared by Stop
  const auto& log = Log("retryWithBackoff");
  RetryEntry& e = *it;
  e.inFlight = false;
  ++e.attempts;
  bool drop = true;
  if (out.status.ok()) {
    Record(dedupKey(e.req.PeerIDA, e.req.PeerIDB));
    log.Infof("billing session reported successfully after retry: session_id={}", sessionID);
  } else if (out.rejected) {
    log.Warn(out.status.error().Message());
  } else if (e.attempts >= kMaxRetries) {
    logger::Entry(log).WithError(out.status.error())
        .Warnf("billing session {} dropped after {} retries", sessionID, kMaxRetries);
  } else {
    e.delay = std::min<util::Duration>(e.delay * 2, kMaxBackoff);
    e.due = timers.clock().Now() + e.delay;
    log.Debugf("retry attempt for session {} failed: {} (next backoff: {})", sessionID, out.status.error().Message(),
               util::FormatDuration(e.delay));
    drop = false;
  }
  if (drop) {
    retries.erase(it);
    queued.fetch_sub(1);
  }
  Arm();
  lk.unlock();
  if (opts.afterRetry) opts.afterRetry(sessionID);
}

}  // namespace vantle::billing
