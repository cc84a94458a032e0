/*
 * Checks the unpacker against published QUIC packet vectors for two versions and against packets
 * sealed on the spot. The vector tests load hex fields from a file, install one opener in a fake
 * crypto setup and compare the results. The Builder tests seal with the client's keys, optionally
 * set first-byte bits or corrupt the tag, and unpack with the matching server keys. Unpacking
 * rewrites its buffer, so a packet has to be loaded or built again before a second attempt.
 */
#include "quic/packing/packet_unpacker.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/testdata_util.h"
#include "quic/internal/qerr/errors.h"
#include "quic/packing/test_crypto.h"

namespace quic {
namespace {

using handshake::testing::FromHex;
using handshake::testing::LoadVectors;
using handshake::testing::ToHex;
using testing::FakeCryptoSetup;
using testing::KeyPair;
using vantle::util::Is;

// The Initial keys of both directions derive from this one ID, so the client and server packet
// tests share it.
const protocol::ConnectionID kDCID =
    protocol::ParseConnectionID(std::vector<uint8_t>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});

struct VectorFile {
  const char* path;
  protocol::Version version;
};

class RFCVectors : public ::testing::TestWithParam<VectorFile> {
 protected:
  void SetUp() override {
    v_ = LoadVectors(GetParam().path);
    ASSERT_FALSE(v_.empty()) << GetParam().path;
  }
  // A missing key makes at() throw, so a misspelt field name fails the test instead of yielding an
  // empty packet.
  std::vector<uint8_t> Get(const std::string& k) { return FromHex(v_.at(k)); }
  // Parses one long-header packet of data and unpacks it.
  vantle::util::Result<unpackedPacket> Unpack(FakeCryptoSetup& cs, std::vector<uint8_t>& data) {
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    auto st = wire::ParsePacket(data, hdr, packet, rest);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(rest.empty());
    // The ID length of 0 has no effect here: only UnpackShortHeader reads it, while long headers
    // carry their own ID lengths.
    packetUnpacker u(&cs, 0);
    return u.UnpackLongHeader(hdr, std::span(data).first(packet.size()));
  }
  std::map<std::string, std::string> v_;
};

TEST_P(RFCVectors, ClientInitial) {
  FakeCryptoSetup server;
  server.initialOpener = handshake::NewInitialAEAD(kDCID, protocol::Perspective::Server, GetParam().version).Opener;
  auto data = Get("client_packet");
  ASSERT_EQ(data.size(), 1200u);
  auto r = Unpack(server, data);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->encryptionLevel, protocol::EncryptionLevel::Initial);
  EXPECT_EQ(r->hdr.PacketNumber, 2);
  EXPECT_EQ(r->hdr.PacketNumberLen, 4);
  // The 22 header bytes compared next are 1 first byte, 4 version, 1 + 8 destination ID, 1 for an
  // empty source ID, 1 for an empty token, 2 length and 4 packet number.
  EXPECT_EQ(r->hdr.DestConnectionID, kDCID);
  // The header is left unprotected in the buffer.
  EXPECT_EQ(ToHex(std::span(data).first(22)), v_["client_header"]);
  auto frame = Get("client_crypto_frame");
  ASSERT_GE(r->data.size(), frame.size());
  EXPECT_EQ(ToHex(r->data.first(frame.size())), v_["client_crypto_frame"]);
  for (size_t i = frame.size(); i < r->data.size(); ++i) ASSERT_EQ(r->data[i], 0) << i;  // padding
}

TEST_P(RFCVectors, ServerInitial) {
  FakeCryptoSetup client;
  // The perspective names the side that opens: a Client opener holds the keys for what the server
  // sealed, though both derive from kDCID.
  client.initialOpener = handshake::NewInitialAEAD(kDCID, protocol::Perspective::Client, GetParam().version).Opener;
  auto data = Get("server_packet");
  auto r = Unpack(client, data);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->hdr.PacketNumber, 1);
  // A 2-byte number exercises the restore step, which puts back the two ciphertext bytes after it;
  // the 4-byte number of the client packet skips that step.
  EXPECT_EQ(r->hdr.PacketNumberLen, 2);
  EXPECT_EQ(ToHex(r->data), v_["server_payload"]);
}

