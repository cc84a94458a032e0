#include "p2pstack/core/peer/peer_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "p2pstack/core/peer/pb/peer_record.pb.h"
#include "p2pstack/core/record/envelope.h"

namespace p2p::peer {
namespace {

using multiaddr::Multiaddr;

Bytes RecordHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

crypto::PrivKeyPtr Ed25519VectorKey() {
  std::ifstream f("testdata/key-vectors.txt");
  for (std::string line; std::getline(f, line);) {
    std::istringstream ss(line);
    std::string n, hex;
    ss >> n >> hex;
    if (n == "ed25519-private") return crypto::UnmarshalPrivateKey(RecordHex(hex)).value();
  }
  ADD_FAILURE() << "no ed25519-private vector";
  return nullptr;
}

Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }

PeerRecord SampleRecord(const crypto::PrivKey& key) {
  AddrInfo info{IDFromPrivateKey(key).value(), {Addr("/ip4/192.0.2.1/udp/4001/quic-v1"), Addr("/ip6/2001:db8::1/tcp/4001")}};
  return PeerRecordFromAddrInfo(info);
}

TEST(PeerRecord, SealedWithEd25519AndConsumedForItsDomain) {
  auto key = Ed25519VectorKey();
  ASSERT_TRUE(key);
  PeerRecord rec = SampleRecord(*key);
  auto env = record::Seal(rec, *key);
  ASSERT_TRUE(env) << env.error().Message();
  Bytes wire = (*env)->Marshal().value();

  auto consumed = record::ConsumeEnvelope(wire, "libp2p-peer-record");
  ASSERT_TRUE(consumed) << consumed.error().Message();
  auto* got = dynamic_cast<const PeerRecord*>(consumed->record.get());
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Equal(rec));
  EXPECT_EQ((*env)->PayloadType(), (Bytes{0x03, 0x01}));

  // The signature covers 0x12 "libp2p-peer-record" 0x02 0x03 0x01 uvarint(n) payload.
  Bytes payload = rec.MarshalRecord().value();
  Bytes unsigned_bytes = record::MakeUnsigned("libp2p-peer-record", rec.Codec(), payload);
  Bytes head = {0x12};
  head.insert(head.end(), kPeerRecordEnvelopeDomain.begin(), kPeerRecordEnvelopeDomain.end());
  head.insert(head.end(), {0x02, 0x03, 0x01, static_cast<uint8_t>(payload.size())});
  ASSERT_LT(payload.size(), 128u);
  EXPECT_EQ(Bytes(unsigned_bytes.begin(), unsigned_bytes.begin() + head.size()), head);
  EXPECT_TRUE(key->GetPublic()->Verify(unsigned_bytes, (*env)->Signature()).value());

  auto wrong = record::ConsumeEnvelope(wire, "libp2p-relay-rsvp");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "failed to validate envelope: invalid signature or incorrect domain");
}

