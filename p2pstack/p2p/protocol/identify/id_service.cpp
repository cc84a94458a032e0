// The service: snapshot, event loop and push cycles, identifications, and the
// request, push and response exchanges on the wire.
#include <algorithm>

#include "util/log_sink.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "p2pstack/p2p/protocol/identify/id_service_impl.h"
#include "p2pstack/p2p/protocol/identify/pb/identify.pb.h"

namespace p2p::identify {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

constexpr std::string_view kSubsystem = "net/identify";
constexpr uint8_t kReservationPriorityAlways = 255;
constexpr size_t kEventBuffer = 256;

const util::Logger& log() { return identifyLog(); }

// A debug line with structured fields.
void debugw(std::string_view msg, std::vector<util::LogField> fields) {
  util::Log(util::LogLevel::Debug, kSubsystem, msg, fields);
}

std::string joinAddrs(const std::vector<Multiaddr>& addrs) { return multiaddr::ListString(addrs); }

// Gives "[a b]" for a and b, and "[]" for an empty list.
std::string joinStrings(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// The network's notifications, forwarded while the service lives.
class netNotifiee final : public network::Notifiee {
 public:
  // The service owns this object and the network is handed it too, so a strong pointer back would
  // form a cycle. Once the service is gone, lock fails and the notification is dropped.
  explicit netNotifiee(std::weak_ptr<idService> ids) : ids_(std::move(ids)) {}
  void Connected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    if (auto s = ids_.lock()) s->Connected(c);
  }
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    if (auto s = ids_.lock()) s->Disconnected(c);
  }
  void Listen(network::Network&, const Multiaddr&) override {}
  void ListenClose(network::Network&, const Multiaddr&) override {}

 private:
  std::weak_ptr<idService> ids_;
};

}  // namespace

// Built on first use, so it does not depend on the order in which static objects of different
// files are initialised.
const util::Logger& identifyLog() {
  static const util::Logger l{std::string(kSubsystem)};
  return l;
}

const std::string& DefaultUserAgent() {
  static const std::string ua = std::string("vantle-agent/") + VANTLE_VERSION;
  return ua;
}

// Leaves seq out, because updateSnapshot compares a candidate that has not been numbered yet. The
// lists are compared in order, which works only because updateSnapshot sorts both of them first.
bool identifySnapshot::Equal(const identifySnapshot& o) const {
  return record::Equal(record.get(), o.record.get()) && protocols == o.protocols && addrs == o.addrs;
}

// ---- Construction and lifecycle ----

idService::idService(host::Host& h, Options o)
    : UserAgent(o.userAgent.empty() ? DefaultUserAgent() : o.userAgent),
      ProtocolVersion(o.protocolVersion),
      host_(h),
      opts_(std::move(o)),
      self_(h.ID()),
      ps_(h.Peerstore()),
      network_(h.Network()),
      bus_(h.EventBus()),
      executor_(opts_.executor ? *opts_.executor : util::DefaultExecutor()),
      pool_(opts_.pool ? *opts_.pool : util::DefaultBlockingPool()),
      ownShares_(opts_.shares ? nullptr : std::make_unique<util::FairShare>(pool_)),
      shares_(opts_.shares ? opts_.shares : ownShares_.get()),
      timers_(opts_.timers ? *opts_.timers : util::DefaultTimerService()),
      logLimiter_(std::chrono::minutes(1), 4096, timers_.clock()) {
  // Parent of the push timeouts and of the event loop's receive; cancelling it in Close or in the
  // destructor stops both.
  std::tie(ctx_, ctxCancel_) = util::WithCancel(util::Background());
}

idService::~idService() { ctxCancel_(); }

