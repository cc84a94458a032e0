/*
 * Grants peers time-limited reservations and splices streams towards peers that hold one. New
 * wires the relay into the host, after which each hop stream enters at HandleStream, which reads
 * one message and passes it to handleReserve or handleConnect. A connect request becomes a circuit
 * with two blocking copies, one per direction, and the last to finish releases its resources. The
 * reservation table, the circuit counts and the closed flag are shared under mu_, which is
 * released before replies are written or the observer is called. Periodic collection, disconnects
 * and Close remove reservations.
 */
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"

#include "util/blocking_pool.h"
#include "util/buffer_pool.h"
#include "util/log_sink.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/constraints.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"
#include "p2pstack/p2p/protocol/circuitv2/util/pbconv.h"

namespace p2p::circuitv2::relay {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;

namespace {

const vu::Logger& log() {
  static const vu::Logger l("relay");
  return l;
}

constexpr char kServiceName[] = "libp2p.relay/v2";
constexpr char kReservationTag[] = "relay-reservation";
constexpr intptr_t kReservationTagWeight = 10;
constexpr char kHopTag[] = "relay-v2-hop";
constexpr intptr_t kHopTagWeight = 2;
// Reserved on the scope of each hop stream and each stop stream while its request is handled; the
// copy buffers are accounted for separately on the circuit's span.
constexpr int64_t kStreamMemory = 4096;
// Used separately for reading the request, for writing a reply and for the whole exchange on the
// stop stream.
constexpr auto kStreamTimeout = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A lapsed reservation can stay in the table for about this long, so lookups that matter must
// check the expiry themselves.
constexpr auto kGCInterval = std::chrono::seconds(60);

vu::MonoTime streamDeadline() { return std::chrono::steady_clock::now() + kStreamTimeout; }

std::string bytesOf(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

bool overRelay(const multiaddr::Multiaddr& a) { return a.HasProtocol(multiaddr::P_CIRCUIT); }

// Needs rc.Limit to be set. The duration is cut to whole seconds, so 90.5 s is announced as 90,
// while startCopies applies the exact value.
void fillLimit(const Resources& rc, pb::Limit* l) {
  l->set_duration(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(rc.Limit->Duration).count()));
  l->set_data(static_cast<uint64_t>(rc.Limit->Data));
}

vu::Status writeResponse(network::Stream& s, pb::Status status, const pb::Reservation* rsvp, const Resources& rc) {
  (void)s.SetWriteDeadline(streamDeadline());
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(status);
  if (rsvp) *m.mutable_reservation() = *rsvp;
  // Only a success carries the limit; a refusal has no circuit or reservation for it to apply to.
  if (rc.Limit && status == pb::OK) fillLimit(rc, m.mutable_limit());
  auto st = msgio::WriteDelimited(s, m);
  (void)s.SetWriteDeadline(manet::kNoDeadline);
  return st;
}

// Holds memory on a stream's scope until the request ends.
struct streamMemory {
  std::shared_ptr<network::StreamScope> scope;
  int64_t n = 0;
  ~streamMemory() {
    if (scope && n) scope->ReleaseMemory(n);
  }
};

// Binds the stream to the relay service and then reserves its handshake memory. A stream without a
// scope is accepted and reserves nothing. On an error the caller must end the stream.
vu::Status attach(network::Stream& s, streamMemory& mem) {
  auto scope = s.Scope();
  if (!scope) return {};
  if (auto st = scope->SetService(kServiceName); !st) {
    log().Debugf("error attaching stream to relay service: {}", st.error().Message());
    return st;
  }
  if (auto st = scope->ReserveMemory(kStreamMemory, network::kReservationPriorityAlways); !st) {
    log().Debugf("error reserving memory for stream: {}", st.error().Message());
    return st;
  }
  // Filled in only once the reservation has succeeded, so a failed attach leaves nothing for the
  // destructor to release.
  mem.scope = scope;
  mem.n = kStreamMemory;
  return {};
}

}  // namespace

// Replaces the whole resource set, including the limit. Options run in the order given, so a
// WithLimit placed before this one is overwritten.
Option WithResources(Resources rc) {
  return [rc](Relay& r) -> vu::Status {
    r.rc = rc;
    return {};
  };
}
// An empty limit means circuits with neither a deadline nor a byte cap.
Option WithLimit(std::optional<RelayLimit> limit) {
  return [limit](Relay& r) -> vu::Status {
    r.rc.Limit = limit;
    return {};
  };
}
// With a null filter, requests skip the permission checks, though those arriving over a relayed
// connection are still refused.
Option WithACL(std::shared_ptr<ACLFilter> acl) {
  return [acl](Relay& r) -> vu::Status {
    r.acl = acl;
    return {};
  };
}
// The function gets "granted" or "renewed" from handleReserve and "lapsed" from GC, so it can be
// called on a stream's thread or on the timer thread.
Option WithReservationObserver(ReservationObserver fn) {
  return [fn](Relay& r) -> vu::Status {
    r.reservationObserver = fn;
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt](Relay& r) -> vu::Status {
    r.metricsTracer = mt;
    return {};
  };
}
// Only the address is kept, so the timer service must outlive the relay.
Option WithTimerService(vu::TimerService& ts) {
  return [&ts](Relay& r) -> vu::Status {
    r.timers = &ts;
    return {};
  };
}

// Two streams spliced: the hop stream from src and the stop stream to dest.
struct Relay::circuit {
  std::shared_ptr<network::Stream> src, dest;
  peer::ID srcID, destID;
  // Accounts for the two copy buffers; null when the relay has no service scope.
  std::shared_ptr<network::ResourceScopeSpan> span;
  vu::MonoTime start;
  // Counts the directions not yet finished. Whoever takes it from 1 to 0 does the cleanup, so it
  // happens once.
  std::atomic<int> pending{2};
};

Relay::Relay(host::Host& h) : host_(h) {}

Relay::~Relay() { (void)Close(); }

vu::WallTime Relay::now() const { return timers->clock().WallNow(); }

// Options come first because the steps after them depend on the results: the timer service, the
// constraints built from rc, and the tracer.
vu::Result<std::shared_ptr<Relay>> Relay::New(host::Host& h, std::vector<Option> opts) {
  std::shared_ptr<Relay> r(new Relay(h));
  std::tie(r->ctx_, r->cancel_) = vu::WithCancel(nullptr);
  for (auto& o : opts) {
    if (auto st = o(*r); !st) {
      // Nothing has been registered yet. Marking the relay closed makes the destructor's Close
      // return at once, so it neither touches the host nor reports a status.
      r->closed_ = true;
      return vu::Error::Wrap("error applying relay option", st.error());
    }
  }
  if (!r->timers) r->timers = &vu::DefaultTimerService();
  auto net = h.Network();
  if (net && net->ResourceManager()) {
    auto st = net->ResourceManager()->ViewService(kServiceName, [&r](network::ServiceScope& s) -> vu::Status {
      VTRY_ASSIGN(r->scope_, s.BeginSpan());
      return {};
    });
    if (!st) {
      r->closed_ = true;
      return st.error();
    }
  }
  r->constraints_ = std::make_unique<constraints>(r->rc);
  // The handler, the notifiee and the timer hold weak references. Strong ones would keep the relay
  // alive through its own registrations, and the destructor would not run.
  std::weak_ptr<Relay> weak = r;
  h.SetStreamHandler(std::string(proto::ProtoIDv2Hop), [weak](std::shared_ptr<network::Stream> s) {
    if (auto self = weak.lock()) {
      self->HandleStream(std::move(s));
    } else {
      (void)s->Reset();
    }
  });
  if (net) {
    r->notifiee_ = std::make_shared<network::NotifyBundle>();
    r->notifiee_->DisconnectedF = [weak](network::Network& n, const std::shared_ptr<network::Conn>& c) {
      auto self = weak.lock();
      if (!self) return;
      const auto p = c->RemotePeer();
      // A peer may have several connections; its reservation goes only when the last one is lost.
      if (n.Connectedness(p) == network::Connectedness::Connected) return;
      self->disconnected(p);
    };
    net->Notify(r->notifiee_);
  }
  if (r->metricsTracer) r->metricsTracer->RelayStatus(true);
  // The collection runs inline on the timer thread: it only edits the tables.
  r->gcTimer_ = std::make_unique<vu::Timer>(*r->timers, [weak] {
    if (auto self = weak.lock()) self->GC();
  });
  // The first collection comes one interval from now, not at once.
  r->gcTimer_->ResetPeriodic(r->timers->clock().Now() + kGCInterval, kGCInterval);
  return r;
}

// Can be called repeatedly; later calls do nothing. The flag is set first, so a reservation
// request already in progress is refused, and the GC call further down then drops every entry. The
// host is used here, so it must still exist.
vu::Status Relay::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  host_.RemoveStreamHandler(std::string(proto::ProtoIDv2Hop));
  if (notifiee_) {
    if (auto net = host_.Network()) net->StopNotify(notifiee_);
  }
  if (gcTimer_) gcTimer_->Stop();
  // Ends the context from which handleConnect derives its wait for a stop stream.
  if (cancel_) cancel_();
  GC();
  if (metricsTracer) metricsTracer->RelayStatus(false);
  if (scope_) scope_->Done();
  return {};
}

