/*
 * Assembles a host around a given network, then routes inbound streams to registered handlers and
 * opens outbound ones. NewHost builds the services step by step and hooks the host into the
 * network's stream and listen callbacks at the end, through weak pointers. An inbound stream gets
 * a deadline, is negotiated on readiness or in a pool job, and goes to its handler. An outbound
 * one needs a connection and a finished identify before its protocol is chosen. Start launches the
 * background work after a successful NewHost, and Close tears everything down once.
 */
#include "p2pstack/p2p/host/basic/basic_host.h"

#include <algorithm>
#include <unordered_set>

#include "util/duration.h"
#include "util/go.h"
#include "util/log_sink.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/host_addrs.h"
#include "p2pstack/p2p/host/basic/inbound_negotiation.h"
#include "p2pstack/p2p/host/basic/protocol_switch.h"
#include "p2pstack/p2p/host/basic/stream_wrapper.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/relaysvc/relay_manager.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/metrics.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "p2pstack/p2p/protocol/identify/metrics.h"

namespace p2p::basichost {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

const util::Logger& log() {
  static const util::Logger l("basichost");
  return l;
}

std::string took(util::Duration d) { return util::FormatDuration(d); }

}  // namespace

// On success the host's Close also closes the network and its peerstore. On failure the undo steps
// leave both open, so they remain the caller's to close.
util::Result<std::shared_ptr<BasicHost>> BasicHost::NewHost(std::shared_ptr<network::Network> net,
                                                            const HostOpts* opts) {
  static const HostOpts kEmpty;
  std::shared_ptr<BasicHost> h(new BasicHost());
  // What was built so far, undone in reverse order when a later step fails.
  std::vector<std::function<void()>> undo;
  auto st = h->build(std::move(net), opts ? *opts : kEmpty, undo);
  if (!st.ok()) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    // Still empty when the build failed before the context was made, as when the peerstore manager
    // could not be created.
    if (h->ctxCancel_) h->ctxCancel_();
    // The destructor calls Close, and teardown uses members such as cmgr_ and the emitters without
    // a null test, though a failed build may have left them unset. Spending the flag here keeps
    // teardown from running.
    std::call_once(h->closeSync_, [] {});  // nothing left for Close to tear down
    return st.error();
  }
  return h;
}