// Kept apart from the constructor because weak_from_this gives a usable pointer only once a
// shared_ptr owns the service.
void idService::init() {
  queue_ = util::SerialQueue::Create(executor_, "identify (loop)");
  notifiee_ = std::make_shared<netNotifiee>(weak_from_this());
  // An emitter that cannot be created becomes null, and emit skips null ones, so the service still
  // runs without that event.
  auto make = [this](event::Type t, const char* what) -> std::unique_ptr<event::Emitter> {
    auto e = bus_->Emitter(t);
    if (!e) {
      log().Warnf("identify service not emitting {}; err: {}", what, e.error().Message());
      return nullptr;
    }
    return std::move(*e);
  };
  emitters_.evtPeerProtocolsUpdated = make(event::TypeOf<event::EvtPeerProtocolsUpdated>(), "peer protocol updates");
  emitters_.evtPeerIdentificationCompleted =
      make(event::TypeOf<event::EvtPeerIdentificationCompleted>(), "identification completed events");
  emitters_.evtPeerIdentificationFailed =
      make(event::TypeOf<event::EvtPeerIdentificationFailed>(), "identification failed events");
}

// When disabled, both the manager and the NAT emitter stay null; the accessors then return empty
// results, and Close and the recording helpers skip them. The manager has to come first because
// the emitter is built on it.
util::Status idService::initObservedAddrs() {
  if (opts_.disableObservedAddrManager) return {};
  auto net = network_;
  auto m = NewObservedAddrManager([net] { return net->ListenAddresses(); }, [this] { return host_.Addrs(); },
                                  [net] { return net->InterfaceListenAddresses(); }, opts_.normalizeMultiaddr,
                                  &executor_);
  if (!m) return util::Error::New(fmt::format("failed to create observed address manager: {}", m.error().Message()));
  observedAddrs_ = *m;
  auto e = newNATEmitter(host_, observedAddrs_, kNATEmitterPeriod, {&timers_, &pool_, &executor_});
  if (!e) return util::Error::New(fmt::format("failed to create nat emitter: {}", e.error().Message()));
  natEmitter_ = std::move(*e);
  return {};
}

// The order matters: ownership by a shared_ptr, then init, then the observed addresses. Network
// notifications and stream handlers are not registered until Start.
util::Result<std::shared_ptr<IDService>> NewIDService(host::Host& h, Options opts) {
  auto s = std::make_shared<idService>(h, std::move(opts));
  s->init();
  if (auto st = s->initObservedAddrs(); !st.ok()) return st.error();
  return std::shared_ptr<IDService>(std::move(s));
}

// The first snapshot is taken before setupCompleted_ is set, so identifications begin only once
// the node has a message of its own to describe it. Local changes are followed last, from the bus
// subscription.
void idService::Start() {
  network_->Notify(notifiee_);
  std::weak_ptr<idService> weak = weak_from_this();
  // The handler holds only a weak reference, so a registration left on the host does not keep the
  // service alive. A stream arriving after the service has gone is reset, and the peer is not left
  // waiting for an answer.
  host_.SetStreamHandler(std::string(ID), [weak](std::shared_ptr<network::Stream> s) {
    if (auto ids = weak.lock()) {
      ids->handleIdentifyRequest(std::move(s));
    } else {
      (void)s->Reset();
    }
  });
  host_.SetStreamHandler(std::string(IDPush), [weak](std::shared_ptr<network::Stream> s) {
    if (auto ids = weak.lock()) {
      ids->handlePush(std::move(s));
    } else {
      (void)s->Reset();
    }
  });
  (void)updateSnapshot();

  decltype(pendingIdentify_) pending;
  {
    // The flag and the swap change under one lock. IdentifyWait therefore either queues its
    // connection before the swap or sees the flag and starts the work itself, and no request falls
    // between the two.
    std::unique_lock lk(connsMu_);
    setupCompleted_ = true;
    pending.swap(pendingIdentify_);
  }
  for (auto& [c, done] : pending) startIdentification(std::move(c), std::move(done));

  auto sub = bus_->Subscribe(
      {event::TypeOf<event::EvtLocalProtocolsUpdated>(), event::TypeOf<event::EvtLocalAddressesUpdated>()},
      {eventbus::BufSize(kEventBuffer), eventbus::Name("identify (loop)")});
  // Without the subscription the service still answers requests and identifies peers, but local
  // changes no longer trigger pushes.
  if (!sub) {
    log().Errorf("failed to subscribe to events on the bus, err={}", sub.error().Message());
    return;
  }
  sub_ = std::move(*sub);
  // Posted instead of called, so that the loop runs as a job of queue_ from its first step.
  queue_->Post([self = shared_from_this()] { self->loopNext(); });
}

