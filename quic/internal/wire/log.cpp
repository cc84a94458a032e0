/*
 * Turns frames and packet headers into one-line debug text shaped like Go struct literals, such as
 * &wire.PingFrame{}. LogFrame checks the log level, then FrameLogText visits the frame variant and
 * picks the format for the alternative it holds. Small helpers render what plain formatting can't:
 * byte strings, quoted text and ACK ranges. Headers take a separate path that calls the logger
 * directly. No state is kept between calls.
 */
#include "quic/internal/wire/log.h"

#include <fmt/format.h>

#include "util/overloaded.h"
#include "quic/internal/utils/duration.h"
#include "quic/internal/wire/header.h"

namespace quic::wire {

namespace {

// Two digits per byte: {0xde, 0x0a} gives 0xde0a. Empty input gives a bare 0x, so
// ExtendedHeader::Log tests for an empty token before calling this.
std::string HexBytes(std::span<const uint8_t> b) {
  std::string s = "0x";
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// A byte array in literal form: [8]uint8{0x1, 0x2, ...}
std::string ArrayLiteral(std::span<const uint8_t> b) {
  std::string s = fmt::format("[{}]uint8{{", b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("{:#x}", b[i]);
  }
  return s + "}";
}

// Escapes whatever could end the quotes or break the line, so a reason phrase with a newline in it
// still gives one log line.
std::string Quoted(const std::string& in) {
  std::string s = "\"";
  for (unsigned char c : in) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\t': s += "\\t"; break;
      case '\r': s += "\\r"; break;
      default:
        // Works per byte, not per character: a two-byte UTF-8 letter such as 0xc3 0xa9 comes out
        // as \xc3\xa9.
        if (c < 0x20 || c >= 0x7f) {
          s += fmt::format("\\x{:02x}", c);
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

std::string AckText(const AckFrame& a) {
  std::string ecn;
  // One nonzero counter brings out all three: ECT0 = 3 alone prints ECT0: 3, ECT1: 0, CE: 0. When
  // the three are zero the suffix stays empty.
  if (a.ECT0 || a.ECT1 || a.ECNCE) ecn = fmt::format(", ECT0: {}, ECT1: {}, CE: {}", a.ECT0, a.ECT1, a.ECNCE);
  const std::string delay = utils::DurationString(a.DelayTime);
  // With a single range, LargestAcked and LowestAcked already describe it, so the list is printed
  // only from two ranges up.
  if (a.AckRanges.size() > 1) {
    std::string ranges;
    for (size_t i = 0; i < a.AckRanges.size(); ++i) {
      if (i) ranges += ", ";
      ranges += fmt::format("{{Largest: {}, Smallest: {}}}", a.AckRanges[i].Largest, a.AckRanges[i].Smallest);
    }
    return fmt::format("&wire.AckFrame{{LargestAcked: {}, LowestAcked: {}, AckRanges: {{{}}}, DelayTime: {}{}}}",
                       a.LargestAcked(), a.LowestAcked(), ranges, delay, ecn);
  }
  return fmt::format("&wire.AckFrame{{LargestAcked: {}, LowestAcked: {}, DelayTime: {}{}}}", a.LargestAcked(),
                     a.LowestAcked(), delay, ecn);
}

const char* TypeName(protocol::StreamType t) { return t == protocol::StreamType::Uni ? "uni" : "bidi"; }

}  // namespace

std::string FrameLogText(const Frame& frame) {
  // std::visit needs a handler for each alternative of Frame, so a new frame type with no matching
  // lambda stops the build instead of going unlogged. An empty variant gives an empty string.
  return std::visit(
      vantle::util::Overloaded{
          [](const std::monostate&) { return std::string(); },
          [](const PingFrame&) { return std::string("&wire.PingFrame{}"); },
          [](AckFrame* a) { return AckText(*a); },
          [](const ResetStreamFrame& f) {
            return fmt::format("&wire.ResetStreamFrame{{StreamID: {}, ErrorCode: {:#x}, FinalSize: {}}}", f.StreamID,
                               f.ErrorCode, f.FinalSize);
          },
          [](const StopSendingFrame& f) {
            return fmt::format("&wire.StopSendingFrame{{StreamID:{}, ErrorCode:{:#x}}}", f.StreamID, f.ErrorCode);
          },
          [](const CryptoFrame& f) {
            // The sum is the offset just past the data: 3 bytes at offset 100 print 103, where the
            // next contiguous data would start.
            return fmt::format("&wire.CryptoFrame{{Offset: {}, Data length: {}, Offset + Data length: {}}}", f.Offset,
                               f.Data.size(), f.Offset + static_cast<ByteCount>(f.Data.size()));
          },
          [](const NewTokenFrame& f) {
            return fmt::format("&wire.NewTokenFrame{{Token: ({} bytes)}}", f.Token.size());
          },
          [](const StreamFramePtr& f) {
            // The frame sits behind a move-only pointer, so it is taken by reference and
            // dereferenced directly; f must not be null.
            return fmt::format(
                "&wire.StreamFrame{{StreamID: {}, Fin: {}, Offset: {}, Data length: {}, Offset + Data length: {}}}",
                f->StreamID, f->Fin, f->Offset, f->DataLen(), f->Offset + f->DataLen());
          },
          [](const MaxDataFrame& f) { return fmt::format("&wire.MaxDataFrame{{MaximumData: {}}}", f.MaximumData); },
          [](const MaxStreamDataFrame& f) {
            return fmt::format("&wire.MaxStreamDataFrame{{StreamID: {}, MaximumStreamData: {}}}", f.StreamID,
                               f.MaximumStreamData);
          },
          [](const MaxStreamsFrame& f) {
            return fmt::format("&wire.MaxStreamsFrame{{Type: {}, MaxStreamNum: {}}}", TypeName(f.Type),
                               f.MaxStreamNum);
          },
          [](const DataBlockedFrame& f) {
            return fmt::format("&wire.DataBlockedFrame{{MaximumData: {}}}", f.MaximumData);
          },
          [](const StreamDataBlockedFrame& f) {
            return fmt::format("&wire.StreamDataBlockedFrame{{StreamID: {}, MaximumStreamData: {}}}", f.StreamID,
                               f.MaximumStreamData);
          },
          [](const StreamsBlockedFrame& f) {
            return fmt::format("&wire.StreamsBlockedFrame{{Type: {}, MaxStreams: {}}}", TypeName(f.Type),
                               f.StreamLimit);
          },
          [](const NewConnectionIDFrame& f) {
            // The stateless reset token is a secret and stays out of the line.
            return fmt::format("&wire.NewConnectionIDFrame{{SequenceNumber: {}, RetirePriorTo: {}, ConnectionID: {}}}",
                               f.SequenceNumber, f.RetirePriorTo, f.ConnectionID);
          },
          [](const RetireConnectionIDFrame& f) {
            return fmt::format("&wire.RetireConnectionIDFrame{{SequenceNumber: {}}}", f.SequenceNumber);
          },
          [](const PathChallengeFrame& f) {
            return fmt::format("&wire.PathChallengeFrame{{Data:{}}}", ArrayLiteral(f.Data));
          },
          [](const PathResponseFrame& f) {
            return fmt::format("&wire.PathResponseFrame{{Data:{}}}", ArrayLiteral(f.Data));
          },
          [](const ConnectionCloseFrame& f) {
            // The reason phrase is free text, hence Quoted; both codes print in hex.
            return fmt::format(
                "&wire.ConnectionCloseFrame{{IsApplicationError:{}, ErrorCode:{:#x}, FrameType:{:#x}, ReasonPhrase:{}}}",
                f.IsApplicationError, f.ErrorCode, f.FrameType, Quoted(f.ReasonPhrase));
          },
          [](const HandshakeDoneFrame&) { return std::string("&wire.HandshakeDoneFrame{}"); },
          [](const DatagramFrame& f) {
            // The payload is the user's traffic: only its length is logged.
            return fmt::format("&wire.DatagramFrame{{DataLenPresent:{}, Data length:{}}}", f.DataLenPresent,
                               f.Size());
          },
      },
      frame);
}

void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent) {
  // Arguments are evaluated before Debugf runs, so without this return FrameLogText would build
  // its string even for a line that is dropped.
  if (!logger.Debug()) return;
  logger.Debugf("\t{} {}", sent ? "->" : "<-", FrameLogText(frame));
}

void ExtendedHeader::Log(const utils::Logger& logger) const {
  // Stays empty for packet types other than Initial and Retry. The text brings its own trailing
  // comma and blank, so its slot in the formats below leaves no gap when unused.
  std::string token;
  if (Type == protocol::PacketType::Initial || Type == protocol::PacketType::Retry) {
    token = Token.empty() ? "Token: (empty), " : fmt::format("Token: {}, ", HexBytes(Token));
  }
  // A Retry packet carries no packet number or length, so it gets a shorter line and returns
  // before those members are read.
  if (Type == protocol::PacketType::Retry) {
    logger.Debugf("\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}Version: {}}}", PacketType(),
                  DestConnectionID, SrcConnectionID, token, Version);
    return;
  }
  logger.Debugf(
      "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}PacketNumber: {}, PacketNumberLen: {}, "
      "Length: {}, Version: {}}}",
      PacketType(), DestConnectionID, SrcConnectionID, token, PacketNumber, PacketNumberLen, Length, Version);
}

void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& dest, protocol::PacketNumber pn,
                    protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp) {
  logger.Debugf("\tShort Header{{DestConnectionID: {}, PacketNumber: {}, PacketNumberLen: {}, KeyPhase: {}}}", dest,
                pn, pnLen, kp);
}

}  // namespace quic::wire
