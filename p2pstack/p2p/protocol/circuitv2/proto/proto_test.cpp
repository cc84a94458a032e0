// Wire forms of the relay messages, the message reader's limit, the status names, the
// voucher record and the conversion of a message's peer.
#include <gtest/gtest.h>

#include <algorithm>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/voucher.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"
#include "p2pstack/p2p/protocol/circuitv2/util/pbconv.h"

namespace p2p::circuitv2 {
namespace {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;

// A byte source that counts what was taken from it.
class Bytestream final : public manet::ReadWriteCloser {
 public:
  explicit Bytestream(std::vector<uint8_t> b) : b_(std::move(b)) {}
  vu::Status Close() override { return {}; }
  // Hands out at most what the caller's buffer holds, and EOF once all bytes are taken, so pos_ is
  // exactly the number of bytes the reader asked for and got.
  manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == b_.size()) return {0, manet::ErrEOF};
    const size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  // Claims full success and drops the data, as only the reading side is measured.
  manet::IOResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
  size_t Taken() const { return pos_; }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// Seven bits per byte, lowest first, with the top bit set while more follow: 4096 becomes 0x80
// 0x20. The loop body runs before the test, so 0 still yields one byte.
std::vector<uint8_t> Varint(uint64_t v) {
  std::vector<uint8_t> out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
  return out;
}

// Each call makes a new key, so two identifiers in one test differ.
peer::ID NewID() { return *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub); }

TEST(CircuitWire, ReserveIsThreeBytesAndZeroTypesTravel) {
  pb::HopMessage reserve;
  reserve.set_type(pb::HopMessage::RESERVE);
  // 0x02 is the length of the body, 0x08 the tag of field 1 as a varint, and 0x00 the value of
  // RESERVE.
  EXPECT_EQ(msgio::EncodeDelimited(reserve), (std::vector<uint8_t>{0x02, 0x08, 0x00}));

  pb::StopMessage connect;
  connect.set_type(pb::StopMessage::CONNECT);
  // The explicit length keeps the trailing zero byte, at which a plain C string would end.
  EXPECT_EQ(connect.SerializeAsString(), std::string("\x08\x00", 2)) << "a zero type is still on the wire";
  pb::StopMessage empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.type(), pb::StopMessage::CONNECT) << "an absent type reads as the zero value";
  pb::Reservation noExpire;
  EXPECT_EQ(noExpire.expire(), 0u);
}

TEST(CircuitWire, ReaderTakesTheLimitAndRefusesMoreBeforeTheBody) {
  struct Case {
    size_t length;
    bool ok;
  };
  // The two lengths sit on either side of the limit: 4096 is the last one accepted and 4097 the
  // first one refused.
  for (const Case c : {Case{4096, true}, Case{4097, false}}) {
    SCOPED_TRACE(c.length);
    pb::Peer p;
    // A bytes field whose whole encoding is exactly `length` bytes: tag, varint, data.
    const size_t data = c.length - 1 - Varint(c.length - 3).size();
    // For 4096 the data is 4096 - 1 - 2 = 4093 bytes: one byte of tag, two of length, then the
    // data. The guess of three bytes of overhead holds because the length takes two bytes for both
    // cases.
    p.set_id(std::string(data, 'x'));
    auto body = p.SerializeAsString();
    ASSERT_EQ(body.size(), c.length);
    auto wire = Varint(body.size());
    // Kept for the refused case, where the stream must have given up these bytes and no more. A
    // reader that buffered ahead would fail that check.
    const size_t prefix = wire.size();
    wire.insert(wire.end(), body.begin(), body.end());
    Bytestream stream(wire);
    util::DelimitedReader reader(stream);
    pb::Peer out;
    auto st = reader.ReadMsg(out);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(out.id().size(), data);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "message too large");
      EXPECT_EQ(stream.Taken(), prefix) << "no byte of the body is read";
    }
    // Closing twice must be harmless.
    reader.Close();
    reader.Close();
  }
}

TEST(CircuitWire, StatusNames) {
  EXPECT_EQ(proto::StatusName(100), "OK");
  EXPECT_EQ(proto::StatusName(204), "NO_RESERVATION");
  EXPECT_EQ(proto::StatusName(401), "UNEXPECTED_MESSAGE");
  EXPECT_EQ(proto::StatusName(999), "");
}