util::Status BasicHost::build(std::shared_ptr<network::Network> net, const HostOpts& o,
                              std::vector<std::function<void()>>& undo) {
  network_ = std::move(net);
  timers_ = o.Timers ? o.Timers : &util::DefaultTimerService();
  pool_ = o.Pool ? o.Pool : &util::DefaultBlockingPool();
  // On the default pool a peer's jobs share the process-wide share with the swarm's
  // registrations of its connections, so that together they stay within one share.
  shares_ = pool_ == &util::DefaultBlockingPool()
                ? std::shared_ptr<util::FairShare>(std::shared_ptr<void>(), &util::DefaultFairShare())
                : std::make_shared<util::FairShare>(*pool_);
  eventbus_ = o.EventBus ? o.EventBus : eventbus::NewBus({eventbus::WithTimerService(*timers_)});

  auto psOpts = o.PeerstoreManagerOptions;
  psOpts.insert(psOpts.begin(), pstoremanager::WithTimerService(*timers_));
  auto psm = pstoremanager::PeerstoreManager::New(network_->Peerstore(), eventbus_, network_, std::move(psOpts));
  if (!psm) return psm.error();
  psManager_ = std::move(*psm);
  undo.push_back([this] { psManager_->Close(); });

  // Derived from the background context, so the host's life is tied to no caller; ctxCancel_ ends
  // it.
  std::tie(ctx_, ctxCancel_) = util::WithCancel(util::Background());
  mux_ = std::make_shared<MultistreamSwitch>();
  disableSignedPeerRecord_ = o.DisableSignedPeerRecord;
  if (o.AddrUpdatePeriod > util::Duration::zero()) addrUpdatePeriod_ = o.AddrUpdatePeriod;
  seqFloor_ = o.RecordSeqFloor;
  addrPassHook_ = o.AddrPassHook;
  updateLocalIpAddr();

  auto pe = eventbus_->Emitter(event::TypeOf<event::EvtLocalProtocolsUpdated>(), {eventbus::Stateful});
  if (!pe) return pe.error();
  emitters_.evtLocalProtocolsUpdated = std::move(*pe);
  undo.push_back([this] { (void)emitters_.evtLocalProtocolsUpdated->Close(); });
  auto ae = eventbus_->Emitter(event::TypeOf<event::EvtLocalAddressesUpdated>(), {eventbus::Stateful});
  if (!ae) return ae.error();
  emitters_.evtLocalAddrsUpdated = std::move(*ae);
  undo.push_back([this] { (void)emitters_.evtLocalAddrsUpdated->Close(); });

  // Signed records need a certified address book and the host's private key in the peerstore.
  // Lacking either fails the build instead of falling back to unsigned records.
  if (!disableSignedPeerRecord_) {
    caBook_ = peerstore::GetCertifiedAddrBook(network_->Peerstore());
    if (!caBook_) return util::Error::New("peerstore should also be a certified address book");
    signKey_ = network_->Peerstore()->PrivKey(ID());
    if (!signKey_) return util::Error::New("unable to access host key");
    VTRY(sealInitialRecord());
  }

  // Swapped in before the services below are created: a handler registered earlier would stay
  // behind in the default switch and never be found.
  if (o.MultistreamMuxer) mux_ = o.MultistreamMuxer;

  identify::Options idOpts;
  idOpts.userAgent = o.UserAgent;
  idOpts.protocolVersion = o.ProtocolVersion;
  idOpts.disableSignedPeerRecord = o.DisableSignedPeerRecord;
  idOpts.disableObservedAddrManager = o.DisableIdentifyAddressDiscovery;
  idOpts.normalizeMultiaddr = [](const Multiaddr& a) { return basichost::NormalizeMultiaddr(a); };
  if (o.EnableMetrics) {
    std::vector<identify::MetricsTracerOption> mo;
    if (o.PrometheusRegisterer) mo.push_back(identify::WithRegisterer(*o.PrometheusRegisterer));
    idOpts.metricsTracer = identify::NewMetricsTracer(std::move(mo));
  }
  idOpts.pool = pool_;
  idOpts.shares = shares_.get();
  idOpts.timers = timers_;
  auto ids = identify::NewIDService(*this, std::move(idOpts));
  if (!ids) return util::Errorf("failed to create Identify service: {}", ids.error());
  ids_ = std::move(*ids);
  undo.push_back([this] { (void)ids_->Close(); });

  if (o.NegotiationTimeout > util::Duration::zero()) negtimeout_ = o.NegotiationTimeout;
  addrsFactory_ = o.AddrsFactory;

  if (o.NATManager) {
    // The factory may return null. The host then runs without a NAT manager, which is why teardown
    // tests the pointer.
    natmgr_ = o.NATManager(*network_);
    if (natmgr_) undo.push_back([this] { (void)natmgr_->Close(); });
  }

  if (o.ConnManager) {
    cmgr_ = o.ConnManager;
    cmgrNotifiee_ = cmgr_->Notifee();
    network_->Notify(cmgrNotifiee_);
    undo.push_back([this] { network_->StopNotify(cmgrNotifiee_); });
  } else {
    cmgr_ = std::make_shared<connmgr::NullConnMgr>();
  }

  // After the NAT manager: the service's first address check runs at once, on its
  // own queue, and reads what AllAddrs reads.
  if (o.EnableHolePunching) {
    std::vector<holepunch::Option> hpOpts;
    if (o.EnableMetrics) {
      std::vector<holepunch::MetricsTracerOption> mo;
      if (o.PrometheusRegisterer) mo.push_back(holepunch::WithRegisterer(*o.PrometheusRegisterer));
      // First, so that a tracer option of the caller replaces it.
      hpOpts.push_back(holepunch::WithMetricsTracer(holepunch::NewMetricsTracer(std::move(mo))));
    }
    hpOpts.insert(hpOpts.end(), o.HolePunchingOptions.begin(), o.HolePunchingOptions.end());
    holepunch::Settings hs;
    hs.timers = timers_;
    hs.pool = pool_;
    // The address callback holds a raw this, so the service must be closed before the host is
    // destroyed; both the undo step and teardown do that.
    auto hps = holepunch::Service::NewService(
        *this, ids_, [this, factory = o.AddrsFactory] { return holePunchAddrs(factory); }, std::move(hpOpts), hs);
    if (!hps) return util::Errorf("failed to create hole punch service: {}", hps.error());
    hps_ = std::move(*hps);
    undo.push_back([this] { (void)hps_->Close(); });
  }

  if (o.EnableRelayService) {
    std::vector<circuitv2::relay::Option> ro;
    if (o.EnableMetrics) {
      std::vector<circuitv2::relay::MetricsTracerOption> mo;
      if (o.PrometheusRegisterer) mo.push_back(circuitv2::relay::WithRegisterer(*o.PrometheusRegisterer));
      ro.push_back(circuitv2::relay::WithMetricsTracer(circuitv2::relay::NewMetricsTracer(std::move(mo))));
    }
    ro.insert(ro.end(), o.RelayServiceOpts.begin(), o.RelayServiceOpts.end());
    relayManager_ = relaysvc::RelayManager::NewRelayManager(*this, std::move(ro));
    undo.push_back([this] { (void)relayManager_->Close(); });
  }

  if (o.EnablePing) {
    auto po = o.PingOptions;
    // Only fields the caller left unset are filled in, so ping can be given its own timers, pool
    // or shares.
    if (!po.timers) po.timers = timers_;
    if (!po.pool) po.pool = pool_;
    if (!po.shares) po.shares = shares_;
    pings_ = std::make_unique<ping::PingService>(*this, po);
    // Removing the handler also emits a protocols event. The emitter's own undo step was pushed
    // earlier and therefore runs later, so it is still open at this point.
    undo.push_back([this] { RemoveStreamHandler(std::string(ping::ID)); });
  }

  if (o.EnableAutoNATv2) {
    std::vector<autonatv2::Option> ao;
    if (o.EnableMetrics) ao.push_back(autonatv2::WithMetricsTracer(autonatv2::NewMetricsTracer(o.PrometheusRegisterer)));
    autonatv2::AutoNAT::Deps d;
    // Not owning: AutoNAT v2 is closed in teardown, before the host can go, and its
    // handlers run while the host's pool job holds the host.
    d.host = std::shared_ptr<host::Host>(std::shared_ptr<void>(), static_cast<host::Host*>(this));
    d.dialerHost = o.AutoNATv2Dialer;
    d.normalize = [](const Multiaddr& a) { return basichost::NormalizeMultiaddr(a); };
    d.timers = timers_;
    auto an = autonatv2::AutoNAT::New(std::move(d), std::move(ao));
    if (!an) return util::Errorf("failed to create autonatv2: {}", an.error());
    autonatv2_ = std::move(*an);
    undo.push_back([this] { autonatv2_->Close(); });
  }

  // Works only because NewHost already holds the host in a shared_ptr; inside a constructor this
  // would be empty and each inbound stream would be reset.
  std::weak_ptr<BasicHost> weak = weak_from_this();
  // Installed after the services exist, so no stream reaches a half-built host. The callback must
  // not block, hence newStreamHandler leaves blocking negotiation to a pool job.
  network_->SetNonBlockingStreamHandler([weak](std::shared_ptr<network::Stream> s) {
    if (auto h = weak.lock()) {
      h->newStreamHandler(std::move(s));
    } else {
      (void)s->Reset();
    }
  });
  // Replaces the handler with one that resets, so streams arriving after a failed build are
  // refused instead of left hanging.
  undo.push_back([this] { network_->SetStreamHandler([](std::shared_ptr<network::Stream> s) { (void)s->Reset(); }); });

  auto bundle = std::make_shared<network::NotifyBundle>();
  bundle->ListenF = [weak](network::Network&, const Multiaddr&) {
    if (auto h = weak.lock()) h->SignalAddressChange();
  };
  // Opening and closing a listener both change what the host can be reached on, so the two events
  // share one callback.
  bundle->ListenCloseF = bundle->ListenF;
  listenNotifiee_ = bundle;
  // Needs no undo step, since nothing after it can fail.
  network_->Notify(listenNotifiee_);
  // Every source of the addresses is in place: results may be kept from now on.
  keepAddrs_.store(true, std::memory_order_release);
  return {};
}