util::Status idService::Close() {
  std::call_once(closeOnce_, [this] {
    {
      // onLocalEvent holds loopMu_ while it checks closed_ and rebuilds the snapshot. Taking it
      // here waits for a rebuild in progress and keeps the loop from beginning another after
      // Close.
      std::lock_guard lk(loopMu_);
      closed_ = true;
    }
    ctxCancel_();
    if (sub_) (void)sub_->Close();
    if (observedAddrs_) (void)observedAddrs_->Close();
    if (natEmitter_) natEmitter_->Close();
  });
  return {};
}

std::vector<Multiaddr> idService::ObservedAddrsFor(const Multiaddr& local) {
  return observedAddrs_ ? observedAddrs_->AddrsFor(local) : std::vector<Multiaddr>{};
}
std::vector<Multiaddr> idService::OwnObservedAddrs() {
  return observedAddrs_ ? observedAddrs_->Addrs() : std::vector<Multiaddr>{};
}
std::optional<uint64_t> idService::ObservedAddrsGeneration() {
  // Without a manager the observed addresses are constantly empty, so a constant generation of 0
  // tells callers that nothing has changed.
  return observedAddrs_ ? observedAddrs_->Generation() : 0;
}

void idService::recordObservation(const std::shared_ptr<network::Conn>& c, const Multiaddr& observed) {
  if (observedAddrs_) observedAddrs_->Record(c, observed);
}
void idService::forgetConnObservations(const std::shared_ptr<network::Conn>& c) {
  if (observedAddrs_) observedAddrs_->removeConn(c);
}

void idService::emit(event::Emitter* e, std::any evt) {
  if (e) (void)e->Emit(std::move(evt));
}

// ---- Snapshot ----

bool idService::updateSnapshot() {
  identifySnapshot snap;
  for (auto& p : host_.Mux()->Protocols()) snap.protocols.push_back(p);
  // Sorted so that the same protocols listed in another order do not count as a change and set off
  // a push to the peers.
  std::sort(snap.protocols.begin(), snap.protocols.end());
  snap.addrs = host_.Addrs();
  std::sort(snap.addrs.begin(), snap.addrs.end());

  size_t used = ProtocolVersion.size() + UserAgent.size();
  for (const auto& p : snap.protocols) used += p.size();
  // The addresses get what the versions and protocols leave of the size limit. With a limit of
  // 1000, 300 bytes used leave 700, while 1200 used give 0; a plain unsigned subtraction would
  // wrap to a huge budget there.
  snap.addrs = trimHostAddrList(std::move(snap.addrs), used < kMaxOwnIdentifyMsgSize ? kMaxOwnIdentifyMsgSize - used : 0);

  if (!opts_.disableSignedPeerRecord) {
    if (auto cab = peerstore::GetCertifiedAddrBook(ps_)) snap.record = cab->GetPeerRecord(self_);
  }

  std::lock_guard lk(snapshotMu_);
  if (snapshot_.Equal(snap)) return false;
  // Numbers grow by one for each real change. Each tracked connection remembers the number last
  // sent to it, and pumpPushCycle compares the two.
  snap.seq = snapshot_.seq + 1;
  snapshot_ = std::move(snap);
  debugw("updating snapshot", {{"seq", std::to_string(snapshot_.seq)}, {"addrs", joinAddrs(snapshot_.addrs)}});
  return true;
}

identifySnapshot idService::currentSnapshot() const {
  std::lock_guard lk(snapshotMu_);
  return snapshot_;
}

// ---- Event loop and push cycles (jobs of queue_) ----

void idService::loopNext() {
  auto self = shared_from_this();
  // One receive is outstanding at a time, and the next is armed only after its event has been
  // handled, so local events are processed in order. The callback holds a strong reference, which
  // keeps the service alive while it waits; Close ends the wait by cancelling the context and
  // closing the subscription.
  sub_->Out().RecvAsync(ctx_, *queue_, [self](util::Result<std::any> evt) {
    if (!evt) return;  // closed or cancelled: the loop ends
    self->onLocalEvent(*evt);
    self->loopNext();
  });
}

