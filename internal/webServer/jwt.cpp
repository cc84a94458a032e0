/*
 * Checks and makes three-part tokens, header.claims.signature, with each part in base64url. The
 * header's algorithm picks an HMAC digest, the MAC is computed over the encoded text before the
 * second dot, and the claims are decoded only after that MAC matches. Signing uses the same Mac
 * helper, so a token made here verifies under the same key. Nothing is kept between calls.
 */
#include "internal/webServer/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "p2pstack/multiformats/multibase.h"

namespace vantle::webserver::jwt {
namespace {

using p2p::multibase::Encoding;

// The match is exact, so "hs256" gives null too; VerifyHMAC turns null into its "unexpected
// signing method" error before any MAC is computed.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string Mac(const EVP_MD* md, std::string_view signing_input, std::span<const std::uint8_t> key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty span may have a null data(); the dummy byte gives HMAC a valid pointer to go with
  // length 0.
  static const unsigned char kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Encode(std::string_view bytes) {
  auto r = p2p::multibase::EncodeRaw(
      Encoding::Base64url,
      p2p::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return r ? *r : std::string();
}

util::Result<std::string> Decode(std::string_view part, std::string_view what) {
  auto r = p2p::multibase::DecodeRaw(Encoding::Base64url, part);
  if (!r) return util::Errorf("token is malformed: {} is not base64url", what);
  return std::string(r->begin(), r->end());
}

}  // namespace

util::Result<Verified> VerifyHMAC(std::string_view token, std::span<const std::uint8_t> key) {
  std::size_t d1 = token.find('.');
  // A missing first dot is carried into d2, so one test covers both: "a.b" leaves d2 at npos,
  // while "a.b.c.d" is refused for the dot found after d2.
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return util::Error::New("token is malformed: token contains an invalid number of segments");
  }
  Verified v;
  VTRY_ASSIGN(v.header_json, Decode(token.substr(0, d1), "header"));
  try {
    auto header = nlohmann::json::parse(v.header_json);
    if (!header.is_object() || !header.contains("alg") || !header["alg"].is_string()) {
      return util::Error::New("token is malformed: the header names no algorithm");
    }
    v.alg = header["alg"].get<std::string>();
  } catch (const std::exception&) {
    return util::Error::New("token is malformed: the header is not JSON");
  }
  const EVP_MD* md = Digest(v.alg);
  if (!md) return util::Errorf("unexpected signing method: {}", v.alg);
  VTRY_ASSIGN(std::string sig, Decode(token.substr(d2 + 1), "signature"));
  // The MAC covers the text as received, not a re-encoded header, so the header's spacing and key
  // order do not matter.
  std::string want = Mac(md, token.substr(0, d2), key);
  // The lengths must agree first, because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return util::Error::New("signature is invalid");
  }
  VTRY_ASSIGN(v.claims_json, Decode(token.substr(d1 + 1, d2 - d1 - 1), "claims"));
  return v;
}

std::string SignHS256(std::string_view claims_json, std::span<const std::uint8_t> key) {
  std::string input = Encode(R"({"alg":"HS256","typ":"JWT"})") + "." + Encode(claims_json);
  std::string sig = Mac(EVP_sha256(), input, key);
  return input + "." + Encode(sig);
}

}  // namespace vantle::webserver::jwt