// Tears down if nobody called Close, which includes waiting for the address task; after an
// explicit Close or a failed NewHost it does nothing.
BasicHost::~BasicHost() { (void)Close(); }

// Call it once, after NewHost: no flag guards it, and a second call would launch a second address
// task. An AutoNAT v2 failure is only logged, and the host runs on without it.
void BasicHost::Start() {
  psManager_->Start();
  ids_->Start();
  if (autonatv2_) {
    if (auto st = autonatv2_->Start(); !st.ok()) log().Errorf("autonat v2 failed to start: {}", st.error().Message());
  }
  // The task uses a raw this. That holds because it is counted in refCount_, and teardown cancels
  // ctx_ and waits for the count before the host can go.
  util::Go(ctx_, refCount_, util::TaskExit("", util::LogLevel::Debug, "basichost"),
           [this](const util::ContextPtr& c) { addressTask(c); });
}

util::Status BasicHost::Close() {
  // A concurrent second caller blocks until the first teardown has finished, so the host is down
  // whenever Close returns. For the same reason nothing that teardown waits for may call Close.
  std::call_once(closeSync_, [this] { teardown(); });
  return {};
}

// The context is cancelled first so that background work starts to end, then the services close
// while the network they use is still open. The network follows, then the peerstore manager before
// the peerstore it was built on.
void BasicHost::teardown() {
  ctxCancel_();
  if (natmgr_) (void)natmgr_->Close();
  (void)cmgr_->Close();
  (void)ids_->Close();
  if (auto a = GetAutoNat()) (void)a->Close();
  if (relayManager_) (void)relayManager_->Close();
  if (hps_) (void)hps_->Close();
  if (autonatv2_) autonatv2_->Close();
  (void)emitters_.evtLocalProtocolsUpdated->Close();
  (void)emitters_.evtLocalAddrsUpdated->Close();
  // A failed close is logged and not returned, so the remaining steps still run and Close still
  // reports success.
  if (auto st = network_->Close(); !st.ok()) log().Errorf("swarm close failed: {}", st.error().Message());
  psManager_->Close();
  if (auto ps = network_->Peerstore()) (void)ps->Close();
  // Waits for the address task, which was told to end by the cancel above; teardown must therefore
  // never run on that task.
  refCount_.Wait();
  // Comes last, once the swarm is closed and the counted tasks have ended.
  if (auto rm = network_->ResourceManager()) (void)rm->Close();
}

