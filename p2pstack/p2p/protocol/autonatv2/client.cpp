/*
 * Learns from another peer whether this node can be reached at a given address. Start subscribes
 * to peer events, which updatePeer turns into a list of connected peers that speak the dial
 * protocol; GetReachability picks one at random and passes the request to the client. The client
 * sends the addresses with a random nonce, sends filler data if asked, and reads the verdict.
 * Proof of success comes on another stream, where handleDialBack finds the waiting request by its
 * nonce in dialBackQueues. Close stops the updates before it removes the handlers.
 */
#include <array>
#include <fmt/format.h>

#include "util/random.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"
#include <future>

namespace p2p::autonatv2 {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// Sentinels, so callers can test for them with Is even after further text has been wrapped around
// them.
const util::Error& ErrNoValidPeers = util::Error::Sentinel("no valid peers for autonat v2");
const util::Error& ErrDialRefused = util::Error::Sentinel("dial refused");

namespace {

constexpr size_t kDialDataChunk = 4000;
// One shared read-only buffer for all requests: what counts is the number of bytes sent, not their
// content.
const std::array<uint8_t, kDialDataChunk> kZeroFiller{};

// Joins eight random bytes, the first one highest: 01 02 and so on gives 0x0102 and so on. The
// nonce has to be hard to guess, because a dial back is matched to its request by this number
// alone.
uint64_t secureRandom64() {
  std::array<uint8_t, 8> b{};
  (void)util::RandomBytes(b);
  uint64_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

// Names the kind of message for error texts; a message with no member set gives "<nil>".
std::string_view msgKind(const pb::Message& m) {
  switch (m.msg_case()) {
    case pb::Message::kDialRequest: return "*pb.Message_DialRequest";
    case pb::Message::kDialResponse: return "*pb.Message_DialResponse";
    case pb::Message::kDialDataRequest: return "*pb.Message_DialDataRequest";
    case pb::Message::kDialDataResponse: return "*pb.Message_DialDataResponse";
    case pb::Message::MSG_NOT_SET: break;
  }
  return "<nil>";
}

}  // namespace

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt](autoNATSettings& s) {
    s.metricsTracer = mt;
    return util::Status{};
  };
}

// Decides whether the server's wish for data is acceptable. The index is checked first because the
// last test uses it on reqs: with two requests, index 2 fails as outside [0-2). The size cap
// limits what a server can make this node send, and SendDialData is the caller's consent for that
// address.
util::Status validateDialDataRequest(const std::vector<Request>& reqs, const pb::Message& msg) {
  const auto idx = msg.dialdatarequest().addridx();
  if (idx >= reqs.size()) return util::Error::New(fmt::format("addr index out of range: {} [0-{})", idx, reqs.size()));
  const auto n = msg.dialdatarequest().numbytes();
  if (n > maxHandshakeSizeBytes) return util::Error::New(fmt::format("requested data too high: {}", n));
  if (!reqs[idx].SendDialData) {
    return util::Error::New(fmt::format("low priority addr: {} index {}", reqs[idx].Addr.String(), idx));
  }
  return {};
}

// dialData must not be empty, since its size is what shortens the remainder in each round. Zero
// bytes to send writes nothing.
util::Status sendDialData(std::span<const uint8_t> dialData, uint64_t numBytes, network::Stream& s) {
  // Signed because the last round may go below zero. For 10000 bytes and a 4000-byte buffer the
  // messages carry 4000, 4000 and 2000 bytes, while the remainder goes 10000, 6000, 2000, -2000;
  // an unsigned value would wrap and the loop would go on.
  int64_t remain = static_cast<int64_t>(numBytes);
  pb::Message m;
  while (remain > 0) {
    const size_t n = std::min<uint64_t>(dialData.size(), static_cast<uint64_t>(remain));
    m.mutable_dialdataresponse()->set_data(reinterpret_cast<const char*>(dialData.data()), n);
    if (auto st = msgio::WriteDelimited(s, m); !st.ok()) return util::Error::Wrap("write failed", st.error());
    remain -= static_cast<int64_t>(dialData.size());
  }
  return {};
}

