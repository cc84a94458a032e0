/*
 * Punches direct UDP paths to peers with relays as go-between: it sends relays this agent's
 * addresses and the peers it wants, and dials the addresses they send back. Core runs its logic on
 * one serial queue, while sends, dials and route changes go to pool jobs. A received list passes
 * through HandleStream, Deliver, Pump, Handle and Launch, which starts a PunchTask of timed
 * passes. HolePunchStages is shared by both, with one record per peer holding its last addresses,
 * cancel function and PunchDone. A changed list cancels the old task and waits for its PunchDone
 * before the next starts.
 */
#include "internal/overlay/holepunch.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "internal/p2pguard/p2pguard.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/multiaddr/net/conn.h"
#include "util/text.h"

namespace vantle::overlay {

namespace ma = p2p::multiaddr;

// ---- PunchDone ----

void PunchDone::Close() {
  // Waiters are taken out under the lock and posted after it is released, so a target may call
  // back into this object. A second Close finds closed_ set and posts nothing.
  std::vector<std::pair<std::shared_ptr<util::JobTarget>, util::Job>> waiters;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [target, job] : waiters) target->Post(std::move(job));
}

bool PunchDone::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// The closed_ test and the append share one lock with Close, so a job is either queued for Close
// to post or posted right here, and is not lost between the two.
void PunchDone::OnClosed(std::shared_ptr<util::JobTarget> target, util::Job job) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      waiters_.emplace_back(std::move(target), std::move(job));
      return;
    }
  }
  target->Post(std::move(job));
}

// ---- stages ----

void HolePunchStages::Create(const std::string& peer) {
  std::lock_guard lk(mu_);
  // An existing record is left as it is, so a repeated Create does not wipe the Cancel and Done of
  // a running task.
  stages_.try_emplace(peer);
}

void HolePunchStages::Remove(const std::string& peer) {
  util::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = stages_.find(peer);
    if (it == stages_.end()) return;
    // The cancel function is copied out and called after the lock is released, because cancelling
    // can set off code that comes back to the stages. With the record already erased, the ending
    // task's EndPunchTask finds nothing to reset and just closes its PunchDone.
    cancel = it->second.Cancel;
    stages_.erase(it);
  }
  if (cancel) cancel();
  std::vector<Listener> listeners;
  {
    std::lock_guard lk(listenersMu_);
    // Listeners are copied so that they run without listenersMu_ and may add or remove listeners
    // themselves. One that is removed meanwhile can still get this call.
    for (auto& [_, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) l(peer);
}

bool HolePunchStages::Has(const std::string& peer) const {
  std::lock_guard lk(mu_);
  return stages_.count(peer) != 0;
}

std::optional<HolePunchStage> HolePunchStages::Load(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = stages_.find(peer);
  if (it == stages_.end()) return std::nullopt;
  // The caller gets a copy, which may be out of date as soon as the lock is released; a decision
  // that must hold against the live record belongs in Update.
  return it->second;
}

bool HolePunchStages::Update(const std::string& peer, const std::function<void(HolePunchStage&)>& fn) {
  std::lock_guard lk(mu_);
  auto it = stages_.find(peer);
  if (it == stages_.end()) return false;
  // fn runs with mu_ held, which makes its reads and writes one step for other threads. It should
  // only copy or set fields; cancelling or posting is left until Update has returned.
  fn(it->second);
  return true;
}

int HolePunchStages::AddRemoveListener(Listener fn) {
  std::lock_guard lk(listenersMu_);
  listeners_[nextListener_] = std::move(fn);
  return nextListener_++;
}

void HolePunchStages::RemoveRemoveListener(int id) {
  std::lock_guard lk(listenersMu_);
  listeners_.erase(id);
}

void EndPunchTask(HolePunchStages& stages, const std::string& peer, const std::shared_ptr<PunchDone>& done) {
  // A newer task owns the record once its Done differs: that one is left alone.
  stages.Update(peer, [&](HolePunchStage& s) {
    if (s.Done != done) return;
    // Addrs stays in the record, since Handle compares the next relay message with it to tell a
    // changed list from a repeated one.
    s.Ctx.reset();
    s.Cancel = util::CancelFunc();
    s.Status = false;
    s.Done.reset();
  });
  // This runs even when the record is gone or belongs to a newer task: Handle may be holding back
  // a message until this PunchDone closes.
  if (done) done->Close();
}

// ---- helpers ----

namespace {

bool Relayed(const ma::Multiaddr& m) { return m.HasProtocol(ma::P_CIRCUIT); }

// The IPv4 of a tunnel address text ("100.64.0.7/10" or a bare address).
std::string TunnelIP(const std::string& tunnel) { return tunnel.substr(0, tunnel.find('/')); }

// An address without an IPv4 part gives an empty string, so callers test for that before
// comparing; otherwise it would match an empty tunnel address.
std::string IPv4Of(const ma::Multiaddr& m) { return m.ValueForProtocol(ma::P_IP4).value_or(""); }

// Reads to the end of the stream, or up to cap+1 bytes; an error other than the end
// fails.
util::Result<std::string> ReadBounded(p2p::network::Stream& s, std::size_t cap) {
  std::string text;
  uint8_t buf[2048];
  // At exactly cap bytes one more read is made, which lets the caller tell a full message from an
  // overlong one by its size. That last read may add a whole buffer: with a cap of 65536 the text
  // can reach 65536 + 2048 = 67584 bytes.
  while (text.size() <= cap) {
    auto r = s.Read(buf);
    // The bytes are appended before the error is looked at, because a read can return its last
    // data together with the end of the stream.
    text.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) {
      if (util::Is(r.Err, p2p::manet::ErrEOF)) return text;
      return r.Err;
    }
  }
  return text;
}

// Implements PunchNet on a real host. The host is held by reference and must outlive this object.
class HostNet final : public PunchNet {
 public:
  explicit HostNet(p2p::host::Host& host) : host_(host) {}
  bool HasDirectUDPConn(const p2p::peer::ID& peer) override {
    return hasDirectUDPConn(host_.Network()->ConnsToPeer(peer));
  }
  std::size_t ConnCount(const p2p::peer::ID& peer) override { return host_.Network()->ConnsToPeer(peer).size(); }
  util::Status Dial(const util::ContextPtr& ctx, const p2p::peer::ID& peer,
                    const ma::Multiaddr& transport) override {
    // DialPeer takes no address, so the one to try is handed over through the peerstore first,
    // under a temporary lifetime.
    host_.Peerstore()->AddAddrs(peer, std::span<const ma::Multiaddr>(&transport, 1), p2p::peerstore::TempAddrTTL);
    auto c = host_.Network()->DialPeer(ctx, peer);
    if (!c) return c.error();
    return {};
  }
  std::vector<ma::Multiaddr> OwnAddrs() override { return host_.Addrs(); }
  util::Result<std::shared_ptr<p2p::network::Stream>> OpenExchange(const util::ContextPtr& ctx,
                                                                   const p2p::peer::ID& relay) override {
    // The time limit covers the opening alone: the context is cancelled once NewStream returns,
    // and SendOnce puts its own deadline on the stream.
    auto [limited, cancel] = util::WithTimeout(ctx, kExchangeLimit);
    const p2p::network::ProtocolID proto(kAddressExchangeProtocol);
    auto s = host_.NewStream(limited, relay, std::span<const p2p::network::ProtocolID>(&proto, 1));
    cancel();
    return s;
  }

 private:
  p2p::host::Host& host_;
};

}  // namespace