peer::ID BasicHost::ID() const { return network_->LocalPeer(); }

std::shared_ptr<peerstore::Peerstore> BasicHost::Peerstore() { return network_->Peerstore(); }

// ---- Handlers ----

namespace {

// Adapts a stream handler to the form the switch stores. The protocol name is dropped, since the
// stream already carries it from SetProtocol, and success is reported as soon as the handler
// returns.
host::HandlerFunc toHandlerFunc(network::StreamHandler handler) {
  return [handler = std::move(handler)](const host::ProtocolID&, std::shared_ptr<manet::ReadWriteCloser> rwc) {
    // The switch deals in plain read-write closers, so the stream type has to be recovered;
    // anything else is refused with an error and the handler is not called.
    auto s = std::dynamic_pointer_cast<network::Stream>(rwc);
    if (!s) return util::Status(util::Error::New("handler needs a network stream"));
    handler(std::move(s));
    return util::Status{};
  };
}

}  // namespace

// Called after mux_ has been changed, so a subscriber told of an added protocol can already
// negotiate it. The lock lets one event out at a time.
void BasicHost::emitProtocols(std::vector<std::string> added, std::vector<std::string> removed) {
  std::lock_guard lk(protoEmitMu_);
  (void)emitters_.evtLocalProtocolsUpdated->Emit(event::EvtLocalProtocolsUpdated{std::move(added), std::move(removed)});
}

