/*
 * Tests token verification against a published example and against tokens made by SignHS256. Each
 * test first shows that a good token passes, then changes one thing at a time (signature, key,
 * algorithm or form) and expects a refusal.
 */
#include "internal/webServer/jwt.h"

#include <gtest/gtest.h>

#include <vector>

#include "p2pstack/multiformats/multibase.h"

namespace vantle::webserver::jwt {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 7515 appendix A.1: an HS256 JWS and its JWK key.
constexpr std::string_view kA1Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kA1Key =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

TEST(JWT, ChecksTheHMACOfThePublishedExample) {
  auto key = p2p::multibase::DecodeRaw(p2p::multibase::Encoding::Base64url, kA1Key);
  ASSERT_TRUE(key.has_value());
  auto v = VerifyHMAC(kA1Token, *key);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->alg, "HS256");
  EXPECT_EQ(v->claims_json, "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
  // The last character of a 32-byte signature carries only 4 used bits (43 characters hold 258
  // bits for 256), so a change there could go unnoticed in the bytes. The one before it is fully
  // used: here 'X' becomes 'j'.
  std::string flipped(kA1Token);
  flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'j' ? 'k' : 'j';
  EXPECT_FALSE(VerifyHMAC(flipped, *key).has_value());
  (*key)[0] ^= 1;
  EXPECT_EQ(VerifyHMAC(kA1Token, *key).error().Message(), "signature is invalid");
}

TEST(JWT, SignedTokensVerifyAndOnlyHMACAlgorithmsAreAccepted) {
  auto key = Bytes("0123456789abcdef0123456789abcdef");
  std::string token = SignHS256(R"({"user":"alice","exp":4102444800})", key);
  auto v = VerifyHMAC(token, key);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->claims_json, R"({"user":"alice","exp":4102444800})");
  EXPECT_FALSE(VerifyHMAC(token, Bytes("another key")).has_value());

  // eyJhbGciOiJub25lIn0 = {"alg":"none"}; eyJhbGciOiJSUzI1NiJ9 = {"alg":"RS256"}.
  std::string body = token.substr(token.find('.'));
  // `body` starts at the first dot, so cutting it at its last dot and adding "." leaves the claims
  // with an empty signature. The algorithm is refused before the signature is looked at.
  EXPECT_EQ(VerifyHMAC("eyJhbGciOiJub25lIn0" + body.substr(0, body.rfind('.')) + ".", key).error().Message(),
            "unexpected signing method: none");
  EXPECT_EQ(VerifyHMAC("eyJhbGciOiJSUzI1NiJ9" + body, key).error().Message(), "unexpected signing method: RS256");
  // In turn: no dots, one dot, three dots, a header part with a space in it, and a padded
  // signature.
  for (std::string bad : {std::string(""), std::string("a.b"), token + ".x", "Bearer " + token, token + "="}) {
    EXPECT_FALSE(VerifyHMAC(bad, key).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantle::webserver::jwt