std::shared_ptr<PunchNet> HostPunchNet(p2p::host::Host& host) { return std::make_shared<HostNet>(host); }

bool hasDirectUDPConn(const std::vector<std::shared_ptr<p2p::network::Conn>>& conns) {
  for (const auto& c : conns) {
    // Null and closed entries are passed over, and one open match is enough. The relay test below
    // comes with the UDP test because an address through a relay can have a UDP part as well.
    if (!c || c->IsClosed()) continue;
    const auto remote = c->RemoteMultiaddr();
    if (!Relayed(remote) && remote.HasProtocol(ma::P_UDP)) return true;
  }
  return false;
}

// Puts public addresses ahead of the others, in byte order within each group. With a private and b
// public, the set's order a, b becomes b, a, so the public one is dialled first.
std::vector<std::string> sortedAddrsByPublicFirst(const std::set<std::string>& addrs) {
  struct Keyed {
    std::string text;
    bool parsed, pub;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(addrs.size());
  for (const auto& a : addrs) {
    auto m = ma::NewMultiaddr(a);
    keyed.push_back({a, m.ok(), m.ok() && ma::IsPublicAddr(*m)});
  }
  auto before = [](const Keyed& x, const Keyed& y) {
    // With an unparsable text on either side only byte order counts, which can form a cycle. Take
    // private "a", unparsable "m" and public "z": z goes before a as public, a before m and m
    // before z by text. Starting from a, m, z the insertion sort compares z with m, finds no
    // reason to swap and leaves the order as it is.
    if (!x.parsed || !y.parsed) return x.text < y.text;
    if (x.pub != y.pub) return x.pub;
    return x.text < y.text;
  };
  // An unparsable text makes the order intransitive, which std::sort may not be given;
  // an insertion sort is stable and well defined for any order (the sets are bounded).
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    for (std::size_t j = i; j > 0 && before(keyed[j], keyed[j - 1]); --j) std::swap(keyed[j], keyed[j - 1]);
  }
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.text));
  return out;
}

// Chooses which of the host's addresses a relay gets to see: loopback, TCP and relayed ones are
// left out, then those the guard blocks, then the tunnel's own IPv4. A null guard blocks nothing.
std::set<std::string> OwnExchangeAddrs(const std::vector<ma::Multiaddr>& addrs, const std::string& tunnelAddress,
                                       p2pguard::Guard* guard) {
  const std::string tunnelIP = TunnelIP(tunnelAddress);
  std::set<std::string> out;
  for (const auto& m : addrs) {
    if (ma::IsIPLoopback(m) || m.HasProtocol(ma::P_TCP) || Relayed(m)) continue;
    if (guard && guard->BlockAddr(m)) continue;
    const std::string ip = IPv4Of(m);
    // The empty test matters when no tunnel address is known: without it, an address with no IPv4
    // part would equal the empty tunnelIP and be dropped.
    if (!ip.empty() && ip == tunnelIP) continue;
    out.insert(m.String());
  }
  return out;
}

std::vector<ma::Multiaddr> BypassCandidates(const std::string& peer, const std::set<std::string>& addrs) {
  std::vector<ma::Multiaddr> out;
  for (const auto& text : addrs) {
    auto m = ma::NewMultiaddr(text);
    if (!m) continue;
    auto [transport, id] = p2p::peer::SplitAddr(*m);
    // Only addresses that name this very peer and are public qualify. What is kept is the
    // transport part, without the peer identifier.
    if (id.empty() || id.String() != peer || !ma::IsPublicAddr(transport)) continue;
    out.push_back(std::move(transport));
  }
  return out;
}