void BasicHost::SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) {
  mux_->AddHandler(proto, toHandlerFunc(std::move(handler)));
  emitProtocols({proto}, {});
}

void BasicHost::SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc match,
                                      network::StreamHandler handler) {
  mux_->AddHandlerWithFunc(proto, std::move(match), toHandlerFunc(std::move(handler)));
  emitProtocols({proto}, {});
}

void BasicHost::RemoveStreamHandler(const host::ProtocolID& proto) {
  mux_->RemoveHandler(proto);
  emitProtocols({}, {proto});
}

// ---- Inbound streams ----

void BasicHost::newStreamHandler(std::shared_ptr<network::Stream> s) {
  // Travels with the stream along either path so that the log lines can tell how long negotiation
  // took.
  const auto start = timers_->clock().Now();
  if (negtimeout_ > util::Duration::zero()) {
    // Set before the paths split, so one limit covers both and a silent peer cannot hold a pool
    // thread for ever. A zero timeout means no deadline.
    if (auto st = s->SetDeadline(std::chrono::steady_clock::now() + negtimeout_); !st.ok()) {
      log().Debugf("setting stream deadline: {}", st.error().Message());
      (void)s->Reset();
      return;
    }
  }
  // Null when the caller supplied another kind of muxer, which then takes the blocking path below.
  auto sw = std::dynamic_pointer_cast<MultistreamSwitch>(mux_);
  if (sw && s->ReadsOnReadiness()) {
    StartInboundNegotiation(shared_from_this(), std::move(s), std::move(sw), start);
    return;
  }
  const std::string peer = s->Conn()->RemotePeer().String();
  std::weak_ptr<BasicHost> weak = weak_from_this();
  // Submitted under the peer's name, so one peer's many streams draw on that peer's share. A
  // queued job does not keep the host alive; once it runs, the locked pointer does so until the
  // handler returns.
  auto st = shares_->Submit(peer, [weak, s, start] {
    if (auto h = weak.lock()) {
      h->negotiateBlocking(s, start);
    } else {
      (void)s->Reset();
    }
  });
  // The job will never run, so the stream is reset here; otherwise the remote side would wait for
  // an answer that cannot come.
  if (!st.ok()) (void)s->ResetWithError(network::kStreamResourceLimitExceeded);
}

// The handler runs in this same job after negotiation, so it occupies the pool thread until it
// returns.
void BasicHost::negotiateBlocking(const std::shared_ptr<network::Stream>& s, util::MonoTime start) {
  auto n = mux_->Negotiate(s);
  if (!n) return negotiationFailed(*s, n.error(), start);
  negotiated(s, n->Protocol, n->Handler, start);
}

void BasicHost::negotiationFailed(network::Stream& s, const util::Error& err, util::MonoTime start) {
  const auto elapsed = timers_->clock().Now() - start;
  if (util::Is(err, manet::ErrEOF)) {
    // A peer that hangs up early is routine and logged at debug level; only an EOF that took
    // longer than kSlowEOFWarning is raised to a warning.
    auto level = elapsed > kSlowEOFWarning ? util::LogLevel::Warn : util::LogLevel::Debug;
    log().Logf(level, "protocol EOF: {} (took {})", s.Conn()->RemotePeer().String(), took(elapsed));
  } else {
    log().Debugf("protocol mux failed: {} (took {}, id:{}, remote peer:{}, remote addr:{})", err.Message(),
                 took(elapsed), s.ID(), s.Conn()->RemotePeer().String(), s.Conn()->RemoteMultiaddr().String());
  }
  (void)s.ResetWithError(network::kStreamProtocolNegotiationFailed);
}

