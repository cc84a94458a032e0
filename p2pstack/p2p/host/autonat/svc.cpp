/*
 * Serves dial-back requests: a peer asks to be dialled, and the answer tells it whether that
 * worked. While enabled, a handler on the host passes streams to handleStream, which reads one
 * request; handleDial checks it and builds the address list, and doDial applies the throttle,
 * dials and reports. The handler and the reset timer hold State weakly, so they do not keep it
 * alive. Request counts sit behind mx and the enabled period behind instanceLock. The queue that
 * runs the throttle resets must exist before enable.
 */
#include <array>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "util/context.h"
#include "util/log_sink.h"
#include "util/random.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/autonat/proto.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::autonat {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

uint32_t randomSeed() {
  std::array<uint8_t, 4> b{};
  (void)util::RandomBytes(b);
  // The casts come before the shifts because a uint8_t would promote to int, where 0x80 << 24 does
  // not fit. Bytes 1, 2, 3, 4 give 0x01020304.
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

struct autoNATService::State : std::enable_shared_from_this<State> {
  // The policy is built from cfg because c has been moved from by then. This relies on cfg being
  // declared before policy, as members are initialised in declaration order.
  explicit State(std::shared_ptr<const config> c) : cfg(std::move(c)), policy(cfg->host) {}

  // One enabled period. Enabling again makes a new one, so a leftover timer callback looks at its
  // own cancelled context and not at the new period's.
  struct Instance {
    util::ContextPtr ctx;
    util::CancelFunc cancel;
    util::Timer reset;
  };

  std::shared_ptr<const config> cfg;
  dialPolicy policy;
  std::shared_ptr<util::SerialQueue> queue;  // the throttle resets

  mutable std::mutex instanceLock;
  std::shared_ptr<Instance> instance;  // guarded by instanceLock; null while disabled

  std::mutex mx;
  std::unordered_map<peer::ID, int> reqs;  // guarded by mx
  int globalReqs = 0;                      // guarded by mx

  void enable();
  void disable();
  void armReset(const std::shared_ptr<Instance>& inst, util::Duration after);
  void handleStream(const std::shared_ptr<network::Stream>& s);
  pb::Message::DialResponse handleDial(const peer::ID& p, const Multiaddr& observed,
                                       const pb::Message::PeerInfo* info);
  pb::Message::DialResponse doDial(const peer::AddrInfo& pi);
};

void autoNATService::State::enable() {
  std::lock_guard lk(instanceLock);
  if (instance) return;
  auto inst = std::make_shared<Instance>();
  std::tie(inst->ctx, inst->cancel) = util::WithCancel(util::Background());
  std::weak_ptr<State> weak = weak_from_this();
  // The handler takes a strong reference only while it serves a stream, which keeps State alive
  // until that request is answered.
  cfg->host->SetStreamHandler(std::string(AutoNATProto), [weak](std::shared_ptr<network::Stream> s) {
    if (auto self = weak.lock()) {
      self->handleStream(s);
    } else {
      (void)s->Reset();
    }
  });
  std::weak_ptr<Instance> weakInst = inst;
  inst->reset = util::Timer(cfg->Timers(), std::static_pointer_cast<util::JobTarget>(queue), [weak, weakInst] {
    auto self = weak.lock();
    auto in = weakInst.lock();
    // A clear that was already queued when disable ran stops here: it neither touches the counts
    // nor arms the timer again.
    if (!self || !in || in->ctx->Done()) return;
    {
      std::lock_guard g(self->mx);
      self->reqs.clear();
      self->globalReqs = 0;
    }
    // Later clears come at a random point of a further quarter period, so that the
    // servers of a network do not all open their windows at once.
    thread_local std::mt19937 rng(randomSeed());
    const float r = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    // With r = 0.25 and a jitter setting of 60 s, the next clear comes 15 s after the plain
    // period.
    const auto jitter = util::Duration(static_cast<int64_t>(r * static_cast<float>(self->cfg->throttleResetJitter.count())));
    self->armReset(in, self->cfg->throttleResetPeriod + jitter);
  });
  // The first period has no jitter. Disabling leaves the counts alone, so switching the service
  // off and on gives no peer a new allowance.
  armReset(inst, cfg->throttleResetPeriod);
  instance = std::move(inst);
}

void autoNATService::State::armReset(const std::shared_ptr<Instance>& inst, util::Duration after) {
  inst->reset.ResetAfter(after);
}

// Safe to repeat: without an instance it returns at once. Requests already running go on to their
// answer, since the dial's context does not derive from the instance's.
void autoNATService::State::disable() {
  std::lock_guard lk(instanceLock);
  if (!instance) return;
  cfg->host->RemoveStreamHandler(std::string(AutoNATProto));
  instance->cancel();
  instance->reset.Stop();
  instance.reset();
}

void autoNATService::State::handleStream(const std::shared_ptr<network::Stream>& s) {
  auto reservation = Reservation::Take(s);
  if (!reservation) return;
  // Every way out closes the stream (a reset stays a reset), then releases the buffer.
  std::unique_ptr<Reservation> held = std::move(*reservation);
  // Locals are destroyed in reverse order, so closer must stay declared after held for the close
  // to come before the release.
  struct Closer {
    std::shared_ptr<network::Stream> s;
    ~Closer() { (void)s->Close(); }
  } closer{s};

  (void)s->SetDeadline(std::chrono::steady_clock::now() + streamTimeout);
  // Without a connection the peer ID and the observed address stay empty. Such a request is never
  // dialled, because skipDial refuses an address that has no leading IP.
  auto conn = s->Conn();
  const peer::ID pid = conn ? conn->RemotePeer() : peer::ID();
  autonatLog().Debugf("New stream from {}", pid.String());

  msgio::DelimitedReader r(*s, maxMsgSize);
  pb::Message req;
  if (auto st = r.ReadMsg(req); !st.ok()) {
    autonatLog().Debugf("Error reading message from {}: {}", pid.String(), st.error().Message());
    (void)s->Reset();
    return;
  }
  if (req.type() != pb::Message::DIAL) {
    autonatLog().Debugf("Unexpected message from {}: {} ({})", pid.String(), typeName(req.type()), req.type());
    (void)s->Reset();
    return;
  }
  // Points into req, which outlives the call below. A DIAL without peer info still gets an answer,
  // E_BAD_REQUEST, whereas an unreadable message or another type resets the stream.
  const pb::Message::PeerInfo* info = req.has_dial() && req.dial().has_peer() ? &req.dial().peer() : nullptr;
  pb::Message res;
  res.set_type(pb::Message::DIAL_RESPONSE);
  *res.mutable_dialresponse() = handleDial(pid, conn ? conn->RemoteMultiaddr() : Multiaddr(), info);
  if (auto st = msgio::WriteDelimited(*s, res); !st.ok()) {
    autonatLog().Debugf("Error writing response to {}: {}", pid.String(), st.error().Message());
    (void)s->Reset();
    return;
  }
  // Counted only once the answer has been written. Refusals are counted separately, at the point
  // where they are decided.
  if (cfg->metricsTracer) cfg->metricsTracer->OutgoingDialResponse(static_cast<ResponseStatus>(res.dialresponse().status()));
}

pb::Message::DialResponse autoNATService::State::handleDial(const peer::ID& p, const Multiaddr& observed,
                                                            const pb::Message::PeerInfo* info) {
  if (!info) return newDialResponseError(ResponseStatus::E_BAD_REQUEST, "missing peer info");
  // The ID is optional, but when present it must name the peer at the other end of this
  // connection, so nobody can ask for a dial to a third peer.
  if (info->has_id()) {
    const auto& raw = info->id();
    auto id = peer::IDFromBytes(ByteView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (!id) return newDialResponseError(ResponseStatus::E_BAD_REQUEST, "bad peer id");
    if (*id != p) return newDialResponseError(ResponseStatus::E_BAD_REQUEST, "peer id mismatch");
  }
  // Checked before the requested addresses because each of them will carry the observed IP: if
  // that IP is unfit, so is the whole list.
  if (policy.skipDial(observed)) {
    if (cfg->metricsTracer) cfg->metricsTracer->OutgoingDialRefused("dial blocked");
    return newDialResponseError(ResponseStatus::E_DIAL_REFUSED, "refusing to dial peer with blocked observed address");
  }
  // Stricter than skipDial, which looks past an IPv6 zone: /ip6zone/eth0/ip6/2001:4860::8/...
  // passes there but ends here, as its first component is not an IP.
  auto [hostComp, _] = observed.SplitFirst();
  if (!hostComp || (hostComp->Code() != multiaddr::P_IP4 && hostComp->Code() != multiaddr::P_IP6)) {
    return newDialResponseError(ResponseStatus::E_INTERNAL_ERROR, "expected an IP address");
  }
  // The observed address takes the first place and is kept even with a limit of 0. With a limit of
  // 16, up to 15 requested addresses can follow; those skipped below use up no place.
  const size_t limit = cfg->maxPeerAddresses > 0 ? static_cast<size_t>(cfg->maxPeerAddresses) : 0;
  std::vector<Multiaddr> addrs{observed};
  std::unordered_set<std::string> seen{observed.String()};
  for (int i = 0; i < info->addrs_size() && addrs.size() < limit; ++i) {
    const auto& raw = info->addrs(i);
    auto a = Multiaddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (!a) {
      autonatLog().Debugf("Error parsing multiaddr: {}", a.error().Message());
      continue;
    }
    auto [first, rest] = a->SplitFirst();
    Multiaddr candidate = *a;
    if (!first || !(*first == *hostComp)) {
      if (!first || (first->Code() != multiaddr::P_IP4 && first->Code() != multiaddr::P_IP6)) continue;
      // Only the observed IP is ever dialled; the requested port and transport stay.
      candidate = Multiaddr(*hostComp).Encapsulate(rest);
    }
    if (policy.skipDial(candidate)) continue;
    // Compared after the rewrite, since two addresses that differed only in their IP are the same
    // by now.
    if (!seen.insert(candidate.String()).second) continue;
    addrs.push_back(std::move(candidate));
  }
  return doDial(peer::AddrInfo{p, std::move(addrs)});
}

pb::Message::DialResponse autoNATService::State::doDial(const peer::AddrInfo& pi) {
  {
    std::lock_guard g(mx);
    auto& count = reqs[pi.ID];
    if (count >= cfg->throttlePeerMax || (cfg->throttleGlobalMax > 0 && globalReqs >= cfg->throttleGlobalMax)) {
      // The lookup above inserted a zero entry for an unknown peer. Removing it keeps refused
      // peers from growing the map during a period; count must not be used after this.
      if (count == 0) reqs.erase(pi.ID);
      if (cfg->metricsTracer) cfg->metricsTracer->OutgoingDialRefused("rate limited");
      return newDialResponseError(ResponseStatus::E_DIAL_REFUSED, "too many dials");
    }
    // Counted before the dial, so failed dials use up the allowance as well, and under the same
    // lock as the check, so parallel requests cannot overshoot a limit.
    ++count;
    ++globalReqs;
  }
  auto [ctx, cancel] = util::WithTimeout(util::Background(), cfg->dialTimeout, cfg->Timers());
  auto ps = cfg->dialer->Peerstore();
  // Clearing first makes sure that only the addresses vetted by handleDial are known for this peer
  // when DialPeer runs.
  ps->ClearAddrs(pi.ID);
  ps->AddAddrs(pi.ID, pi.Addrs, peerstore::TempAddrTTL);
  // Runs after success and failure alike, so the dialer's peer store keeps nothing of a served
  // peer.
  struct Cleanup {
    std::shared_ptr<peerstore::Peerstore> ps;
    peer::ID p;
    util::CancelFunc cancel;
    ~Cleanup() {
      ps->ClearAddrs(p);
      ps->RemovePeer(p);
      cancel();
    }
  } cleanup{ps, pi.ID, cancel};

  auto conn = cfg->dialer->DialPeer(ctx, pi.ID);
  if (!conn) {
    autonatLog().Debugf("error dialing {}: {}", pi.ID.String(), conn.error().Message());
    // Answer only when the whole time-out has passed, so that the answer's timing
    // tells a prober nothing about why the dial failed.
    ctx->Wait();
    return newDialResponseError(ResponseStatus::E_DIAL_ERROR, "dial failed");
  }
  // The address has to be read before the connection is closed. It is the one that worked, and it
  // goes back to the peer in the answer.
  const Multiaddr ra = (*conn)->RemoteMultiaddr();
  (void)cfg->dialer->ClosePeer(pi.ID);
  return newDialResponseOK(ra);
}

autoNATService::autoNATService(std::shared_ptr<const config> c) : st_(std::make_shared<State>(std::move(c))) {
  // Read through st_->cfg because c was moved into State. This has to happen before the first
  // enable, whose timer delivers to the queue.
  st_->queue = util::SerialQueue::Create(st_->cfg->Exec(), "autonat throttle reset");
}

// Only stops serving; the dialer is closed by Close alone.
autoNATService::~autoNATService() { st_->disable(); }

void autoNATService::Enable() { st_->enable(); }
void autoNATService::Disable() { st_->disable(); }

bool autoNATService::Enabled() const {
  std::lock_guard lk(st_->instanceLock);
  return st_->instance != nullptr;
}

// New requests are shut off before the dialer goes away. A config without a dialer closes with
// success.
util::Status autoNATService::Close() {
  st_->disable();
  return st_->cfg->dialer ? st_->cfg->dialer->Close() : util::Status{};
}

// Serves a stream directly, whether or not the service is enabled.
void autoNATService::handleStream(std::shared_ptr<network::Stream> s) { st_->handleStream(s); }

}  // namespace p2p::autonat