// Returns the neighbours that still lack a direct UDP connection. An identifier that does not
// decode cannot be checked and is therefore asked for too.
std::set<std::string> NeighboursToAsk(const HolePunchPlaneTable& plane, PunchNet& net, HolePunchStages& stages,
                                      const std::map<std::string, std::string>& neighbours) {
  std::set<std::string> out;
  for (const auto& [id, _] : neighbours) {
    auto peer = p2p::peer::Decode(id);
    if (peer && net.HasDirectUDPConn(*peer)) {
      // Clearing the stored addresses makes the next list for this peer count as changed in
      // Handle, even if it holds the same addresses as before. A peer without a stage gets no log
      // line.
      const bool had = stages.Update(id, [](HolePunchStage& s) { s.Addrs.clear(); });
      if (had && plane.clearLine) {
        logger::With({{"module", plane.module}, {"fn", "udp_holepunch"}})
            .Debugf("clean addrs in peerHolePunchStage for peer: {}", id);
      }
      continue;
    }
    out.insert(id);
  }
  return out;
}

// ---- the runtime ----

namespace {

class Core;

// One peer's punch task: passes are queue jobs started by a periodic Timer, each pass
// one pool job that tries the candidates in turn; the pause is a one-shot Timer.
class PunchTask : public std::enable_shared_from_this<PunchTask> {
 public:
  PunchTask(std::shared_ptr<Core> core, PunchTaskArgs args);
  void Start();

 private:
  // Continue moves on to the next candidate or pass; Ended finishes the whole task, whether
  // through success, an existing direct connection or cancellation.
  enum class Outcome { Continue, Ended };
  logger::Entry Log() const;
  void Tick();
  void StartPass();
  void PassEnded(Outcome o);
  void OnCancelled();
  void Finish();
  Outcome RunPass(const std::vector<std::string>& order, const std::function<bool(const std::string&)>& inTable);
  Outcome Candidate(const std::string& text, const std::function<bool(const std::string&)>& inTable);

  std::shared_ptr<Core> core_;
  const PunchTaskArgs args_;
  const std::string short_;
  // Stays empty when the peer text does not decode; Candidate then skips every address.
  std::optional<p2p::peer::ID> peerID_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::Timer tick_, pause_;
  util::AfterDoneHandle onDone_;
  // The task owns itself from Start until the last job Finish posts. Timers and the context
  // callback hold weak pointers, so without this nothing would keep an idle task alive between
  // passes.
  std::shared_ptr<PunchTask> self_;
  // Queue only.
  int passes_ = 0;
  // running_ means a pass is out on the pool, and due_ that a tick came meanwhile. pausing_ covers
  // the wait after the last pass. finishing_ records a cancellation that must wait for the running
  // pass, and finished_ makes Finish run once.
  bool running_ = false, due_ = false, pausing_ = false, finishing_ = false, finished_ = false;
};

// The runtime behind UDPHolePunchViaRelay. Its fields fall into three groups: those fixed once
// Start has registered the handler and readable from any thread, those touched on queue_ alone,
// and those under dialMu_ or bypassMu_. New state should join one of these groups.
class Core final : public HolePunchRuntime, public std::enable_shared_from_this<Core> {
 public:
  Core(const HolePunchPlaneTable& plane, util::ContextPtr ctx, p2p::host::Host& host, util::WaitGroup& wg,
       HolePunchParams p)
      : plane_(plane), ctx_(std::move(ctx)), host_(host), wg_(wg), p_(std::move(p)) {
    // Missing services get defaults here, so later code uses them without a test. The stages have
    // no default: without them nothing is sent and received lists are dropped.
    if (!p_.timers) p_.timers = &util::DefaultTimerService();
    if (!p_.executor) p_.executor = &util::DefaultExecutor();
    if (!p_.pool) p_.pool = &util::DefaultBlockingPool();
    if (!p_.net) p_.net = HostPunchNet(host);
    queue_ = util::SerialQueue::Create(*p_.executor, "udp holepunch");
  }

  void Start() {
    // Keeps the runtime alive until Finish has run its last queue job, even if the caller lets go
    // of the returned pointer. It needs an owning shared_ptr, so it cannot be done in the
    // constructor.
    self_ = shared_from_this();
    logger::With({{"module", plane_.module}, {"fn", plane_.startFn}}).Debug(plane_.startLine);
    groups_ = GenUsableAddress(p_.relays);
    std::vector<std::string> active;
    for (const auto& [id, info] : groups_) {
      // Relays must be known before the stream handler is registered below: HandleStream reads
      // relayIDs_ from another thread without a lock.
      relayIDs_.insert(id);
      for (const auto& a : info.Addrs) active.push_back(a.String() + "/p2p/" + id.String());
    }
    Log().Debugf("active relay addresses for UDP hole punching: {}", active);
    if (p_.stages) {
      // A weak pointer keeps the listener, which lives in the stages, from holding the runtime
      // alive.
      std::weak_ptr<Core> weak = self_;
      listener_ = p_.stages->AddRemoveListener([weak](const std::string& peer) {
        if (auto self = weak.lock()) self->DropBypass(peer);
      });
    }
    // The handler holds the state for as long as it is registered.
    host_.SetStreamHandler(p2p::network::ProtocolID(kAddressExchangeProtocol),
                           [self = self_](std::shared_ptr<p2p::network::Stream> s) { self->HandleStream(s); });
    // Posted instead of called, because the senders and counters belong to the queue.
    queue_->Post([self = self_] { self->StartSenders(); });
  }

  // ---- HolePunchRuntime ----

  void Deliver(const p2p::peer::ID& from, std::string bytes) override {
    queue_->Post([self = shared_from_this(), from, bytes = std::move(bytes)]() mutable {
      // HandleStream has made this check already, but Deliver is public and can be called
      // directly. A message dropped here still reports through afterMessage.
      if (!self->relayIDs_.count(from)) {
        if (self->p_.afterMessage) self->p_.afterMessage();
        return;
      }
      // Relays that flood while a cancelled task is awaited lose their newest messages.
      if (self->pending_.size() >= kExchangePending) {
        self->Log().Debugf("too many address messages waiting, dropping one from relay peer {}",
                           util::ShortString(from.String()));
        if (self->p_.afterMessage) self->p_.afterMessage();
        return;
      }
      self->pending_.emplace_back(from, std::move(bytes));
      self->Pump();
    });
  }

