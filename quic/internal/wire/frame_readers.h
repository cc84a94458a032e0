// The readers of the frame types without Parts of their own; the frame parser is
// their caller. Each takes the payload after the type varint (and the type where it
// carries a bit) and returns the bytes it consumed after the type. Truncated input
// reports "EOF"; see frames.cpp for the checks of each.
#pragma once

#include <span>

#include "util/result.h"
#include "quic/internal/wire/frames.h"

namespace quic::wire {

vantle::util::Result<size_t> parseResetStreamFrame(ResetStreamFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseStopSendingFrame(StopSendingFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseCryptoFrame(CryptoFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseNewTokenFrame(NewTokenFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseMaxDataFrame(MaxDataFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseMaxStreamDataFrame(MaxStreamDataFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseMaxStreamsFrame(MaxStreamsFrame& f, std::span<const uint8_t> b, uint64_t type,
                                                  Version v);
vantle::util::Result<size_t> parseDataBlockedFrame(DataBlockedFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseStreamDataBlockedFrame(StreamDataBlockedFrame& f, std::span<const uint8_t> b,
                                                         Version v);
vantle::util::Result<size_t> parseStreamsBlockedFrame(StreamsBlockedFrame& f, std::span<const uint8_t> b,
                                                      uint64_t type, Version v);
vantle::util::Result<size_t> parseNewConnectionIDFrame(NewConnectionIDFrame& f, std::span<const uint8_t> b,
                                                       Version v);
vantle::util::Result<size_t> parseRetireConnectionIDFrame(RetireConnectionIDFrame& f, std::span<const uint8_t> b,
                                                          Version v);
vantle::util::Result<size_t> parsePathChallengeFrame(PathChallengeFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parsePathResponseFrame(PathResponseFrame& f, std::span<const uint8_t> b, Version v);
vantle::util::Result<size_t> parseConnectionCloseFrame(ConnectionCloseFrame& f, std::span<const uint8_t> b,
                                                       uint64_t type, Version v);
vantle::util::Result<size_t> parseDatagramFrame(DatagramFrame& f, std::span<const uint8_t> b, uint64_t type,
                                                Version v);

}  // namespace quic::wire