size_t Relay::Reservations() {
  std::lock_guard lk(mu_);
  return rsvp_.size();
}

// Counts the circuits in which the peer is either source or destination.
int64_t Relay::ConnCount(const peer::ID& p) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(p);
  return it == conns_.end() ? 0 : it->second;
}

// Removes lapsed reservations, or all of them once the relay is closed. Takes mu_ itself, so the
// caller must not hold it.
void Relay::GC() {
  std::vector<peer::ID> lapsed;
  {
  std::lock_guard lk(mu_);
  const auto t = now();
  int64_t removed = 0;
  auto cm = host_.ConnManager();
  for (auto it = rsvp_.begin(); it != rsvp_.end();) {
    if (closed_ || it->second < t) {
      if (cm) cm->UntagPeer(it->first, kReservationTag);
      // Only real expiry is reported as lapsed; entries dropped because the relay closes are not.
      if (!closed_ && reservationObserver) lapsed.push_back(it->first);
      it = rsvp_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (metricsTracer) metricsTracer->ReservationClosed(removed);
  // The limit checks in handleConnect use operator[], which leaves a zero entry for a peer whose
  // request is then refused. They are swept out here.
  std::erase_if(conns_, [](const auto& e) { return e.second == 0; });
  }
  // Called after mu_ is released, so the observer can call Reservations or ConnCount without
  // blocking on the lock.
  for (const auto& p : lapsed) reservationObserver(p, "lapsed");
}

void Relay::disconnected(const peer::ID& p) {
  bool had = false;
  {
    std::lock_guard lk(mu_);
    had = rsvp_.erase(p) > 0;
    if (constraints_) constraints_->CleanupPeer(p);
  }
  // Reported only if an entry was really erased, so a peer without a reservation doesn't raise the
  // closed count.
  if (had && metricsTracer) metricsTracer->ReservationClosed(1);
}

void Relay::HandleStream(std::shared_ptr<network::Stream> s) {
  const auto remote = s->Conn()->RemotePeer();
  log().Infof("new relay stream from: {}", remote.String());
  // Lives until this function returns. For a circuit that is after the copies have been started,
  // not when they end.
  streamMemory mem;
  if (!attach(*s, mem)) {
    (void)s->Reset();
    return;
  }
  pb::HopMessage msg;
  {
    util::DelimitedReader rd(*s);
    (void)s->SetReadDeadline(streamDeadline());
    if (auto st = rd.ReadMsg(msg); !st) {
      // Any read failure, a timeout included, is answered as a malformed message, and no request
      // metric is recorded for it.
      handleError(*s, pb::MALFORMED_MESSAGE);
      return;
    }
    (void)s->SetReadDeadline(manet::kNoDeadline);
  }
  // An absent type reads as RESERVE, the protocol's zero value.
  switch (msg.type()) {
    case pb::HopMessage::RESERVE: {
      // The handler has already answered and ended the stream; the returned status serves only the
      // metrics.
      const int32_t status = handleReserve(*s);
      if (metricsTracer) metricsTracer->ReservationRequestHandled(status);
      return;
    }
    case pb::HopMessage::CONNECT: {
      // On success the stream now belongs to the circuit and its copies, so it must not be closed
      // here.
      const int32_t status = handleConnect(s, &msg);
      if (metricsTracer) metricsTracer->ConnectionRequestHandled(status);
      return;
    }
    default:
      handleError(*s, pb::MALFORMED_MESSAGE);
  }
}

// Answers with a status and ends the stream: closed if the reply was written, reset if not.
// Callers must not write to it afterwards.
void Relay::handleError(network::Stream& s, int32_t status) {
  log().Debugf("relay error: {} ({})", proto::StatusName(status), status);
  if (auto st = writeResponse(s, static_cast<pb::Status>(status), nullptr, rc); !st) {
    (void)s.Reset();
    log().Debugf("error writing relay response: {}", st.error().Message());
  } else {
    (void)s.Close();
  }
}

namespace {

// Builds the reply as far as it can. Failures are logged and leave out the parts that follow, so
// the message may carry an expiry and addresses but no voucher.
pb::Reservation makeReservationMsg(host::Host& h, const crypto::PrivKeyPtr& key, const peer::ID& p,
                                   vu::WallTime expire) {
  pb::Reservation r;
  r.set_expire(proto::ToUnixSeconds(expire));
  const auto self = h.ID();
  auto p2pPart = multiaddr::Component::New("p2p", self.String());
  if (!p2pPart) {
    log().Errorf("error creating p2p component: {}", p2pPart.error().Message());
    return r;
  }
  for (auto a : h.Addrs()) {
    // Only public addresses are offered to the peer, so a relay without one sends an empty list.
    if (!multiaddr::IsPublicAddr(a)) continue;
    auto id = peer::IDFromP2PAddr(a);
    if (!id) {
      // An address without a peer ID gets the relay's own appended; one that already names this
      // relay is used unchanged.
      a = a.Encapsulate(multiaddr::Multiaddr(*p2pPart));
    } else if (*id != self) {
      log().Warnf("skipping address {}: contains an unexpected ID", a.String());
      continue;
    }
    r.add_addrs(bytesOf(a.bytes()));
  }
  if (!key) {
    log().Errorf("error sealing voucher for {}: {}", p.String(), "no private key");
    return r;
  }
  proto::ReservationVoucher v;
  v.Relay = self;
  v.Peer = p;
  v.Expiration = expire;
  auto env = record::Seal(v, *key);
  if (!env) {
    log().Errorf("error sealing voucher for {}: {}", p.String(), env.error().Message());
    return r;
  }
  auto wire = (*env)->Marshal();
  if (!wire) {
    log().Errorf("error marshalling voucher for {}: {}", p.String(), wire.error().Message());
    return r;
  }
  r.set_voucher(bytesOf(*wire));
  return r;
}

}  // namespace

// Checks run from cheap to stateful: relayed connection, filter, closed flag, constraints. Each
// refusal answers the stream itself and returns the status sent.
int32_t Relay::handleReserve(network::Stream& s) {
  const auto p = s.Conn()->RemotePeer();
  const auto a = s.Conn()->RemoteMultiaddr();
  if (overRelay(a)) {
    log().Debugf("refusing relay reservation for {}; reservation attempt over relay connection", p.String());
    handleError(s, pb::PERMISSION_DENIED);
    return pb::PERMISSION_DENIED;
  }
  if (acl && !acl->AllowReserve(p, a)) {
    log().Debugf("refusing relay reservation for {}; permission denied", p.String());
    handleError(s, pb::PERMISSION_DENIED);
    return pb::PERMISSION_DENIED;
  }
  bool renewal = false;
  // Whole seconds: the voucher and the reply carry Unix seconds.
  const auto expire = std::chrono::floor<std::chrono::seconds>(now() + rc.ReservationTTL);
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      // Released before the reply, since a slow peer could hold up the write until its deadline
      // and block every user of mu_.
      lk.unlock();
      log().Debugf("refusing relay reservation for {}; relay closed", p.String());
      handleError(s, pb::PERMISSION_DENIED);
      return pb::PERMISSION_DENIED;
    }
    // Must be read before the entry is written below. An expired entry not yet collected still
    // counts as a renewal.
    renewal = rsvp_.contains(p);
    if (auto st = constraints_->Reserve(p, a, expire, now()); !st) {
      lk.unlock();
      log().Debugf("refusing relay reservation for {}; IP constraint violation: {}", p.String(),
                   st.error().Message());
      handleError(s, pb::RESERVATION_REFUSED);
      return pb::RESERVATION_REFUSED;
    }
    // Written only after the constraints accept, so a refused renewal leaves the earlier entry in
    // this table.
    rsvp_[p] = expire;
    if (auto cm = host_.ConnManager()) cm->TagPeer(p, kReservationTag, kReservationTagWeight);
  }
  if (metricsTracer) metricsTracer->ReservationAllowed(renewal);
  if (reservationObserver) reservationObserver(p, renewal ? "renewed" : "granted");
  log().Debugf("reserving relay slot for {}", p.String());
  auto ps = host_.Peerstore();
  const auto msg = makeReservationMsg(host_, ps ? ps->PrivKey(host_.ID()) : nullptr, p, expire);
  if (auto st = writeResponse(s, pb::OK, &msg, rc); !st) {
    log().Debugf("error writing reservation response; retracting reservation for {}", p.String());
    (void)s.Reset();
    // The peer never got its answer, so the slot is freed at once and not held until it expires.
    retract(p);
    return pb::CONNECTION_FAILED;
  }
  (void)s.Close();
  return pb::OK;
}

