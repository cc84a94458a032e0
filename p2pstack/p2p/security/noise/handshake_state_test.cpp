// The Noise framework against the published Noise_XX_25519_ChaChaPoly_SHA256 vector:
// every handshake and transport message byte for byte, and the handshake hash; then
// what the framework must refuse.
#include "p2pstack/p2p/security/noise/handshake_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

namespace p2p::noise {
namespace {

// Reads two digits per byte and drops an odd last one: "abc" gives the single byte 0xab. Writing
// the bound as i + 1 < size keeps the empty string from wrapping. A pair that starts with no hex
// digit makes std::stoul throw.
Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// `s` must hold at least 64 hex digits, since 32 bytes are copied without a length check.
Key32 Key(const std::string& s) {
  Bytes b = Hex(s);
  Key32 k{};
  std::copy_n(b.begin(), 32, k.begin());
  return k;
}

nlohmann::json Vector() {
  // The path is relative, so the test has to run from the directory that holds testdata. EXPECT is
  // used because ASSERT cannot return from a function with a result; with the file missing, the
  // parse then throws.
  std::ifstream f("testdata/noise-xx-25519-chachapoly-sha256-vectors.json");
  EXPECT_TRUE(f) << "vector file missing";
  return nlohmann::json::parse(f)["vectors"][0];
}

// Allocates the worst case and trims to the length written. A failure is reported and gives an
// empty message.
Bytes Write(HandshakeState& hs, const Bytes& payload, CipherState& c1, CipherState& c2) {
  Bytes out(payload.size() + HandshakeState::kMaxOverhead);
  auto n = hs.WriteMessage(payload, out, c1, c2);
  EXPECT_TRUE(n) << n.error().Message();
  out.resize(n ? *n : 0);
  return out;
}

// `c` must already have a key: without one the text would be copied and 16 zero bytes would trail
// it, as the result is not trimmed.
Bytes Encrypt(CipherState& c, const Bytes& plain) {
  Bytes out(plain.size() + kTagLen);
  auto n = c.EncryptWithAd({}, plain, out);
  EXPECT_TRUE(n) << n.error().Message();
  return out;
}

TEST(NoiseFramework, ReproducesThePublishedXXVector) {
  const nlohmann::json v = Vector();
  ASSERT_EQ(v["protocol_name"], "Noise_XX_25519_ChaChaPoly_SHA256");
  auto is = DHKeyFromPrivate(Key(v["init_static"]));
  auto rs = DHKeyFromPrivate(Key(v["resp_static"]));
  ASSERT_TRUE(is && rs);
  // Fixing both ephemeral keys takes the randomness out of the handshake, which is what allows a
  // comparison byte for byte.
  HandshakeState init(true, Hex(v["init_prologue"]), *is, Key(v["init_ephemeral"]));
  HandshakeState resp(false, Hex(v["resp_prologue"]), *rs, Key(v["resp_ephemeral"]));
  CipherState ic1, ic2, rc1, rc2;

  const auto& msgs = v["messages"];
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Bytes payload = Hex(msgs[i]["payload"]);
    const Bytes want = Hex(msgs[i]["ciphertext"]);
    const bool from_initiator = i % 2 == 0;
    // Sized by the ciphertext, thus 16 bytes more than the plaintext needs; it is cut to the
    // returned length after decryption.
    Bytes got, read(want.size());
    if (i < 3) {
      HandshakeState& w = from_initiator ? init : resp;
      HandshakeState& r = from_initiator ? resp : init;
      // Each side has its own pair of states, ic for the initiator and rc for the responder. They
      // stay without keys until message index 2 completes the handshake.
      got = Write(w, payload, from_initiator ? ic1 : rc1, from_initiator ? ic2 : rc2);
      Bytes plain;
      ASSERT_TRUE(r.ReadMessage(got, plain, from_initiator ? rc1 : ic1, from_initiator ? rc2 : ic2));
      EXPECT_EQ(plain, payload);
    } else {
      // The initiator sends with the first split state, the responder with the second.
      got = Encrypt(from_initiator ? ic1 : rc2, payload);
      auto n = (from_initiator ? rc1 : ic2).DecryptWithAd({}, got, read);
      ASSERT_TRUE(n) << n.error().Message();
      read.resize(*n);
      EXPECT_EQ(read, payload);
    }
    EXPECT_EQ(HexEncode(got), HexEncode(want));
    // Index 2 is the last handshake message, so here both sides have finished and each knows the
    // other's static key.
    if (i == 2) {
      EXPECT_EQ(HexEncode(init.HandshakeHash()), v["handshake_hash"]);
      EXPECT_EQ(init.HandshakeHash(), resp.HandshakeHash());
      EXPECT_EQ(*init.RemoteStatic(), rs->pub);
      EXPECT_EQ(*resp.RemoteStatic(), is->pub);
    }
  }
}

TEST(NoiseFramework, RefusesTamperedAndTruncatedHandshakeMessages) {
  // What the initiator reads as message 2, bent in one way per case; a failed
  // handshake is never resumed, so each case starts afresh.
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
      {"a bit of the encrypted static key", [](Bytes& m) { m[40] ^= 1; }},
      {"a bit of the payload tag", [](Bytes& m) { m.back() ^= 1; }},
      {"cut inside the static key", [](Bytes& m) { m.resize(60); }},
      {"cut inside the payload tag", [](Bytes& m) { m.resize(m.size() - 1); }},
      {"cut inside the ephemeral key", [](Bytes& m) { m.resize(31); }},
  };
  for (const auto& [name, bend] : cases) {
    SCOPED_TRACE(name);
    auto is = GenerateDHKey(), rs = GenerateDHKey();
    ASSERT_TRUE(is && rs);
    HandshakeState init(true, {}, *is), resp(false, {}, *rs);
    CipherState c1, c2, d1, d2;
    Bytes plain;
    ASSERT_TRUE(resp.ReadMessage(Write(init, {}, c1, c2), plain, d1, d2));
    // With this payload message 2 has 103 bytes: the ephemeral key at 0 to 31, the encrypted
    // static key with its tag at 32 to 79, the payload at 80 to 86 and its tag at 87 to 102. Byte
    // 40 thus hits the static key, and a cut to 60 falls inside it. Dropping one byte leaves 22
    // after the keys, enough to pass the length check, so there the tag check refuses.
    Bytes m2 = Write(resp, ToBytes("payload"), d1, d2);
    bend(m2);
    EXPECT_FALSE(init.ReadMessage(m2, plain, c1, c2));
  }
}

