/*
 * Asks a remote peer to dial this node back and turns the reply into a status. DialBack opens a
 * stream, reserves its buffer, sends our ID and addresses as one delimited message and hands the
 * stream to readDialResponse, which succeeds only on an explicit OK. Any other status comes back
 * as an error carrying that code and the peer's text.
 */
#include "p2pstack/p2p/host/autonat/proto.h"

#include "util/log_sink.h"
#include "p2pstack/msgio/delimited.h"

namespace p2p::autonat {

namespace util = vantle::util;

client::client(host::Host& h, AddrFunc addrFunc, std::shared_ptr<MetricsTracer> mt)
    : host_(h), addrFunc_(std::move(addrFunc)), mt_(std::move(mt)) {
  // The fallback holds h by reference, so the host must outlive the client.
  if (!addrFunc_) addrFunc_ = [&h] { return h.Addrs(); };
}

std::unique_ptr<client> NewAutoNATClient(host::Host& h, AddrFunc addrFunc, std::shared_ptr<MetricsTracer> mt) {
  return std::make_unique<client>(h, std::move(addrFunc), std::move(mt));
}

util::Status readDialResponse(network::Stream& s, MetricsTracer* mt) {
  msgio::DelimitedReader r(s, maxMsgSize);
  pb::Message res;
  if (auto st = r.ReadMsg(res); !st.ok()) {
    (void)s.Reset();
    return st.error();
  }
  if (res.type() != pb::Message::DIAL_RESPONSE) {
    (void)s.Reset();
    return util::Error::New(fmt::format("unexpected response: {}", typeName(res.type())));
  }
  // An answer without a status proves nothing: reading it as OK would let any peer
  // make us Public without dialling us.
  if (!res.has_dialresponse() || !res.dialresponse().has_status()) {
    (void)s.Reset();
    return util::Error::New("unexpected response: missing status");
  }
  const auto status = static_cast<ResponseStatus>(res.dialresponse().status());
  // Counts every well-formed reply, refusals included; malformed ones returned earlier and are not
  // reported here.
  if (mt) mt->ReceivedDialResponse(status);
  if (status == ResponseStatus::OK) return {};
  return MakeError(status, res.dialresponse().statustext());
}

util::Status client::DialBack(const util::ContextPtr& ctx, const peer::ID& p) {
  const std::string protos[] = {std::string(AutoNATProto)};
  auto opened = host_.NewStream(ctx, p, protos);
  if (!opened) return opened.error();
  auto s = *opened;
  auto reservation = Reservation::Take(s);
  if (!reservation) return reservation.error();
  // Every way out closes the stream (a reset stays a reset), then releases the buffer.
  struct Closer {
    std::shared_ptr<network::Stream> s;
    ~Closer() { (void)s->Close(); }
  };
  std::unique_ptr<Reservation> held = std::move(*reservation);
  // Declared after held because locals are destroyed in reverse order: the stream closes first,
  // then the reservation goes.
  Closer closer{s};

  auto deadline = std::chrono::steady_clock::now() + streamTimeout;
  // The earlier deadline wins, so a context can shorten streamTimeout but not extend it.
  if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  (void)s->SetDeadline(deadline);

  const auto addrs = addrFunc_();
  if (auto st = msgio::WriteDelimited(*s, newDialMessage(host_.ID(), addrs)); !st.ok()) {
    (void)s->Reset();
    return st.error();
  }
  return readDialResponse(*s, mt_.get());
}

}  // namespace p2p::autonat