void Relay::retract(const peer::ID& p) {
  std::lock_guard lk(mu_);
  rsvp_.erase(p);
  constraints_->CleanupPeer(p);
  if (auto cm = host_.ConnManager()) cm->UntagPeer(p, kReservationTag);
}

// The caller must hold mu_. The peer is tagged with its first circuit only, and rmConn removes the
// tag with its last.
void Relay::addConn(const peer::ID& p) {
  if (++conns_[p] == 1) {
    if (auto cm = host_.ConnManager()) cm->TagPeer(p, kHopTag, kHopTagWeight);
  }
}

// The caller must hold mu_. Erasing at zero keeps idle peers out of the table; with two circuits
// the first call leaves 1 and the tag stays.
void Relay::rmConn(const peer::ID& p) {
  auto it = conns_.find(p);
  if (it == conns_.end()) return;
  if (--it->second <= 0) {
    conns_.erase(it);
    if (auto cm = host_.ConnManager()) cm->UntagPeer(p, kHopTag);
  }
}

// Undoes what handleConnect set up: the span, both counts and the open-circuit metric. Must run
// once per admitted circuit and without mu_ held, as it takes the lock itself.
void Relay::cleanupCircuit(circuit& c) {
  if (c.span) c.span->Done();
  {
    std::lock_guard lk(mu_);
    rmConn(c.srcID);
    rmConn(c.destID);
  }
  if (metricsTracer) metricsTracer->ConnectionClosed(std::chrono::steady_clock::now() - c.start);
}

