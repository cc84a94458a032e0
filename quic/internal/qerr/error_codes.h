// QUIC transport error codes (RFC 9000 section 20.1) and application/stream codes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace quic::qerr {

enum class TransportErrorCode : uint64_t {
  NoError = 0x0,
  InternalError = 0x1,
  ConnectionRefused = 0x2,
  FlowControlError = 0x3,
  StreamLimitError = 0x4,
  StreamStateError = 0x5,
  FinalSizeError = 0x6,
  FrameEncodingError = 0x7,
  TransportParameterError = 0x8,
  ConnectionIDLimitError = 0x9,
  ProtocolViolation = 0xa,
  InvalidToken = 0xb,
  ApplicationError = 0xc,
  CryptoBufferExceeded = 0xd,
  KeyUpdateError = 0xe,
  AEADLimitReached = 0xf,
  NoViablePath = 0x10,
};

// Codes chosen by the application: closing a connection, cancelling a stream.
using ApplicationErrorCode = uint64_t;
using StreamErrorCode = uint64_t;

// A TLS alert carried as a transport error: 0x100 <= code < 0x200 (RFC 9001 4.8).
constexpr bool IsCryptoError(TransportErrorCode c) {
  return static_cast<uint64_t>(c) >= 0x100 && static_cast<uint64_t>(c) < 0x200;
}
// The transport error for TLS alert `alert`.
constexpr TransportErrorCode CryptoErrorCode(uint8_t alert) {
  return static_cast<TransportErrorCode>(0x100 + uint64_t{alert});
}
// For crypto errors the TLS stack's text of the alert; empty otherwise.
std::string Message(TransportErrorCode c);
// "NO_ERROR", ..., "CRYPTO_ERROR %#x", else "unknown error code: %#x".
std::string String(TransportErrorCode c);

}  // namespace quic::qerr

template <>
struct fmt::formatter<quic::qerr::TransportErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quic::qerr::TransportErrorCode c, Ctx& ctx) const {
    std::string s = quic::qerr::String(c);
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
