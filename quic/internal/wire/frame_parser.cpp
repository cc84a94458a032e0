/*
 * Walks a packet payload one frame at a time. ParseNext skips padding, decodes the type, lets
 * ParseFrame pick the reader for it, and then checks the finished frame against the encryption
 * level through LevelRule and IsAllowed. Readers report plain errors, which ParseNext wraps as
 * transport errors carrying the frame type. The parser keeps no position between calls: the caller
 * advances its payload by the returned count and calls again.
 */
#include "quic/internal/wire/frame_parser.h"

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/invariant.h"
#include "quic/internal/wire/frame_readers.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::EncryptionLevel;
using vantle::util::Error;
using vantle::util::Result;

namespace {

Error FrameEncodingError(uint64_t frameType, std::string msg) {
  return qerr::NewTransportError(qerr::TransportErrorCode::FrameEncodingError, std::move(msg), frameType);
}

// Reads a record of type T with `read` and stores it in frame.
template <class T, class Read>
Result<size_t> ReadInto(Frame& frame, Read&& read) {
  // A failing reader may leave rec half filled, so rec moves into frame only after success, and an
  // error leaves frame as it was.
  T rec{};
  auto n = read(rec);
  if (!n) return n.error();
  frame.emplace<T>(std::move(rec));
  return *n;
}

enum class Allowed { All, NotZeroRTT, OneRTTOnly, ZeroAndOneRTT };

Allowed LevelRule(const Frame& f) {
  if (std::holds_alternative<PingFrame>(f)) return Allowed::All;
  if (std::holds_alternative<AckFrame*>(f) || std::holds_alternative<CryptoFrame>(f) ||
      std::holds_alternative<ConnectionCloseFrame>(f)) {
    return Allowed::NotZeroRTT;
  }
  if (std::holds_alternative<NewTokenFrame>(f) || std::holds_alternative<PathResponseFrame>(f) ||
      std::holds_alternative<RetireConnectionIDFrame>(f)) {
    return Allowed::OneRTTOnly;
  }
  // Whatever is not listed above lands here, STREAM and MAX_DATA for instance, so a new
  // alternative in Frame is accepted in 0-RTT and 1-RTT packets unless it gets a case of its own.
  return Allowed::ZeroAndOneRTT;
}

bool IsAllowed(Allowed rule, EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial:
    case EncryptionLevel::Handshake:
      return rule == Allowed::All || rule == Allowed::NotZeroRTT;
    case EncryptionLevel::ZeroRTT:
      return rule == Allowed::All || rule == Allowed::ZeroAndOneRTT;
    case EncryptionLevel::OneRTT:
      // Each of the four rules includes 1-RTT, so the rule need not be looked at.
      return true;
  }
  Fatal("FrameParser", "unknown encryption level");
}

}  // namespace

Result<size_t> FrameParser::ParseNext(std::span<const uint8_t> payload, EncryptionLevel level, protocol::Version v,
                                      Frame& frame) {
  // Drops the previous frame first, so frame is also empty when the type cannot be read or only
  // PADDING follows.
  frame = std::monostate{};
  size_t consumed = 0;
  while (consumed < payload.size()) {
    uint64_t type = 0;
    const int n = quicvarint::Decode(payload.subspan(consumed), &type);
    // The loop condition rules out empty input, so a failure here means a type varint cut short.
    // Its value is unknown, hence the 0.
    if (n < 0) return FrameEncodingError(0, quicvarint::ErrUnexpectedEOF.Message());
    consumed += static_cast<size_t>(n);
    // Skipped bytes stay in consumed: for the payload 00 00 01 the loop passes two bytes, reads a
    // PING, which has no body, and returns 3.
    if (type == 0x00) continue;  // PADDING, in any varint length

    auto r = ParseFrame(payload.subspan(consumed), type, level, v, frame);
    if (!r) {
      frame = std::monostate{};
      return FrameEncodingError(type, r.error().Message());
    }
    consumed += *r;
    // Checked after the body has been read, so a malformed frame reports its own error even at a
    // level where it is not allowed.
    if (!IsAllowed(LevelRule(frame), level)) {
      // FrameName reads frame, so the message has to be built before frame is cleared.
      std::string msg = fmt::format("{} not allowed at encryption level {}", FrameName(frame), String(level));
      frame = std::monostate{};
      return FrameEncodingError(type, std::move(msg));
    }
    return consumed;
  }
  return consumed;
}

