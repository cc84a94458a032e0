// Arbitrary token texts through VerifyToken: nothing but a token signed with the key
// may be accepted, the cache of verified tokens answers as the full check does, and no
// input may crash the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/middleware/middleware.h"
#include "internal/webServer/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::uint8_t> kKey(32, 0x5a);
  std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // Small, so that inputs keep replacing one another's entries.
  static vantle::api::middleware::VerifiedTokenCache cache(2);
  const bool full = vantle::api::middleware::VerifyToken(token, kKey, now);
  if (full && !vantle::webserver::jwt::VerifyHMAC(token, kKey).has_value()) std::abort();
  if (vantle::api::middleware::VerifyToken(token, kKey, now, cache) != full) std::abort();
  if (vantle::api::middleware::VerifyToken(token, kKey, now, cache) != full) std::abort();
  // Also as claims of a genuinely signed token: the claim checks see every shape.
  std::string signed_token = vantle::webserver::jwt::SignHS256(token, kKey);
  const bool signed_full = vantle::api::middleware::VerifyToken(signed_token, kKey, now);
  if (vantle::api::middleware::VerifyToken(signed_token, kKey, now, cache) != signed_full) std::abort();
  // A later second may only drop what the cache holds, never add to it.
  const auto later = now + std::chrono::hours(24 * 365);
  if (vantle::api::middleware::VerifyToken(signed_token, kKey, later, cache) !=
      vantle::api::middleware::VerifyToken(signed_token, kKey, later)) {
    std::abort();
  }
  return 0;
}
