/*
 * Converts yamux headers between the Header struct and their 12-byte wire form, where decoding
 * checks only version and type and leaves flags, stream ID and length to the caller.
 */
#include "p2pstack/yamux/frame.h"

namespace p2p::yamux {

using vantle::util::Error;

const Error& ErrInvalidVersion = Error::Sentinel("invalid protocol version");
const Error& ErrInvalidMsgType = Error::Sentinel("invalid msg type");

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before shifting: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.Version;
  out[1] = static_cast<uint8_t>(h.Type);
  Put16(&out[2], h.Flags);
  Put32(&out[4], h.StreamID);
  Put32(&out[8], h.Length);
}

vantle::util::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  if (in[0] != kProtocolVersion) return ErrInvalidVersion;
  // The types run from 0 to GoAway without gaps, so one comparison is enough before the cast; a
  // type byte of 4 is refused.
  if (in[1] > static_cast<uint8_t>(FrameType::GoAway)) return ErrInvalidMsgType;
  Header h;
  h.Version = in[0];
  h.Type = static_cast<FrameType>(in[1]);
  h.Flags = Get16(&in[2]);
  h.StreamID = Get32(&in[4]);
  h.Length = Get32(&in[8]);
  return h;
}

}  // namespace p2p::yamux
