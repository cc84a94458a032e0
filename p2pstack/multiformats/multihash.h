// Multihash: <varint code><varint digest length><digest>, as published by multiformats.
//
// Decoding checks the structure only (any code is accepted, as peer identifiers
// require); Sum computes identity, SHA-1, SHA-2 (256, 384, 512) and SHA-3 (224, 256,
// 384, 512) digests, optionally truncated. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::multihash {

// Digest lengths above this are refused.
inline constexpr uint64_t kMaxDigestLength = (uint64_t{1} << 31) - 1;

extern const vantle::util::Error& ErrTooShort;         // fewer than 2 bytes
extern const vantle::util::Error& ErrInconsistentLen;  // length and digest disagree
extern const vantle::util::Error& ErrLenTooLarge;      // length above kMaxDigestLength
extern const vantle::util::Error& ErrUnknownCode;      // Sum of an unsupported function

struct DecodedMultihash {
  uint64_t code = 0;
  std::string name;  // table name, empty for a code outside the table
  uint64_t length = 0;
  Bytes digest;
};

// Encodes a digest under `code` (no check that the digest fits the function).
Bytes Encode(ByteView digest, uint64_t code);

// Hashes `data` with the function `code`; `length` -1 keeps the whole digest,
// otherwise the digest is truncated to `length` bytes (which must not exceed it).
vantle::util::Result<Bytes> Sum(ByteView data, uint64_t code, int length = -1);

// Decodes bytes that must hold exactly one multihash.
vantle::util::Result<DecodedMultihash> Decode(ByteView mh);

// Checks that `mh` is exactly one multihash.
vantle::util::Status Validate(ByteView mh);

// Length of the multihash that starts `buf` (which may continue after it).
vantle::util::Result<size_t> ReadLength(ByteView buf);

}  // namespace p2p::multihash