void idService::onLocalEvent(const std::any& evt) {
  {
    std::lock_guard lk(loopMu_);
    // An event that leaves the snapshot equal stops here, so it is neither counted as a trigger
    // nor pushed.
    if (closed_ || !updateSnapshot()) return;
  }
  if (opts_.metricsTracer) opts_.metricsTracer->TriggeredPushes(evt);
  triggerPush();
}

void idService::sendPushes() {
  // cycle_ and pushPending_ have no lock of their own and are touched only by jobs of queue_;
  // posting lets other threads ask for a push.
  queue_->Post([self = shared_from_this()] { self->triggerPush(); });
}

void idService::triggerPush() {
  // Three triggers during one cycle lead to a single further cycle, which is enough because each
  // push sends the snapshot current at that moment.
  if (cycle_) {
    pushPending_ = true;  // triggers during a cycle coalesce into one more
    return;
  }
  startPushCycle();
}

void idService::startPushCycle() {
  if (ctx_->Done()) return;
  auto cycle = std::make_unique<pushCycle>();
  {
    std::shared_lock lk(connsMu_);
    // The connections are copied so that connsMu_ is not held while pushing. A peer whose support
    // is not known yet is included; only those found not to support pushes are left out.
    for (const auto& [_, e] : conns_) {
      if (e.PushSupport != identifyPushSupport::Unsupported) cycle->conns.push_back(e.conn);
    }
  }
  cycle_ = std::move(cycle);
  pumpPushCycle();
}

// Fills the free slots, and runs again after each push that ends. With a limit of 2 and five
// connections, two pushes start, each completion starts another until next reaches 5, and the last
// completion retires the cycle.
void idService::pumpPushCycle() {
  while (cycle_->inFlight < kMaxPushConcurrency && cycle_->next < cycle_->conns.size() && !ctx_->Done()) {
    auto c = cycle_->conns[cycle_->next++];
    uint64_t sent = 0;
    {
      std::shared_lock lk(connsMu_);
      auto it = conns_.find(c.get());
      // The connection may have closed since the cycle's list was made.
      if (it == conns_.end()) continue;
      sent = it->second.Sequence;
    }
    uint64_t seq = 0;
    {
      std::lock_guard lk(snapshotMu_);
      seq = snapshot_.seq;
    }
    // Sent 3 against snapshot 4 pushes; sent 4 against 4 does not. The number is read afresh for
    // each connection, so a snapshot taken during the cycle counts for those still to come.
    if (sent >= seq) {
      debugw("already sent this snapshot to peer", {{"peer", c->RemotePeer().String()}, {"seq", std::to_string(seq)}});
      continue;
    }
    ++cycle_->inFlight;
    pushTo(std::move(c));
  }
  const bool exhausted = cycle_->next >= cycle_->conns.size() || ctx_->Done();
  // cycle_ must outlive every push in flight, because each completion decrements its counter. Even
  // after cancellation it is kept until the count is back to zero.
  if (cycle_->inFlight > 0 || !exhausted) return;
  cycle_.reset();
  if (pushPending_ && !ctx_->Done()) {
    // Cleared before the new cycle starts, so a trigger that arrives during that cycle is
    // remembered separately.
    pushPending_ = false;
    startPushCycle();
  }
}

