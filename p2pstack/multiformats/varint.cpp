/*
 * Converts unsigned integers to and from varints of seven bits per byte, where a set high bit
 * means that another byte follows, and renders bytes as lowercase hex. The appending functions
 * share one template, so Bytes and std::string outputs get identical encodings.
 */
#include "p2pstack/multiformats/varint.h"

namespace p2p {

std::string HexEncode(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

}  // namespace p2p

namespace p2p::varint {

using vantle::util::Error;

const Error& ErrOverflow = Error::Sentinel("varints larger than uint63 not supported");
const Error& ErrUnderflow = Error::Sentinel("varints malformed, could not reach the end");
const Error& ErrNotMinimal = Error::Sentinel("varint not minimally encoded");

size_t UvarintSize(uint64_t v) {
  // Starts at 1 because 0 still takes a byte; 127 gives 1 and 128 gives 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

namespace {
template <class Out>
void Append(Out& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<typename Out::value_type>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<typename Out::value_type>(v));
}
}  // namespace

void AppendUvarint(Bytes& out, uint64_t v) { Append(out, v); }
void AppendUvarint(std::string& out, uint64_t v) { Append(out, v); }

Bytes ToUvarint(uint64_t v) {
  Bytes out;
  out.reserve(UvarintSize(v));
  Append(out, v);
  return out;
}

vantle::util::Result<Decoded> ReadUvarint(ByteView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // A tenth byte is refused unseen, which keeps the shift below at 56 or less.
    if (i == kMaxLen) return ErrOverflow;
    uint8_t b = in[i];
    // Bytes ac 02 give 44 | (2 << 7) = 300.
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      // Only the value 0 may end in a zero byte.
      if (b == 0 && i > 0) return ErrNotMinimal;
      return Decoded{value, i + 1};
    }
  }
  return ErrUnderflow;
}

}  // namespace p2p::varint
