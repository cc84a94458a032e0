// `Frame`: one QUIC frame of any type, told apart by its alternative.
//
// Frames are values, except two: `AckFrame*` points at a record owned elsewhere (the
// frame parser's, valid until its next ACK, or the sender's), and STREAM frames are
// held by StreamFramePtr (see stream_frame.h). std::monostate means "no frame". A
// Frame is move-only because of StreamFramePtr.
#pragma once

#include <string_view>
#include <variant>

#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::wire {

using Frame = std::variant<std::monostate, PingFrame, AckFrame*, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFramePtr, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame,
                           RetireConnectionIDFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame, DatagramFrame>;

// Append and Length of whichever frame f holds (nothing, 0 for no frame).
vantle::util::Status AppendFrame(std::vector<uint8_t>& b, const Frame& f, Version v);
ByteCount FrameLength(const Frame& f, Version v);

// PATH_CHALLENGE, PATH_RESPONSE and NEW_CONNECTION_ID frames.
bool IsProbingFrame(const Frame& f);

// The record's type name: "StreamFrame", "AckFrame", "HandshakeDoneFrame", ...
std::string_view FrameName(const Frame& f);

}  // namespace quic::wire
