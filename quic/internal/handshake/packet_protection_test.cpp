/*
 * Checks packet protection from key derivation up to whole packets, against published vectors,
 * against OpenSSL's EVP interface and by round trips between client and server. The parameterised
 * fixture loads one vector file per QUIC version and compares results as hex strings. Its packet
 * tests seal first and mask the header second, then undo the two in reverse order, since the mask
 * is computed from ciphertext and the clear header is the associated data. The other tests make
 * their own inputs or share the sample connection ID, and cover refusals, reuse of a context after
 * failures, the one-slot key cache and packet number tracking.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/testdata_util.h"

namespace quic::handshake {
namespace {

using protocol::Perspective;
using protocol::Version;
using testing::FromHex;
using testing::LoadVectors;
using testing::ToHex;

// The destination connection ID of the RFC samples. The Initial keys and Retry tags in both vector
// files follow from it, so another value would break those comparisons.
const protocol::ConnectionID kDCID = protocol::ParseConnectionID(FromHex("8394c8f03e515708"));

struct VectorFile {
  const char* path;
  Version version;
};

// Runs each TEST_P once per vector file. SetUp loads the file again for every test, so changes a
// test makes to v_ do not reach the next one.
class SamplePackets : public ::testing::TestWithParam<VectorFile> {
 protected:
  void SetUp() override {
    v_ = LoadVectors(GetParam().path);
    ASSERT_FALSE(v_.empty()) << "missing " << GetParam().path;
  }
  // The count check names a missing key in the failure output. It has to come before the lookup,
  // because operator[] inserts an empty string for an absent name.
  std::vector<uint8_t> Get(const std::string& k) {
    EXPECT_TRUE(v_.count(k)) << k;
    return FromHex(v_[k]);
  }
  Version version() const { return GetParam().version; }

  // Seals header || payload as the RFC's sample does and returns the protected packet.
  std::vector<uint8_t> Protect(LongHeaderSealer& s, std::vector<uint8_t> header, const std::vector<uint8_t>& payload,
                               protocol::PacketNumber pn) {
    // The low two bits of the first byte hold the packet number length minus one, so the header
    // must still be unmasked here. The client sample's 22-byte header ends in a 4-byte number,
    // which puts pnOffset at 18.
    const size_t pnLen = (header[0] & 3) + 1;
    const size_t pnOffset = header.size() - pnLen;
    std::vector<uint8_t> pkt = header;
    pkt.resize(header.size() + payload.size() + s.Overhead());
    // The associated data is the separate clear copy of the header. Sealing comes before masking
    // because the mask sample is taken from the ciphertext written here.
    s.Seal(std::span(pkt).subspan(header.size()), payload, pn, header);
    // The sample starts 4 bytes after the packet number starts, whatever the number's real length.
    // A 2-byte number therefore skips the first 2 bytes of ciphertext.
    s.EncryptHeader(std::span(pkt).subspan(pnOffset + 4, 16), &pkt[0], std::span(pkt).subspan(pnOffset, pnLen));
    return pkt;
  }

  // Hex strings by name, except the packet number, which is decimal.
  std::map<std::string, std::string> v_;
};

TEST_P(SamplePackets, InitialSecretsAndKeys) {
  auto [client, server] = computeSecrets(kDCID, version());
  EXPECT_EQ(ToHex(client), v_["client_initial_secret"]);
  EXPECT_EQ(ToHex(server), v_["server_initial_secret"]);
  const auto& suite = getCipherSuite(kTLSAES128GCMSHA256);
  // Each pair carries the prefix of its vector names, so one loop body checks both directions.
  for (auto [secret, side] : {std::pair{client, std::string("client")}, std::pair{server, std::string("server")}}) {
    auto [key, iv] = computeInitialKeyAndIV(secret, version());
    EXPECT_EQ(ToHex(key), v_[side + "_key"]);
    EXPECT_EQ(ToHex(iv), v_[side + "_iv"]);
    // computeInitialKeyAndIV returns no header protection key, so that key is expanded here with
    // the version's own label.
    EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash(), secret, {}, LabelsFor(version()).HP, 16)), v_[side + "_hp"]);
  }
  // The salt differs by version. Checking the extract step by itself tells a wrong salt or extract
  // from a wrong expansion in the secrets above.
  const auto salt = version() == protocol::Version2 ? FromHex("0dede3def700a6db819381be6e269dcbf9bd2ed9")
                                                    : FromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  EXPECT_EQ(ToHex(hkdfExtract(suite.Hash(), salt, kDCID.Bytes())), v_["initial_secret"]);
}

TEST_P(SamplePackets, ClientInitialIsReproducedAndOpens) {
  auto client = NewInitialAEAD(kDCID, Perspective::Client, version());
  auto payload = Get("client_crypto_frame");
  // A zero byte is a whole PADDING frame. With the 22-byte header and the 16-byte tag, 1162 bytes
  // of payload make a 1200-byte packet.
  payload.resize(1162, 0);  // PADDING frames
  const auto header = Get("client_header");
  auto pkt = Protect(*client.Sealer, header, payload, 2);
  EXPECT_EQ(ToHex(pkt), v_["client_packet"]);
  // The packet number starts at 18, so the sample starts at 18 + 4 = 22, the first byte of
  // ciphertext.
  EXPECT_EQ(ToHex(std::span(pkt).subspan(22, 16)), v_["client_sample"]);

  // The server side removes both layers again.
  auto server = NewInitialAEAD(kDCID, Perspective::Server, version());
  // Unmasking must come before Open, which needs the clear header as associated data and, working
  // in place, overwrites the ciphertext that the sample is read from.
  server.Opener->DecryptHeader(std::span(pkt).subspan(22, 16), &pkt[0], std::span(pkt).subspan(18, 4));
  EXPECT_EQ(ToHex(std::span(pkt).first(header.size())), v_["client_header"]);
  // Source and destination are the same span. The result is shorter than the input by the tag:
  // 1178 bytes in, 1162 out.
  auto r = server.Opener->Open(std::span(pkt).subspan(22), std::span(pkt).subspan(22), 2, std::span(pkt).first(22));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ToHex(*r), ToHex(payload));
}

TEST_P(SamplePackets, ServerInitialIsReproducedAndOpens) {
  auto server = NewInitialAEAD(kDCID, Perspective::Server, version());
  const auto header = Get("server_header");
  const auto payload = Get("server_payload");
  // Packet number 1 must match the number in the sample header, since it enters the nonce while
  // the header enters only as associated data.
  auto pkt = Protect(*server.Sealer, header, payload, 1);
  EXPECT_EQ(ToHex(std::span(pkt).first(header.size())), v_["server_protected_header"]);
  EXPECT_EQ(ToHex(pkt), v_["server_packet"]);

  auto client = NewInitialAEAD(kDCID, Perspective::Client, version());
  const size_t hl = header.size();
  // This header ends in a 2-byte packet number, so the number starts at hl - 2 and the sample at
  // hl + 2, two bytes into the ciphertext.
  client.Opener->DecryptHeader(std::span(pkt).subspan(hl - 2 + 4, 16), &pkt[0], std::span(pkt).subspan(hl - 2, 2));
  EXPECT_EQ(ToHex(std::span(pkt).first(hl)), v_["server_header"]);
  // Nothing has been opened yet, so the truncated value is decoded against the starting point of 0
  // and stays 1.
  EXPECT_EQ(client.Opener->DecodePacketNumber(1, 2), 1);
  auto r = client.Opener->Open(std::span(pkt).subspan(hl), std::span(pkt).subspan(hl), 1, std::span(pkt).first(hl));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToHex(*r), v_["server_payload"]);
}

TEST_P(SamplePackets, RetryIntegrityTag) {
  const auto retry = Get("retry_packet");
  // The sample packet ends in its own tag. Those 16 bytes are cut off for the computation and
  // serve as the expected value.
  auto tag = GetRetryIntegrityTag(std::span(retry).first(retry.size() - 16), kDCID, version());
  EXPECT_EQ(ToHex(tag), ToHex(std::span(retry).last(16)));
  // The shared buffer is emptied between calls: a second call gives the same tag.
  EXPECT_EQ(GetRetryIntegrityTag(std::span(retry).first(retry.size() - 16), kDCID, version()), tag);
}

TEST_P(SamplePackets, ChaCha20ShortHeaderPacket) {
  const auto& suite = getCipherSuite(kTLSChaCha20Poly1305SHA256);
  const auto secret = Get("chacha_secret");
  const auto& labels = LabelsFor(version());
  // The four expansions use one secret and differ in label and length: 32 bytes for the ChaCha20
  // keys, 12 for the IV and 32, the SHA-256 length, for the next key update secret.
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash(), secret, {}, labels.Key, 32)), v_["chacha_key"]);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash(), secret, {}, labels.IV, 12)), v_["chacha_iv"]);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash(), secret, {}, labels.HP, 32)), v_["chacha_hp"]);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash(), secret, {}, labels.KU, 32)), v_["chacha_ku"]);

  const protocol::PacketNumber pn = std::stoll(v_["chacha_pn"]);
  xorNonceAEAD aead = createAEAD(suite, secret, version());
  // The false argument selects the short header form, in which five bits of the first byte are
  // masked instead of four.
  auto hp = newHeaderProtector(suite, secret, false, version());
  auto pkt = Get("chacha_unprotected_header");
  const auto plaintext = Get("chacha_plaintext");
  // Resizing keeps the 4 header bytes, the first byte and a 3-byte packet number, and makes room
  // behind them for ciphertext and tag.
  pkt.resize(4 + plaintext.size() + kAEADOverhead);
  std::array<uint8_t, 8> nonce;
  PutPacketNumberNonce(nonce, pn);
  aead.Seal(&pkt[4], plaintext, nonce, std::span(pkt).first(4));
  EXPECT_EQ(ToHex(std::span(pkt).subspan(4)), v_["chacha_ciphertext"]);
  // The number starts at 1, so the sample starts at 1 + 4 = 5 and skips one byte of ciphertext,
  // because the number has 3 bytes and not 4.
  hp->EncryptHeader(std::span(pkt).subspan(5, 16), &pkt[0], std::span(pkt).subspan(1, 3));
  EXPECT_EQ(ToHex(pkt), v_["chacha_packet"]);

  hp->DecryptHeader(std::span(pkt).subspan(5, 16), &pkt[0], std::span(pkt).subspan(1, 3));
  EXPECT_EQ(ToHex(std::span(pkt).first(4)), v_["chacha_unprotected_header"]);
  ASSERT_TRUE(aead.Open(&pkt[4], std::span(pkt).subspan(4), nonce, std::span(pkt).first(4)));
  EXPECT_EQ(pkt[4], 0x01);
}

// The packet AEAD of each suite against OpenSSL's EVP interface used the plain way
// (a new context per call), over packets sealed one after another on one context:
// the same bytes, in place and not; every altered byte of ciphertext, tag or
// associated data, and a wrong nonce, fails to open; a failed open leaves the context
// fit for the next packet.
TEST(PacketAEAD, SealsAsOpenSSLDoesAndRefusesAlteredPackets) {
  struct Case {
    uint16_t suite;
    const EVP_CIPHER* (*cipher)();
    size_t keyLen;
  };
  for (const Case& c : {Case{kTLSAES128GCMSHA256, EVP_aes_128_gcm, 16}, Case{kTLSAES256GCMSHA384, EVP_aes_256_gcm, 32},
                        Case{kTLSChaCha20Poly1305SHA256, EVP_chacha20_poly1305, 32}}) {
    SCOPED_TRACE(c.suite);
    std::vector<uint8_t> key(c.keyLen), iv(12);
    ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
    ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
    // Sealer and opener share key and IV but have separate contexts, and both are kept across all
    // lengths below, so state left over from one packet would show in the next.
    xorNonceAEAD sealer = getCipherSuite(c.suite).AEAD(key, iv);
    xorNonceAEAD opener = getCipherSuite(c.suite).AEAD(key, iv);

    // The reference: nonce = IV xor the 8-byte packet number in its last 8 bytes.
    auto reference = [&](protocol::PacketNumber pn, const std::vector<uint8_t>& ad, const std::vector<uint8_t>& pt) {
      std::vector<uint8_t> nonce = iv;
      // The packet number goes in big-endian. For 1017, which is 0x3f9, nonce[10] is XORed with
      // 0x03 and nonce[11] with 0xf9; the first four IV bytes stay as they are.
      for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(static_cast<uint64_t>(pn) >> (56 - 8 * i));
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      std::vector<uint8_t> out(pt.size() + kAEADOverhead);
      int n = 0, f = 0;
      EXPECT_EQ(EVP_EncryptInit_ex(ctx, c.cipher(), nullptr, key.data(), nonce.data()), 1);
      // A null output pointer makes OpenSSL take the input as associated data, which has to be
      // supplied before the plaintext.
      EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())), 1);
      EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
      EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &f), 1);
      EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()), 1);
      EVP_CIPHER_CTX_free(ctx);
      return out;
    };

    // Length 0 yields a tag alone, and 17 is one byte past a 16-byte block.
    for (size_t len : {size_t{0}, size_t{1}, size_t{17}, size_t{1200}}) {
      SCOPED_TRACE(len);
      // The numbers are 1000, 1001, 1017 and 2200, so no two plaintexts are sealed under the same
      // nonce.
      const protocol::PacketNumber pn = static_cast<protocol::PacketNumber>(1000 + len);
      std::vector<uint8_t> ad(13), pt(len);
      ASSERT_EQ(RAND_bytes(ad.data(), static_cast<int>(ad.size())), 1);
      if (len) ASSERT_EQ(RAND_bytes(pt.data(), static_cast<int>(pt.size())), 1);
      std::array<uint8_t, 8> nonce;
      PutPacketNumberNonce(nonce, pn);

      std::vector<uint8_t> sealed(len + kAEADOverhead);
      sealer.Seal(sealed.data(), pt, nonce, ad);
      const auto want = reference(pn, ad, pt);
      ASSERT_EQ(ToHex(sealed), ToHex(want));
      std::vector<uint8_t> inPlace = pt;
      // The buffer grows before the plaintext span is taken, because a later resize could move the
      // data and leave the span dangling.
      inPlace.resize(len + kAEADOverhead);
      sealer.Seal(inPlace.data(), std::span(inPlace).first(len), nonce, ad);
      EXPECT_EQ(inPlace, want);

      std::vector<uint8_t> out(len);
      // One index runs over ciphertext, tag and associated data in turn. For length 17, bytes 0 to
      // 16 are ciphertext, 17 to 32 the tag and 33 to 45 the associated data.
      for (size_t i = 0; i < sealed.size() + ad.size(); ++i) {
        std::vector<uint8_t> s = sealed, a = ad;
        if (i < s.size()) {
          s[i] ^= 0x40;
        } else {
          a[i - s.size()] ^= 0x40;
        }
        ASSERT_FALSE(opener.Open(out.data(), s, nonce, a)) << "altered byte " << i;
      }
      std::array<uint8_t, 8> otherNonce;
      PutPacketNumberNonce(otherNonce, pn + 1);
      EXPECT_FALSE(opener.Open(out.data(), sealed, otherNonce, ad));
      // An input of 15 bytes cannot hold a tag, so it must be refused whatever its contents.
      EXPECT_FALSE(opener.Open(out.data(), std::span(sealed).first(kAEADOverhead - 1), nonce, ad));

      ASSERT_TRUE(opener.Open(out.data(), sealed, nonce, ad));
      EXPECT_EQ(out, pt);
      // Opening in place comes last because it overwrites sealed, which the earlier checks still
      // read.
      ASSERT_TRUE(opener.Open(sealed.data(), sealed, nonce, ad));  // in place
      EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(len)), pt);
    }
  }
}

// The lambda's result becomes part of the test name. Names must be unique, so a second file for
// the same version would need another suffix.
INSTANTIATE_TEST_SUITE_P(RFC, SamplePackets,
                         ::testing::Values(VectorFile{"testdata/rfc9001_appendix_a.txt", protocol::Version1},
                                           VectorFile{"testdata/rfc9369_appendix_a.txt", protocol::Version2}),
                         [](const auto& info) { return info.param.version == protocol::Version1 ? "v1" : "v2"; });

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

TEST(InitialAEAD, SealerInteroperatesOnlyWithTheOppositePerspective) {
  for (Version v : {protocol::Version1, protocol::Version2}) {
    auto client = NewInitialAEAD(kDCID, Perspective::Client, v);
    auto server = NewInitialAEAD(kDCID, Perspective::Server, v);
    // A client opens with the server's secret, so a second client must refuse what the first one
    // sealed, although both were derived from the same ID.
    auto otherClient = NewInitialAEAD(kDCID, Perspective::Client, v);
    const auto msg = RandomBytes(100);
    const std::vector<uint8_t> ad = {1, 2, 3};
    std::vector<uint8_t> sealed(msg.size() + 16), out(msg.size());
    client.Sealer->Seal(sealed, msg, 42, ad);
    auto r = server.Opener->Open(out, sealed, 42, ad);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(out, msg);
    EXPECT_TRUE(vantle::util::Is(otherClient.Opener->Open(out, sealed, 42, ad).error(), ErrDecryptionFailed));
    // Another connection ID or version derives other keys.
    auto wrongID = NewInitialAEAD(protocol::ParseConnectionID(FromHex("0001020304050607")), Perspective::Server, v);
    EXPECT_FALSE(wrongID.Opener->Open(out, sealed, 42, ad).ok());
  }
}

// The derivations the RFC 9001 samples do not reach: keys longer than the digest's
// block (hashed first), SHA-384, and outputs of several HMAC blocks.
TEST(HKDF, PublishedVectors) {
  // The three inputs run through 00 to 4f, 60 to af and b0 to ff, so no byte wraps around.
  std::vector<uint8_t> ikm, salt, info;
  for (int i = 0; i < 80; ++i) {
    ikm.push_back(static_cast<uint8_t>(i));
    salt.push_back(static_cast<uint8_t>(0x60 + i));
    info.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  // RFC 5869 A.2: an 80-byte salt keys HMAC-SHA256 (block 64).
  const auto prk = hkdfExtract(EVP_sha256(), salt, ikm);
  EXPECT_EQ(ToHex(prk), "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244");
  // SHA-256 yields 32 bytes a round, so 82 bytes take three rounds, with the last cut to 18.
  std::vector<uint8_t> okm(82);
  hkdfExpand(EVP_sha256(), prk, info, okm);
  EXPECT_EQ(ToHex(okm),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
            "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  // RFC 4231 test case 6: HKDF-Extract(salt, ikm) is HMAC(salt, ikm); a 131-byte key
  // is longer than either block.
  const std::vector<uint8_t> key(131, 0xaa);
  const std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::vector<uint8_t> data(text.begin(), text.end());
  EXPECT_EQ(ToHex(hkdfExtract(EVP_sha256(), key, data)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // SHA-384 has a 128-byte block, so the 131-byte key is first hashed down to 48 bytes.
  EXPECT_EQ(ToHex(hkdfExtract(EVP_sha384(), key, data)),
            "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
}

// A server derives a first Initial's keys once: to admit it, then for its connection.
TEST(InitialAEAD, KeptKeysGoOnlyToTheirConnection) {
  auto client = NewInitialAEAD(kDCID, Perspective::Client, protocol::Version1);
  auto kept = NewInitialAEAD(kDCID, Perspective::Server, protocol::Version1);
  // The address is noted before the move and identifies the kept opener from here on.
  const auto* opener = kept.Opener.get();
  KeepInitialAEAD(kDCID, Perspective::Server, protocol::Version1, std::move(kept));
  // Another ID, perspective or version derives its own and leaves the kept ones.
  const auto other = protocol::ParseConnectionID(FromHex("0001020304050607"));
  EXPECT_NE(TakeInitialAEAD(other, Perspective::Server, protocol::Version1).Opener.get(), opener);
  EXPECT_NE(TakeInitialAEAD(kDCID, Perspective::Client, protocol::Version1).Opener.get(), opener);
  EXPECT_NE(TakeInitialAEAD(kDCID, Perspective::Server, protocol::Version2).Opener.get(), opener);
  auto taken = TakeInitialAEAD(kDCID, Perspective::Server, protocol::Version1);
  EXPECT_EQ(taken.Opener.get(), opener);
  // taken still owns the opener, so a newly derived one cannot land at the same address and make
  // this comparison fail by chance.
  EXPECT_NE(TakeInitialAEAD(kDCID, Perspective::Server, protocol::Version1).Opener.get(), opener);  // taken once
  const std::vector<uint8_t> msg = {1, 2, 3}, ad = {4};
  std::vector<uint8_t> sealed(msg.size() + 16), out(msg.size());
  client.Sealer->Seal(sealed, msg, 1, ad);
  ASSERT_TRUE(taken.Opener->Open(out, sealed, 1, ad).ok());
  EXPECT_EQ(out, msg);
}

TEST(LongHeaderOpener, PacketNumberBindsTheNonceAndTracksTheHighest) {
  auto client = NewInitialAEAD(kDCID, Perspective::Client, protocol::Version1);
  auto server = NewInitialAEAD(kDCID, Perspective::Server, protocol::Version1);
  auto seal = [&](protocol::PacketNumber pn) {
    std::vector<uint8_t> msg = {9, 8, 7, 6}, out(msg.size() + 16);
    client.Sealer->Seal(out, msg, pn, {});
    return out;
  };
  std::vector<uint8_t> scratch(64);
  auto p300 = seal(300);
  // The packet number is part of the nonce, so a packet sealed as 300 does not open as 299.
  EXPECT_TRUE(vantle::util::Is(server.Opener->Open(scratch, p300, 299, {}).error(), ErrDecryptionFailed));
  // A failed open leaves the highest packet number at its start value of 0.
  EXPECT_EQ(server.Opener->DecodePacketNumber(0x2c, 1), 0x2c);
  ASSERT_TRUE(server.Opener->Open(scratch, p300, 300, {}).ok());
  EXPECT_EQ(server.Opener->DecodePacketNumber(0x2c, 1), 300);  // 0x12c is nearest to 300
  auto p10 = seal(10);
  ASSERT_TRUE(server.Opener->Open(scratch, p10, 10, {}).ok());
  // If opening packet 10 had lowered the highest number, 0x2c would decode to 44 here.
  EXPECT_EQ(server.Opener->DecodePacketNumber(0x2c, 1), 300);  // not lowered
  // A tampered byte or a truncated packet fails.
  p10[0] ^= 1;
  EXPECT_FALSE(server.Opener->Open(scratch, p10, 10, {}).ok());
  EXPECT_FALSE(server.Opener->Open(scratch, std::span(p300).first(15), 300, {}).ok());
}

TEST(HeaderProtection, MasksOnlyTheHeaderBitsOfItsForm) {
  // keptBits are the first-byte bits that masking must leave alone: the upper four of a long
  // header, the upper three of a short one.
  struct Case {
    uint16_t suite;
    bool longHeader;
    uint8_t keptBits;
  };
  for (Case c : {Case{kTLSAES128GCMSHA256, true, 0xf0}, Case{kTLSAES128GCMSHA256, false, 0xe0},
                 Case{kTLSAES256GCMSHA384, true, 0xf0}, Case{kTLSChaCha20Poly1305SHA256, false, 0xe0}}) {
    const auto& suite = getCipherSuite(c.suite);
    auto secret = RandomBytes(suite.HashLen());
    auto hp = newHeaderProtector(suite, secret, c.longHeader, protocol::Version1);
    // Collects the bits flipped in any round. A given maskable bit stays unflipped through 64
    // random samples with a chance of 2^-64, so the final check does not depend on luck in
    // practice.
    uint8_t seen = 0;
    for (int i = 0; i < 64; ++i) {
      auto sample = RandomBytes(16);
      // Starting from all ones, the inverted result is the mask itself: a mask of 0x05 gives 0xfa,
      // and ~0xfa is 0x05.
      uint8_t first = 0xff;
      std::array<uint8_t, 4> pn = {1, 2, 3, 4};
      hp->EncryptHeader(sample, &first, pn);
      EXPECT_EQ(first & c.keptBits, c.keptBits) << c.suite;
      seen |= static_cast<uint8_t>(~first);
      // The mask depends on the key and the sample alone, so the same sample restores both the
      // first byte and the packet number.
      hp->DecryptHeader(sample, &first, pn);
      EXPECT_EQ(first, 0xff);
      EXPECT_EQ(pn, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    }
    EXPECT_EQ(seen, static_cast<uint8_t>(~c.keptBits)) << "every maskable bit changes at some point";
  }
}

}  // namespace
}  // namespace quic::handshake