// The 1-RTT opener of the ChaCha20 vector, expanding packet numbers against the
// largest one the RFC assumes was received before.
class vectorOpener final : public handshake::ShortHeaderOpener {
 public:
  // The wrapped opener is borrowed and must outlive this object.
  explicit vectorOpener(handshake::ShortHeaderOpener* o) : o_(o) {}
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber pn, protocol::PacketNumberLen len) const override {
    // The next expected number is 654360564, so three bytes holding 49140 expand to 39 * 2^24 +
    // 49140 = 654360564. Against a low starting number they would stay 49140, giving the wrong
    // nonce and a failed decryption.
    return protocol::DecodePacketNumber(pn, len, 654360563);
  }
  void DecryptHeader(std::span<const uint8_t> s, uint8_t* fb, std::span<uint8_t> pn) override {
    o_->DecryptHeader(s, fb, pn);
  }
  vantle::util::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> c,
                                                vantle::util::MonoTime t, protocol::PacketNumber pn,
                                                protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) override {
    return o_->Open(dst, c, t, pn, kp, ad);
  }

 private:
  handshake::ShortHeaderOpener* o_;
};

TEST_P(RFCVectors, ChaCha20ShortHeader) {
  utils::RTTStats rtt;
  handshake::updatableAEAD aead(&rtt, nullptr, utils::Logger(), GetParam().version);
  aead.SetReadKey(handshake::getCipherSuite(handshake::kTLSChaCha20Poly1305SHA256), Get("chacha_secret"));
  vectorOpener opener(&aead);
  FakeCryptoSetup cs;
  cs.oneRTTOpener = &opener;
  // An ID length of 0 makes the header before the packet number a single byte.
  packetUnpacker u(&cs, 0);
  auto data = Get("chacha_packet");
  ASSERT_EQ(data.size(), 21u);  // exactly 1 + 20 bytes: the smallest packet accepted
  auto r = u.UnpackShortHeader(vantle::util::MonoTime{}, data);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->pn, std::stoll(v_["chacha_pn"]));
  EXPECT_EQ(r->pnLen, 3);
  EXPECT_EQ(r->kp, protocol::KeyPhaseBit::Zero);
  // Of the 21 bytes, 1 is the first byte, 3 the packet number and 16 the tag, which leaves a
  // single byte of plaintext.
  EXPECT_EQ(ToHex(r->data), v_["chacha_plaintext"]);

  // Loaded afresh because the call above decrypted data in place. One byte less leaves 20 - 1 = 19
  // after the header, so the size check refuses it before anything is unmasked.
  auto shorter = Get("chacha_packet");
  shorter.pop_back();
  auto e = u.UnpackShortHeader(vantle::util::MonoTime{}, shorter);
  ASSERT_FALSE(e.ok());
  ASSERT_NE(e.error().As<headerParseError>(), nullptr);
  EXPECT_EQ(e.error().Message(), "packet too small, expected at least 20 bytes after the header, got 19");
  auto causes = vantle::util::Unwrap(e.error());  // the wrapper unwraps to its cause
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].Message(), e.error().Message());
  // The cause is the plain error, not a second wrapper, although both print the same message.
  EXPECT_EQ(causes[0].As<headerParseError>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(RFC, RFCVectors,
                         ::testing::Values(VectorFile{"testdata/rfc9001_appendix_a.txt", protocol::Version1},
                                           VectorFile{"testdata/rfc9369_appendix_a.txt", protocol::Version2}),
                         [](const auto& info) { return info.param.version == protocol::Version1 ? "v1" : "v2"; });

// Builds protected packets with chosen first-byte bits.
struct Builder {
  // Holds the client's sealers and the server's openers, so a new Builder starts with fresh packet
  // number state on both sides.
  KeyPair keys;
  protocol::Version v = protocol::Version1;

  // A Handshake packet from the client with a 1-byte packet number.
  std::vector<uint8_t> Long(std::vector<uint8_t> payload, uint8_t extraBits, bool corrupt, uint8_t pnLen = 1) {
    wire::ExtendedHeader h;
    h.Type = protocol::PacketType::Handshake;
    h.Version = v;
    h.DestConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
    h.SrcConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{5, 6, 7, 8});
    h.PacketNumber = 7;
    h.PacketNumberLen = pnLen;
    // Length covers the packet number, the payload and the 16-byte tag: 1 + 24 + 16 = 41 for a
    // 24-byte payload. ParsePacket uses it to find the end of the packet.
    h.Length = pnLen + static_cast<protocol::ByteCount>(payload.size()) + 16;
    std::vector<uint8_t> b;
    EXPECT_TRUE(h.Append(b, v).ok());
    const size_t hdrLen = b.size();
    // Set before sealing, so the bits are part of the associated data and the packet still
    // authenticates with them.
    b[0] |= extraBits;
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(b.size() + 16);
    keys.client.handshakeSealer->Seal(std::span(b).subspan(hdrLen), std::span(b).subspan(hdrLen, payload.size()), 7,
                                      std::span(b).first(hdrLen));
    // Only the tag's last byte changes, after sealing and before header protection, so the header
    // still unmasks and parses and the failure comes from Open.
    if (corrupt) b.back() ^= 1;
    keys.client.handshakeSealer->EncryptHeader(std::span(b).subspan(hdrLen - pnLen + 4, 16), &b[0],
                                               std::span(b).subspan(hdrLen - pnLen, pnLen));
    return b;
  }
  std::vector<uint8_t> Short(std::vector<uint8_t> payload, uint8_t extraBits, bool corrupt, uint8_t pnLen = 1) {
    std::vector<uint8_t> b;
    const auto dcid = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
    // The 4-byte ID written here must match the length given to the unpacker in UnpackShort, or
    // the packet number would be looked for at the wrong offset.
    EXPECT_TRUE(wire::AppendShortHeader(b, dcid, 3, pnLen, protocol::KeyPhaseBit::Zero).ok());
    const size_t hdrLen = b.size();
    b[0] |= extraBits;
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(b.size() + 16);
    keys.clientAEAD.Seal(std::span(b).subspan(hdrLen), std::span(b).subspan(hdrLen, payload.size()), 3,
                         std::span(b).first(hdrLen));
    if (corrupt) b.back() ^= 1;
    // The sample starts 4 bytes after the start of the packet number, whatever its real length.
    // With a 1-byte number hdrLen is 1 + 4 + 1 = 6, so the number is at offset 5 and the sample
    // covers bytes 9 to 24.
    keys.clientAEAD.EncryptHeader(std::span(b).subspan(hdrLen - pnLen + 4, 16), &b[0],
                                  std::span(b).subspan(hdrLen - pnLen, pnLen));
    return b;
  }
  vantle::util::Status UnpackLong(std::vector<uint8_t>& b, unpackedPacket* out = nullptr) {
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    VTRY(wire::ParsePacket(b, hdr, packet, rest));
    packetUnpacker u(&keys.server, 4);
    VTRY_ASSIGN(auto r, u.UnpackLongHeader(hdr, std::span(b).first(packet.size())));
    // The copied result's data still points into b, so b must stay alive and unresized while out
    // is used.
    if (out) *out = r;
    return {};
  }
  vantle::util::Status UnpackShort(std::vector<uint8_t>& b) {
    packetUnpacker u(&keys.server, 4);
    VTRY(u.UnpackShortHeader(vantle::util::MonoTime{}, b));
    return {};
  }
};

