// Compact JSON Web Tokens signed with HMAC (HS256, HS384, HS512): signing the
// management tokens and checking a token's form and signature. What a token's claims
// must hold is the caller's rule.
//
// Only HMAC algorithms are accepted: a header naming any other ("none", RS256, ...)
// fails, so a token can never choose how it is checked. Signatures are compared in
// constant time. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::webserver::jwt {

// The header and claims of a token whose signature holds, as JSON texts.
struct Verified {
  std::string alg;
  std::string header_json;
  std::string claims_json;
};

// Errors: "token is malformed: ..." (not three base64url parts, or a header that is not
// a JSON object with a text "alg"), "unexpected signing method: <alg>", "signature is
// invalid".
util::Result<Verified> VerifyHMAC(std::string_view token, std::span<const std::uint8_t> key);

// A token with the header {"alg":"HS256","typ":"JWT"} over `claims_json`.
std::string SignHS256(std::string_view claims_json, std::span<const std::uint8_t> key);

}  // namespace vantle::webserver::jwt