client::client(std::shared_ptr<host::Host> h, normalizer n, util::TimerService* timers)
    : host_(std::move(h)),
      normalizeMultiaddr_(n ? std::move(n) : normalizer([](const Multiaddr& a) { return a; })),
      timers_(timers ? timers : &util::DefaultTimerService()) {}

void client::Start(std::weak_ptr<const void> owner) {
  // Noted at the start because an owner that was not given and one that has gone look alike later:
  // lock() returns null for both. Only the second must turn the stream away.
  const bool owned = !owner.expired();
  host_->SetStreamHandler(std::string(DialBackProtocol), [this, owner, owned](std::shared_ptr<network::Stream> s) {
    // Holds the owner for the length of the call, so the client behind `this` can't be destroyed
    // while a dial back is being handled.
    auto keep = owner.lock();
    if (owned && !keep) return (void)s->Reset();
    handleDialBack(s);
  });
}

void client::Close() { host_->RemoveStreamHandler(std::string(DialBackProtocol)); }

util::Result<Result> client::GetReachability(const util::ContextPtr& parent, const peer::ID& p,
                                             const std::vector<Request>& reqs) {
  auto [ctx, cancel] = util::WithTimeout(parent, streamTimeout, *timers_);
  // Cancels on every return. It is declared first and so destroyed last, after the nonce is
  // forgotten and the stream is closed.
  struct Cancel {
    util::CancelFunc c;
    ~Cancel() { c(); }
  } cancelOnExit{cancel};

  const network::ProtocolID protos[] = {network::ProtocolID(DialProtocol)};
  auto opened = host_->NewStream(ctx, p, protos);
  if (!opened) return util::Error::Wrap(fmt::format("open {} stream failed", DialProtocol), opened.error());
  auto s = *opened;
  auto scope = s->Scope();
  if (auto st = scope->SetService(std::string(ServiceName)); !st.ok()) {
    (void)s->Reset();
    return util::Error::Wrap(fmt::format("attach stream {} to service {} failed", DialProtocol, ServiceName),
                             st.error());
  }
  // Accounts for the largest message before reading one. Until the guard below exists, each
  // failing step has to reset the stream itself.
  if (auto st = scope->ReserveMemory(maxMsgSize, 255); !st.ok()) {
    (void)s->Reset();
    return util::Error::Wrap(fmt::format("failed to reserve memory for stream {}", DialProtocol), st.error());
  }
  // Declared only after the reservation succeeded, so it gives back just what was taken. On error
  // paths the stream has already been reset by the time this closes it.
  struct Release {
    std::shared_ptr<network::StreamScope> sc;
    std::shared_ptr<network::Stream> s;
    ~Release() {
      (void)s->Close();
      sc->ReleaseMemory(maxMsgSize);
    }
  } release{scope, s};
  (void)s->SetDeadline(std::chrono::steady_clock::now() + streamTimeout);

  const uint64_t nonce = secureRandom64();
  // Room for one address lets the dial back arrive before anyone waits for it, and makes a second
  // one fail in TrySend.
  auto q = std::make_shared<queue>(1);
  {
    std::lock_guard lk(mu);
    // Registered before the request is written: the server may dial back before its answer is
    // read, and an unknown nonce would be turned away.
    dialBackQueues[nonce] = q;
  }
  // Removes the entry on every way out, so the map does not grow and a late dial back finds
  // nothing. A handler that already fetched the queue keeps it alive through its own pointer.
  struct Forget {
    client* c;
    uint64_t nonce;
    ~Forget() {
      std::lock_guard lk(c->mu);
      c->dialBackQueues.erase(nonce);
    }
  } forget{this, nonce};

  pb::Message req;
  // The order must stay that of reqs, because the server refers to an address only by its index.
  for (const auto& r : reqs) {
    const auto b = r.Addr.bytes();
    req.mutable_dialrequest()->add_addrs(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  req.mutable_dialrequest()->set_nonce(nonce);
  if (auto st = msgio::WriteDelimited(*s, req); !st.ok()) {
    (void)s->Reset();
    return util::Error::Wrap("dial request write failed", st.error());
  }
  msgio::DelimitedReader r(*s, maxMsgSize);
  pb::Message msg;
  if (auto st = r.ReadMsg(msg); !st.ok()) {
    (void)s->Reset();
    return util::Error::Wrap("dial msg read failed", st.error());
  }
  // The server may ask for data once before it answers. After the data only a response is
  // accepted; a second data request ends the exchange as an invalid type.
  if (msg.msg_case() == pb::Message::kDialDataRequest) {
    if (auto st = validateDialDataRequest(reqs, msg); !st.ok()) {
      (void)s->Reset();
      return util::Error::Wrap("invalid dial data request", st.error());
    }
    autonatv2Log().Debugf("sending {} bytes of dial data to {} for {}", msg.dialdatarequest().numbytes(), p.String(),
                          reqs[msg.dialdatarequest().addridx()].Addr.String());
    if (auto st = sendDialData(kZeroFiller, msg.dialdatarequest().numbytes(), *s); !st.ok()) {
      (void)s->Reset();
      return util::Error::Wrap("dial data send failed", st.error());
    }
    msg.Clear();
    if (auto st = r.ReadMsg(msg); !st.ok()) {
      (void)s->Reset();
      return util::Error::Wrap("dial response read failed", st.error());
    }
    if (msg.msg_case() != pb::Message::kDialResponse) {
      (void)s->Reset();
      return util::Error::New(fmt::format("invalid response type: {}", msgKind(msg)));
    }
  } else if (msg.msg_case() != pb::Message::kDialResponse) {
    (void)s->Reset();
    return util::Error::New(fmt::format("invalid msg type: {}", msgKind(msg)));
  }

  const auto& resp = msg.dialresponse();
  // This status tells whether the request was served at all; dialstatus, checked further down,
  // tells how the dial went. A refusal keeps its sentinel so that callers can tell it from other
  // failures.
  switch (resp.status()) {
    case pb::DialResponse::OK: break;
    case pb::DialResponse::E_DIAL_REFUSED: return util::Error::Wrap("dial request failed", ErrDialRefused);
    default:
      return util::Error::New(fmt::format("dial request failed: response status {} {}", static_cast<int>(resp.status()),
                                          pb::DialResponse::ResponseStatus_Name(resp.status())));
  }
  if (resp.dialstatus() == pb::UNUSED) return util::Error::New("invalid response: invalid dial status UNUSED");
  // Checked here because newResult would otherwise go on with an empty address.
  if (resp.addridx() >= reqs.size()) {
    return util::Error::New(
        fmt::format("invalid response: addr index out of range: {} [0-{})", resp.addridx(), reqs.size()));
  }
  std::optional<Multiaddr> dialBackAddr;
  // Only a claimed success needs proof. The dial back uses another stream, so it may already be
  // queued or still be on its way; the wait is bounded by dialBackStreamTimeout and by ctx. If
  // nothing comes, the address stays unset and newResult rejects the claim.
  if (resp.dialstatus() == pb::OK) {
    auto [wctx, wcancel] = util::WithTimeout(ctx, dialBackStreamTimeout, *timers_);
    if (auto got = q->Recv(wctx)) dialBackAddr = std::move(*got);
    wcancel();
  }
  util::Error err;
  auto res = newResult(resp, reqs, dialBackAddr, &err);
  if (err) return err;
  return res;
}

// Turns the dial status into a verdict: a failed dial means Private, a failed dial back leaves it
// Unknown without an error, and OK becomes Public only when the address seen by the dial back fits
// the requested one.
Result client::newResult(const pb::DialResponse& resp, const std::vector<Request>& reqs,
                         const std::optional<Multiaddr>& dialBackAddr, util::Error* err) const {
  const auto idx = resp.addridx();
  const Multiaddr addr = idx < reqs.size() ? reqs[idx].Addr : Multiaddr();
  Result r{addr, network::Reachability::Unknown, resp.dialstatus()};
  switch (resp.dialstatus()) {
    case pb::E_DIAL_ERROR: r.Reachability = network::Reachability::Private; break;
    case pb::E_DIAL_BACK_ERROR: r.Reachability = network::Reachability::Unknown; break;
    case pb::OK:
      if (!areAddrsConsistent(dialBackAddr, addr)) {
        *err = util::Error::New(fmt::format("invalid response: dialBackAddr: {}, respAddr: {}",
                                            dialBackAddr ? dialBackAddr->String() : "", addr.String()));
        return {};
      }
      r.Reachability = network::Reachability::Public;
      break;
    // Reached by UNUSED and by numbers outside the known values, which a protobuf enum field can
    // carry.
    default:
      autonatv2Log().Warnf("invalid status code received in response for addr {}: {}", addr.String(),
                           static_cast<int>(resp.dialstatus()));
      *err = util::Error::New(fmt::format("invalid response: invalid status code for addr {}: {}", addr.String(),
                                          static_cast<int>(resp.dialstatus())));
      return {};
  }
  return r;
}

// Compares the sequence of protocols and not their values, since behind a NAT the local IP and
// port differ from the public ones. ip4 then tcp fits any other ip4 then tcp, but not ip4 then
// udp. A missing or empty address on either side is a mismatch.
bool client::areAddrsConsistent(const std::optional<Multiaddr>& connLocalAddr,
                                const std::optional<Multiaddr>& dialedAddr) const {
  if (!connLocalAddr || !dialedAddr || connLocalAddr->NumComponents() == 0 || dialedAddr->NumComponents() == 0) {
    return false;
  }
  const auto a = normalizeMultiaddr_(*connLocalAddr).Components();
  const auto b = normalizeMultiaddr_(*dialedAddr).Components();
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto got = a[i].Code();
    const auto want = b[i].Code();
    // A requested name has become an IP address by the time a connection exists, so the first part
    // may differ: dns4 requires ip4, dns6 requires ip6, dns and dnsaddr take either. The continue
    // statements move to the next component and so skip the strict comparison below.
    if (i == 0) {
      switch (want) {
        case multiaddr::P_DNS:
        case multiaddr::P_DNSADDR:
          if (got != multiaddr::P_IP4 && got != multiaddr::P_IP6) return false;
          continue;
        case multiaddr::P_DNS4:
          if (got != multiaddr::P_IP4) return false;
          continue;
        case multiaddr::P_DNS6:
          if (got != multiaddr::P_IP6) return false;
          continue;
        default: break;
      }
    }
    if (got != want) return false;
  }
  return true;
}

void client::handleDialBack(const std::shared_ptr<network::Stream>& s) {
  // Every way out but the answered one resets; a reset after the answer could overtake
  // it at the dialer, so the answered stream is only closed.
  struct ResetLast {
    std::shared_ptr<network::Stream> s;
    bool answered = false;
    ~ResetLast() {
      if (!answered) (void)s->Reset();
    }
  } resetLast{s};
  // Keeps an exception from escaping into the pool that runs the handler. The reset guard stands
  // outside the try block, so a stream whose handling threw is reset too.
  try {
    auto scope = s->Scope();
    if (auto st = scope->SetService(std::string(ServiceName)); !st.ok()) {
      autonatv2Log().Debugf("failed to attach stream to service {}: {}", ServiceName, st.error().Message());
      return;
    }
    if (auto st = scope->ReserveMemory(dialBackMaxMsgSize, 255); !st.ok()) {
      autonatv2Log().Debugf("failed to reserve memory for stream {}: {}", DialBackProtocol, st.error().Message());
      return;
    }
    struct Release {
      std::shared_ptr<network::StreamScope> sc;
      ~Release() { sc->ReleaseMemory(dialBackMaxMsgSize); }
    } release{scope};
    (void)s->SetDeadline(std::chrono::steady_clock::now() + dialBackStreamTimeout);
    auto conn = s->Conn();
    const peer::ID from = conn ? conn->RemotePeer() : peer::ID();
    // Without a connection the address is empty, and areAddrsConsistent later rejects it.
    const Multiaddr local = conn ? conn->LocalMultiaddr() : Multiaddr();
    msgio::DelimitedReader r(*s, dialBackMaxMsgSize);
    pb::DialBack db;
    if (auto st = r.ReadMsg(db); !st.ok()) {
      autonatv2Log().Debugf("failed to read dialback msg from {}: {}", from.String(), st.error().Message());
      return;
    }
    // Only the pointer is fetched under the lock. The request may end and erase its entry right
    // after, and the queue remains valid for the send below.
    std::shared_ptr<queue> q;
    {
      std::lock_guard lk(mu);
      auto it = dialBackQueues.find(db.nonce());
      if (it != dialBackQueues.end()) q = it->second;
    }
    if (!q) {
      autonatv2Log().Debugf("dialback received with invalid nonce: localAdds: {} peer: {} nonce: {}", local.String(),
                            from.String(), db.nonce());
      return;
    }
    // Fails when an address is already waiting. The address is handed over before the reply is
    // written, so the request can use it even if that write fails.
    if (!q->TrySend(local)) {
      autonatv2Log().Debugf("multiple dialbacks received: localAddr: {} peer: {}", local.String(), from.String());
      return;
    }
    pb::DialBackResponse res;
    res.set_status(pb::DialBackResponse::OK);
    if (auto st = msgio::WriteDelimited(*s, res); !st.ok()) {
      autonatv2Log().Debugf("failed to write dialback response: {}", st.error().Message());
      return;
    }
    (void)s->Close();
    resetLast.answered = true;
  } catch (...) {
    util::Error err;
    internal::HandlePanic(std::current_exception(), &err, "autonatv2 dial-back handler");
  }
}

// ---- AutoNAT ----

struct AutoNAT::State : std::enable_shared_from_this<State> {
  std::shared_ptr<host::Host> host;
  std::unique_ptr<server> srv;
  std::unique_ptr<client> cli;
  bool allowPrivateAddrs = false;
  util::Executor* exec = nullptr;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::shared_ptr<util::SerialQueue> queue;
  std::unique_ptr<event::Subscription> sub;
  std::mutex mx;
  // Gives the position of each peer in peers, so that peers[peerIdx[p]] == p. The vector allows a
  // random pick by index, the map a removal without searching; both have to change together under
  // mx.
  std::unordered_map<peer::ID, size_t> peerIdx;  // guarded by mx
  std::vector<peer::ID> peers;                   // guarded by mx
  std::once_flag closed;

  // Receives one event and arms itself again from the callback, so updates run one after another
  // on the queue. An error, such as the cancelled context in Close, ends the chain; until then the
  // pending callback keeps State alive.
  void awaitEvent() {
    auto self = shared_from_this();
    sub->Out().RecvAsync(ctx, *queue, [self](util::Result<std::any> ev) {
      if (!ev) return;
      if (const auto* e = std::any_cast<event::EvtPeerProtocolsUpdated>(&*ev)) self->updatePeer(e->Peer);
      if (const auto* e = std::any_cast<event::EvtPeerIdentificationCompleted>(&*ev)) self->updatePeer(e->Peer);
      if (const auto* e = std::any_cast<event::EvtPeerConnectednessChanged>(&*ev)) self->updatePeer(e->Peer);
      self->awaitEvent();
    });
  }

  // Looks up the present protocols and connectedness instead of relying on the event, so repeated
  // or late events still lead to the right entry.
  void updatePeer(const peer::ID& p) {
    std::lock_guard lk(mx);
    const network::ProtocolID protos[] = {network::ProtocolID(DialProtocol)};
    auto got = host->Peerstore()->SupportsProtocols(p, protos);
    const bool supports = got && !got->empty() && (*got)[0] == protos[0];
    const bool connected = host->Network()->Connectedness(p) == network::Connectedness::Connected;
    auto it = peerIdx.find(p);
    if (supports && connected) {
      if (it == peerIdx.end()) {
        peerIdx[p] = peers.size();
        peers.push_back(p);
      }
    } else if (it != peerIdx.end()) {
      // Fills the gap with the last peer: removing A from [A, B, C] moves C to position 0, records
      // that, and leaves [C, B]. The erase comes last because when p is itself the last entry, the
      // line that records the position writes p's own.
      const size_t i = it->second;
      peers[i] = peers.back();
      peerIdx[peers[i]] = i;
      peers.pop_back();
      peerIdx.erase(p);
    }
  }
};

util::Result<std::unique_ptr<AutoNAT>> AutoNAT::New(Deps d, std::vector<Option> opts) {
  auto s = d.settings;
  for (auto& o : opts) {
    if (auto st = o(s); !st.ok()) {
      // The dialer host already belongs to this call, so a failing option must not leave it open.
      if (d.dialerHost) (void)d.dialerHost->Close();
      return util::Error::Wrap("failed to apply option", st.error());
    }
  }
  // A timer service given in the settings or by an option wins over the one in Deps.
  if (!s.timers) s.timers = d.timers;
  auto st = std::make_shared<State>();
  st->host = d.host;
  std::tie(st->ctx, st->cancel) = util::WithCancel(util::Background());
  st->srv = std::make_unique<server>(d.host, std::move(d.dialerHost), s);
  st->cli = std::make_unique<client>(d.host, std::move(d.normalize), s.timers);
  st->allowPrivateAddrs = s.allowPrivateAddrs;
  st->exec = d.exec ? d.exec : &util::DefaultExecutor();
  return std::unique_ptr<AutoNAT>(new AutoNAT(std::move(st)));
}

AutoNAT::~AutoNAT() { Close(); }

util::Status AutoNAT::Start() {
  // Comes first, so a failed subscription returns before any stream handler is registered.
  auto sub = st_->host->EventBus()->Subscribe(
      {event::TypeOf<event::EvtPeerProtocolsUpdated>(), event::TypeOf<event::EvtPeerIdentificationCompleted>(),
       event::TypeOf<event::EvtPeerConnectednessChanged>()},
      {eventbus::Name("autonatv2")});
  if (!sub) return util::Error::Wrap("event subscription failed", sub.error());
  st_->sub = std::move(*sub);
  // Weak, because State holds the host and the host holds the handlers; a strong pointer would
  // make a cycle that keeps all of them alive.
  std::weak_ptr<const void> owner = std::static_pointer_cast<const void>(st_);
  st_->cli->Start(owner);
  st_->srv->Start(owner);
  st_->queue = util::SerialQueue::Create(*st_->exec, "autonatv2 candidates");
  st_->awaitEvent();
  return {};
}

void AutoNAT::Close() {
  // Runs once, though both the caller and the destructor may call Close. Cancelling first stops
  // new events from being awaited.
  std::call_once(st_->closed, [st = st_] {
    st->cancel();
    if (st->queue) {
      // Wait for the candidate queue to finish what it holds: it touches the host.
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      // The queue runs its jobs in order, so when this one runs the earlier updates are finished.
      // If Post refuses it there is nothing to wait for. Calling Close from a job on this queue
      // would wait for itself.
      if (st->queue->Post([done] { done->set_value(); })) f.wait();
    }
    if (st->sub) (void)st->sub->Close();
    st->srv->Close();
    st->cli->Close();
    // With the list empty, later requests end in ErrNoValidPeers.
    std::lock_guard lk(st->mx);
    st->peers.clear();
    st->peerIdx.clear();
  });
}

std::vector<peer::ID> AutoNAT::Candidates() {
  std::lock_guard lk(st_->mx);
  return st_->peers;
}

util::Result<Result> AutoNAT::GetReachability(const util::ContextPtr& ctx, const std::vector<Request>& reqs) {
  // One private address fails the whole request, before any peer is contacted.
  if (!st_->allowPrivateAddrs) {
    for (const auto& r : reqs) {
      if (!multiaddr::IsPublicAddr(r.Addr)) {
        return util::Error::New(fmt::format("private address cannot be verified by autonatv2: {}", r.Addr.String()));
      }
    }
  }
  std::optional<peer::ID> p;
  {
    // The lock covers only the choice, not the network exchange, so updates go on meanwhile. The
    // chosen peer may have left by then; the request then fails, and no second peer is tried.
    std::lock_guard lk(st_->mx);
    if (!st_->peers.empty()) p = st_->peers[secureRandom64() % st_->peers.size()];
  }
  if (!p) return ErrNoValidPeers;
  auto res = st_->cli->GetReachability(ctx, *p, reqs);
  if (!res) {
    autonatv2Log().Debugf("reachability check with {} failed, err: {}", p->String(), res.error().Message());
    return util::Error::Wrap(fmt::format("reachability check with {} failed", p->String()), res.error());
  }
  autonatv2Log().Debugf("reachability check with {} successful", p->String());
  return res;
}

}  // namespace p2p::autonatv2