void idService::pushTo(std::shared_ptr<network::Conn> c) {
  auto self = shared_from_this();
  auto st = shares_->Submit(c->RemotePeer().String(), [self, c] {
    // Every path through the job has to end in exactly one call of this. A missing call would keep
    // the slot taken and the cycle open for good; a second one would free a slot still in use. The
    // update is posted because the job does not run on queue_.
    auto finished = [self] {
      self->queue_->Post([self] {
        --self->cycle_->inFlight;
        self->pumpPushCycle();
      });
    };
    // This timeout covers only opening the stream; the deadline newStream sets bounds what
    // follows.
    auto [ctx, cancel] = util::WithTimeout(self->ctx_, self->opts_.pushStreamTimeout, self->timers_);
    auto s = self->newStream(ctx, *c, IDPush);
    cancel();
    // True means the exchange has taken over the call to finished, even if its first write failed.
    // False means the stream cannot be read on readiness, so this job negotiates and writes while
    // blocking.
    if (s && self->pushOnReadiness(*s, finished)) return;
    if (s) {
      if (auto neg = self->negotiate(**s, IDPush); neg.ok()) {
        if (auto sent = self->sendIdentifyResp(**s, true); !sent.ok()) {
          debugw("failed to send identify push",
                 {{"peer", c->RemotePeer().String()}, {"error", sent.error().Message()}});
        }
      }
    }
    finished();
  });
  if (!st.ok()) {
    debugw("failed to send identify push", {{"peer", c->RemotePeer().String()}, {"error", st.error().Message()}});
    // The job will never run, so its slot is given back here. Calling finished would post another
    // pump, which is not needed since the loop goes on with the next connection.
    --cycle_->inFlight;  // still on queue_, inside pumpPushCycle's loop
  }
}

// ---- Identifications ----

std::shared_ptr<Signal> idService::IdentifyWait(const std::shared_ptr<network::Conn>& c) {
  std::unique_lock lk(connsMu_);
  auto it = conns_.find(c.get());
  if (it == conns_.end()) {
    // Disconnected may already have run for a closed connection, and an entry added now would then
    // have nothing to erase it. The caller gets a signal that is already closed, so it does not
    // wait.
    if (c->IsClosed()) {
      debugw("connection not found in identify service", {{"peer", c->RemotePeer().String()}});
      auto closed = std::make_shared<Signal>();
      closed->Close();
      return closed;
    }
    it = conns_.emplace(c.get(), entry(c)).first;
  }
  if (it->second.IdentifyWaitChan) return it->second.IdentifyWaitChan;
  auto done = std::make_shared<Signal>();
  it->second.IdentifyWaitChan = done;
  if (!setupCompleted_) {
    pendingIdentify_.emplace_back(c, done);  // Start begins it after the first snapshot
    return done;
  }
  // Released before the work is handed over, since the identification takes connsMu_ itself when
  // it records the peer's push support.
  lk.unlock();
  startIdentification(c, done);
  return done;
}

// Returns when the identification has ended, whether it succeeded or failed; the outcome is known
// only from the events and the peer store.
void idService::IdentifyConn(const std::shared_ptr<network::Conn>& c) { (void)IdentifyWait(c)->Recv(); }

void idService::startIdentification(std::shared_ptr<network::Conn> c, std::shared_ptr<Signal> done) {
  auto self = shared_from_this();
  auto st = shares_->Submit(c->RemotePeer().String(), [self, c, done] { self->runIdentification(c, done); });
  if (!st.ok()) {
    // Emitting here could block the notifying caller: the failure is only logged.
    auto v = logLimiter_.Admit("identify|" + c->RemotePeer().String());
    if (v.log) log().Warnf("failed to identify {}: {}{}", c->RemotePeer().String(), st.error().Message(), util::SuppressedSuffix(v));
    // Closed on failure too, or those waiting in IdentifyConn would block forever.
    done->Close();
  }
}

void idService::runIdentification(std::shared_ptr<network::Conn> c, std::shared_ptr<Signal> done) {
  auto st = identifyOnReadiness(c, done);
  // An empty result means the exchange is still running and owns the completion. A status means
  // the work ended here, and a failure is then announced before the signal wakes the waiters.
  if (!st) return;  // the exchange closes `done` when it ends
  identificationEnded(c, *st);
  done->Close();
}

void idService::identificationEnded(const std::shared_ptr<network::Conn>& c, const util::Status& st) {
  // Success needs nothing more, because consumeMessage has already emitted the completed event.
  if (st.ok()) return;
  auto v = logLimiter_.Admit("identify|" + c->RemotePeer().String());
  if (v.log) {
    log().Warnf("failed to identify {}: {}{}", c->RemotePeer().String(), st.error().Message(), util::SuppressedSuffix(v));
  }
  // Sent for each failure that reaches this point, even when the limiter holds back the log line.
  emit(emitters_.evtPeerIdentificationFailed.get(), event::EvtPeerIdentificationFailed{c->RemotePeer(), st.error()});
}