void BasicHost::negotiated(const std::shared_ptr<network::Stream>& s, const std::string& proto,
                           const host::HandlerFunc& handler, util::MonoTime start) {
  if (negtimeout_ > util::Duration::zero()) {
    // The deadline belongs to negotiation only. Left in place, it would cut off the handler's own
    // reads and writes.
    if (auto st = s->SetDeadline(manet::kNoDeadline); !st.ok()) {
      log().Debugf("resetting stream deadline: {}", st.error().Message());
      (void)s->Reset();
      return;
    }
  }
  // Must succeed before the handler sees the stream. A refusal is a matter of resource limits, not
  // of negotiation, and the reset code says so.
  if (auto st = s->SetProtocol(proto); !st.ok()) {
    log().Debugf("error setting stream protocol: {}", st.error().Message());
    (void)s->ResetWithError(network::kStreamResourceLimitExceeded);
    return;
  }
  log().Debugf("negotiated: {} (took {})", proto, took(timers_->clock().Now() - start));
  // From here the stream belongs to the handler: its result is dropped, and the host neither
  // closes nor resets the stream afterwards.
  if (handler) (void)handler(proto, s);
}

// ---- Outbound streams and connections ----

util::Status BasicHost::waitIdentify(const util::ContextPtr& ctx, const std::shared_ptr<network::Conn>& c) {
  auto signal = ids_->IdentifyWait(c);
  auto r = signal->Recv(ctx);
  // Recv fails both on a closed signal and on an ended context, so the context is asked which it
  // was. If both have happened by then, the wait counts as failed.
  if (r.ok() || !ctx->Done()) return {};  // a value or the closed signal: identify is done
  return util::Errorf("identify failed to complete: {}", ctx->Err());
}

util::Result<std::shared_ptr<network::Stream>> BasicHost::NewStream(const util::ContextPtr& callerCtx,
                                                                    const peer::ID& p,
                                                                    std::span<const host::ProtocolID> protos) {
  util::ContextPtr ctx = callerCtx ? callerCtx : util::Background();
  util::CancelFunc cancel;
  // A caller's own deadline is left as it is. Otherwise one timeout spans connecting, identify and
  // negotiation together, not each of them.
  if (!ctx->Deadline() && negtimeout_ > util::Duration::zero()) {
    std::tie(ctx, cancel) = util::WithTimeout(ctx, negtimeout_, *timers_);
  }
  // Releases the timeout on every return path; cancel is empty when no timeout was added, hence
  // the test.
  struct CancelOnExit {
    util::CancelFunc& c;
    ~CancelOnExit() {
      if (c) c();
    }
  } cancelOnExit{cancel};

  // The empty address list means the dial relies on what the peerstore already knows. A no-dial
  // context skips this step and needs an existing connection.
  if (!network::GetNoDial(ctx)) VTRY(Connect(ctx, peer::AddrInfo{p, {}}));

  // Dialling is forbidden here even after Connect: if the connection has gone in the meantime, the
  // call fails instead of quietly dialling again.
  auto opened = network_->NewStream(network::WithNoDial(ctx, "already dialed"), p);
  if (!opened) {
    if (util::Is(opened.error(), network::ErrNoUsableConn)) return util::Error::New("connection failed");
    return util::Errorf("failed to open stream: {}", opened.error());
  }
  auto s = *opened;
  auto fail = [&s](util::Error e) -> util::Result<std::shared_ptr<network::Stream>> {
    (void)s->ResetWithError(network::kStreamProtocolNegotiationFailed);
    return e;
  };

  // Needed even after Connect, which returns at once for a connected peer without waiting. The
  // peerstore lookup below depends on the protocols that identify has learned.
  if (auto st = waitIdentify(ctx, s->Conn()); !st.ok()) return fail(st.error());

  auto supported = Peerstore()->SupportsProtocols(p, protos);
  if (!supported) return fail(supported.error());
  // The peer is known to speak one of the protocols, so no round trip is spent here. Success does
  // not prove that the peer accepts it; a refusal shows up once the stream is used.
  if (!supported->empty()) {
    const auto& pref = supported->front();
    if (auto st = s->SetProtocol(pref); !st.ok()) {
      // A refusal by the protocol's scope, as after a negotiation below.
      (void)s->ResetWithError(network::kStreamResourceLimitExceeded);
      return st.error();
    }
    // A reader that goes first may leave part of the handshake to a job that can wait.
    auto writeLater = [shares = shares_, peer = p.String()](util::Job job) { return shares->Submit(peer, std::move(job)); };
    return std::shared_ptr<network::Stream>(std::make_shared<streamWrapper>(s, pref, std::move(writeLater)));
  }

  // Negotiate on a pool thread so that the caller's context can end the wait; the
  // reset makes the negotiation return, and it is waited for before returning.
  std::vector<std::string> offers(protos.begin(), protos.end());
  // Room for one result, and the job sends exactly one, so TrySend always finds space and the job
  // never blocks on a caller that has stopped listening.
  auto done = std::make_shared<util::Chan<util::Result<std::string>>>(1);
  auto submitted = pool_->Submit([s, offers = std::move(offers), done] {
    (void)done->TrySend(multistream::SelectOneOf(offers, *s));
  });
  // No job was accepted, so there is nothing to wait for and resetting the stream is enough.
  if (!submitted.ok()) return fail(util::Errorf("failed to negotiate protocol: {}", submitted.error()));
  auto got = done->Recv(ctx);
  if (!got.ok()) {
    (void)s->ResetWithError(network::kStreamProtocolNegotiationFailed);
    (void)done->Recv();
    return util::Errorf("failed to negotiate protocol: {}", ctx->Err());
  }
  // Two results are nested: the outer one, tested above, tells whether anything was received; the
  // inner one is the negotiation's own. Hence the double dereference below.
  if (!got->ok()) return fail(util::Errorf("failed to negotiate protocol: {}", got->error()));
  const std::string selected = **got;
  if (auto st = s->SetProtocol(selected); !st.ok()) {
    (void)s->ResetWithError(network::kStreamResourceLimitExceeded);
    return st.error();
  }
  // Remembered so that the next NewStream to this peer can take the shortcut above. A failure is
  // ignored, as it costs only another negotiation.
  const network::ProtocolID learned[] = {selected};
  (void)Peerstore()->AddProtocols(p, learned);
  return s;
}

