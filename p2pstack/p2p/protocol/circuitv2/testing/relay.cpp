/*
 * Answers the hop protocol on a host, one request per stream. handleHop reads the request, offers
 * it to the script, and otherwise passes it to reserve or connect. reserve stores an expiry per
 * peer in reserved_; connect looks the destination up there, opens a stop stream to it and, once
 * the peer answers OK, gives both streams to splice. mu_ guards reserved_ and open_, which
 * handlers and the destructor reach from different threads.
 */
#include "p2pstack/p2p/protocol/circuitv2/testing/relay.h"

#include <array>

#include "util/blocking_pool.h"
#include "util/log_sink.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace p2p::circuitv2::testing {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;

namespace {

const vu::Logger& relayLog() {
  static const vu::Logger l("relay");
  return l;
}

// Bounds the hop stream up to its answer, the opening of the stop stream, and the exchange on it.
constexpr auto kExchangeTimeout = std::chrono::seconds(30);

std::string bytesOf(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void writeRaw(network::Stream& s, const std::vector<uint8_t>& b) { (void)s.Write(b); }

void writeHopStatus(network::Stream& s, pb::Status status, const pb::Limit* limit = nullptr) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(status);
  if (limit) *m.mutable_limit() = *limit;
  (void)msgio::WriteDelimited(s, m);
}

}  // namespace

// Returns the message with its length prefix included, because a script's reply is written to the
// stream as raw bytes and nothing adds the prefix later.
std::vector<uint8_t> HopStatusReply(int status) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(static_cast<pb::Status>(status));
  return msgio::EncodeDelimited(m);
}

TestRelay::TestRelay(host::Host& h, crypto::PrivKeyPtr key, RelayOptions opts)
    : host_(h), key_(std::move(key)), opts_(std::move(opts)) {
  // The handler captures a bare this pointer, which is why the destructor has to remove it.
  host_.SetStreamHandler(std::string(proto::ProtoIDv2Hop),
                         [this](std::shared_ptr<network::Stream> s) { handleHop(std::move(s)); });
}

TestRelay::~TestRelay() {
  host_.RemoveStreamHandler(std::string(proto::ProtoIDv2Hop));
  std::lock_guard<std::mutex> lk(mu_);
  // The references are weak, so streams that have already gone are skipped. Resetting the rest
  // makes the reads and writes in their pump jobs fail, which ends those jobs.
  for (auto& w : open_) {
    if (auto s = w.lock()) (void)s->Reset();
  }
}

void TestRelay::handleHop(std::shared_ptr<network::Stream> s) {
  (void)s->SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);
  pb::HopMessage msg;
  {
    // The inner scope returns the reader's pooled buffer before the answer is worked out, since a
    // script or BeforeConnect may block for long.
    util::DelimitedReader reader(*s);
    if (auto st = reader.ReadMsg(msg); !st) {
      (void)s->Reset();
      return;
    }
  }
  HopRequest req{static_cast<int>(msg.type()), s->Conn()->RemotePeer(), {}};
  if (msg.has_peer()) {
    // An id that does not parse leaves Dest empty, so a CONNECT naming it finds no reservation and
    // is answered NO_RESERVATION.
    if (auto id = peer::IDFromBytes(AsBytes(msg.peer().id()))) req.Dest = *id;
  }
  if (opts_.Script) {
    if (auto bytes = opts_.Script(req)) {
      // BeforeConnect also runs for a scripted CONNECT, after the script has chosen the bytes, so
      // a test can hold either kind of answer. This branch returns, so it runs once per request.
      if (req.Type == pb::HopMessage::CONNECT && opts_.BeforeConnect) opts_.BeforeConnect(req);
      writeRaw(*s, *bytes);
      (void)s->Close();
      return;
    }
  }
  switch (msg.type()) {
    case pb::HopMessage::RESERVE:
      reserve(*s, req.From);
      (void)s->Close();
      return;
    case pb::HopMessage::CONNECT:
      if (opts_.BeforeConnect) opts_.BeforeConnect(req);
      // connect closes the stream itself when it refuses. After a success the stream must stay
      // open for the splice, so no Close follows here.
      connect(s, req);
      return;
    default:
      writeHopStatus(*s, pb::UNEXPECTED_MESSAGE);
      (void)s->Close();
  }
}