Result<size_t> FrameParser::ParseFrame(std::span<const uint8_t> b, uint64_t type, EncryptionLevel level,
                                       protocol::Version v, Frame& frame) {
  switch (type) {
    case 0x01:
      frame.emplace<PingFrame>();
      return size_t{0};
    case 0x02:
    case 0x03: {
      // The peer's exponent holds only for 1-RTT packets. With the default of 3, a raw delay of
      // 100 stands for 100 * 8 = 800 microseconds.
      const uint8_t exp = level == EncryptionLevel::OneRTT ? ackDelayExponent_ : protocol::kDefaultAckDelayExponent;
      // parseAckFrame needs an empty record. This also wipes the ACK handed out earlier, even if
      // the new one then fails to parse.
      ackFrame_.Reset();
      auto n = parseAckFrame(ackFrame_, b, type, exp, v);
      if (!n) return n.error();
      frame.emplace<AckFrame*>(&ackFrame_);
      return *n;
    }
    case 0x04:
      return ReadInto<ResetStreamFrame>(frame, [&](auto& f) { return parseResetStreamFrame(f, b, v); });
    case 0x05:
      return ReadInto<StopSendingFrame>(frame, [&](auto& f) { return parseStopSendingFrame(f, b, v); });
    case 0x06:
      return ReadInto<CryptoFrame>(frame, [&](auto& f) { return parseCryptoFrame(f, b, v); });
    case 0x07:
      return ReadInto<NewTokenFrame>(frame, [&](auto& f) { return parseNewTokenFrame(f, b, v); });
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: {
      // The low three bits of these types are the OFF, LEN and FIN flags, so one reader serves all
      // eight and must be given the type.
      StreamFramePtr s;
      auto n = parseStreamFrame(s, b, type, v);
      if (!n) return n.error();
      frame.emplace<StreamFramePtr>(std::move(s));
      return *n;
    }
    case 0x10:
      return ReadInto<MaxDataFrame>(frame, [&](auto& f) { return parseMaxDataFrame(f, b, v); });
    case 0x11:
      return ReadInto<MaxStreamDataFrame>(frame, [&](auto& f) { return parseMaxStreamDataFrame(f, b, v); });
    case 0x12:
    case 0x13:
      return ReadInto<MaxStreamsFrame>(frame, [&](auto& f) { return parseMaxStreamsFrame(f, b, type, v); });
    case 0x14:
      return ReadInto<DataBlockedFrame>(frame, [&](auto& f) { return parseDataBlockedFrame(f, b, v); });
    case 0x15:
      return ReadInto<StreamDataBlockedFrame>(frame,
                                              [&](auto& f) { return parseStreamDataBlockedFrame(f, b, v); });
    case 0x16:
    case 0x17:
      return ReadInto<StreamsBlockedFrame>(frame,
                                           [&](auto& f) { return parseStreamsBlockedFrame(f, b, type, v); });
    case 0x18:
      return ReadInto<NewConnectionIDFrame>(frame, [&](auto& f) { return parseNewConnectionIDFrame(f, b, v); });
    case 0x19:
      return ReadInto<RetireConnectionIDFrame>(frame,
                                               [&](auto& f) { return parseRetireConnectionIDFrame(f, b, v); });
    case 0x1a:
      return ReadInto<PathChallengeFrame>(frame, [&](auto& f) { return parsePathChallengeFrame(f, b, v); });
    case 0x1b:
      return ReadInto<PathResponseFrame>(frame, [&](auto& f) { return parsePathResponseFrame(f, b, v); });
    case 0x1c:
    case 0x1d:
      return ReadInto<ConnectionCloseFrame>(frame,
                                            [&](auto& f) { return parseConnectionCloseFrame(f, b, type, v); });
    case 0x1e:
      frame.emplace<HandshakeDoneFrame>();
      return size_t{0};
    case 0x30:
    case 0x31:
      // With DATAGRAM support off, both types end in the same error as an unknown type.
      if (supportsDatagrams_) {
        return ReadInto<DatagramFrame>(frame, [&](auto& f) { return parseDatagramFrame(f, b, type, v); });
      }
      break;
    default:
      break;
  }
  static const Error& kUnknown = Error::Sentinel("unknown frame type");
  return kUnknown;
}

}  // namespace quic::wire
