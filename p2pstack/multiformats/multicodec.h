// The published multicodec table: code -> name, for messages and lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace p2p::multicodec {

inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kCidV1 = 0x01;
inline constexpr uint64_t kSha1 = 0x11;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr uint64_t kSha2_512 = 0x13;
inline constexpr uint64_t kSha3_512 = 0x14;
inline constexpr uint64_t kSha3_384 = 0x15;
inline constexpr uint64_t kSha3_256 = 0x16;
inline constexpr uint64_t kSha3_224 = 0x17;
inline constexpr uint64_t kSha2_384 = 0x20;
inline constexpr uint64_t kRaw = 0x55;
inline constexpr uint64_t kDagPb = 0x70;
inline constexpr uint64_t kDagCbor = 0x71;
inline constexpr uint64_t kLibp2pKey = 0x72;

// The table name of `code` ("sha2-256", "libp2p-key"), or empty when unknown.
std::string_view Name(uint64_t code);
// The name, or "Code(<decimal>)" for a code outside the table.
std::string NameOrCode(uint64_t code);
std::optional<uint64_t> CodeOf(std::string_view name);

}  // namespace p2p::multicodec
