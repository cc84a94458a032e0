/*
 * Pins the exact text of the debug lines for frames and headers. The fixture installs a sink that
 * stores messages in memory, the tests log through a real logger set to debug, and Last() hands
 * back the newest line for comparison. Because whole strings are compared, a changed label, blank
 * or number base in the log code fails here.
 */
#include "quic/internal/wire/log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "util/log_sink.h"
#include "quic/internal/wire/header.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;

class CaptureSink final : public vantle::util::LogSink {
 public:
  // Keeps only the message and ignores level, component and fields. The view is copied into a
  // string because the text it points to may not outlive the call.
  void Write(vantle::util::LogLevel, std::string_view, std::string_view message,
             std::span<const vantle::util::LogField>) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(message);
  }
  // Accepts everything, so whether a line arrives is decided by the logger's own level;
  // NothingBelowDebug depends on this.
  bool Enabled(vantle::util::LogLevel, std::string_view) const override { return true; }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    vantle::util::SetLogSink(sink_);
    logger_.SetLogLevel(utils::LogLevel::Debug);
  }
  // Takes the sink out again so that later tests don't log into this fixture's sink.
  void TearDown() override { vantle::util::SetLogSink(nullptr); }
  // Reads lines without the mutex, which fits tests that log and check on one thread. With nothing
  // logged it returns an empty string, so the comparison fails instead of back() being called on
  // an empty vector.
  std::string Last() { return sink_->lines.empty() ? "" : sink_->lines.back(); }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  utils::Logger logger_;
};

TEST_F(LogLines, Frames) {
  LogFrame(logger_, PingFrame{}, true);
  EXPECT_EQ(Last(), "\t-> &wire.PingFrame{}");

  AckFrame one;
  // The initializer order is smallest, then largest: {5, 10} prints LargestAcked 10 and
  // LowestAcked 5. One range also means no AckRanges list.
  one.AckRanges = {{5, 10}};
  LogFrame(logger_, &one, false);
  EXPECT_EQ(Last(), "\t<- &wire.AckFrame{LargestAcked: 10, LowestAcked: 5, DelayTime: 0s}");

  AckFrame two;
  // Ranges run from the highest down, so LargestAcked comes from the first (30) and LowestAcked
  // from the last (10).
  two.AckRanges = {{20, 30}, {10, 18}};
  two.DelayTime = 1500us;
  // One nonzero counter is enough to make the three ECN values appear.
  two.ECT0 = 3;
  LogFrame(logger_, &two, true);
  EXPECT_EQ(Last(),
            "\t-> &wire.AckFrame{LargestAcked: 30, LowestAcked: 10, AckRanges: {{Largest: 30, Smallest: 20}, "
            "{Largest: 18, Smallest: 10}}, DelayTime: 1.5ms, ECT0: 3, ECT1: 0, CE: 0}");

  StreamFramePtr s = NewStreamFrame();
  s->StreamID = 4;
  s->Offset = 10;
  s->Data.assign(5, 0);
  s->Fin = true;
  // The variant takes over the move-only pointer; s is empty after this line.
  Frame sf = std::move(s);
  LogFrame(logger_, sf, false);
  EXPECT_EQ(Last(), "\t<- &wire.StreamFrame{StreamID: 4, Fin: true, Offset: 10, Data length: 5, Offset + Data length: 15}");

  LogFrame(logger_, CryptoFrame{100, {1, 2, 3}}, true);
  EXPECT_EQ(Last(), "\t-> &wire.CryptoFrame{Offset: 100, Data length: 3, Offset + Data length: 103}");
  LogFrame(logger_, ResetStreamFrame{8, 0x1f, 200}, true);
  EXPECT_EQ(Last(), "\t-> &wire.ResetStreamFrame{StreamID: 8, ErrorCode: 0x1f, FinalSize: 200}");
  LogFrame(logger_, MaxStreamsFrame{protocol::StreamType::Uni, 7}, true);
  EXPECT_EQ(Last(), "\t-> &wire.MaxStreamsFrame{Type: uni, MaxStreamNum: 7}");
  LogFrame(logger_, StreamsBlockedFrame{protocol::StreamType::Bidi, 9}, true);
  EXPECT_EQ(Last(), "\t-> &wire.StreamsBlockedFrame{Type: bidi, MaxStreams: 9}");
  LogFrame(logger_, ConnectionCloseFrame{false, 0x7, 0x6, "bad \"x\""}, false);
  EXPECT_EQ(Last(),
            "\t<- &wire.ConnectionCloseFrame{IsApplicationError:false, ErrorCode:0x7, FrameType:0x6, "
            "ReasonPhrase:\"bad \\\"x\\\"\"}");
  LogFrame(logger_, PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}}, true);
  EXPECT_EQ(Last(), "\t-> &wire.PathChallengeFrame{Data:[8]uint8{0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8}}");
}

