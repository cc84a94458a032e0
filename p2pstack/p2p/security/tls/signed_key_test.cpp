// The signed-key DER codec: round trips across the short and long length forms, and
// the malformed encodings a peer may send.
#include "p2pstack/p2p/security/tls/signed_key.h"

#include <gtest/gtest.h>

namespace p2p::libp2ptls {
namespace {

TEST(SignedKey, RoundTripsEveryLengthForm) {
  // The sizes sit on the edges of the length forms: 127 is the last short one, 128 the first long
  // one, 256 the first to need two length bytes, and 70000 needs three.
  for (size_t n : {0, 1, 127, 128, 255, 256, 70000}) {
    // The signature gets a different fill and, except at 1, a different size, so swapped fields
    // would be noticed. For 255 it is 128 bytes long.
    SignedKey sk{Bytes(n, 0xab), Bytes(n / 2 + 1, 0xcd)};
    auto back = UnmarshalSignedKey(MarshalSignedKey(sk));
    ASSERT_TRUE(back) << n << ": " << back.error().Message();
    EXPECT_EQ(back->PubKey, sk.PubKey) << n;
    EXPECT_EQ(back->Signature, sk.Signature) << n;
  }
}

TEST(SignedKey, BytesAfterTheSequenceAreIgnored) {
  Bytes der = MarshalSignedKey({{1, 2}, {3}});
  // Added after the SEQUENCE, outside its declared length. The same kind of surplus inside the
  // SEQUENCE is an error, as the "extra element inside" row below shows.
  der.insert(der.end(), {0xff, 0x00, 0x30});
  auto back = UnmarshalSignedKey(der);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->PubKey, (Bytes{1, 2}));
}

TEST(SignedKey, MalformedEncodingsAreRefused) {
  const struct {
    const char* name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"not a sequence", {0x31, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
      {"sequence longer than input", {0x30, 0x07, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
      {"one string only", {0x30, 0x03, 0x04, 0x01, 0x01}},
      {"integer in place of a string", {0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00, 0x00}},
      {"long form for a short length", {0x30, 0x81, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
      {"leading zero in the length", {0x30, 0x82, 0x00, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
      {"length of five bytes", {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"extra element inside", {0x30, 0x09, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x05, 0x01, 0x00}},
      {"string cut short", {0x30, 0x06, 0x04, 0x01, 0x01, 0x04, 0x05, 0x02}},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalSignedKey(c.der);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure; the error is read
    // only if there is one.
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      // The prefix shows that the refusal came from the DER reading, while the rest of the text
      // stays free to change.
      EXPECT_EQ(r.error().Message().rfind("asn1: ", 0), 0u) << c.name << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace p2p::libp2ptls