util::Status BasicHost::Connect(const util::ContextPtr& callerCtx, const peer::AddrInfo& pi) {
  util::ContextPtr ctx = callerCtx ? callerCtx : util::Background();
  // Stored before the dial because dialPeer passes on only the peer ID. This happens even when the
  // peer turns out to be connected already.
  Peerstore()->AddAddrs(pi.ID, pi.Addrs, peerstore::TempAddrTTL);
  // A forced direct dial skips both shortcuts, so a new dial is requested even for a connected
  // peer.
  if (!network::GetForceDirectDial(ctx)) {
    const auto c = network_->Connectedness(pi.ID);
    if (c == network::Connectedness::Connected) return {};
    // A limited connection is enough only if the context allows it; otherwise control falls
    // through to the dial.
    if (c == network::Connectedness::Limited && network::GetAllowLimitedConn(ctx)) return {};
  }
  return dialPeer(ctx, pi.ID);
}

std::vector<Multiaddr> BasicHost::holePunchAddrs(const basichost::AddrsFactory& factory) {
  auto addrs = AllAddrs();
  if (factory) addrs = factory(std::vector<Multiaddr>(addrs));
  // Appended after the factory has run, so the factory cannot remove or rewrite observed
  // addresses.
  auto observed = ids_->OwnObservedAddrs();
  addrs.insert(addrs.end(), observed.begin(), observed.end());
  std::vector<Multiaddr> out;
  for (auto& a : addrs) {
    // Keeps the first occurrence of each public address. With a private P and public A from the
    // host and A, B observed, the result is A, B.
    if (!identify::IsPublicAddr(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

util::Status BasicHost::dialPeer(const util::ContextPtr& ctx, const peer::ID& p) {
  log().Debugf("host {} dialing {}", ID().String(), p.String());
  auto c = network_->DialPeer(ctx, p);
  if (!c) return util::Errorf("failed to dial: {}", c.error());
  // If this wait fails, the error is returned but the new connection stays open, so a later
  // Connect may find the peer connected.
  VTRY(waitIdentify(ctx, *c));
  log().Debugf("host {} finished dialing {}", ID().String(), p.String());
  return {};
}

}  // namespace p2p::basichost
