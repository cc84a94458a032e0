// Reading length-delimited messages from a byte stream: exact reads and unsigned
// varints taken a byte at a time, so that nothing after a message is consumed (the
// bytes that follow a negotiation or a handshake belong to the next protocol).
//
// Blocking as the stream's Read; stateless, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::msgio {

// "unexpected EOF": the stream ended inside a message.
extern const vantle::util::Error& ErrUnexpectedEOF;

// Fills `buf` completely. The stream ending before the first byte returns its own
// error (manet::ErrEOF); ending after some bytes, ErrUnexpectedEOF.
vantle::util::Status ReadFull(manet::ReadWriteCloser& r, std::span<uint8_t> buf);

// Reads one minimally encoded unsigned varint. A value above `max` fails with
// `too_large` as soon as that is certain; a trailing zero group with
// varint::ErrNotMinimal; more than varint::kMaxLen bytes with varint::ErrOverflow.
vantle::util::Result<uint64_t> ReadUvarint(manet::ReadWriteCloser& r, uint64_t max,
                                           const vantle::util::Error& too_large);

}  // namespace p2p::msgio