  std::vector<std::string> BypassRoutes(const std::string& peer) const override {
    std::lock_guard lk(bypassMu_);
    auto it = bypass_.find(peer);
    if (it == bypass_.end()) return {};
    return {it->second.endpoints.begin(), it->second.endpoints.end()};
  }

  // Turns true when the runtime begins its last clean-up, not after it: routes may still be on
  // their way out. Waiting on the WaitGroup covers those as well.
  bool Ended() const override { return ended_.load(); }

  // ---- for the tasks ----

  const HolePunchPlaneTable& plane() const { return plane_; }
  HolePunchParams& params() { return p_; }
  PunchNet& net() { return *p_.net; }

  logger::Entry Log() const { return logger::With({{"module", plane_.module}, {"fn", "udp_holepunch"}}); }

  void LogUDPHolePunchDialStateChange(const std::string& shortID, bool ok, const util::Error* err) {
    std::lock_guard lk(dialMu_);
    auto it = dialStates_.find(shortID);
    // Only a change of result is logged. The results failed, failed, connected for one peer give
    // two lines, and the first result is logged whatever it is.
    if (it != dialStates_.end() && it->second == ok) return;
    dialStates_[shortID] = ok;
    auto e = Log().WithField({"peer_id", shortID});
    if (ok) {
      e.Info("DialPeer connected successfully");
    } else if (err) {
      std::move(e).WithError(*err).Info("DialPeer failed");
    } else {
      e.Info("DialPeer failed");
    }
  }

  // Runs `job` on the pool; a full pool runs it on a thread of its own.
  void Submit(std::function<void()> job) {
    // The pool gets a wrapper around a copy, so job is still whole for the thread if the pool
    // refuses it.
    if (!p_.pool->Submit([job] { job(); }).ok()) std::thread(job).detach();
  }

 private:
  // ---- senders (queue) ----

  struct Sender {
    p2p::peer::ID relay;
    util::Timer timer;
    // True from SendTick until the pool job has reported back, which limits each relay to one
    // sending at a time; ticks in between are skipped.
    bool sending = false;
  };

  void StartSenders() {
    for (const auto& [id, info] : groups_) {
      // A relay listed with a TCP address takes no part.
      if (std::any_of(info.Addrs.begin(), info.Addrs.end(), HasTCP)) continue;
      auto s = std::make_shared<Sender>();
      s->relay = id;
      // The timer is a member of the sender, so a strong pointer in its callback would be a cycle
      // that keeps both alive.
      std::weak_ptr<Core> weak = self_;
      std::weak_ptr<Sender> ws = s;
      s->timer = util::Timer(*p_.timers, queue_, [weak, ws] {
        auto self = weak.lock();
        auto sender = ws.lock();
        if (self && sender) self->SendTick(*sender);
      });
      // The first tick comes a full interval from now; the direct SendTick below makes the first
      // sending immediate.
      s->timer.ResetPeriodic(p_.timers->clock().Now() + kExchangeInterval, kExchangeInterval);
      senders_.push_back(s);
      SendTick(*s);
    }
    std::weak_ptr<Core> weak = self_;
    // The callback only posts to the queue, as Stop touches queue-only fields and cancellation can
    // come from any thread.
    onDone_ = ctx_ ? ctx_->AfterDone([weak] {
      if (auto self = weak.lock()) self->queue_->Post([self] { self->Stop(); });
    })
                   : util::AfterDoneHandle{};
    // With no relay to send to, the runtime ends at once, so whoever waits on the WaitGroup is
    // released.
    if (senders_.empty()) Stop();
  }

  void SendTick(Sender& s) {
    if (stopping_ || s.sending) return;
    s.sending = true;
    ++inflight_;
    // The raw sender pointer stays valid: senders_ is cleared by a job that Finish sets up, and
    // Finish waits until inflight_ is back to 0.
    Submit([self = self_, sp = &s, relay = s.relay] {
      self->SendOnce(relay);
      self->queue_->Post([self, sp] {
        sp->sending = false;
        if (--self->inflight_ == 0 && self->stopping_) self->Finish();
      });
    });
  }

  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    for (auto& s : senders_) s->timer.Stop();
    // With sendings still out, the last of them calls Finish when its count reaches 0.
    if (inflight_ == 0) Finish();
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    // Set before the routes are dropped. An AddBypass job that stored its route earlier has it
    // removed by DropAllBypass; one that comes later sees the flag and removes the route itself.
    ended_.store(true);
    if (p_.stages) p_.stages->RemoveRemoveListener(listener_);
    Submit([self = self_] {
      self->DropAllBypass();
      {
        std::lock_guard lk(self->dialMu_);
        self->dialStates_.clear();  // resetUDPHolePunchRuntimeState
      }
      logger::With({{"module", self->plane_.module}, {"fn", self->plane_.exitFn}}).Debug(self->plane_.exitLine);
      self->queue_->Post([self] {
        // The senders belong to the queue, so they are released there. Dropping self_ in the same
        // job is fine because the job holds its own reference.
        self->senders_.clear();
        self->self_.reset();  // the handler may still hold the state
      });
      // Comes after the routes are dropped and the exit line is logged, so a waiter finds both
      // done.
      self->wg_.Done();
    });
  }

  // ---- one sending (pool) ----

