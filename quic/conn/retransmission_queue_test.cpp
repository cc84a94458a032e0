/*
 * Drives the retransmission queue as a sender would: frames are reported lost through a level's
 * handler or added as PINGs, then fetched with a size limit. The tests cover splitting, which
 * frames may pass a blocked one, the separation of levels, and the calls that stop the process.
 */
#include "quic/conn/retransmission_queue.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

using protocol::EncryptionLevel;
constexpr auto kV1 = protocol::Version1;

wire::Frame cryptoFrame(protocol::ByteCount offset, size_t n) {
  wire::CryptoFrame f;
  f.Offset = offset;
  f.Data.resize(n);
  // Bytes count up and wrap at 256, so a byte's value reveals its position in the data.
  for (size_t i = 0; i < n; ++i) f.Data[i] = static_cast<uint8_t>(i);
  return f;
}

TEST(RetransmissionQueueTest, CryptoFrameSplitsAcrossPackets) {
  auto q = newRetransmissionQueue();
  wire::Frame lost = cryptoFrame(0, 1000);
  q->InitialAckHandler()->OnLost(lost);
  ASSERT_TRUE(q->HasInitialData());

  wire::Frame first = q->GetInitialFrame(400, kV1);
  auto* a = std::get_if<wire::CryptoFrame>(&first);
  ASSERT_NE(a, nullptr);
  // The limit covers the frame header too, so the first part carries fewer than 400 data bytes.
  EXPECT_LE(a->Length(kV1), 400);
  EXPECT_EQ(a->Offset, 0);
  ASSERT_TRUE(q->HasInitialData()) << "the rest stays queued";

  wire::Frame second = q->GetInitialFrame(1200, kV1);
  auto* b = std::get_if<wire::CryptoFrame>(&second);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Offset, static_cast<protocol::ByteCount>(a->Data.size()));
  EXPECT_EQ(a->Data.size() + b->Data.size(), 1000u);
  // The last byte of the original has index 999, stored as 999 - 3 * 256 = 231. Finding it at the
  // end of the second part shows that the tail survived the split.
  EXPECT_EQ(b->Data.back(), static_cast<uint8_t>(999));
  EXPECT_FALSE(q->HasInitialData());
}

TEST(RetransmissionQueueTest, CryptoThatCannotSplitLetsOtherFramesThrough) {
  auto q = newRetransmissionQueue();
  wire::Frame lost = cryptoFrame(0, 100);
  q->HandshakeAckHandler()->OnLost(lost);
  q->AddPing(EncryptionLevel::Handshake);
  // Not even a CRYPTO header fits into 2 bytes; the 1-byte PING does.
  wire::Frame f = q->GetHandshakeFrame(2, kV1);
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(f));
  EXPECT_TRUE(q->HasHandshakeData());
  // The PING has left and the CRYPTO frame still cannot fit, so the result is empty although the
  // level has data.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(q->GetHandshakeFrame(2, kV1)));
}

TEST(RetransmissionQueueTest, AppDataFrameThatDoesNotFitBlocksTheRest) {
  auto q = newRetransmissionQueue();
  wire::NewTokenFrame token;
  token.Token.resize(48);  // 1 + 1 + 48 = 50 bytes
  wire::Frame big(token);
  ASSERT_EQ(wire::FrameLength(big, kV1), 50);
  q->AppDataAckHandler()->OnLost(big);
  q->AddPing(EncryptionLevel::OneRTT);

  // The 1-byte PING would fit into 40 bytes, but it is behind the 50-byte token frame and has to
  // wait. The next call passes exactly 50, which shows that the limit is inclusive.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(q->GetAppDataFrame(40, kV1)));
  EXPECT_TRUE(std::holds_alternative<wire::NewTokenFrame>(q->GetAppDataFrame(50, kV1)));
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(q->GetAppDataFrame(50, kV1)));
  EXPECT_FALSE(q->HasAppData());
}

TEST(RetransmissionQueueTest, PerLevelQueuesAndAcks) {
  auto q = newRetransmissionQueue();
  q->AddPing(EncryptionLevel::Handshake);
  EXPECT_TRUE(q->HasHandshakeData());
  EXPECT_FALSE(q->HasInitialData());
  EXPECT_FALSE(q->HasAppData());

  wire::Frame acked = cryptoFrame(0, 10);
  q->InitialAckHandler()->OnAcked(acked);
  EXPECT_FALSE(q->HasInitialData()) << "acknowledged frames are not queued";

  // A lost post-handshake CRYPTO frame is queued as 1-RTT data.
  wire::Frame lost = cryptoFrame(0, 10);
  q->AppDataAckHandler()->OnLost(lost);
  EXPECT_TRUE(q->HasAppData());

  // Handlers outliving their queue do nothing.
  auto handler = q->InitialAckHandler();
  // Drops the last strong reference, since the handler holds the queue weakly; the OnLost call
  // below then finds no queue to lock.
  q.reset();
  wire::Frame late = cryptoFrame(0, 10);
  handler->OnLost(late);
}

TEST(RetransmissionQueueDeathTest, InvariantViolations) {
  auto q = newRetransmissionQueue();
  // EXPECT_DEATH runs its statement in a child process, so the queue in this process is unchanged
  // for the second check.
  EXPECT_DEATH(q->AddPing(EncryptionLevel::ZeroRTT), "unexpected encryption level");
  wire::Frame stream(wire::NewStreamFrame());
  EXPECT_DEATH(q->AppDataAckHandler()->OnLost(stream), "STREAM frames are handled with their respective streams.");
}

}  // namespace
}  // namespace quic