// An envelope written independently of this code (the protobuf fields by hand, the
// signature by OpenSSL's Ed25519 over the signed bytes) with the published Ed25519 key.
TEST(PeerRecord, ConsumesAnIndependentlyWrittenEnvelope) {
  std::ifstream f("testdata/peer-record-envelope.bin", std::ios::binary);
  Bytes wire((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(wire.empty());
  auto consumed = record::ConsumeEnvelope(wire, "libp2p-peer-record");
  ASSERT_TRUE(consumed) << consumed.error().Message();
  auto* rec = dynamic_cast<const PeerRecord*>(consumed->record.get());
  ASSERT_NE(rec, nullptr);
  auto key = Ed25519VectorKey();
  EXPECT_EQ(rec->PeerID, IDFromPrivateKey(*key).value());
  EXPECT_EQ(rec->Seq, 1700000000000000000u);
  EXPECT_EQ(rec->Addrs, (std::vector<Multiaddr>{Addr("/ip4/192.0.2.1/tcp/4001"), Addr("/ip6/::/udp/4001/quic-v1")}));
  EXPECT_EQ(consumed->envelope->Marshal().value(), wire);
  // Sealing the same record with the same key gives the same bytes: Ed25519 signatures
  // are deterministic, and the encoding is canonical.
  EXPECT_EQ(record::Seal(*rec, *key).value()->Marshal().value(), wire);
}

TEST(PeerRecord, WireForm) {
  auto key = Ed25519VectorKey();
  PeerRecord rec;
  rec.PeerID = IDFromPrivateKey(*key).value();
  rec.Seq = 0;

  // Empty list and zero seq are not written: only field 1.
  Bytes wire = rec.MarshalRecord().value();
  ASSERT_EQ(wire[0], 0x0a);
  EXPECT_EQ(wire.size(), 2 + rec.PeerID.Size());
  PeerRecord back;
  back.Addrs = {Addr("/ip4/1.2.3.4")};
  ASSERT_TRUE(back.UnmarshalRecord(wire));
  EXPECT_TRUE(back.Addrs.empty());
  EXPECT_TRUE(back.Equal(rec));

  // An address that does not decode is skipped; the others keep their order.
  ::peer::pb::PeerRecord msg = rec.ToProtobuf().value();
  msg.set_seq(7);
  Multiaddr first = Addr("/ip4/192.0.2.1/tcp/1"), third = Addr("/dns4/example.com/tcp/3");
  msg.add_addresses()->set_multiaddr(std::string(AsString(first.bytes())));
  msg.add_addresses()->set_multiaddr("\xff\xff garbage");
  msg.add_addresses()->set_multiaddr(std::string(AsString(third.bytes())));
  auto decoded = PeerRecordFromProtobuf(msg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Addrs, (std::vector<Multiaddr>{first, third}));
  EXPECT_EQ(decoded->Seq, 7u);

  // The identifier must be one valid multihash.
  msg.set_peer_id("\x12\x20short");
  auto bad = PeerRecordFromProtobuf(msg);
  ASSERT_FALSE(bad);
  PeerRecord untouched = rec;
  std::string bad_wire = msg.SerializeAsString();
  EXPECT_FALSE(untouched.UnmarshalRecord(AsBytes(bad_wire)));
  EXPECT_TRUE(untouched.Equal(rec));
}

TEST(PeerRecord, Equality) {
  auto key = Ed25519VectorKey();
  PeerRecord a = SampleRecord(*key);
  PeerRecord seq = a;
  seq.Seq++;
  PeerRecord order = a;
  std::swap(order.Addrs[0], order.Addrs[1]);
  PeerRecord same = a;
  EXPECT_TRUE(a.Equal(same));
  EXPECT_FALSE(a.Equal(seq));
  EXPECT_FALSE(a.Equal(order));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
}

TEST(TimestampSeq, StrictlyIncreasesWhenTheClockStandsStillOrStepsBack) {
  // Far ahead of the real clock, so numbers handed out earlier in this process are lower.
  auto start = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  vantle::util::ManualClock clock(std::chrono::steady_clock::now(), start);
  uint64_t n = TimestampSeq(nullptr, clock);
  EXPECT_EQ(n, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         start.time_since_epoch()).count()));
  EXPECT_EQ(TimestampSeq(nullptr, clock), n + 1);  // same nanosecond
  clock.SetWallNow(start - std::chrono::seconds(10));
  EXPECT_EQ(TimestampSeq(nullptr, clock), n + 2);  // clock set back

  // A floor above everything: the answer is floor + 1.
  uint64_t floor = n + 1000;
  EXPECT_EQ(TimestampSeq([&] { return std::optional<uint64_t>(floor); }, clock), floor + 1);
  // A floor below the clock changes nothing; a hook without a floor neither.
  clock.SetWallNow(start + std::chrono::hours(1));
  uint64_t later = TimestampSeq([] { return std::optional<uint64_t>(5); }, clock);
  EXPECT_EQ(later, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             (start + std::chrono::hours(1)).time_since_epoch()).count()));
  EXPECT_EQ(TimestampSeq([] { return std::optional<uint64_t>(); }, clock), later + 1);
}

}  // namespace
}  // namespace p2p::peer