  void SendOnce(const p2p::peer::ID& relay) {
    if (ctx_ && ctx_->Done()) return;
    const std::string shortRelay = util::ShortString(relay.String());
    // Reports the end of a sending through afterSend on each way out below. The early return for a
    // finished context makes no report.
    auto finally = [&] {
      if (p_.afterSend) p_.afterSend(relay.String());
    };
    const auto neighbours = p_.neighbours ? p_.neighbours() : std::map<std::string, std::string>{};
    std::set<std::string> want;
    if (p_.stages) want = NeighboursToAsk(plane_, *p_.net, *p_.stages, neighbours);
    // Nothing is opened when no neighbour needs a path; this is also where a runtime without
    // stages stops.
    if (want.empty()) {
      Log().Debugf("no peers in link status map require udp holepunching, skipping address send to relay peer {}",
                   shortRelay);
      return finally();
    }
    Log().Debugf("sending address data to relay peer {}", shortRelay);
    auto opened = p_.net->OpenExchange(ctx_, relay);
    if (!opened) {
      if (plane_.warnLines) {
        Log().Warnf("Failed to create new stream for address exchange with peer {}: {}", shortRelay,
                    opened.error().Message());
      }
      return finally();
    }
    auto& s = **opened;
    (void)s.SetDeadline(util::SystemClock().Now() + kExchangeLimit);
    auto own = OwnExchangeAddrs(p_.net->OwnAddrs(), p_.tunnelAddress ? p_.tunnelAddress() : "", p_.guard);
    if (p_.publicAddr) {
      auto pub = p_.publicAddr(ctx_);
      // The public address joins after the filter in OwnExchangeAddrs. If it cannot be found or is
      // empty, the message goes out without it.
      if (pub && !pub->empty()) own.insert(*pub);
    }
    const std::string msg = MarshalExchangeData(own, want);
    auto w = s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    if (w.Err) {
      auto e = fmt::format("{} address data to relay peer {}: {}", plane_.warnLines ? "Failed to send" : "failed to send",
                           shortRelay, w.Err.Message());
      if (plane_.warnLines) {
        Log().Warn(e);
      } else {
        Log().Debug(e);
      }
      (void)s.Reset();
      return finally();
    }
    (void)s.CloseWrite();
    Log().Debugf("{} address data to relay peer {}: {}", plane_.capitalSent ? "Sent" : "sent", shortRelay, msg);
    // The relay's reply, if any, is only drained.
    (void)s.SetReadDeadline(util::SystemClock().Now() + kExchangeDrain);
    (void)ReadBounded(s, kExchangeCap);
    (void)s.Reset();
    finally();
  }

  // ---- the receiver ----

  // On the handler's thread: only the runtime's relays are read, within the bounds.
  void HandleStream(const std::shared_ptr<p2p::network::Stream>& s) {
    const auto from = s->Conn()->RemotePeer();
    // The sender is checked before a byte is read, so other peers cannot make this thread wait or
    // fill memory.
    if (!relayIDs_.count(from)) {
      (void)s->Reset();
      return;
    }
    (void)s->SetDeadline(util::SystemClock().Now() + kExchangeLimit);
    auto bytes = ReadBounded(*s, kExchangeCap);
    // A size above the cap means ReadBounded stopped early, so the text is cut off and must not be
    // parsed.
    if (!bytes || bytes->size() > kExchangeCap) {
      (void)s->Reset();
      Log().Debugf("failed to read address data from relay peer {}: {}", util::ShortString(from.String()),
                   bytes ? std::string("message too large") : bytes.error().Message());
      if (p_.afterMessage) p_.afterMessage();
      return;
    }
    (void)s->Close();
    Deliver(from, std::move(*bytes));
  }

  // Queue only: one message at a time, including a wait for a cancelled task.
  void Pump() {
    // busy_ is set before Handle. When Handle returns true, Handled clears it and the loop goes
    // on. When it returns false, busy_ stays set, the loop ends, and the job waiting on the old
    // task calls Handled and Pump later.
    while (!busy_ && !pending_.empty()) {
      auto [from, bytes] = std::move(pending_.front());
      pending_.pop_front();
      busy_ = true;
      if (Handle(from, bytes)) Handled();
    }
  }

  void Handled() {
    if (plane_.streamLines) Log().Debug("Address exchange stream closed");
    busy_ = false;
    if (p_.afterMessage) p_.afterMessage();
  }

