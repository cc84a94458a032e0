/*
 * Serves AutoNAT v2 dial requests: it reads a peer's request, picks one of the listed addresses,
 * dials it from a second host and reports how that went. Start registers handleDialRequest, which
 * wraps serveDialRequest with exception handling and metrics. serveDialRequest asks the rate
 * limiter first, then runs getDialData if the policy demands it, then dialBack. Small guard
 * objects give back memory, limiter slot, stream and connection on whichever return is taken.
 * Concurrent streams share the limiter, which has its own mutex and refuses requests once closed.
 */
#include "p2pstack/p2p/protocol/autonatv2/server.h"

#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "util/buffer_pool.h"
#include "util/random.h"
#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::autonatv2 {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// getErrString exports these three texts as label values, so rewording one changes the metric.
const util::Error& errBadRequest = util::Error::Sentinel("bad request");
const util::Error& errDialDataRefused = util::Error::Sentinel("dial data refused");
const util::Error& errResourceLimitExceeded = util::Error::Sentinel("resource limit exceeded");

const util::Logger& autonatv2Log() {
  static const util::Logger l("autonatv2");
  return l;
}

autoNATSettings defaultSettings() { return autoNATSettings{}; }

namespace {

// The process's pseudo-random generator for the byte count and the wait; these need
// no secrecy, only their ranges.
uint64_t randomBelow(uint64_t n) {
  static std::mutex mu;
  // Seeded once, on the first call; the language makes that initialisation run in one thread only.
  static std::mt19937_64 rng([] {
    std::array<uint8_t, 8> b{};
    (void)util::RandomBytes(b);
    uint64_t s = 0;
    for (auto x : b) s = s << 8 | x;
    return s;
  }());
  // The engine changes with each draw and stream handlers run concurrently, so the lock covers the
  // draw.
  std::lock_guard lk(mu);
  // The upper bound is inclusive, hence n - 1. n must be at least 1, as zero would wrap round to
  // the largest value; randomBelow(1) gives 0.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

// The IP of an address (past leading zones) as 16 bytes, IPv4 in its mapped form.
std::optional<std::array<uint8_t, 16>> leadingIP(const Multiaddr& a) {
  std::optional<std::array<uint8_t, 16>> out;
  a.ForEach([&](const multiaddr::Component& c) {
    // Returning true moves on to the next component. Anything but a zone ends the walk, so an
    // address that starts with a DNS name gives nullopt even if an IP follows later.
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    const auto raw = c.RawValue();
    std::array<uint8_t, 16> ip{};
    if (c.Code() == multiaddr::P_IP4 && raw.size() == 4) {
      // With these two bytes set, an IPv4 address compares equal to the same address written as
      // mapped IPv6.
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, raw.data(), 4);
      out = ip;
    } else if (c.Code() == multiaddr::P_IP6 && raw.size() == 16) {
      std::memcpy(ip.data(), raw.data(), 16);
      out = ip;
    }
    return false;
  });
  return out;
}

// Sets *out only on failure and leaves it alone otherwise, so callers test it afterwards; the
// logging and the stream reset are left to them.
void writeOrLog(network::Stream& s, const pb::Message& m, util::Error* out) {
  if (auto st = msgio::WriteDelimited(s, m); !st.ok()) *out = util::Error::Wrap("write failed", st.error());
}

pb::Message responseOnly(pb::DialResponse::ResponseStatus st) {
  pb::Message m;
  m.mutable_dialresponse()->set_status(st);
  return m;
}

std::string_view kindName(const pb::Message& m) {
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

// A missing IP on either side counts as a mismatch, so an address given by DNS name leads to a
// dial-data demand. Ports and transports are not compared: the same IP on another port gives
// false.
bool amplificationAttackPrevention(const Multiaddr& observed, const Multiaddr& dialAddr) {
  const auto a = leadingIP(observed);
  if (!a) return true;
  const auto b = leadingIP(dialAddr);
  if (!b) return true;
  return *a != *b;
}

// ---- rate limiter ----

rateLimiter::rateLimiter(const autoNATSettings& s)
    : RPM(s.serverRPM),
      PerPeerRPM(s.serverPerPeerRPM),
      DialDataRPM(s.serverDialDataRPM),
      MaxConcurrentRequestsPerPeer(s.maxConcurrentRequestsPerPeer),
      clock_(s.clock) {}

// The caller must hold mu. An accepted request is stored with the same time in reqs and in its
// peer's deque, so the expired front of reqs leads to the peers with something to drop. An entry
// exactly one minute old is dropped.
void rateLimiter::cleanup(util::MonoTime now) {
  constexpr util::Duration window = std::chrono::minutes(1);
  while (!reqs.empty() && now - reqs.front().Time >= window) {
    auto it = peerReqs.find(reqs.front().PeerID);
    if (it != peerReqs.end()) {
      while (!it->second.empty() && now - it->second.front() >= window) it->second.pop_front();
      // Without this the map would keep an empty deque for peers that have stopped asking.
      if (it->second.empty()) peerReqs.erase(it);
    }
    reqs.pop_front();
  }
  while (!dialDataReqs.empty() && now - dialDataReqs.front() >= window) dialDataReqs.pop_front();
}

// The checks come before the updates, so a refused request uses up nothing. A true result must be
// paired with one CompleteRequest, or the peer's slot stays taken. With the default settings a
// peer's third simultaneous request is refused, and so is its thirteenth within a minute.
bool rateLimiter::Accept(const peer::ID& p) {
  std::lock_guard lk(mu);
  if (closed) return false;
  const auto now = clock_->Now();
  cleanup(now);
  if (auto it = inProgressReqs.find(p); it != inProgressReqs.end() && it->second >= MaxConcurrentRequestsPerPeer) {
    return false;
  }
  if (static_cast<int>(reqs.size()) >= RPM) return false;
  if (auto it = peerReqs.find(p); static_cast<int>(it == peerReqs.end() ? 0 : it->second.size()) >= PerPeerRPM) {
    return false;
  }
  ++inProgressReqs[p];
  reqs.push_back(entry{p, now});
  peerReqs[p].push_back(now);
  return true;
}

// The peer is ignored because demands are limited in all, not per peer: with the default of 12,
// the thirteenth within a minute is refused whoever asks.
bool rateLimiter::AcceptDialDataRequest(const peer::ID&) {
  std::lock_guard lk(mu);
  if (closed) return false;
  const auto now = clock_->Now();
  cleanup(now);
  if (static_cast<int>(dialDataReqs.size()) >= DialDataRPM) return false;
  dialDataReqs.push_back(now);
  return true;
}

void rateLimiter::CompleteRequest(const peer::ID& p) {
  std::lock_guard lk(mu);
  // After Close the counters are gone; a late completion must not bring them back.
  if (closed) return;
  auto it = inProgressReqs.find(p);
  // A peer without an entry counts as zero, which gives -1 and the log line. One request in
  // progress gives 0 and removes the entry, so idle peers take no room.
  const int left = (it == inProgressReqs.end() ? 0 : it->second) - 1;
  if (left < 0) autonatv2Log().Errorf("BUG: negative in progress requests for peer {}", p.String());
  if (left <= 0) {
    if (it != inProgressReqs.end()) inProgressReqs.erase(it);
  } else {
    it->second = left;
  }
}

void rateLimiter::Close() {
  std::lock_guard lk(mu);
  // Set under the lock, so a later Accept or AcceptDialDataRequest sees it and refuses.
  closed = true;
  peerReqs.clear();
  inProgressReqs.clear();
  dialDataReqs.clear();
}

// ---- dial data ----

util::Status readDialData(uint64_t numBytes, network::Stream& s) {
  // This one buffer is lent to the reader for the whole exchange and so has to outlive it.
  auto buf = util::DefaultBufferPool().Get(maxMsgSize);
  msgio::DelimitedReader r(s, maxMsgSize, buf.Capacity().subspan(0, maxMsgSize));
  // Signed, because the last message may carry more than is still owed and take the count below
  // zero.
  int64_t remain = static_cast<int64_t>(numBytes);
  while (remain > 0) {
    auto msg = r.Next();
    if (!msg) {
      if (util::Is(msg.error(), msgio::ErrMessageTooLarge)) return util::Error::Wrap("dial data read", util::Error::New("short buffer"));
      return util::Error::Wrap("dial data read", msg.error());
    }
    // Take off the member's tag and length and the data field's, without decoding.
    int64_t b = static_cast<int64_t>(msg->size()) - 2;
    // A length above 127 takes two varint bytes instead of one, and maxMsgSize rules out a third.
    // A message of 4102 bytes gives b = 4099 and c = 4096; one of 104 bytes gives b = 102 and c =
    // 100.
    if (b > 127) b = static_cast<int64_t>(msg->size()) - 3;
    int64_t c = b - 2;
    if (c > 127) c = b - 3;
    // A tiny message makes c zero or negative; subtracting that would raise the amount owed.
    if (c > 0) remain -= c;
    // The minimum bounds the number of reads: 99999 bytes take at most 1000 messages. The last one
    // may be smaller, since remain has reached zero by then.
    if (c < 100 && remain > 0) return util::Error::New(fmt::format("dial data msg too small: {}", c));
  }
  return {};
}

util::Status getDialData(network::Stream& s, uint32_t addrIdx) {
  // Gives 30000 to 99999, as randomBelow(70000) stops at 69999.
  const uint64_t numBytes = minHandshakeSizeBytes + randomBelow(maxHandshakeSizeBytes - minHandshakeSizeBytes);
  pb::Message m;
  m.mutable_dialdatarequest()->set_addridx(addrIdx);
  m.mutable_dialdatarequest()->set_numbytes(numBytes);
  if (auto st = msgio::WriteDelimited(s, m); !st.ok()) return util::Error::Wrap("dial data write", st.error());
  return readDialData(numBytes, s);
}

// ---- server ----

server::server(std::shared_ptr<host::Host> h, std::shared_ptr<host::Host> dialer, const autoNATSettings& s)
    : host_(std::move(h)),
      dialerHost_(std::move(dialer)),
      limiter_(s),
      dialDataRequestPolicy_(s.dataRequestPolicy ? s.dataRequestPolicy : dataRequestPolicyFunc(amplificationAttackPrevention)),
      dialWait_(s.amplificatonAttackPreventionDialWait),
      metricsTracer_(s.metricsTracer),
      clock_(s.clock),
      timers_(s.timers ? s.timers : &util::DefaultTimerService()),
      allowPrivateAddrs_(s.allowPrivateAddrs) {}

server::~server() { Close(); }

void server::Start(std::weak_ptr<const void> owner) {
  // An expired weak_ptr looks the same whether there was no owner or the owner has gone, so the
  // difference is recorded now. Without an owner nothing here keeps this server alive for the
  // handler, and the caller has to.
  const bool owned = !owner.expired();
  host_->SetStreamHandler(std::string(DialProtocol), [this, owner, owned](std::shared_ptr<network::Stream> s) {
    auto keep = owner.lock();
    if (owned && !keep) return (void)s->Reset();
    handleDialRequest(s);
  });
}

void server::Close() {
  // Lets the destructor call Close again after an explicit Close without repeating the shutdown.
  std::call_once(closed_, [this] {
    host_->RemoveStreamHandler(std::string(DialProtocol));
    if (dialerHost_) (void)dialerHost_->Close();
    limiter_.Close();
  });
}

void server::handleDialRequest(const std::shared_ptr<network::Stream>& s) {
  EventDialRequestCompleted ev;
  try {
    auto conn = s->Conn();
    autonatv2Log().Debugf("received dial-request from: {}, addr: {}", conn ? conn->RemotePeer().String() : "",
                          conn ? conn->RemoteMultiaddr().String() : "");
    ev = serveDialRequest(s);
    autonatv2Log().Debugf("completed dial-request from {}, response status: {}, dial status: {}, err: {}",
                          conn ? conn->RemotePeer().String() : "",
                          pb::DialResponse::ResponseStatus_Name(ev.ResponseStatus), pb::DialStatus_Name(ev.DialStatus),
                          ev.Error ? ev.Error.Message() : "<nil>");
  } catch (...) {
    // The exception stops here instead of reaching the host's handler pool. No metric is recorded,
    // because ev was not filled in.
    util::Error err;
    internal::HandlePanic(std::current_exception(), &err, "autonatv2 dial-request handler");
    (void)s->Reset();
    return;
  }
  if (metricsTracer_) metricsTracer_->CompletedRequest(ev);
}

// Returns the event for the log and the metrics. Paths that reset the stream before answering
// leave ResponseStatus at its default E_INTERNAL_ERROR, which is not written to the peer. The
// guards unwind in reverse: the limiter slot first, then the context and stream, then the memory.
EventDialRequestCompleted server::serveDialRequest(const std::shared_ptr<network::Stream>& s) {
  EventDialRequestCompleted ev;
  auto scope = s->Scope();
  if (auto st = scope->SetService(std::string(ServiceName)); !st.ok()) {
    (void)s->Reset();
    autonatv2Log().Debugf("failed to attach stream to {} service: {}", ServiceName, st.error().Message());
    ev.Error = util::Error::New("failed to attach stream to autonat-v2");
    return ev;
  }
  if (auto st = scope->ReserveMemory(maxMsgSize, 255); !st.ok()) {
    (void)s->Reset();
    autonatv2Log().Debugf("failed to reserve memory for stream {}: {}", DialProtocol, st.error().Message());
    ev.Error = errResourceLimitExceeded;
    return ev;
  }
  // Declared only once the reservation has succeeded, so a failed one releases nothing.
  struct Release {
    std::shared_ptr<network::StreamScope> sc;
    ~Release() { sc->ReleaseMemory(maxMsgSize); }
  } release{scope};

  // The context limits the wait and the dial back, while the stream deadline set below limits
  // reads and writes; both run for the same 15 s.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), streamTimeout, *timers_);
  struct Done {
    util::CancelFunc cancel;
    std::shared_ptr<network::Stream> s;
    ~Done() {
      cancel();
      (void)s->Close();
    }
  } done{cancel, s};
  (void)s->SetDeadline(clock_->Now() + streamTimeout);

  auto conn = s->Conn();
  const peer::ID p = conn ? conn->RemotePeer() : peer::ID();
  const Multiaddr observed = conn ? conn->RemoteMultiaddr() : Multiaddr();

  // Answers for both limits, requests and dial-data demands. It works on a copy, so callers must
  // return its result rather than ev.
  auto reject = [&](EventDialRequestCompleted e) {
    e.ResponseStatus = pb::DialResponse::E_REQUEST_REJECTED;
    writeOrLog(*s, responseOnly(pb::DialResponse::E_REQUEST_REJECTED), &e.Error);
    if (e.Error) {
      (void)s->Reset();
      autonatv2Log().Debugf("failed to write request rejected response to {}: {}", p.String(), e.Error.Message());
    } else {
      autonatv2Log().Debugf("rejected request from {}: rate limit exceeded", p.String());
    }
    return e;
  };

  if (!limiter_.Accept(p)) return reject(ev);
  // Created after Accept has returned true, so a request refused there does not give back a slot
  // it never took.
  struct Complete {
    rateLimiter& l;
    peer::ID p;
    ~Complete() { l.CompleteRequest(p); }
  } complete{limiter_, p};

  msgio::DelimitedReader r(*s, maxMsgSize);
  pb::Message msg;
  if (auto st = r.ReadMsg(msg); !st.ok()) {
    (void)s->Reset();
    autonatv2Log().Debugf("failed to read request from {}: {}", p.String(), st.error().Message());
    ev.Error = util::Error::Wrap("read failed", st.error());
    return ev;
  }
  if (msg.msg_case() != pb::Message::kDialRequest) {
    (void)s->Reset();
    autonatv2Log().Debugf("invalid message type from {}: {} expected: DialRequest", p.String(), kindName(msg));
    ev.Error = errBadRequest;
    return ev;
  }
  const auto& req = msg.dialrequest();

  std::optional<Multiaddr> dialAddr;
  uint32_t addrIdx = 0;
  auto net = dialerHost_->Network();
  // Takes the first address that parses, passes the public check and can be dialed by the dialer
  // host. Skipped entries still count towards the 50. addrIdx is the position in the client's own
  // list: if entries 0 and 1 are skipped, the answer names 2.
  for (int i = 0; i < req.addrs_size() && i < maxPeerAddresses; ++i) {
    const auto& raw = req.addrs(i);
    auto a = Multiaddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (!a) continue;
    if (!allowPrivateAddrs_ && !multiaddr::IsPublicAddr(*a)) continue;
    if (!net->CanDial(p, *a)) continue;
    dialAddr = std::move(*a);
    addrIdx = static_cast<uint32_t>(i);
    break;
  }
  // An empty list ends here too. The peer gets a proper answer, and the stream is reset only if
  // writing it fails.
  if (!dialAddr) {
    ev.ResponseStatus = pb::DialResponse::E_DIAL_REFUSED;
    writeOrLog(*s, responseOnly(pb::DialResponse::E_DIAL_REFUSED), &ev.Error);
    if (ev.Error) {
      (void)s->Reset();
      autonatv2Log().Debugf("failed to write dial refused response to {}: {}", p.String(), ev.Error.Message());
    }
    return ev;
  }

  const uint64_t nonce = req.nonce();
  ev.DialDataRequired = dialDataRequestPolicy_(observed, *dialAddr);
  // The limiter is asked only when data is demanded, so other requests use none of that budget.
  if (ev.DialDataRequired && !limiter_.AcceptDialDataRequest(p)) return reject(ev);

  if (ev.DialDataRequired) {
    if (auto st = getDialData(*s, addrIdx); !st.ok()) {
      (void)s->Reset();
      autonatv2Log().Debugf("{} refused dial data request: {}", p.String(), st.error().Message());
      ev.Error = errDialDataRefused;
      ev.DialedAddr = dialAddr;
      return ev;
    }
    const auto waitNs = static_cast<uint64_t>(std::chrono::nanoseconds(dialWait_).count());
    // Draws from zero up to and including dialWait_, hence the + 1: the default 3 s passes
    // 3000000001 and can give the full 3000000000 ns. A zero setting skips the draw.
    const auto wait = std::chrono::nanoseconds(waitNs > 0 ? static_cast<int64_t>(randomBelow(waitNs + 1)) : 0);
    // A true result means the context ended during the wait, so the dial is not tried.
    if (ctx->Wait(std::chrono::steady_clock::now() + wait)) {
      (void)s->Reset();
      autonatv2Log().Debugf("rate limited dial wait for {} ended: {}", p.String(), ctx->Err().Message());
      ev.Error = ctx->Err();
      ev.DialedAddr = dialAddr;
      return ev;
    }
  }

  ev.DialStatus = dialBack(ctx, p, *dialAddr, nonce);
  // OK says that the request was served, not that the address was reachable: a failed dial is also
  // answered with OK and carries E_DIAL_ERROR as its dial status.
  ev.ResponseStatus = pb::DialResponse::OK;
  ev.DialedAddr = dialAddr;
  pb::Message res;
  res.mutable_dialresponse()->set_status(pb::DialResponse::OK);
  res.mutable_dialresponse()->set_addridx(addrIdx);
  res.mutable_dialresponse()->set_dialstatus(ev.DialStatus);
  writeOrLog(*s, res, &ev.Error);
  if (ev.Error) {
    (void)s->Reset();
    autonatv2Log().Debugf("failed to write response to {}: {}", p.String(), ev.Error.Message());
  }
  return ev;
}

// A failed Connect gives E_DIAL_ERROR; once connected, failing to open or write the stream gives
// E_DIAL_BACK_ERROR. The context derives from the request's, so the dial ends after 10 s or at the
// request's deadline, whichever comes first.
pb::DialStatus server::dialBack(const util::ContextPtr& parent, const peer::ID& p, const Multiaddr& addr,
                                uint64_t nonce) {
  auto [tctx, cancel] = util::WithTimeout(parent, dialBackDialTimeout, *timers_);
  auto ctx = network::WithForceDirectDial(tctx, "autonatv2");
  auto ps = dialerHost_->Peerstore();
  // Connect below is given no addresses, so the chosen one must already be in the dialer host's
  // peerstore.
  ps->AddAddr(p, addr, peerstore::TempAddrTTL);
  struct Cleanup {
    util::CancelFunc cancel;
    std::shared_ptr<host::Host> h;
    std::shared_ptr<peerstore::Peerstore> ps;
    peer::ID p;
    // Runs on each return. A connection or address left behind could let a later request for a
    // different address succeed without that address being dialed.
    ~Cleanup() {
      cancel();
      (void)h->Network()->ClosePeer(p);
      ps->ClearAddrs(p);
      ps->RemovePeer(p);
    }
  } cleanup{cancel, dialerHost_, ps, p};

  if (auto st = dialerHost_->Connect(ctx, peer::AddrInfo{p, {}}); !st.ok()) {
    autonatv2Log().Debugf("dial back to {} at {} failed: {}", p.String(), addr.String(), st.error().Message());
    return pb::E_DIAL_ERROR;
  }
  const network::ProtocolID protos[] = {network::ProtocolID(DialBackProtocol)};
  auto s = dialerHost_->NewStream(ctx, p, protos);
  if (!s) {
    autonatv2Log().Debugf("dial-back stream to {} failed: {}", p.String(), s.error().Message());
    return pb::E_DIAL_BACK_ERROR;
  }
  // Declared after cleanup and so destroyed before it: the stream closes before its connection
  // does.
  struct Closer {
    std::shared_ptr<network::Stream> s;
    ~Closer() { (void)s->Close(); }
  } closer{*s};
  (void)(*s)->SetDeadline(clock_->Now() + dialBackStreamTimeout);
  pb::DialBack db;
  db.set_nonce(nonce);
  if (auto st = msgio::WriteDelimited(**s, db); !st.ok()) {
    (void)(*s)->Reset();
    return pb::E_DIAL_BACK_ERROR;
  }
  // Give the client time to take the dial back; whatever the read gives is ignored.
  (void)(*s)->CloseWrite();
  (void)(*s)->SetDeadline(clock_->Now() + dialBackStreamTimeout);
  // The read ends on a byte, the client's close or the 5 s deadline. Returning at once would let
  // cleanup close the connection while the nonce might still be on its way.
  uint8_t b[1];
  (void)(*s)->Read(b);
  return pb::OK;
}

// ---- metric labels ----

std::string getErrString(const util::Error& err) {
  if (!err) return "nil";
  if (util::Is(err, errBadRequest) || util::Is(err, errDialDataRefused) || util::Is(err, errResourceLimitExceeded)) {
    return err.Message();
  }
  // Other errors share one value, since texts with varying detail would each start a new time
  // series.
  return "other";
}

std::string getIPOrDNSVersion(const std::optional<Multiaddr>& a) {
  // Empty means that no address was chosen, while unknown means that its first component is none
  // of those below. Later components are not looked at.
  if (!a) return "";
  auto [first, _] = a->SplitFirst();
  if (!first) return "unknown";
  switch (first->Code()) {
    case multiaddr::P_IP4: return "ip4";
    case multiaddr::P_IP6: return "ip6";
    case multiaddr::P_DNS:
    case multiaddr::P_DNSADDR: return "dns";
    case multiaddr::P_DNS4: return "dns4";
    case multiaddr::P_DNS6: return "dns6";
    default: return "unknown";
  }
}

}  // namespace p2p::autonatv2
