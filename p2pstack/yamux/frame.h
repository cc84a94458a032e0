// The yamux frame header: 12 bytes, big-endian: version (8 bits, always 0), type (8),
// flags (16), stream ID (32), length (32). The length is the payload size of a Data
// frame, the window delta of a WindowUpdate (here also the reset code when RST is
// set), the opaque value of a Ping and the error code of a GoAway.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint8_t kProtocolVersion = 0;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

// The codes of a GoAway frame; other values carry an application's connection code.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  uint8_t Version = kProtocolVersion;
  FrameType Type = FrameType::Data;
  uint16_t Flags = 0;
  uint32_t StreamID = 0;
  uint32_t Length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);

// "invalid protocol version" and "invalid msg type": headers no session accepts.
extern const vantle::util::Error& ErrInvalidVersion;
extern const vantle::util::Error& ErrInvalidMsgType;

vantle::util::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

}  // namespace p2p::yamux