  // True when the message is done with; false when it waits for a task to end.
  bool Handle(const p2p::peer::ID& from, const std::string& bytes) {
    if (plane_.streamLines) Log().Debug("Address exchange stream opened with peer");
    auto msg = ParseAddressMessage(bytes);
    if (!msg) {
      if (plane_.streamLines) {
        Log().Debug("Failed to parse address exchange data from peer");
      } else {
        Log().Debugf("failed to unmarshal address data from relay peer {}: {}", util::ShortString(from.String()),
                     msg.error().Message());
      }
      return true;
    }
    if (p_.gate && !p_.gate()) return true;
    const std::string peer = msg->peer.String();
    const std::string shortPeer = util::ShortString(peer);
    const auto neighbours = p_.neighbours ? p_.neighbours() : std::map<std::string, std::string>{};
    auto link = neighbours.find(peer);
    // A relay can start work only for a peer that is a current neighbour and has a stage.
    if (link == neighbours.end()) {
      if (plane_.missingLinkLine) Log().Debugf("no link status found for peer {}, skipping udp holepunch", shortPeer);
      return true;
    }
    auto stage = p_.stages ? p_.stages->Load(peer) : std::nullopt;
    if (!stage) return true;
    // Turning the list into a set means order and repeats do not count as a change. With {a, b}
    // stored, the message b, a, a changes nothing, while a, c has the same size but brings c and
    // so is an update.
    const std::set<std::string> addrs(msg->addrs.begin(), msg->addrs.end());
    bool update = addrs.size() != stage->Addrs.size();
    for (const auto& a : addrs) update = update || !stage->Addrs.count(a);
    const bool direct = p_.net->HasDirectUDPConn(msg->peer);
    // An idle peer without a direct connection is tried again even with the same list. A running
    // task, or a connected peer, is disturbed only by a changed list.
    if (!((!stage->Status && !direct) || update)) {
      // The last argument can be a plain false, because an update would not have reached this
      // branch.
      Log().Debugf(
          "udp holepunch already in progress or direct UDP connection established for peer {}, skipping: "
          "status={}, directUDP={}, addrsUpdate={}",
          shortPeer, stage->Status, direct, false);
      return true;
    }
    util::CancelFunc cancel;
    std::shared_ptr<PunchDone> oldDone;
    bool status = false;
    // Cancel and Done are read again under the lock, as the task may have ended since Load. If the
    // stage is gone, nothing is copied and Launch will find it missing.
    p_.stages->Update(peer, [&](HolePunchStage& s) {
      s.Addrs = addrs;
      cancel = s.Cancel;
      oldDone = s.Done;
      status = s.Status;
    });
    // The context and PunchDone stay null until Launch creates them.
    PunchTaskArgs args{nullptr, peer, addrs, nullptr, link->second, from.String()};
    if (cancel) {
      Log().Debugf("status is {}, address update is {}, cancelling previous udp holepunch for peer {}", status, update,
                   shortPeer);
      cancel();
      if (oldDone) {
        // The continuation runs on queue_, where Launch, Handled and Pump belong. Waiting for the
        // old PunchDone keeps the two tasks from dialling the same peer side by side.
        oldDone->OnClosed(queue_, [self = shared_from_this(), args = std::move(args), shortPeer, msgAddrs = msg->addrs]() mutable {
          self->Log().Debugf("previous udp holepunch for peer {} has exited", shortPeer);
          self->Launch(std::move(args), msgAddrs);
          self->Handled();
          self->Pump();
        });
        return false;
      }
    }
    Launch(std::move(args), msg->addrs);
    return true;
  }

  void Launch(PunchTaskArgs args, const std::vector<std::string>& list) {
    auto [tctx, tcancel] = util::WithCancel(ctx_ ? ctx_ : util::Background());
    auto done = std::make_shared<PunchDone>();
    // Context, cancel function, PunchDone and Status go in together, so anyone who sees the task
    // as running can also stop it and wait for it. If the stage was removed in the meantime, the
    // new context is cancelled and no task starts.
    const bool still = p_.stages->Update(args.peer, [&](HolePunchStage& s) {
      s.Ctx = tctx;
      s.Cancel = tcancel;
      s.Done = done;
      s.Status = true;
    });
    if (!still) {
      tcancel();
      return;
    }
    args.ctx = tctx;
    args.done = done;
    AddBypass(args.peer, args.addrs);
    Log().Debugf("starting new udp holepunch for peer {} with addresses: {}", util::ShortString(args.peer), list);
    // Whoever takes the task over through startTask must close args.done, as EndPunchTask does.
    // Otherwise the next changed list for this peer cancels the task and then keeps Pump waiting.
    if (p_.startTask) {
      p_.startTask(args);
    } else {
      std::make_shared<PunchTask>(shared_from_this(), std::move(args))->Start();
    }
  }

  // ---- bypass routes ----

  struct Bypass {
    // Tells one life of a peer's entry from the next; 0 means not numbered yet. If an entry with
    // gen 1 is dropped and the peer comes back as gen 2, a job left over from gen 1 stops instead
    // of adding to the new entry.
    uint64_t gen = 0;
    std::set<std::string> endpoints;
  };

  void AddBypass(const std::string& peer, const std::set<std::string>& addrs) {
    if (!p_.addBypass || !p_.exitDirect || ended_.load() || (ctx_ && ctx_->Done())) return;
    if (!p_.exitDirect()) return;
    auto cands = BypassCandidates(peer, addrs);
    if (cands.empty()) return;
    uint64_t gen;
    {
      std::lock_guard lk(bypassMu_);
      auto& b = bypass_[peer];
      // An entry that still exists keeps its number, so endpoints from several lists for one peer
      // add up in the same set.
      if (b.gen == 0) b.gen = ++bypassGen_;
      gen = b.gen;
    }
    Submit([self = shared_from_this(), peer, gen, cands = std::move(cands)] {
      for (const auto& m : cands) {
        {
          std::lock_guard lk(self->bypassMu_);
          auto it = self->bypass_.find(peer);
          // Checked again before each route, since the lock is not held while a route is made. A
          // gone or renumbered entry, or a full one, ends the job.
          if (it == self->bypass_.end() || it->second.gen != gen || it->second.endpoints.size() >= kMaxBypassRoutes) {
            return;
          }
        }
        auto ep = self->p_.addBypass(m);
        if (!ep || ep->empty()) continue;
        bool keep = false;
        {
          std::lock_guard lk(self->bypassMu_);
          auto it = self->bypass_.find(peer);
          if (it != self->bypass_.end() && it->second.gen == gen && !self->ended_.load()) {
            it->second.endpoints.insert(*ep);
            keep = true;
          }
        }
        // The stage went, or the runtime ended, while the route was being made.
        if (!keep) (void)self->p_.removeBypass(*ep);
      }
    });
  }

  void DropBypass(const std::string& peer) {
    std::set<std::string> eps;
    {
      std::lock_guard lk(bypassMu_);
      auto it = bypass_.find(peer);
      if (it == bypass_.end()) return;
      eps = std::move(it->second.endpoints);
      // Erasing the entry is what tells an AddBypass job in progress that its route is no longer
      // wanted. The routes already made are removed on the pool, so the thread that removed the
      // stage does not wait for them.
      bypass_.erase(it);
    }
    if (eps.empty() || !p_.removeBypass) return;
    Submit([self = shared_from_this(), eps = std::move(eps)] {
      for (const auto& e : eps) (void)self->p_.removeBypass(e);
    });
  }