std::vector<uint8_t> Payload(size_t n) { return std::vector<uint8_t>(n, 0x01); }  // PINGs

TEST(PacketUnpacker, ShortPacketNumberRestoresTheFollowingBytes) {
  Builder b;
  auto pkt = b.Long(Payload(24), 0, false);
  unpackedPacket out;
  auto st = b.UnpackLong(pkt, &out);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(out.hdr.PacketNumber, 7);
  EXPECT_EQ(out.hdr.PacketNumberLen, 1);
  EXPECT_EQ(out.data.size(), 24u);
  // The 3 bytes after the 1-byte packet number were unmasked with it; opening works
  // only because they were put back.
}

// The forged cases carry the same reserved bits as the authentic ones but must report a decryption
// failure, which shows that the bits are held back until the payload has opened.
TEST(PacketUnpacker, ReservedBitsReportedOnlyForAuthenticPackets) {
  struct Case {
    const char* name;
    bool longHeader;
    bool corrupt;
    const vantle::util::Error* want;
  };
  const Case cases[] = {
      {"long, authentic", true, false, &wire::ErrInvalidReservedBits},
      {"long, forged", true, true, &handshake::ErrDecryptionFailed},
      {"short, authentic", false, false, &wire::ErrInvalidReservedBits},
      {"short, forged", false, true, &handshake::ErrDecryptionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    // 0x0c and 0x18 are the reserved bits of the long and the short first byte. Header protection
    // masks them, so the unpacker sees them only after unmasking.
    auto pkt = c.longHeader ? b.Long(Payload(24), 0x0c, c.corrupt) : b.Short(Payload(24), 0x18, c.corrupt);
    auto st = c.longHeader ? b.UnpackLong(pkt) : b.UnpackShort(pkt);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().Message();
  }
}

TEST(PacketUnpacker, Errors) {
  {
    Builder b;  // empty payload, padded only by the tag: too small for a sample
    auto pkt = b.Long({}, 0, false);
    auto st = b.UnpackLong(pkt);
    ASSERT_FALSE(st.ok());
    ASSERT_NE(st.error().As<headerParseError>(), nullptr);
    EXPECT_NE(st.error().Message().find("Packet too small. Expected at least 20 bytes after the header, got"),
              std::string::npos);
  }
  for (bool longHeader : {true, false}) {
    SCOPED_TRACE(longHeader);
    Builder b;  // a 4-byte packet number leaves room for a sample without any payload
    // 4 packet number bytes plus a 16-byte tag are exactly the required 20, so the size check
    // passes. The tag authenticates an empty plaintext, and the packet is refused only after that.
    auto pkt = longHeader ? b.Long({}, 0, false, 4) : b.Short({}, 0, false, 4);
    auto st = longHeader ? b.UnpackLong(pkt) : b.UnpackShort(pkt);
    ASSERT_FALSE(st.ok());
    auto* te = st.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << st.error().Message();
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::ProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "empty packet");
  }
  {
    Builder b;
    auto pkt = b.Short(Payload(24), 0, false);
    // Cleared after the packet was sealed: the client's keys stay in place and only the server
    // lacks its opener.
    b.keys.server.oneRTTOpener = nullptr;
    auto st = b.UnpackShort(pkt);
    EXPECT_TRUE(Is(st.error(), handshake::ErrKeysNotYetAvailable));
  }
  {
    FakeCryptoSetup cs;
    packetUnpacker u(&cs, 0);
    wire::Header h;
    h.Type = protocol::PacketType::Retry;
    std::vector<uint8_t> data(40);
    // The type is rejected before any opener is requested or the buffer is read, so an empty
    // crypto setup and 40 zero bytes are enough.
    auto r = u.UnpackLongHeader(h, data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unknown packet type: Retry");
  }
}

}  // namespace
}  // namespace quic