TEST(NoiseFramework, TransportMessagesRefuseBadTagsAndSpentNonces) {
  auto is = GenerateDHKey(), rs = GenerateDHKey();
  ASSERT_TRUE(is && rs);
  HandshakeState init(true, {}, *is), resp(false, {}, *rs);
  CipherState c1, c2, d1, d2;
  Bytes plain;
  ASSERT_TRUE(resp.ReadMessage(Write(init, {}, c1, c2), plain, d1, d2));
  ASSERT_TRUE(init.ReadMessage(Write(resp, {}, d1, d2), plain, c1, c2));
  // Refused before any state changes, which is why the same object can write message 3 on the next
  // line.
  EXPECT_FALSE(init.WriteMessage({}, std::span<uint8_t>(), c1, c2)) << "no room for the message";
  ASSERT_TRUE(resp.ReadMessage(Write(init, {}, c1, c2), plain, d1, d2));
  ASSERT_TRUE(init.Done() && resp.Done());

  // A wrong tag fails and leaves the nonce where it was.
  Bytes ct = Encrypt(c1, ToBytes("hello")), out(5);
  ct.back() ^= 0x80;
  EXPECT_FALSE(d1.DecryptWithAd({}, ct, out));
  EXPECT_EQ(d1.Nonce(), 0u);
  // Flipping the same bit again restores the tag. The message is then accepted, which it would not
  // be had the failed attempt advanced the nonce.
  ct.back() ^= 0x80;
  EXPECT_TRUE(d1.DecryptWithAd({}, ct, out));
  EXPECT_FALSE(d1.DecryptWithAd({}, Bytes(15), out)) << "shorter than a tag";
  EXPECT_FALSE(d1.DecryptWithAd({}, Bytes(), out)) << "empty";

  c1.SetNonce(UINT64_MAX);
  // Ample room for 1 + 16 bytes, so the refusal can come only from the nonce.
  Bytes big(64);
  EXPECT_FALSE(c1.EncryptWithAd({}, ToBytes("x"), big)) << "the last nonce is never used";
}

TEST(NoiseFramework, RefusesALowOrderPeerKey) {
  auto rs = GenerateDHKey();
  ASSERT_TRUE(rs);
  HandshakeState resp(false, {}, *rs);
  CipherState c1, c2;
  Bytes plain;
  // Accepted, because message 1 involves no key agreement: the 32 bytes are stored and hashed, and
  // the payload is empty.
  ASSERT_TRUE(resp.ReadMessage(Bytes(32, 0), plain, c1, c2));  // the all-zero point as ephemeral key
  Bytes out(HandshakeState::kMaxOverhead);
  // The buffer is exactly large enough for an empty payload, so the call gets past the size check
  // and fails in the first agreement, ee.
  EXPECT_FALSE(resp.WriteMessage({}, out, c1, c2)) << "its key agreement yields zero";
}

}  // namespace
}  // namespace p2p::noise