// `m` must point to a pb::HopMessage, since the cast is unchecked. Until both peers are counted,
// failures go through `refuse`; after that they must go through `fail`, which also takes the
// counts back.
int32_t Relay::handleConnect(const std::shared_ptr<network::Stream>& s, const void* m) {
  const auto& msg = *static_cast<const pb::HopMessage*>(m);
  const auto src = s->Conn()->RemotePeer();
  const auto a = s->Conn()->RemoteMultiaddr();
  auto c = std::make_shared<circuit>();
  c->src = s;
  c->srcID = src;
  if (scope_) {
    auto span = scope_->BeginSpan();
    if (!span) {
      log().Debugf("failed to begin relay transaction: {}", span.error().Message());
      handleError(*s, pb::RESOURCE_LIMIT_EXCEEDED);
      return pb::RESOURCE_LIMIT_EXCEEDED;
    }
    c->span = *span;
    // One buffer for each direction: with a BufferSize of 2048, 4096 bytes are reserved.
    if (auto st = c->span->ReserveMemory(2 * static_cast<int64_t>(rc.BufferSize), network::kReservationPriorityHigh);
        !st) {
      log().Debugf("error reserving memory for relay: {}", st.error().Message());
      c->span->Done();
      handleError(*s, pb::RESOURCE_LIMIT_EXCEEDED);
      return pb::RESOURCE_LIMIT_EXCEEDED;
    }
  }
  auto refuse = [&](int32_t status) {
    if (c->span) c->span->Done();
    handleError(*s, status);
    return status;
  };
  if (overRelay(a)) {
    log().Debugf("refusing connection from {}; connection attempt over relay connection", src.String());
    return refuse(pb::PERMISSION_DENIED);
  }
  auto dest = util::PeerToPeerInfoV2(msg.has_peer() ? &msg.peer() : nullptr);
  if (!dest) return refuse(pb::MALFORMED_MESSAGE);
  c->destID = dest->ID;
  if (acl && !acl->AllowConnect(src, a, dest->ID)) {
    log().Debugf("refusing connection from {} to {}; permission denied", src.String(), dest->ID.String());
    return refuse(pb::PERMISSION_DENIED);
  }
  {
    std::unique_lock lk(mu_);
    auto it = rsvp_.find(dest->ID);
    // An expired reservation admits nothing, even before the collection removes it.
    if (it == rsvp_.end() || it->second <= now()) {
      lk.unlock();
      log().Debugf("refusing connection from {} to {}; no reservation", src.String(), dest->ID.String());
      return refuse(pb::NO_RESERVATION);
    }
    // The limit applies to each peer in both roles together: with MaxCircuits at 16, a peer with
    // 15 circuits gets one more and a peer with 16 is refused. Both peers are checked before
    // either is counted, so a refusal has no count to undo.
    if (conns_[src] >= rc.MaxCircuits) {
      lk.unlock();
      log().Debugf("refusing connection from {} to {}; too many connections from {}", src.String(),
                   dest->ID.String(), src.String());
      return refuse(pb::RESOURCE_LIMIT_EXCEEDED);
    }
    if (conns_[dest->ID] >= rc.MaxCircuits) {
      lk.unlock();
      log().Debugf("refusing connection from {} to {}; too many connections to {}", src.String(),
                   dest->ID.String(), dest->ID.String());
      return refuse(pb::RESOURCE_LIMIT_EXCEEDED);
    }
    // Counted under the same lock as the checks, before the slow handshake, so parallel requests
    // can't all pass on the same free slot.
    addConn(src);
    addConn(dest->ID);
  }
  if (metricsTracer) metricsTracer->ConnectionOpened();
  c->start = std::chrono::steady_clock::now();

  // For failures after the circuit was counted. The stop stream is reset only if asked, and the
  // source still gets a proper status.
  auto fail = [&](int32_t status, bool resetStop) {
    if (resetStop && c->dest) (void)c->dest->Reset();
    cleanupCircuit(*c);
    handleError(*s, status);
    return status;
  };
  const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Stop)};
  auto [cctx, ccancel] = vu::WithTimeout(ctx_, kConnectTimeout);
  // The destination is expected to be connected already, as its reservation is dropped on its last
  // disconnect, so the context asks for no new dial.
  auto stop = host_.NewStream(network::WithNoDial(cctx, "relay connect"), dest->ID, protos);
  ccancel();
  if (!stop) {
    log().Debugf("error opening relay stream to {}: {}", dest->ID.String(), stop.error().Message());
    return fail(pb::CONNECTION_FAILED, false);
  }
  c->dest = *stop;
  streamMemory mem;
  // This second holder belongs to the stop stream; like the first, it releases its memory when the
  // handshake is over.
  if (!attach(*c->dest, mem)) return fail(pb::RESOURCE_LIMIT_EXCEEDED, true);
  (void)c->dest->SetDeadline(streamDeadline());
  pb::StopMessage sm;
  sm.set_type(pb::StopMessage::CONNECT);
  // Tells the destination who is calling, since its own connection shows only the relay.
  sm.mutable_peer()->set_id(bytesOf(src.bytes()));
  if (rc.Limit) fillLimit(rc, sm.mutable_limit());
  if (!msgio::WriteDelimited(*c->dest, sm)) {
    log().Debugf("error writing stop handshake");
    return fail(pb::CONNECTION_FAILED, true);
  }
  pb::StopMessage answer;
  {
    util::DelimitedReader rd(*c->dest);
    if (auto st = rd.ReadMsg(answer); !st) {
      log().Debugf("error reading stop response: {}", st.error().Message());
      return fail(pb::CONNECTION_FAILED, true);
    }
  }
  if (answer.type() != pb::StopMessage::STATUS) {
    log().Debugf("unexpected stop response; not a status message ({})", static_cast<int>(answer.type()));
    return fail(pb::CONNECTION_FAILED, true);
  }
  // The destination's own status is only logged; the source sees a plain connection failure
  // whatever the cause.
  if (answer.status() != pb::OK) {
    log().Debugf("relay stop failure: {}", static_cast<int>(answer.status()));
    return fail(pb::CONNECTION_FAILED, true);
  }
  // Sent only after the destination has accepted, because the source may start sending data once
  // it reads the OK.
  if (auto st = writeResponse(*s, pb::OK, nullptr, rc); !st) {
    log().Debugf("error writing relay response: {}", st.error().Message());
    (void)s->Reset();
    (void)c->dest->Reset();
    // `fail` is not used here: it would try to write another reply to a stream that has just
    // failed.
    cleanupCircuit(*c);
    return pb::CONNECTION_FAILED;
  }
  (void)c->dest->SetDeadline(manet::kNoDeadline);
  log().Infof("relaying connection from {} to {}", src.String(), dest->ID.String());
  startCopies(std::move(c));
  return pb::OK;
}

