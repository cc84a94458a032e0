/*
 * Loops that build exact reads and varints from a stream's partial reads, and tell an end of
 * stream before the first byte from one inside the item.
 */
#include "p2pstack/msgio/msgio.h"

#include "p2pstack/multiformats/varint.h"

namespace p2p::msgio {

using vantle::util::Error;

const Error& ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

vantle::util::Status ReadFull(manet::ReadWriteCloser& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto res = r.Read(buf.subspan(got));
    got += res.N;
    // Tested before the error: a read may deliver the last bytes together with an error, and the
    // buffer is full all the same.
    if (got == buf.size()) break;
    if (res.Err) {
      if (got > 0 && vantle::util::Is(res.Err, manet::ErrEOF)) return ErrUnexpectedEOF;
      return res.Err;
    }
  }
  return {};
}

vantle::util::Result<uint64_t> ReadUvarint(manet::ReadWriteCloser& r, uint64_t max, const Error& too_large) {
  uint64_t value = 0;
  for (size_t i = 0; i < varint::kMaxLen; ++i) {
    uint8_t b = 0;
    auto res = r.Read(std::span<uint8_t>(&b, 1));
    if (res.N == 0) {
      if (i > 0 && vantle::util::Is(res.Err, manet::ErrEOF)) return ErrUnexpectedEOF;
      return res.Err ? res.Err : ErrUnexpectedEOF;
    }
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    // Further groups can only add bits, so a value above `max` is refused without reading the rest
    // of the varint.
    if (value > max) return too_large;
    if ((b & 0x80) == 0) {
      // A last group of zero adds nothing: 0x80 0x00 is 0 written in two bytes.
      if (b == 0 && i > 0) return varint::ErrNotMinimal;
      return value;
    }
  }
  return varint::ErrOverflow;
}

}  // namespace p2p::msgio