  void DropAllBypass() {
    std::map<std::string, Bypass> all;
    {
      std::lock_guard lk(bypassMu_);
      // Swapping the map out lets the removals run without the lock. Finish calls this from a pool
      // job, so they can run in place.
      all.swap(bypass_);
    }
    if (!p_.removeBypass) return;
    for (const auto& [_, b] : all) {
      for (const auto& e : b.endpoints) (void)p_.removeBypass(e);
    }
  }

  // The plane table, the host and the WaitGroup are held by reference and must outlive the
  // runtime.
  const HolePunchPlaneTable& plane_;
  const util::ContextPtr ctx_;
  p2p::host::Host& host_;
  util::WaitGroup& wg_;
  HolePunchParams p_;
  std::shared_ptr<util::SerialQueue> queue_;
  std::shared_ptr<Core> self_;  // until the runtime has ended
  RelayGroups groups_;                   // fixed at Start
  std::set<p2p::peer::ID> relayIDs_;     // fixed at Start
  int listener_ = -1;
  util::AfterDoneHandle onDone_;
  std::atomic<bool> ended_{false};

  // Queue only.
  std::vector<std::shared_ptr<Sender>> senders_;
  int inflight_ = 0;
  bool stopping_ = false, finished_ = false, busy_ = false;
  std::deque<std::pair<p2p::peer::ID, std::string>> pending_;

  std::mutex dialMu_;
  std::unordered_map<std::string, bool> dialStates_;  // guarded by dialMu_

  mutable std::mutex bypassMu_;
  std::map<std::string, Bypass> bypass_;  // guarded by bypassMu_
  uint64_t bypassGen_ = 0;                // guarded by bypassMu_
};

// ---- the task ----

PunchTask::PunchTask(std::shared_ptr<Core> core, PunchTaskArgs args)
    : core_(std::move(core)), args_(std::move(args)), short_(util::ShortString(args_.peer)) {
  // A failed decode is no error here: the task still runs its passes, but without a peer to match
  // it dials nothing.
  auto id = p2p::peer::Decode(args_.peer);
  if (id) peerID_ = *id;
}

logger::Entry PunchTask::Log() const { return core_->Log(); }

