// Address-validation tokens (RFC 9000 section 8.1): the token a server puts into a
// Retry packet and the one it sends in NEW_TOKEN frames. A token is a DER SEQUENCE
// {IsRetryToken BOOLEAN, RemoteAddr OCTET STRING, Timestamp INTEGER (ns since the
// epoch), OriginalDestConnectionID OCTET STRING, RetrySrcConnectionID OCTET STRING},
// sealed with AES-256-GCM under a key and nonce derived by HKDF-SHA256 from the
// server's 32-byte key and 32 fresh random bytes that lead the token. Clients cannot
// read or forge it; whether a decoded token is young enough is the server's call.
//
// A TokenGenerator only reads its key: it is safe from any number of threads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"

namespace quic::handshake {

using TokenProtectorKey = std::array<uint8_t, 32>;

// The random bytes that lead every token, and the HKDF label its key is derived with.
inline constexpr size_t kTokenNonceSize = 32;
inline constexpr std::string_view kTokenHKDFInfo = "vantle quic token v1";
static_assert(kTokenHKDFInfo.size() == 20);

// The remote address as tokens hold it: 0x00 and the IP address bytes (4 or 16, as
// the address holds them; the port is not included) for AF_INET/AF_INET6, else 0x01
// and the address's text form.
std::vector<uint8_t> encodeRemoteAddr(const sockaddr_storage& addr);

// A decoded token.
struct Token {
  bool IsRetryToken = false;
  std::chrono::system_clock::time_point SentTime;
  std::vector<uint8_t> encodedRemoteAddr;
  // Retry tokens only.
  protocol::ConnectionID OriginalDestConnectionID;
  protocol::ConnectionID RetrySrcConnectionID;

  // Whether the token was issued for this address (its age is not looked at).
  bool ValidateRemoteAddr(const sockaddr_storage& addr) const { return encodeRemoteAddr(addr) == encodedRemoteAddr; }
};

// Seals and opens token plaintexts.
class tokenProtector {
 public:
  explicit tokenProtector(const TokenProtectorKey& key) : key_(key) {}
  vantle::util::Result<std::vector<uint8_t>> NewToken(std::span<const uint8_t> plaintext) const;
  vantle::util::Result<std::vector<uint8_t>> DecodeToken(std::span<const uint8_t> sealed) const;

 private:
  // The AES-256 key (32 bytes) and GCM nonce (12 bytes) for a token nonce.
  std::array<uint8_t, 44> createAEAD(std::span<const uint8_t> nonce) const;
  TokenProtectorKey key_;
};

class TokenGenerator {
 public:
  // clock (the real clock when null) gives the tokens' timestamps.
  explicit TokenGenerator(const TokenProtectorKey& key, vantle::util::Clock* clock = nullptr);

  vantle::util::Result<std::vector<uint8_t>> NewRetryToken(const sockaddr_storage& raddr,
                                                           const protocol::ConnectionID& origDestConnID,
                                                           const protocol::ConnectionID& retrySrcConnID) const;
  vantle::util::Result<std::vector<uint8_t>> NewToken(const sockaddr_storage& raddr) const;
  // No token (and no error) for empty input; an error for anything that does not
  // open or parse.
  vantle::util::Result<std::optional<Token>> DecodeToken(std::span<const uint8_t> encrypted) const;

 private:
  tokenProtector protector_;
  vantle::util::Clock* clock_;
};

// The DER form of a token's fields, and its strict reading (exposed for fuzzing).
struct tokenFields {
  bool IsRetryToken = false;
  std::vector<uint8_t> RemoteAddr;
  int64_t Timestamp = 0;
  std::vector<uint8_t> OriginalDestConnectionID;
  std::vector<uint8_t> RetrySrcConnectionID;
};
std::vector<uint8_t> marshalToken(const tokenFields& t);
vantle::util::Result<tokenFields> unmarshalToken(std::span<const uint8_t> der);

}  // namespace quic::handshake