void idService::logNegotiationFailure(const peer::ID& p, const util::Error& err) {
  // The prefix gives negotiation failures a count of their own, so they do not use up the
  // allowance of the "identify|" lines for the same peer.
  auto v = logLimiter_.Admit("negotiate|" + p.String());
  if (!v.log) return;
  std::vector<util::LogField> fields{{"peer", p.String()}, {"error", err.Message()}};
  if (v.suppressed > 0) fields.push_back({"suppressed", std::to_string(v.suppressed)});
  util::Log(util::LogLevel::Info, kSubsystem, "failed negotiate identify protocol with peer", fields);
}

util::Result<std::shared_ptr<network::Stream>> idService::newStream(const util::ContextPtr& ctx, network::Conn& c,
                                                                   std::string_view proto) {
  auto opened = c.NewStream(network::WithAllowLimitedConn(ctx, "identify"));
  if (!opened) {
    debugw("error opening identify stream", {{"peer", c.RemotePeer().String()}, {"error", opened.error().Message()}});
    return opened.error();
  }
  auto s = *opened;
  (void)s->SetDeadline(std::chrono::steady_clock::now() + opts_.timeout);
  if (auto st = s->SetProtocol(std::string(proto)); !st.ok()) {
    log().Warnf("error setting identify protocol for stream: {}", st.error().Message());
    (void)s->Reset();
  }
  return s;
}

// On failure the stream has already been reset and the reason logged, so a caller just stops using
// it.
util::Status idService::negotiate(network::Stream& s, std::string_view proto) {
  if (auto st = multistream::SelectProtoOrFail(std::string(proto), s); !st.ok()) {
    logNegotiationFailure(s.Conn()->RemotePeer(), st.error());
    (void)s.Reset();
    return st.error();
  }
  return {};
}

// ---- Connection notifications ----

void idService::Connected(const std::shared_ptr<network::Conn>& c) {
  {
    // Tracked before IdentifyWait is called, which then finds the entry without checking whether
    // the connection is closed. The signal it returns is not waited on, so the network's
    // notification is not held up by the exchange.
    std::unique_lock lk(connsMu_);
    if (!conns_.count(c.get())) conns_.emplace(c.get(), entry(c));
  }
  (void)IdentifyWait(c);
}

// The entry goes first, so a push cycle under way skips this connection. connsMu_ is released
// before the observation and address upkeep, which therefore never runs with it held.
void idService::Disconnected(const std::shared_ptr<network::Conn>& c) {
  {
    std::unique_lock lk(connsMu_);
    conns_.erase(c.get());
  }
  forgetConnObservations(c);
  updatePeerAddrsOnDisconnect(c);
}

// Returns false for an untracked connection and leaves the outputs untouched; either output may be
// null if the caller does not need it.
bool idService::entryState(const network::Conn* c, identifyPushSupport* support, uint64_t* sequence) const {
  std::shared_lock lk(connsMu_);
  auto it = conns_.find(c);
  if (it == conns_.end()) return false;
  if (support) *support = it->second.PushSupport;
  if (sequence) *sequence = it->second.Sequence;
  return true;
}

// ---- Writing the node's message ----

void idService::handleIdentifyRequest(std::shared_ptr<network::Stream> s) { (void)sendIdentifyResp(*s, false); }

