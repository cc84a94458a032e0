#include "quic/streams/send_stream.h"

#include <gtest/gtest.h>

#include "quic/internal/protocol/version.h"
#include "quic/streams/stream_test_util.h"

namespace quic {
namespace {

using namespace quic::testing;
using vantle::util::Error;

constexpr protocol::StreamID kSendID = 2;  // a client-opened unidirectional stream
const protocol::Version kV = protocol::Version1;

struct SendFixture {
  explicit SendFixture(protocol::ByteCount sendWindow = 1 << 20)
      : str(newSendStream(vantle::util::Background(), kSendID, sender, fcs.stream(kSendID, 1 << 20, sendWindow), timers)) {}
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  FlowControllers fcs;
  std::shared_ptr<sendStream> str;
  // Ends a thread blocked on the stream when a test fails before releasing it.
  std::function<void()> release() {
    return [this] { str->closeForShutdown(vantle::util::Error::New("test over")); };
  }

  popStreamFrameResult pop(protocol::ByteCount maxBytes = 1400) { return str->popStreamFrame(maxBytes, kV); }
  size_t dataNotifications() {
    return sender->read([](const RecordingSender& s) { return s.streamDataIDs.size(); });
  }
  size_t completions() {
    return sender->read([](const RecordingSender& s) { return s.completed.size(); });
  }
  // Tells the stream's handler that its frame was acknowledged (or lost).
  static void ack(ackhandler::StreamFrame& f) {
    wire::Frame w(std::move(f.Frame));
    f.Handler->OnAcked(w);
  }
  static void lose(ackhandler::StreamFrame& f) {
    wire::Frame w(std::move(f.Frame));
    f.Handler->OnLost(w);
  }
};

std::vector<uint8_t> dataOf(const popStreamFrameResult& r) {
  return r.Frame.Frame ? r.Frame.Frame->Data : std::vector<uint8_t>{};
}

TEST(SendStream, SmallWriteIsCopiedAndNextWriteWaitsForRoom) {
  SendFixture f;
  IOResult first = f.str->Write(pattern(1000));
  EXPECT_EQ(first.N, 1000u);
  EXPECT_FALSE(first.Err);
  EXPECT_EQ(f.dataNotifications(), 1u);

  // 1000 + 500 > 1452: the second Write waits until the connection takes the frame.
  IOResult second;
  Background writer([&] { second = f.str->Write(pattern(500, 1000)); }, f.release());
  ASSERT_TRUE(f.sender->waitFor([](const RecordingSender& s) { return s.streamDataIDs.size() == 2; }));
  EXPECT_FALSE(writer.done());
  popStreamFrameResult a = f.pop();
  ASSERT_TRUE(writer.wait());
  EXPECT_EQ(second.N, 500u);
  EXPECT_EQ(a.Frame.Frame->Offset, 0);
  EXPECT_EQ(dataOf(a), pattern(1000));
  popStreamFrameResult b = f.pop();
  EXPECT_EQ(b.Frame.Frame->Offset, 1000);
  EXPECT_EQ(dataOf(b), pattern(500, 1000));
  EXPECT_FALSE(b.More);
}

TEST(SendStream, LargeWriteReturnsWithAtMostOneFrameUnsent) {
  SendFixture f;
  const std::vector<uint8_t> in = pattern(10000);
  IOResult r;
  std::vector<uint8_t> out;
  {
    Background writer([&] { r = f.str->Write(in); }, f.release());
    ASSERT_TRUE(f.sender->waitFor([](const RecordingSender& s) { return !s.streamDataIDs.empty(); }));
    // Take frames until the Write returns. It returns once at most 1452 bytes are left:
    // the rest, copied into the stream, comes out below.
    for (int i = 0; i < 100 && !writer.done(); ++i) {
      popStreamFrameResult p = f.pop(1000);
      if (!p.Frame.Frame) break;  // everything taken: the writer is about to return
      EXPECT_EQ(p.Frame.Frame->Offset, static_cast<protocol::ByteCount>(out.size()));
      out.insert(out.end(), p.Frame.Frame->Data.begin(), p.Frame.Frame->Data.end());
    }
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(r.N, 10000u);
  EXPECT_FALSE(r.Err);
  EXPECT_GE(out.size(), 10000u - 1452u);
  for (popStreamFrameResult p = f.pop(1000); p.Frame.Frame; p = f.pop(1000)) {
    out.insert(out.end(), p.Frame.Frame->Data.begin(), p.Frame.Frame->Data.end());
  }
  EXPECT_EQ(out, in);
}

TEST(SendStream, CloseAddsFin) {
  {
    SCOPED_TRACE("right after a small Write: data and FIN in one frame");
    SendFixture f;
    ASSERT_EQ(f.str->Write(pattern(10)).N, 10u);
    ASSERT_TRUE(f.str->Close().ok());
    EXPECT_TRUE(f.str->Context()->Done());
    popStreamFrameResult p = f.pop();
    ASSERT_TRUE(p.Frame.Frame);
    EXPECT_TRUE(p.Frame.Frame->Fin);
    EXPECT_EQ(dataOf(p), pattern(10));
    EXPECT_FALSE(p.More);
    EXPECT_FALSE(f.pop().Frame.Frame);

    EXPECT_EQ(f.completions(), 0u) << "not before the FIN frame is acknowledged";
    SendFixture::ack(p.Frame);
    EXPECT_EQ(f.completions(), 1u);
  }
  {
    SCOPED_TRACE("after everything was packed: an empty frame with FIN");
    SendFixture f;
    ASSERT_EQ(f.str->Write(pattern(10)).N, 10u);
    popStreamFrameResult data = f.pop();
    ASSERT_TRUE(f.str->Close().ok());
    popStreamFrameResult fin = f.pop();
    ASSERT_TRUE(fin.Frame.Frame);
    EXPECT_TRUE(fin.Frame.Frame->Fin);
    EXPECT_EQ(fin.Frame.Frame->Offset, 10);
    EXPECT_TRUE(fin.Frame.Frame->Data.empty());
    SendFixture::ack(fin.Frame);
    EXPECT_EQ(f.completions(), 0u) << "the data frame is still outstanding";
    SendFixture::ack(data.Frame);
    EXPECT_EQ(f.completions(), 1u);
  }
  {
    SCOPED_TRACE("Write after Close, Close twice");
    SendFixture f;
    ASSERT_TRUE(f.str->Close().ok());
    EXPECT_TRUE(f.str->Close().ok());
    IOResult r = f.str->Write(pattern(1));
    EXPECT_EQ(r.Err.Message(), "write on closed stream 2");
  }
}

TEST(SendStream, StopSendingCancelsWithPeerCode) {
  SendFixture f;
  ASSERT_EQ(f.str->Write(pattern(100)).N, 100u);
  popStreamFrameResult inFlight = f.pop();

  // A Write waiting for room is released by STOP_SENDING with the peer's error.
  ASSERT_EQ(f.str->Write(pattern(1400)).N, 1400u);
  IOResult blocked;
  {
    Background writer([&] { blocked = f.str->Write(pattern(1000)); }, f.release());
    ASSERT_TRUE(f.sender->waitFor([](const RecordingSender& s) { return s.streamDataIDs.size() == 3; }));
    f.str->handleStopSendingFrame(wire::StopSendingFrame{kSendID, 42});
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(blocked.N, 0u);
  EXPECT_TRUE(isStreamError(blocked.Err, kSendID, 42, true));
  EXPECT_TRUE(isStreamError(f.str->Write(pattern(1)).Err, kSendID, 42, true));
  EXPECT_TRUE(f.str->Context()->Done());
  EXPECT_TRUE(isStreamError(f.str->Context()->Cause(), kSendID, 42, true));

  // RESET_STREAM carries the bytes put into frames, once; no more STREAM frames.
  controlFrameResult reset = f.str->getControlFrame(f.clock.Now());
  ASSERT_TRUE(reset.Ok);
  EXPECT_EQ(std::get<wire::ResetStreamFrame>(reset.Frame.Frame), (wire::ResetStreamFrame{kSendID, 42, 100}));
  f.str->handleStopSendingFrame(wire::StopSendingFrame{kSendID, 43});
  EXPECT_FALSE(f.str->getControlFrame(f.clock.Now()).Ok);
  popStreamFrameResult none = f.pop();
  EXPECT_FALSE(none.Frame.Frame);
  EXPECT_FALSE(none.More);

  // A frame lost after the cancellation is not sent again.
  SendFixture::lose(inFlight.Frame);
  EXPECT_FALSE(f.pop().Frame.Frame);

  // Completion: the reset acknowledged and the application told (by Write above).
  wire::Frame w(std::move(reset.Frame.Frame));
  reset.Frame.Handler->OnAcked(w);
  EXPECT_EQ(f.completions(), 1u);
}

TEST(SendStream, CancelWriteThenClose) {
  SendFixture f;
  ASSERT_EQ(f.str->Write(pattern(10)).N, 10u);
  f.str->CancelWrite(3);
  auto closed = f.str->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "close called for canceled stream 2");

  controlFrameResult reset = f.str->getControlFrame(f.clock.Now());
  ASSERT_TRUE(reset.Ok);
  EXPECT_EQ(std::get<wire::ResetStreamFrame>(reset.Frame.Frame).FinalSize, 0) << "nothing was put into frames";
  // A lost RESET_STREAM is queued and sent again.
  {
    wire::Frame w(std::move(reset.Frame.Frame));
    reset.Frame.Handler->OnLost(w);
  }
  EXPECT_EQ(f.sender->read([](const RecordingSender& s) { return s.controlFrameIDs.size(); }), 2u);
  controlFrameResult again = f.str->getControlFrame(f.clock.Now());
  ASSERT_TRUE(again.Ok);
  EXPECT_EQ(f.completions(), 0u);
  wire::Frame w(std::move(again.Frame.Frame));
  again.Frame.Handler->OnAcked(w);
  EXPECT_EQ(f.completions(), 1u);
  f.str->CancelWrite(3);
  EXPECT_EQ(f.completions(), 1u) << "reported once";
}

TEST(SendStream, LostFrameRetransmittedFirstAndSplit) {
  SendFixture f;
  ASSERT_EQ(f.str->Write(pattern(1000)).N, 1000u);
  popStreamFrameResult first = f.pop();
  ASSERT_EQ(f.str->Write(pattern(300, 1000)).N, 300u);
  SendFixture::lose(first.Frame);
  EXPECT_EQ(f.dataNotifications(), 3u) << "the loss schedules the stream";

  // The lost frame comes before the new data, split to the room left.
  popStreamFrameResult part = f.pop(500);
  ASSERT_TRUE(part.Frame.Frame);
  EXPECT_EQ(part.Frame.Frame->Offset, 0);
  EXPECT_TRUE(part.More);
  EXPECT_LE(part.Frame.Frame->Length(kV), 500);
  const protocol::ByteCount firstLen = part.Frame.Frame->DataLen();
  popStreamFrameResult rest = f.pop(1400);
  EXPECT_EQ(rest.Frame.Frame->Offset, firstLen);
  EXPECT_EQ(rest.Frame.Frame->Offset + rest.Frame.Frame->DataLen(), 1000);
  popStreamFrameResult fresh = f.pop(1400);
  EXPECT_EQ(fresh.Frame.Frame->Offset, 1000);
  EXPECT_EQ(dataOf(fresh), pattern(300, 1000));
}

TEST(SendStream, FlowControlBlocksAndMaxStreamDataReschedules) {
  SendFixture f(1000);
  ASSERT_EQ(f.str->Write(pattern(1200)).N, 1200u);
  // The frame that uses up the window comes with STREAM_DATA_BLOCKED at the new offset.
  popStreamFrameResult p = f.pop();
  ASSERT_TRUE(p.Frame.Frame);
  EXPECT_EQ(p.Frame.Frame->DataLen(), 1000);
  ASSERT_TRUE(p.Blocked);
  EXPECT_EQ(*p.Blocked, (wire::StreamDataBlockedFrame{kSendID, 1000}));
  EXPECT_TRUE(p.More);
  popStreamFrameResult none = f.pop();
  EXPECT_FALSE(none.Frame.Frame);
  EXPECT_TRUE(none.More);

  size_t before = f.dataNotifications();
  f.str->updateSendWindow(900);  // lower: nothing
  EXPECT_EQ(f.dataNotifications(), before);
  f.str->updateSendWindow(2000);
  EXPECT_EQ(f.dataNotifications(), before + 1);
  popStreamFrameResult rest = f.pop();
  EXPECT_EQ(dataOf(rest), pattern(200, 1000));
  EXPECT_FALSE(rest.Blocked);
}

TEST(SendStream, Deadlines) {
  {
    SCOPED_TRACE("a deadline in the past fails at once");
    SendFixture f;
    (void)f.str->SetWriteDeadline(f.clock.Now());
    IOResult r = f.str->Write(pattern(10));
    EXPECT_EQ(r.N, 0u);
    EXPECT_EQ(r.Err, errDeadline);
  }
  {
    SCOPED_TRACE("reached while waiting: the bytes taken so far, the rest dropped");
    // On the real clock: a manual clock cannot fire a timer armed while it advances.
    vantle::util::TimerService timers;
    auto sender = std::make_shared<RecordingSender>();
    FlowControllers fcs;
    auto str = newSendStream(vantle::util::Background(), kSendID, sender, fcs.stream(kSendID), timers);
    (void)str->SetWriteDeadline(timers.clock().Now() + 1h);
    IOResult r;
    Background writer([&] { r = str->Write(pattern(5000)); },
                      [&] { str->closeForShutdown(Error::New("test over")); });
    ASSERT_TRUE(sender->waitFor([](const RecordingSender& s) { return !s.streamDataIDs.empty(); }));
    popStreamFrameResult taken = str->popStreamFrame(1000, kV);
    ASSERT_TRUE(taken.Frame.Frame);
    (void)str->SetWriteDeadline(timers.clock().Now() + 20ms);  // moved while waiting
    ASSERT_TRUE(writer.wait());
    EXPECT_EQ(r.Err, errDeadline);
    EXPECT_EQ(r.N, static_cast<size_t>(taken.Frame.Frame->DataLen()));
    EXPECT_FALSE(str->popStreamFrame(1000, kV).Frame.Frame) << "nothing of the untaken rest is sent";
  }
}

TEST(SendStream, CloseForShutdownEndsWrites) {
  SendFixture f;
  const Error closed = Error::New("connection gone");
  ASSERT_EQ(f.str->Write(pattern(1400)).N, 1400u);
  IOResult r;
  {
    Background writer([&] { r = f.str->Write(pattern(1000)); }, f.release());
    ASSERT_TRUE(f.sender->waitFor([](const RecordingSender& s) { return s.streamDataIDs.size() == 2; }));
    f.str->closeForShutdown(closed);
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(r.Err, closed);
  EXPECT_FALSE(f.pop().Frame.Frame);
  f.str->CancelWrite(1);  // after the close the peer is told nothing
  EXPECT_FALSE(f.str->getControlFrame(f.clock.Now()).Ok);
}

TEST(SendStream, NonBlockingWriteAndReadinessCallback) {
  SendFixture f;
  RecordingTarget target;
  IOResult r = f.str->TryWrite(pattern(2000));
  EXPECT_EQ(r.N, 1452u) << "as much as the stream buffers";
  EXPECT_EQ(f.str->TryWrite(pattern(10)).N, 0u);
  int runs = 0;
  f.str->NotifyWritable(target, [&] { ++runs; });
  EXPECT_EQ(target.runAll(), 0u);
  popStreamFrameResult p = f.pop(1000);  // takes part of the buffer: room again
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_EQ(f.str->TryWrite(pattern(2000, 1452)).N, static_cast<size_t>(p.Frame.Frame->DataLen()));
  f.str->NotifyWritable(target, [&] { ++runs; });
  f.str->CancelWrite(9);
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_TRUE(isStreamError(f.str->TryWrite(pattern(1)).Err, kSendID, 9, false));
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quic