TEST_F(LogLines, SecretsAndPayloadsStayOut) {
  NewConnectionIDFrame n;
  n.SequenceNumber = 3;
  n.RetirePriorTo = 1;
  const uint8_t id[] = {0xab, 0xcd};
  n.ConnectionID = protocol::ParseConnectionID(id);
  // A recognisable fill: if the token were printed, the exact comparison below would fail.
  n.StatelessResetToken.fill(0x5a);
  LogFrame(logger_, n, true);
  EXPECT_EQ(Last(), "\t-> &wire.NewConnectionIDFrame{SequenceNumber: 3, RetirePriorTo: 1, ConnectionID: abcd}");
  LogFrame(logger_, NewTokenFrame{{9, 9, 9}}, false);
  EXPECT_EQ(Last(), "\t<- &wire.NewTokenFrame{Token: (3 bytes)}");
  LogFrame(logger_, DatagramFrame::Of(true, std::vector<uint8_t>(1200, 0x45)), false);
  EXPECT_EQ(Last(), "\t<- &wire.DatagramFrame{DataLenPresent:true, Data length:1200}");
}

TEST_F(LogLines, Headers) {
  ExtendedHeader h;
  h.Type = protocol::PacketType::Initial;
  h.Version = protocol::Version1;
  const uint8_t d[] = {1, 2};
  h.DestConnectionID = protocol::ParseConnectionID(d);
  h.PacketNumber = 7;
  h.PacketNumberLen = 2;
  h.Length = 1100;
  h.Log(logger_);
  EXPECT_EQ(Last(),
            "\tLong Header{Type: Initial, DestConnectionID: 0102, SrcConnectionID: (empty), Token: (empty), "
            "PacketNumber: 7, PacketNumberLen: 2, Length: 1100, Version: v1}");
  // The same header object is reused, so the connection ID, packet number and length set above
  // carry over. The Token part must vanish for this type.
  h.Type = protocol::PacketType::Handshake;
  h.Version = protocol::Version2;
  h.Log(logger_);
  EXPECT_EQ(Last(),
            "\tLong Header{Type: Handshake, DestConnectionID: 0102, SrcConnectionID: (empty), PacketNumber: 7, "
            "PacketNumberLen: 2, Length: 1100, Version: v2}");
  // PacketNumber and Length still hold 7 and 1100 here, so the expected line shows that Retry
  // leaves them out even when set.
  h.Type = protocol::PacketType::Retry;
  h.Token = {0xde, 0xad};
  h.Log(logger_);
  EXPECT_EQ(Last(),
            "\tLong Header{Type: Retry, DestConnectionID: 0102, SrcConnectionID: (empty), Token: 0xdead, Version: v2}");
  LogShortHeader(logger_, h.DestConnectionID, 42, 1, protocol::KeyPhaseBit::One);
  EXPECT_EQ(Last(), "\tShort Header{DestConnectionID: 0102, PacketNumber: 42, PacketNumberLen: 1, KeyPhase: 1}");
}

TEST_F(LogLines, NothingBelowDebug) {
  // Only the logger's level changes; the sink would still accept the line.
  logger_.SetLogLevel(utils::LogLevel::Info);
  LogFrame(logger_, PingFrame{}, true);
  EXPECT_TRUE(sink_->lines.empty());
}

}  // namespace
}  // namespace quic::wire