void idService::createBaseIdentifyResponse(const network::Conn& c, const identifySnapshot& snap,
                                           ::identify::pb::Identify& mes) {
  for (const auto& p : snap.protocols) mes.add_protocols(p);
  const auto remote = c.RemoteMultiaddr();
  const auto observed = remote.bytes();
  // This is the peer's own address as seen from this end; the receiver records it as an
  // observation of itself.
  mes.set_observedaddr(observed.data(), observed.size());
  const bool viaLoopback = IsLoopbackAddr(c.LocalMultiaddr()) || IsLoopbackAddr(remote);
  for (const auto& a : snap.addrs) {
    // Loopback addresses mean something only on the same machine, so they are sent only when one
    // end of this connection is loopback.
    if (!viaLoopback && IsLoopbackAddr(a)) continue;
    mes.add_listenaddrs(a.bytes().data(), a.bytes().size());
  }
  if (auto pk = ps_->PubKey(self_)) {
    if (auto kb = crypto::MarshalPublicKey(*pk)) {
      mes.set_publickey(kb->data(), kb->size());
    } else {
      log().Errorf("failed to convert key to bytes");
    }
  } else if (ps_->PrivKey(self_)) {
    log().Errorf("did not have own public key in Peerstore");
  }
  mes.set_protocolversion(ProtocolVersion);
  mes.set_agentversion(UserAgent);
}

// A small message, or one without a signed record, goes out whole. Above kLegacyIDSize the record
// travels alone in a second part, so the first is complete apart from it, and readAllIDMessages
// merges the two. If the first write fails, the second is not attempted.
void idService::writeChunkedIdentifyMsg(network::Stream& s, const ::identify::pb::Identify& mes, util::Status& st) {
  if (!mes.has_signedpeerrecord() || mes.ByteSizeLong() <= kLegacyIDSize) {
    st = msgio::WriteDelimited(s, mes);
    return;
  }
  ::identify::pb::Identify first = mes;
  first.clear_signedpeerrecord();
  if (st = msgio::WriteDelimited(s, first); !st.ok()) return;
  ::identify::pb::Identify second;
  second.set_signedpeerrecord(mes.signedpeerrecord());
  st = msgio::WriteDelimited(s, second);
}

util::Status idService::sendIdentifyResp(network::Stream& s, bool isPush) {
  if (auto st = s.Scope()->SetService(std::string(ServiceName)); !st.ok()) {
    (void)s.Reset();
    return util::Error::Wrap("failed to attaching stream to identify service", st.error());
  }
  // Declared after the service is attached, because a failure there resets the stream instead.
  // From here every return closes it, including one after a failed write.
  struct CloseOnExit {
    network::Stream& s;
    ~CloseOnExit() { (void)s.Close(); }
  } closeOnExit{s};

  // One copy serves for both the content and the number recorded at the end, so a snapshot
  // installed during the write is not marked as sent.
  const auto snap = currentSnapshot();
  debugw("sending snapshot", {{"seq", std::to_string(snap.seq)},
                              {"protocols", joinStrings(snap.protocols)},
                              {"addrs", joinAddrs(snap.addrs)}});
  const auto conn = s.Conn();
  ::identify::pb::Identify mes;
  createBaseIdentifyResponse(*conn, snap, mes);
  // A record that cannot be marshalled is logged and left out; the rest of the message is still
  // sent.
  if (!opts_.disableSignedPeerRecord && snap.record) {
    if (auto b = snap.record->Marshal()) {
      mes.set_signedpeerrecord(b->data(), b->size());
    } else {
      util::Log(util::LogLevel::Error, kSubsystem, "failed to marshal signed record",
                std::vector<util::LogField>{{"err", b.error().Message()}});
    }
  }
  log().Debugf("{} sending message to {} {}", ID, conn->RemotePeer().String(), conn->RemoteMultiaddr().String());
  util::Status st;
  writeChunkedIdentifyMsg(s, mes, st);
  if (!st.ok()) return st;
  if (opts_.metricsTracer) opts_.metricsTracer->IdentifySent(isPush, mes.protocols_size(), mes.listenaddrs_size());

  std::unique_lock lk(connsMu_);
  // Reached only after a successful write, so a failed push leaves the old number and a later
  // cycle tries again. The lookup is repeated because the connection may have been dropped during
  // the write.
  if (auto it = conns_.find(conn.get()); it != conns_.end()) it->second.Sequence = snap.seq;
  return {};
}

// ---- Reading the peer's message ----

void idService::handlePush(std::shared_ptr<network::Stream> s) {
  if (s->ReadsOnReadiness()) return readPushOnReadiness(std::move(s));
  (void)s->SetDeadline(std::chrono::steady_clock::now() + opts_.timeout);
  (void)handleIdentifyResponse(*s, true);
}

