// Unsigned varints of the multiformats: LEB128, least significant group first,
// minimally encoded, at most 9 bytes (63 bits) on input.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::varint {

// The longest varint a decoder accepts.
inline constexpr size_t kMaxLen = 9;
// The largest value that fits in kMaxLen bytes.
inline constexpr uint64_t kMaxValue = (uint64_t{1} << 63) - 1;

extern const vantle::util::Error& ErrOverflow;    // more than 9 bytes / above 2^63-1
extern const vantle::util::Error& ErrUnderflow;   // input ends inside the varint
extern const vantle::util::Error& ErrNotMinimal;  // trailing zero group

// Number of bytes the encoding of v takes (1..10).
size_t UvarintSize(uint64_t v);

// Appends the encoding of v. Values above kMaxValue encode to 10 bytes, which no
// decoder of this module accepts; callers only encode codes and lengths.
void AppendUvarint(Bytes& out, uint64_t v);
void AppendUvarint(std::string& out, uint64_t v);
Bytes ToUvarint(uint64_t v);

struct Decoded {
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed
};

// Reads one varint from the front of `in`.
vantle::util::Result<Decoded> ReadUvarint(ByteView in);

}  // namespace p2p::varint
