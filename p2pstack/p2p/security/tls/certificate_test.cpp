// Certificates: the published ones parse to their peer IDs (or are refused), our own
// round-trip, and crafted ones a peer must refuse are refused with the right reason.
#include "p2pstack/p2p/security/tls/certificate.h"

#include <gtest/gtest.h>

#include "util/testing/files.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/security/tls/identity.h"
#include "p2pstack/p2p/security/tls/signed_key.h"

namespace p2p::libp2ptls {
namespace {

using namespace std::chrono_literals;
using vantle::util::Result;

// Options changed from the identity's defaults by `f`.
template <class F>
CertificateOptions With(F f) {
  // Starting from default options means a row differs from the "defaults" row only in what `f`
  // sets.
  CertificateOptions o;
  f(o);
  return o;
}
using Chain = std::vector<std::vector<uint8_t>>;

// Each pair of digits becomes one byte: "3082" gives 0x30, 0x82. The bound `i + 1 < hex.size()`
// drops an odd last digit, and std::stoi throws on a pair that does not start as a number.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Trailing newlines and spaces are stripped before decoding, because a pair made up of them would
// make std::stoi throw. An empty file is recorded as a failure under its name, yet the caller
// still gets empty bytes back.
Bytes Testdata(const std::string& name) {
  std::string hex = vantle::util::testutil::ReadFile("testdata/" + name);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  EXPECT_FALSE(hex.empty()) << name;
  return FromHex(hex);
}

crypto::KeyPair NodeKey() { return *crypto::GenerateEd25519Key(); }

// Wraps the certificate in a chain of one, the length PubKeyFromCertChain insists on.
Result<crypto::PubKeyPtr> Check(const Bytes& der) { return PubKeyFromCertChain(Chain{der}); }

// Folds both outcomes into one string, so a certificate accepted by mistake shows up as a readable
// mismatch against the expected error.
std::string ErrorText(const Result<crypto::PubKeyPtr>& r) { return r ? "(accepted)" : r.error().Message(); }

TEST(Certificate, PublishedCertificatesProveTheirPeerIDs) {
  const struct {
    const char* file;
    const char* id;
  } cases[] = {
      {"cert_ed25519.hex", "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"cert_ecdsa.hex", "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"cert_secp256k1.hex", "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
  };
  for (const auto& c : cases) {
    auto key = Check(Testdata(c.file));
    ASSERT_TRUE(key) << c.file << ": " << key.error().Message();
    EXPECT_EQ(peer::IDFromPublicKey(**key)->String(), c.id) << c.file;
  }
  // Compared in full, so this certificate has to get as far as the signature check; a parse
  // failure would carry other text.
  EXPECT_EQ(ErrorText(Check(Testdata("cert_invalid.hex"))), "signature invalid");
}

TEST(Certificate, OwnCertificateProvesTheNodeKeyWithAFreshKeyEachTime) {
  auto node = NodeKey();
  auto a = Identity::New(*node.priv);
  auto b = Identity::New(*node.priv);
  ASSERT_TRUE(a && b);
  // Both identities come from the same node key, so the certificates must differ while the loop
  // below recovers the same public key from each.
  EXPECT_NE((*a)->Certificate(), (*b)->Certificate());
  for (const auto& id : {*a, *b}) {
    auto key = Check(id->Certificate());
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_TRUE((*key)->Equals(*node.pub));
  }
}

TEST(Certificate, CraftedCertificatesAreJudgedByTheirFlaw) {
  auto node = NodeKey();
  // Read once, so both ends of a validity window rest on the same instant. The windows stay 24
  // hours clear of it on either side, which keeps slow runs from changing a verdict.
  const auto now = std::chrono::system_clock::now();
  // A correct extension, but for another certificate's key.
  auto foreignExt = GenerateSignedExtension(*node.priv, Bytes{0x30, 0x00});
  // Must hold before the table is built, since the "signature over another key" row dereferences
  // `foreignExt` while the array is being initialized.
  ASSERT_TRUE(foreignExt);
  // MarshalSignedKey wraps these bytes in well-formed DER, so the extension itself decodes and the
  // refusal has to come from reading the key record.
  SignedKey garbageKey{{0x08, 0x01, 0x12, 0x01, 0x00}, {0x01}};

  const struct {
    const char* name;
    CertificateOptions opts;
    std::string want;  // "" accepted; otherwise the error's start
  } cases[] = {
      {"defaults", CertificateOptions{}, ""},
      {"signed key marked critical", With([&](CertificateOptions& o) { o.SignedKeyCritical = true; }), ""},
      {"bytes after the signed key", With([&](CertificateOptions& o) { o.SignedKeyTrailer = {0x05, 0x00}; }), ""},
      {"unknown extension, not critical", With([](CertificateOptions& o) { o.Extra = {{"1.2.3.4", false, {0x05, 0x00}}}; }), ""},
      {"unknown critical extension",
       With([](CertificateOptions& o) { o.Extra = {{"1.2.3.4", true, {0x05, 0x00}}}; }),
       "certificate verification failed: "},
      {"expired", With([&](CertificateOptions& o) { o.NotBefore = now - 48h; o.NotAfter = now - 24h; }), "certificate verification failed: "},
      {"not yet valid", With([&](CertificateOptions& o) { o.NotBefore = now + 24h; o.NotAfter = now + 48h; }), "certificate verification failed: "},
      {"signature over another key", With([&](CertificateOptions& o) { o.SignedKeyValue = foreignExt->Value; }), "signature invalid"},
      {"extension not DER", With([&](CertificateOptions& o) { o.SignedKeyValue = Bytes{0x04, 0x02, 0x01}; }), "unmarshalling signed certificate failed: "},
      {"no signed key", With([&](CertificateOptions& o) { o.OmitSignedKey = true; }), "expected certificate to contain the key extension"},
      {"key record not a key", With([&](CertificateOptions& o) { o.SignedKeyValue = MarshalSignedKey(garbageKey); }), "unmarshalling public key failed: "},
  };
  for (const auto& c : cases) {
    auto ck = NewCertificate(*node.priv, c.opts);
    // Making the certificate must succeed even with flawed options; the flaw is for Check to find.
    ASSERT_TRUE(ck) << c.name << ": " << ck.error().Message();
    const std::string got = ErrorText(Check(ck->Certificate));
    // Acceptance needs its own branch: every string starts with the empty string, so the prefix
    // test below would pass for any error.
    if (c.want.empty()) {
      EXPECT_EQ(got, "(accepted)") << c.name;
    } else {
      // With position 0, rfind can match only at the front, which makes this a starts-with test.
      // The detail after the prefix is left open, and "(accepted)" yields npos and fails.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    }
  }
}

TEST(Certificate, ChainsOfOtherThanOneCertificateAndBrokenSelfSignaturesAreRefused) {
  auto node = NodeKey();
  auto a = NewCertificate(*node.priv);
  auto b = NewCertificate(*node.priv);
  ASSERT_TRUE(a && b);
  // Each certificate was made properly for the same node, so the count is the reason for refusal.
  // An empty chain gets the same error.
  EXPECT_EQ(ErrorText(PubKeyFromCertChain(Chain{a->Certificate, b->Certificate})),
            "expected one certificates in the chain");
  EXPECT_EQ(ErrorText(PubKeyFromCertChain(Chain{})), "expected one certificates in the chain");

  Bytes broken = a->Certificate;
  // Flipping one bit leaves the size of the certificate unchanged, so the error expected is the
  // one from verification.
  broken[broken.size() - 3] ^= 0x01;  // inside the signature's last integer
  const std::string got = ErrorText(Check(broken));
  EXPECT_EQ(got.rfind("certificate verification failed: ", 0), 0u) << got;

  // The outer SEQUENCE has a length that matches its contents, but it holds no certificate. Only
  // the refusal is asserted, not its wording.
  EXPECT_FALSE(Check(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
}

}  // namespace
}  // namespace p2p::libp2ptls