void Relay::startCopies(std::shared_ptr<circuit> c) {
  if (rc.Limit) {
    // One deadline for both streams, so the two directions end at the same moment however busy
    // they are.
    const auto deadline = std::chrono::steady_clock::now() + rc.Limit->Duration;
    (void)c->src->SetDeadline(deadline);
    (void)c->dest->SetDeadline(deadline);
  }
  // Each copy holds a strong reference, so the relay can't be destroyed while a circuit is
  // running.
  auto self = shared_from_this();
  for (const bool forward : {true, false}) {
    auto st = vu::DefaultBlockingPool().Submit([self, c, forward] { self->relayCopy(c, forward); });
    if (!st) {
      // No thread for this direction: the circuit cannot run.
      log().Debugf("relay copy error: {}", st.error().Message());
      (void)c->src->Reset();
      (void)c->dest->Reset();
      // The missing copy is counted as finished. If the other direction was submitted, it fails on
      // the reset streams and does the cleanup; if neither was, the second pass reaches zero here.
      if (c->pending.fetch_sub(1) == 1) cleanupCircuit(*c);
    }
  }
}

namespace {

// Copies until `from` ends; reports each fully written chunk. The total is returned
// with the error that stopped it (none at the end of the stream).
std::pair<int64_t, vu::Error> copyWithBuffer(network::Stream& to, network::Stream& from, std::span<uint8_t> buf,
                                             int64_t limit, MetricsTracer* mt) {
  // A negative limit means no cap. With a limit of 5000 and a 2048-byte buffer, the reads ask for
  // at most 2048, 2048 and 904 bytes, and then the copy ends without an error.
  int64_t total = 0;
  for (;;) {
    size_t want = buf.size();
    if (limit >= 0) {
      if (total >= limit) return {total, {}};
      want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(want)));
    }
    auto r = from.Read(buf.first(want));
    // Data is written before the read error is looked at, because one read may return the last
    // bytes together with the end of the stream.
    if (r.N > 0) {
      auto w = to.Write(std::span<const uint8_t>(buf.data(), r.N));
      // A count larger than what was offered can't be true, so it adds nothing to the total.
      size_t n = w.N > r.N ? 0 : w.N;
      if (w.N > r.N && !w.Err) return {total, vu::Error::New("invalid write result")};
      total += static_cast<int64_t>(n);
      if (w.Err) return {total, w.Err};
      if (n < r.N) return {total, vu::Error::New("short write")};
      if (mt) mt->BytesTransferred(static_cast<int64_t>(n));
    }
    if (r.Err) {
      if (vu::Is(r.Err, manet::ErrEOF)) return {total, {}};
      return {total, r.Err};
    }
  }
}

}  // namespace