TEST(ReservationVoucher, SealsUnderItsDomainAndRoundTrips) {
  proto::ReservationVoucher v;
  EXPECT_EQ(v.Domain(), "libp2p-relay-rsvp");
  EXPECT_EQ(v.Codec(), (Bytes{0x03, 0x02}));

  auto key = *crypto::GenerateEd25519Key();
  v.Relay = *peer::IDFromPublicKey(*key.pub);
  v.Peer = NewID();
  // A whole number of seconds, since the wire form carries nothing finer and the comparison below
  // is exact.
  v.Expiration = proto::FromUnixSeconds(1'900'000'000);
  auto sealed = record::Seal(v, *key.priv);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto wire = *(*sealed)->Marshal();
  auto consumed = record::ConsumeEnvelope(wire, proto::RecordDomain);
  ASSERT_TRUE(consumed) << consumed.error().Message();
  auto got = std::dynamic_pointer_cast<const proto::ReservationVoucher>(consumed->record);
  ASSERT_NE(got, nullptr) << "the registry yields the voucher type for 0x03 0x02";
  EXPECT_EQ(got->Relay, v.Relay);
  EXPECT_EQ(got->Peer, v.Peer);
  EXPECT_EQ(got->Expiration, v.Expiration);
  // The same bytes that opened above must fail here, which shows that the signature covers the
  // domain.
  EXPECT_FALSE(record::ConsumeEnvelope(wire, "libp2p-peer-record")) << "another domain does not verify";
}

TEST(ReservationVoucher, UnmarshalRefusesBadIdentifiersAndDefaultsTheExpiration) {
  const auto good = NewID();
  const std::string goodBytes(reinterpret_cast<const char*>(good.bytes().data()), good.bytes().size());
  struct Case {
    const char* name;
    std::optional<std::string> relay, holder;
    bool ok;
  };
  // The first relay value announces a digest of five bytes and brings two. Its literal is split
  // because the hex escape would otherwise swallow the letters a and b, which are hex digits too.
  const Case cases[] = {
      {"relay not a multihash", std::string("\x12\x05" "ab"), goodBytes, false},
      {"peer missing", goodBytes, std::nullopt, false},
      {"no expiration", goodBytes, goodBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ReservationVoucher msg;
    // An unset optional leaves the field off the wire, which differs from sending it empty; the
    // decoder then sees an empty identifier and must refuse it.
    if (c.relay) msg.set_relay(*c.relay);
    if (c.holder) msg.set_peer(*c.holder);
    const auto bytes = msg.SerializeAsString();
    proto::ReservationVoucher v;
    auto st = v.UnmarshalRecord(AsBytes(bytes));
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.Expiration, vu::WallTime{}) << "the Unix epoch";
    }
  }
  proto::ReservationVoucher v;
  // Both bytes have the continuation bit set, so the first tag never ends and the message cannot
  // be parsed.
  EXPECT_FALSE(v.UnmarshalRecord(AsBytes(std::string("\xff\xff", 2))));
}

TEST(PeerToPeerInfoV2, Rows) {
  // A null peer is an error to report, not a crash.
  EXPECT_EQ(util::PeerToPeerInfoV2(nullptr).error().Message(), "nil peer");

  pb::Peer emptyID;
  emptyID.set_id("");
  // An identifier that is present but empty is refused just like one that is malformed.
  EXPECT_FALSE(util::PeerToPeerInfoV2(&emptyID));
  pb::Peer badID;
  badID.set_id("not a multihash");
  EXPECT_FALSE(util::PeerToPeerInfoV2(&badID));

  const auto id = NewID();
  const auto a1 = *multiaddr::Multiaddr::FromString("/ip4/10.0.0.1/udp/4001/quic-v1");
  const auto a2 = *multiaddr::Multiaddr::FromString("/ip6/::1/udp/4002/quic-v1");
  pb::Peer p;
  p.set_id(std::string(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  p.add_addrs(std::string(reinterpret_cast<const char*>(a1.bytes().data()), a1.bytes().size()));
  // The bad address sits between two good ones, so the result shows both that it is skipped and
  // that parsing goes on after it. A bad identifier fails the whole conversion, a bad address only
  // itself.
  p.add_addrs("\xff\xfe garbage");
  p.add_addrs(std::string(reinterpret_cast<const char*>(a2.bytes().data()), a2.bytes().size()));
  auto info = util::PeerToPeerInfoV2(&p);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ID, id);
  EXPECT_EQ(info->Addrs, (std::vector<multiaddr::Multiaddr>{a1, a2})) << "garbage skipped, order kept";
}

}  // namespace
}  // namespace p2p::circuitv2
