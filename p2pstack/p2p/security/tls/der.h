// The few DER reading steps the certificate code does itself (strict DER: definite,
// minimal lengths), over a span it never reads past.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::libp2ptls::der {

inline constexpr uint8_t kTagSequence = 0x30;
inline constexpr uint8_t kTagOctetString = 0x04;
// A length of more bytes than this never fits a certificate worth reading.
inline constexpr size_t kMaxLengthBytes = 4;

// One element with the expected tag at the front of `in`: its contents, and `in`
// advanced past it.
inline vantle::util::Result<ByteView> ReadElement(ByteView& in, uint8_t tag, std::string_view what) {
  if (in.size() < 2) return vantle::util::Errorf("asn1: truncated {}", what);
  if (in[0] != tag) return vantle::util::Errorf("asn1: expected {} (tag {:#04x}), found tag {:#04x}", what, tag, in[0]);
  size_t len = in[1];
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0) return vantle::util::Errorf("asn1: indefinite length in {}", what);
    if (n > kMaxLengthBytes) return vantle::util::Errorf("asn1: length of {} too large", what);
    if (in.size() < 2 + n) return vantle::util::Errorf("asn1: truncated {}", what);
    if (in[2] == 0) return vantle::util::Errorf("asn1: non-minimal length in {}", what);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return vantle::util::Errorf("asn1: non-minimal length in {}", what);
    header += n;
  }
  if (in.size() - header < len) return vantle::util::Errorf("asn1: truncated {}", what);
  ByteView contents = in.subspan(header, len);
  in = in.subspan(header + len);
  return contents;
}


// The whole element (header and contents) at the front of `in`, and `in` advanced past it.
inline vantle::util::Result<ByteView> ReadRawElement(ByteView& in, uint8_t tag, std::string_view what) {
  const ByteView start = in;
  VTRY(ReadElement(in, tag, what));
  return start.first(start.size() - in.size());
}

}  // namespace p2p::libp2ptls::der