void TestRelay::reserve(network::Stream& s, const peer::ID& from) {
  // The wire carries whole Unix seconds, so the time is floored once and the reply, the voucher
  // and reserved_ all hold the same value. With a TTL of one hour, a request at 10:00:00.7 expires
  // at 11:00:00.
  const auto expire = std::chrono::floor<std::chrono::seconds>(vu::SystemClock().WallNow() + opts_.ReservationTTL);
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(pb::OK);
  auto* r = m.mutable_reservation();
  r->set_expire(proto::ToUnixSeconds(expire));
  for (const auto& a : host_.Addrs()) r->add_addrs(bytesOf(a.bytes()));
  if (opts_.Voucher) {
    proto::ReservationVoucher v;
    v.Relay = host_.ID();
    v.Peer = from;
    v.Expiration = expire;
    auto sealed = record::Seal(v, *key_);
    // This return comes before reserved_ and the counter are touched, so a refused request leaves
    // no reservation behind.
    if (!sealed) {
      relayLog().Errorf("sealing voucher: {}", sealed.error().Message());
      writeHopStatus(s, pb::RESERVATION_REFUSED);
      return;
    }
    auto wire = (*sealed)->Marshal();
    if (wire) r->set_voucher(bytesOf(*wire));
  }
  if (opts_.Limit) {
    m.mutable_limit()->set_duration(opts_.Limit->Duration);
    m.mutable_limit()->set_data(opts_.Limit->Data);
  }
  {
    // Stored before the reply is written, so a peer that has read OK can be the target of a
    // CONNECT at once. A repeated RESERVE replaces the earlier expiry.
    std::lock_guard<std::mutex> lk(mu_);
    reserved_[from] = expire;
  }
  ++reservations_;
  (void)msgio::WriteDelimited(s, m);
}

void TestRelay::connect(const std::shared_ptr<network::Stream>& s, const HopRequest& req) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!reserved_.contains(req.Dest)) {
      writeHopStatus(*s, pb::NO_RESERVATION);
      (void)s->Close();
      return;
    }
  }
  pb::Limit limit;
  if (opts_.Limit) {
    limit.set_duration(opts_.Limit->Duration);
    limit.set_data(opts_.Limit->Data);
  }
  const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Stop)};
  auto ctx = vu::WithTimeout(nullptr, kExchangeTimeout).first;
  // The destination made its reservation over a connection to this host, and the stop stream must
  // use one that exists. With WithNoDial a peer that has since left gives an error instead of a
  // new dial.
  auto stop = host_.NewStream(network::WithNoDial(ctx, "relay"), req.Dest, protos);
  if (!stop) {
    relayLog().Debugf("opening stop stream: {}", stop.error().Message());
    writeHopStatus(*s, pb::CONNECTION_FAILED);
    (void)s->Close();
    return;
  }
  auto t = *stop;
  (void)t->SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);
  pb::StopMessage sm;
  sm.set_type(pb::StopMessage::CONNECT);
  const peer::ID named = opts_.StopPeer ? opts_.StopPeer(req.From) : req.From;
  sm.mutable_peer()->set_id(bytesOf(named.bytes()));
  if (opts_.Limit) *sm.mutable_limit() = limit;
  pb::StopMessage answer;
  bool ok = static_cast<bool>(msgio::WriteDelimited(*t, sm));
  if (ok) {
    util::DelimitedReader reader(*t);
    // The answer must be readable, be a STATUS and say OK. Failing one of these resets the stop
    // stream and tells the requester CONNECTION_FAILED.
    ok = reader.ReadMsg(answer) && answer.type() == pb::StopMessage::STATUS && answer.status() == pb::OK;
  }
  if (!ok) {
    (void)t->Reset();
    writeHopStatus(*s, pb::CONNECTION_FAILED);
    (void)s->Close();
    return;
  }
  // Sent before the splice starts, so the requester reads the status ahead of the first relayed
  // byte. The exchange deadlines are then lifted from both streams, or they would cut the circuit
  // short.
  writeHopStatus(*s, pb::OK, opts_.Limit ? &limit : nullptr);
  (void)s->SetDeadline(manet::kNoDeadline);
  (void)t->SetDeadline(manet::kNoDeadline);
  splice(s, t);
}

void TestRelay::splice(std::shared_ptr<network::Stream> a, std::shared_ptr<network::Stream> b) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_.push_back(a);
    open_.push_back(b);
  }
  *circuits_ += 1;
  // Each direction runs until its source ends; the second to finish closes the circuit.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  // Captures the shared counter and not this, so a pump job that outlives the relay can still
  // count its circuit down.
  auto pump = [remaining, circuits = circuits_](std::shared_ptr<network::Stream> from,
                                                std::shared_ptr<network::Stream> to) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = from->Read(buf);
      // Bytes are forwarded before the error is looked at, because one Read may return both, such
      // as the last bytes together with the end of the stream.
      if (r.N > 0) {
        auto w = to->Write(std::span<const uint8_t>(buf.data(), r.N));
        if (w.Err) {
          (void)from->Reset();
          (void)to->Reset();
          break;
        }
      }
      if (r.Err) {
        // The end of one direction is passed on as a half-close, so the other direction can go on.
        // A different error resets both streams, which stops the opposite pump too.
        if (vu::Is(r.Err, manet::ErrEOF)) {
          (void)to->CloseWrite();
        } else {
          (void)to->Reset();
          (void)from->Reset();
        }
        break;
      }
    }
    // fetch_sub returns the value before the subtraction: the first pump to finish sees 2 and
    // leaves the streams open, the second sees 1 and closes them.
    if (remaining->fetch_sub(1) == 1) {
      (void)from->Close();
      (void)to->Close();
      *circuits -= 1;
    }
  };
  (void)vu::DefaultBlockingPool().Submit([pump, a, b] { pump(a, b); });
  (void)vu::DefaultBlockingPool().Submit([pump, a, b] { pump(b, a); });
}

}  // namespace p2p::circuitv2::testing