void PunchTask::Start() {
  self_ = shared_from_this();
  auto& p = core_->params();
  queue_ = util::SerialQueue::Create(*p.executor, "udp holepunch task");
  std::weak_ptr<PunchTask> weak = self_;
  tick_ = util::Timer(*p.timers, queue_, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
  // The first pass starts one interval after Start, not at once.
  tick_.ResetPeriodic(p.timers->clock().Now() + kPunchPassInterval, kPunchPassInterval);
  // The context must not be null; Launch sets it. Cancellation is posted to the task's queue
  // because the flags belong there.
  onDone_ = args_.ctx->AfterDone([weak] {
    if (auto self = weak.lock()) self->queue_->Post([self] { self->OnCancelled(); });
  });
}

void PunchTask::Tick() {
  // Ticks during the closing pause are ignored, so no further pass starts after the last one.
  if (finishing_ || finished_ || pausing_) return;
  if (running_) {
    due_ = true;  // ticks missed during a long pass collapse into one
    return;
  }
  StartPass();
}

void PunchTask::StartPass() {
  running_ = true;
  ++passes_;
  auto& p = core_->params();
  // The table is fetched anew for each pass, so a long task does not work with an old view of it.
  auto inTable = p.peerTable ? p.peerTable() : std::function<bool(const std::string&)>{};
  auto order = sortedAddrsByPublicFirst(args_.addrs);
  core_->Submit([self = self_, order = std::move(order), inTable = std::move(inTable)] {
    const Outcome o = self->RunPass(order, inTable);
    self->queue_->Post([self, o] { self->PassEnded(o); });
  });
}

void PunchTask::PassEnded(Outcome o) {
  running_ = false;
  // Cancellation and a final outcome come before the pass count, so neither has to sit through the
  // pause.
  if (finishing_ || o == Outcome::Ended || args_.ctx->Done()) return Finish();
  if (passes_ >= kPunchPasses) {
    tick_.Stop();
    // The stage keeps Status true throughout the pause, so Handle skips an unchanged list until
    // Finish makes the peer idle. The pause thus spaces out whole tasks, while a changed list
    // still cuts it short by cancelling.
    pausing_ = true;
    std::weak_ptr<PunchTask> weak = self_;
    auto& p = core_->params();
    pause_ = util::Timer(*p.timers, queue_, [weak] {
      if (auto self = weak.lock()) self->Finish();
    });
    pause_.Reset(p.timers->clock().Now() + p.punchPause);
    // Said once the pause runs, so whoever reads the line may count the pause from it.
    const auto line =
        fmt::format("wait for {} seconds before next hole punch attempt for peer {}", p.punchPause.count(), short_);
    if (core_->plane().pauseInfo) {
      Log().Info(line);
    } else {
      Log().Debug(line);
    }
    return;
  }
  // A tick came during the pass just ended, so the next pass starts now instead of at the next
  // tick.
  if (due_) {
    due_ = false;
    StartPass();
  }
}

void PunchTask::OnCancelled() {
  if (finished_) return;
  if (core_->plane().taskLines && !running_) Log().Debug("Stopping udp holepunch for peer due to context done");
  // Finishing now would close the PunchDone while the pool job might still be dialling, and a new
  // task could start beside it. PassEnded finishes the task instead.
  if (running_) {
    finishing_ = true;  // the pass sees the context and ends soon
    return;
  }
  Finish();
}

void PunchTask::Finish() {
  if (finished_) return;
  finished_ = true;
  tick_.Stop();
  pause_.Stop();
  // The stage is idle again before anyone waiting on Done goes on.
  EndPunchTask(*core_->params().stages, args_.peer, args_.done);
  if (core_->params().afterTask) core_->params().afterTask(args_.peer);
  // The self-reference is dropped in a later job, so the object outlives the callback it is now
  // in.
  queue_->Post([self = self_]() mutable {
    self->onDone_ = util::AfterDoneHandle{};
    self->self_.reset();
  });
}

PunchTask::Outcome PunchTask::RunPass(const std::vector<std::string>& order,
                                      const std::function<bool(const std::string&)>& inTable) {
  for (const auto& text : order) {
    // Checked before each candidate, as a cancelled task should not start another dial. A dial
    // already under way ends through its own context, which derives from this one.
    if (args_.ctx->Done()) {
      if (core_->plane().taskLines) {
        Log().Debugf("Stopping udp holepunch for peer {} due to context done (in loop)", short_);
      }
      return Outcome::Ended;
    }
    if (Candidate(text, inTable) == Outcome::Ended) return Outcome::Ended;
  }
  return Outcome::Continue;
}

// Decides on one address and dials it if it passes. The checks need no network and come first; a
// failed one costs just this candidate, while a direct UDP connection, found or made, ends the
// task.
PunchTask::Outcome PunchTask::Candidate(const std::string& text,
                                        const std::function<bool(const std::string&)>& inTable) {
  auto& p = core_->params();
  const bool cp = core_->plane().taskLines;
  auto m = ma::NewMultiaddr(text);
  if (!m) {
    if (cp) Log().Warnf("Failed to parse multiaddr {}: {}", text, m.error().Message());
    return Outcome::Continue;
  }
  auto [transport, id] = p2p::peer::SplitAddr(*m);
  if (id.empty()) {
    if (cp) Log().Warnf("Failed to get AddrInfo from multiaddr {}: {}", text, "no peer identifier");
    return Outcome::Continue;
  }
  const std::string idText = id.String();
  if (p.hubEvent) p.hubEvent(idText, "Receive address info from relay", "AddressExchange");
  // A relay names the stage's peer only: it cannot make this agent dial, or report, anyone else.
  if (!peerID_ || id != *peerID_) return Outcome::Continue;
  // The same kinds of address that OwnExchangeAddrs keeps back when sending are refused here when
  // received.
  if (ma::IsIPLoopback(*m) || m->HasProtocol(ma::P_TCP) || Relayed(*m)) return Outcome::Continue;
  if (p.guard && p.guard->BlockAddr(*m)) return Outcome::Continue;
  const std::string ip = IPv4Of(*m);
  if (!ip.empty() && ip == TunnelIP(p.tunnelAddress ? p.tunnelAddress() : "")) return Outcome::Continue;
  if (!ip.empty() && inTable && inTable(ip)) return Outcome::Continue;
  auto& net = core_->net();
  if (cp) Log().Debugf("Remote peer is maybe connect (num of conns: {}): {}/{}", net.ConnCount(id), text, short_);
  // Asked again for each candidate, because the peer may have connected from its side while an
  // earlier address was being tried.
  if (net.HasDirectUDPConn(id)) {
    if (cp) Log().Debugf("Remote peer is already connected (UDP) (before holepunch): {}/{}", text, short_);
    return Outcome::Ended;
  }
  if (cp) Log().Debugf("Remote peer is not connected (before holepunch): {}/{}", text, short_);
  // The guard judges the bare transport address here, the form that is dialled, after judging the
  // full one above.
  if (p.guard && p.guard->FilterAddrs({transport}).empty()) return Outcome::Continue;
  // The dial waits on the network, whatever clock paces the passes.
  auto [limited, cancel] = util::WithTimeout(args_.ctx, p.punchDialLimit);
  // Each call wraps the context before it, so the options add up. All of them rest on the task's
  // context, and cancelling the task therefore cuts the dial short.
  auto dctx = p2p::network::WithSimultaneousConnect(limited, true, "crat-hole-punch");
  dctx = p2p::network::WithForceDirectDial(dctx, "force-direct");
  dctx = p2p::network::WithAllowLimitedConn(dctx, "hole-punch");
  dctx = p2p::network::WithDialPeerTimeout(dctx, p.punchDialLimit);
  if (p.hubEvent) p.hubEvent(idText, "Initiating hole punch with peer", "StartHolePunch");
  auto st = net.Dial(dctx, id, transport);
  cancel();
  if (st.ok()) {
    Log().Debugf("Successfully dialed peer {} at address {}", idText, text);
    core_->LogUDPHolePunchDialStateChange(short_, true, nullptr);
    if (p.onSuccess) {
      // Run as its own pool job with copied values, so a slow callback neither holds up the end of
      // the pass nor depends on the task still existing.
      core_->Submit([cb = p.onSuccess, peer = args_.peer, device = args_.device, relay = args_.relay] {
        cb(peer, device, relay);
      });
    }
    return Outcome::Ended;
  }
  // A failed dial is logged only when the peer's last result was different; the pass then goes on
  // to the next address.
  core_->LogUDPHolePunchDialStateChange(short_, false, &st.error());
  if (p.hubEvent) p.hubEvent(idText, "Failed to dial peer", "HolePunchAttempt");
  return Outcome::Continue;
}

}  // namespace

std::shared_ptr<HolePunchRuntime> UDPHolePunchViaRelay(const HolePunchPlaneTable& plane, const util::ContextPtr& ctx,
                                                       p2p::host::Host& host, util::WaitGroup& wg,
                                                       HolePunchParams params) {
  // Nothing here adds to wg, although the runtime calls Done on it once at its end, so the caller
  // must have counted it beforehand.
  auto core = std::make_shared<Core>(plane, ctx, host, wg, std::move(params));
  core->Start();
  return core;
}

}  // namespace vantle::overlay