void Relay::relayCopy(const std::shared_ptr<circuit>& c, bool forward) {
  auto& from = forward ? *c->src : *c->dest;
  auto& to = forward ? *c->dest : *c->src;
  const auto& fromID = forward ? c->srcID : c->destID;
  const auto& toID = forward ? c->destID : c->srcID;
  // The data limit applies to each direction separately, so a circuit may carry up to twice that
  // amount.
  const int64_t limit = rc.Limit ? rc.Limit->Data : -1;
  auto buf = vu::DefaultBufferPool().Get(static_cast<size_t>(rc.BufferSize));
  auto [n, err] = copyWithBuffer(to, from, buf.Capacity().first(static_cast<size_t>(rc.BufferSize)), limit,
                                 metricsTracer.get());
  buf.Reset();
  // An error in one direction ends both: resetting the two streams also stops the other copy,
  // which may be blocked in a read.
  if (err) {
    log().Debugf("relay copy error: {}", err.Message());
    (void)c->src->Reset();
    (void)c->dest->Reset();
  } else {
    (void)to.CloseWrite();
    // The cap was reached, so the rest of this direction is refused. The opposite direction goes
    // on until it ends by itself.
    if (limit >= 0 && n == limit) (void)from.CloseRead();
  }
  log().Debugf("relayed {} bytes from {} to {}", n, fromID.String(), toID.String());
  // The first direction to finish leaves the streams open for the other; the second closes them
  // and cleans up.
  if (c->pending.fetch_sub(1) == 1) {
    (void)c->src->Close();
    (void)c->dest->Close();
    cleanupCircuit(*c);
  }
}

}  // namespace p2p::circuitv2::relay
