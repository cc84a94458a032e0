// STUN messages as far as NAT-behaviour discovery needs them: Binding requests and
// responses of RFC 5389 (with the magic cookie) and of classic RFC 3489 (without),
// with the address attributes of RFC 5389, RFC 5780 (CHANGE-REQUEST, RESPONSE-ORIGIN,
// OTHER-ADDRESS) and RFC 3489 (CHANGED-ADDRESS, SOURCE-ADDRESS). IPv4 only: IPv6
// address attributes are read past. Decode checks every length against the datagram
// and fails with an error on malformed input. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantle::network::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrSourceAddress = 0x0004;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrResponseOrigin = 0x802b;
inline constexpr uint16_t kAttrOtherAddress = 0x802c;

// CHANGE-REQUEST flags.
inline constexpr uint32_t kChangeIP = 0x04;
inline constexpr uint32_t kChangePort = 0x02;

// An IPv4 transport address, host byte order.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  std::string ToString() const;  // "10.0.1.1:3478"
};
// "a.b.c.d:port"; fails on anything else.
util::Result<Endpoint> ParseEndpoint(const std::string& text);

// The 16 bytes after type and length: for RFC 5389 the cookie and 12 random bytes,
// for RFC 3489 a 128-bit transaction ID.
using TransactionID = std::array<uint8_t, 16>;

struct Message {
  uint16_t type = kBindingRequest;
  TransactionID id{};
  std::optional<Endpoint> mapped;          // MAPPED-ADDRESS
  std::optional<Endpoint> xor_mapped;      // XOR-MAPPED-ADDRESS
  std::optional<Endpoint> other;           // OTHER-ADDRESS
  std::optional<Endpoint> changed;         // CHANGED-ADDRESS
  std::optional<Endpoint> source;          // SOURCE-ADDRESS
  std::optional<Endpoint> response_origin; // RESPONSE-ORIGIN
  std::optional<uint32_t> change_request;  // CHANGE-REQUEST flags
  int error_code = 0;                      // ERROR-CODE, 0 when absent
  std::string error_reason;
  std::string software;

  bool HasCookie() const;
  // XOR-MAPPED-ADDRESS when present, else MAPPED-ADDRESS.
  std::optional<Endpoint> Mapped() const;
  // OTHER-ADDRESS when present, else CHANGED-ADDRESS.
  std::optional<Endpoint> Alternate() const;
};

// A fresh random transaction ID; with `cookie` its first four bytes are the magic
// cookie, without them they never are.
TransactionID NewTransactionID(bool cookie);

std::vector<uint8_t> Encode(const Message& m);
util::Result<Message> Decode(std::span<const uint8_t> data);

}  // namespace vantle::network::stun
