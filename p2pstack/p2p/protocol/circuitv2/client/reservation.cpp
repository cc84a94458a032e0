// Reserve: one RESERVE exchange on a hop stream, and the checks of the relay's reply.
#include <cxxabi.h>
#include <time.h>

#include <cstdlib>
#include <typeinfo>

#include "util/log_sink.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace p2p::circuitv2::client {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;

namespace {

const vu::Logger& reserveLog() {
  static const vu::Logger l("p2p-circuit");
  return l;
}

// Failures found on this side use the protocol's own status codes, so callers handle them and a
// relay's refusal through one error type.
constexpr int32_t kConnectionFailed = pb::CONNECTION_FAILED;
constexpr int32_t kMalformed = pb::MALFORMED_MESSAGE;

vu::Error reservationError(int32_t status, std::string reason, vu::Error cause = {}) {
  return vu::MakeError<ReservationError>(status, std::move(reason), std::move(cause));
}

// As the system prints a point in time: local date, time, offset and zone.
std::string localTimeText(vu::WallTime t) {
  const time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  // If the time cannot be broken down, the bare seconds are still printed.
  if (localtime_r(&secs, &tm) == nullptr) return std::to_string(secs);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

// typeid on a reference to a polymorphic object names its dynamic type, so the error shows what
// the envelope really held.
std::string typeName(const record::Record& r) {
  const char* mangled = typeid(r).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = "*" + std::string(status == 0 && d ? d : mangled);
  // The demangler allocates its result with malloc, so it is released with free, which also
  // accepts the null of a failed call.
  std::free(d);
  return out;
}

// Moves the stream's deadline to now when ctx ends, so a blocked exchange returns.
void expireStream(void* s) { (void)static_cast<network::Stream*>(s)->SetDeadline(std::chrono::steady_clock::now()); }

// Steps 13 on: the voucher, when the reservation carries one.
vu::Result<std::shared_ptr<const proto::ReservationVoucher>> checkVoucher(const std::string& bytes,
                                                                          const peer::ID& asked,
                                                                          const peer::ID& self,
                                                                          vu::WallTime expiration) {
  auto consumed = record::ConsumeEnvelope(AsBytes(bytes), proto::RecordDomain);
  if (!consumed) {
    return reservationError(kMalformed, "error consuming voucher envelope: " + consumed.error().Message(),
                            consumed.error());
  }
  // The cast gives null for a record of another type, which is refused before any voucher field is
  // read.
  auto voucher = std::dynamic_pointer_cast<const proto::ReservationVoucher>(consumed->record);
  if (!voucher) {
    return reservationError(kMalformed, "unexpected voucher record type: " + typeName(*consumed->record));
  }
  // The signer's ID is derived from the key in the envelope, not from the voucher's own claim; the
  // checks below compare the two.
  auto signer = peer::IDFromPublicKey(*consumed->envelope->PublicKey());
  if (!signer) {
    return reservationError(kMalformed, "invalid voucher signing public key: " + signer.error().Message(),
                            signer.error());
  }
  if (*signer != voucher->Relay) {
    return reservationError(kMalformed, fmt::format("invalid voucher relay id: expected {}, got {}",
                                                    signer->String(), voucher->Relay.String()));
  }
  // The voucher must be made out to this host, or it would vouch for another peer's reservation.
  if (self != voucher->Peer) {
    return reservationError(kMalformed, fmt::format("invalid voucher peer id: expected {}, got {}", self.String(),
                                                    voucher->Peer.String()));
  }
  // A voucher another relay signed proves nothing about this reservation.
  if (*signer != asked) {
    return reservationError(kMalformed, fmt::format("invalid voucher signer: expected {}, got {}", asked.String(),
                                                    signer->String()));
  }
  // The two expiries must match exactly: a reply that says 1000 with a voucher that says 1001 is
  // refused.
  if (voucher->Expiration != expiration) {
    return reservationError(kMalformed, fmt::format("invalid voucher expiration: expected {}, got {}",
                                                    localTimeText(expiration), localTimeText(voucher->Expiration)));
  }
  return voucher;
}

// Steps 8 on: what the reply must hold.
vu::Result<Reservation> readReply(const pb::HopMessage& msg, const peer::ID& asked, const peer::ID& self,
                                  vu::WallTime now) {
  // The checks run from the outside in: message type, status, reservation, expiry. Later steps
  // rely on the earlier ones, so the reservation is not read before the relay has said OK.
  if (msg.type() != pb::HopMessage::STATUS) {
    return reservationError(kMalformed,
                            fmt::format("unexpected relay response: not a status message ({})", static_cast<int>(msg.type())));
  }
  // The relay's own status is passed on here, so a caller can tell a refusal from a malformed
  // reply.
  if (msg.status() != pb::OK) return reservationError(msg.status(), "reservation failed");
  if (!msg.has_reservation()) return reservationError(kMalformed, "missing reservation info");
  const auto& rsvp = msg.reservation();
  Reservation r;
  r.Expiration = proto::FromUnixSeconds(rsvp.expire());
  // Compared in whole Unix seconds, and an expiry equal to the current second still passes: at
  // second 100, 100 is accepted and 99 refused.
  if (rsvp.expire() < proto::ToUnixSeconds(now)) {
    return reservationError(kMalformed, "received reservation with expiration date in the past: " +
                                            localTimeText(r.Expiration));
  }
  r.Addrs.reserve(rsvp.addrs_size());
  for (const auto& a : rsvp.addrs()) {
    auto m = multiaddr::Multiaddr::FromBytes(AsBytes(a));
    // One bad address does not cost the reservation; it is skipped, so Addrs may hold fewer
    // entries than the relay sent, or none.
    if (!m) {
      reserveLog().Warnf("ignoring unparsable relay address: {}", m.error().Message());
      continue;
    }
    r.Addrs.push_back(std::move(*m));
  }
  if (rsvp.has_voucher()) {
    // A voucher is optional, but one that is present and fails a check rejects the whole
    // reservation, as the macro returns its error from here.
    VTRY_ASSIGN(r.Voucher, checkVoucher(rsvp.voucher(), asked, self, r.Expiration));
  }
  // Without a limit in the reply both fields keep the defaults of Reservation.
  if (msg.has_limit()) {
    r.LimitDuration = std::chrono::seconds(msg.limit().duration());
    r.LimitData = msg.limit().data();
  }
  return r;
}

}  // namespace

ReservationError::ReservationError(int32_t status, std::string reason, vu::Error cause)
    : Status(status), Reason(std::move(reason)), err_(std::move(cause)) {
  // An empty cause is left out of the list; Message prints it as "<nil>".
  if (err_) causes_.push_back(err_);
}

std::string ReservationError::Message() const {
  return fmt::format("reservation error: status: {} reason: {} err: {}", proto::StatusName(Status), Reason,
                     err_ ? err_.Message() : std::string("<nil>"));
}

// Opens a hop stream, sends RESERVE, reads one reply and hands it to readReply. Failures to open,
// write or read give CONNECTION_FAILED, while a reply that breaks the rules gives
// MALFORMED_MESSAGE. Nothing is retried or renewed here.
vu::Result<Reservation> Reserve(const vu::ContextPtr& ctx, host::Host& h, const peer::AddrInfo& relay,
                                const ReserveOptions& opts) {
  // NewStream below gets only the relay's ID, so its addresses go into the peerstore first, with a
  // temporary lifetime. An empty list adds nothing.
  if (!relay.Addrs.empty()) h.Peerstore()->AddAddrs(relay.ID, relay.Addrs, peerstore::TempAddrTTL);

  const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Hop)};
  auto opened = h.NewStream(ctx, relay.ID, protos);
  if (!opened) return reservationError(kConnectionFailed, "failed to open stream", opened.error());
  std::shared_ptr<network::Stream> s = *opened;
  // Closes the stream on each return path from here on, including the error returns that have
  // reset it first.
  struct CloseOnReturn {
    network::Stream& s;
    ~CloseOnReturn() { (void)s.Close(); }
  } closer{*s};
  // Declared after s and closer, so it is destroyed before them: the callback holds a raw pointer,
  // and its scope must end before the stream is closed and released.
  vu::ScopedDoneCallback onDone(ctx, &expireStream, s.get());

  util::DelimitedReader reader(*s);
  (void)s->SetDeadline(std::chrono::steady_clock::now() + opts.ExchangeTimeout);

  pb::HopMessage req;
  req.set_type(pb::HopMessage::RESERVE);
  if (auto st = msgio::WriteDelimited(*s, req); !st) {
    (void)s->Reset();
    return reservationError(kConnectionFailed, "error writing reservation message", st.error());
  }
  pb::HopMessage reply;
  if (auto st = reader.ReadMsg(reply); !st) {
    (void)s->Reset();
    return reservationError(kConnectionFailed, "error reading reservation response message", st.error());
  }
  // This clock only judges the expiry, so a test can move it by hand; the exchange deadline above
  // runs on the steady clock.
  const vu::Clock& clock = opts.Clock ? *opts.Clock : vu::SystemClock();
  // The voucher's signer is checked against the peer at the other end of the stream's connection,
  // not against the ID in the relay argument.
  return readReply(reply, s->Conn()->RemotePeer(), h.ID(), clock.WallNow());
}

}  // namespace p2p::circuitv2::client
