// Sealing of the stored account password: AES-256-GCM under the install's own key.
//
// The sealed text is standard Base64 (padded) of nonce (12 random bytes, new for every
// sealing) || ciphertext || tag (16 bytes), without additional data. The key is 32
// random bytes in "account-seal.key" in the support directory, made at the first
// start, mode 0600 and root's; it never leaves that file and the process.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::auth {

inline constexpr std::string_view kSealKeyFile = "account-seal.key";
inline constexpr std::size_t kSealKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

// Errors: "failed to create cipher: %w", "failed to create GCM: %w", "failed to
// generate nonce: %w".
util::Result<std::string> Encrypt(std::string_view plain, std::span<const std::uint8_t> key);
// Errors: "failed to decode base64: %w", "failed to create cipher: %w", "failed to
// create GCM: %w", "ciphertext too short", "failed to decrypt: %w".
util::Result<std::string> Decrypt(std::string_view sealed, std::span<const std::uint8_t> key);

// The key in `dir` (the support directory when empty), made when absent.
util::Result<std::vector<std::uint8_t>> LoadOrCreateSealKey(const std::string& dir = {});

}  // namespace vantle::auth