// On success the caller owes one ReleaseMemory of kMaxMessageSize. On failure the stream has been
// reset and there is nothing to release.
util::Status idService::prepareResponseStream(network::Stream& s) {
  auto scope = s.Scope();
  if (auto st = scope->SetService(std::string(ServiceName)); !st.ok()) {
    log().Warnf("error attaching stream to identify service: {}", st.error().Message());
    (void)s.Reset();
    return st;
  }
  if (auto st = scope->ReserveMemory(kMaxMessageSize, kReservationPriorityAlways); !st.ok()) {
    log().Warnf("error reserving memory for identify stream: {}", st.error().Message());
    (void)s.Reset();
    return st;
  }
  return {};
}

util::Status idService::handleIdentifyResponse(network::Stream& s, bool isPush) {
  VTRY(prepareResponseStream(s));
  // Declared only after the reservation has succeeded, so the memory is given back exactly once on
  // each later return.
  struct Release {
    network::StreamScope& sc;
    ~Release() { sc.ReleaseMemory(kMaxMessageSize); }
  } release{*s.Scope()};

  msgio::DelimitedReader reader(s, kMaxMessageSize);
  ::identify::pb::Identify mes;
  if (auto st = readAllIDMessages(reader, mes); !st.ok()) {
    log().Warnf("error reading identify message: {}", st.error().Message());
    (void)s.Reset();
    return st;
  }
  consumeIdentifyResponse(s, mes, isPush);
  (void)s.Close();
  return {};
}

void idService::consumeIdentifyResponse(network::Stream& s, const ::identify::pb::Identify& mes, bool isPush) {
  // Taken when the stream was accepted, in the order the peer opened its streams.
  const auto opened = s.Stat().Opened;
  const auto conn = s.Conn();
  log().Debugf("{} received message from {} {}", s.Protocol(), conn->RemotePeer().String(),
               conn->RemoteMultiaddr().String());
  if (isPush) {
    consumePushInOrder(mes, conn, opened);
  } else {
    consumeMessage(mes, conn, false);
  }
  if (opts_.metricsTracer) opts_.metricsTracer->IdentifyReceived(isPush, mes.protocols_size(), mes.listenaddrs_size());

  const std::string push[] = {std::string(IDPush)};
  // Read back from the peer store, so this has to follow the consuming above, which writes the
  // peer's protocols there. A failed lookup counts as unsupported, and startPushCycle then leaves
  // the connection out.
  auto sup = ps_->SupportsProtocols(conn->RemotePeer(), push);
  const auto support = sup.ok() && !sup->empty() ? identifyPushSupport::Supported : identifyPushSupport::Unsupported;
  std::unique_lock lk(connsMu_);
  if (auto it = conns_.find(conn.get()); it != conns_.end()) {
    if (opts_.metricsTracer) opts_.metricsTracer->ConnPushSupport(support);
    it->second.PushSupport = support;
  }
}

void idService::consumePushInOrder(const ::identify::pb::Identify& mes, const std::shared_ptr<network::Conn>& c,
                                   util::MonoTime opened) {
  // The shared pointer keeps the ordering state alive if Disconnected erases the entry meanwhile,
  // and lets connsMu_ go before the message is consumed.
  std::shared_ptr<pushOrder> order;
  {
    std::shared_lock lk(connsMu_);
    if (auto it = conns_.find(c.get()); it != conns_.end()) order = it->second.pushes;
  }
  if (!order) {
    consumeMessage(mes, c, true);  // an untracked connection has nothing to order against
    return;
  }
  // Held while the message is consumed, so two pushes on one connection cannot mix their updates
  // or overtake each other after the check.
  std::lock_guard lk(order->mu);
  // If the push opened at 7 is consumed before the one opened at 5, the latter is dropped, as it
  // would put older data back. Equal times pass.
  if (opened < order->newest) {
    debugw("ignoring a push older than one already consumed", {{"peer", c->RemotePeer().String()}});
    return;
  }
  order->newest = opened;
  consumeMessage(mes, c, true);
}

}  // namespace p2p::identify
