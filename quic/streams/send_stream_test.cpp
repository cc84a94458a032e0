#include "quic/streams/send_stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quic/internal/protocol/version.h"
#include "quic/streams/stream_test_util.h"
#include "util/testing/test_deadline.h"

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

constexpr size_t kBuf = sendStream::kSendBufferSize;
constexpr size_t kLow = sendStream::kSendBufferLowWater;

// Pops frames of at most maxBytes until the stream has nothing more, appending their
// data to out; checks each frame's size and that the offsets run on without gaps.
void drain(SendFixture& f, std::vector<uint8_t>& out, protocol::ByteCount maxBytes, bool* finOnLast = nullptr) {
  for (int i = 0; i < 100000; ++i) {
    popStreamFrameResult p = f.pop(maxBytes);
    if (!p.Frame.Frame) return;
    EXPECT_LE(p.Frame.Frame->Length(kV), maxBytes);
    EXPECT_EQ(p.Frame.Frame->Offset, static_cast<protocol::ByteCount>(out.size()));
    out.insert(out.end(), p.Frame.Frame->Data.begin(), p.Frame.Frame->Data.end());
    if (finOnLast) *finOnLast = p.Frame.Frame->Fin && !p.More;
    if (p.Frame.Frame->Fin) {
      EXPECT_FALSE(p.More);
    }
    if (!p.More) return;
  }
}

TEST(SendStream, WritesAreCopiedUntilTheBufferIsFull) {
  SendFixture f;
  // Chunks of the relay's size return at once as long as they fit the buffer.
  constexpr size_t kChunk = 2048;
  size_t written = 0;
  while (written + kChunk <= kBuf) {
    IOResult r = f.str->Write(pattern(kChunk, written));
    ASSERT_EQ(r.N, kChunk);
    ASSERT_FALSE(r.Err);
    written += kChunk;
  }
  // The next one does not fit: it waits, and a packet's worth of room does not wake
  // it; the buffer must drain to half first.
  IOResult next;
  std::vector<uint8_t> out;
  {
    Background writer([&] { next = f.str->Write(pattern(kChunk, written)); }, f.release());
    ASSERT_TRUE(f.sender->waitFor([&](const RecordingSender& s) { return s.streamDataIDs.size() > written / kChunk; }));
    // Only once it waits: a pop while it still looks would make its chunk fit.
    ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return f.str->WriteWaits() > 0; }));
    out = dataOf(f.pop(1400));
    EXPECT_FALSE(writer.done());
    while (written + kChunk - out.size() > kLow) {
      popStreamFrameResult q = f.pop(1400);
      ASSERT_TRUE(q.Frame.Frame);
      out.insert(out.end(), q.Frame.Frame->Data.begin(), q.Frame.Frame->Data.end());
    }
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(next.N, kChunk);
  EXPECT_FALSE(next.Err);
  written += kChunk;
  drain(f, out, 1400);
  EXPECT_EQ(out, pattern(written));
}

TEST(SendStream, LargeWriteReturnsOnceTheRestFitsTheBuffer) {
  SendFixture f;
  const std::vector<uint8_t> in = pattern(5 * kBuf + 123);
  IOResult r;
  std::vector<uint8_t> out;
  {
    Background writer([&] { r = f.str->Write(in); }, f.release());
    ASSERT_TRUE(f.sender->waitFor([](const RecordingSender& s) { return !s.streamDataIDs.empty(); }));
    // Take frames until the Write returns: its rest, copied into the stream, comes out
    // below.
    for (int i = 0; i < 1000 && !writer.done(); ++i) {
      popStreamFrameResult p = f.pop(1000);
      if (!p.Frame.Frame) break;  // everything taken: the writer is about to return
      EXPECT_EQ(p.Frame.Frame->Offset, static_cast<protocol::ByteCount>(out.size()));
      out.insert(out.end(), p.Frame.Frame->Data.begin(), p.Frame.Frame->Data.end());
    }
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(r.N, in.size());
  EXPECT_FALSE(r.Err);
  EXPECT_GE(out.size(), in.size() - kBuf);
  drain(f, out, 1000);
  EXPECT_EQ(out, in);
}

// Writes larger than a packet and packets holding parts of several writes: every frame
// fits the room it was asked for, offsets run on, FIN comes on the last frame only.
TEST(SendStream, FramesAreSplitToThePacketRoom) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    protocol::ByteCount room;
  };
  const Case cases[] = {
      {"relay chunks, full packets", {2048, 2048, 2048, 2048}, 1400},
      {"one write of several packets", {5000}, 1400},
      {"small rooms", {2048, 700, 3000}, 97},
      {"a room larger than a packet buffer", {4000}, 4000},
      {"filling the buffer exactly", {kBuf}, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendFixture f;
    size_t total = 0;
    for (size_t w : c.writes) {
      ASSERT_EQ(f.str->Write(pattern(w, total)).N, w);
      total += w;
    }
    ASSERT_TRUE(f.str->Close().ok());
    std::vector<uint8_t> out;
    bool finOnLast = false;
    drain(f, out, c.room, &finOnLast);
    EXPECT_TRUE(finOnLast);
    EXPECT_EQ(out, pattern(total));
    EXPECT_FALSE(f.pop(c.room).Frame.Frame);
  }
}

// A lost split frame is sent again before new data, split again when the packet has
// less room; a lost last frame keeps its FIN on the last part only.
TEST(SendStream, LostSplitFramesAreSentAgain) {
  SendFixture f;
  ASSERT_EQ(f.str->Write(pattern(4000)).N, 4000u);
  ASSERT_TRUE(f.str->Close().ok());
  std::vector<popStreamFrameResult> sent;
  for (popStreamFrameResult p = f.pop(1400); p.Frame.Frame; p = f.pop(1400)) sent.push_back(std::move(p));
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent.back().Frame.Frame->Fin);
  const protocol::ByteCount midOffset = sent[1].Frame.Frame->Offset;
  const protocol::ByteCount lastOffset = sent[2].Frame.Frame->Offset;
  SendFixture::lose(sent[1].Frame);
  SendFixture::lose(sent[2].Frame);

  std::vector<uint8_t> again;
  bool fin = false;
  protocol::ByteCount next = midOffset;
  for (int i = 0; i < 100; ++i) {
    popStreamFrameResult p = f.pop(500);
    if (!p.Frame.Frame) break;
    EXPECT_LE(p.Frame.Frame->Length(kV), 500);
    EXPECT_EQ(p.Frame.Frame->Offset, next);
    EXPECT_FALSE(fin) << "FIN only on the last part";
    fin = p.Frame.Frame->Fin;
    next += p.Frame.Frame->DataLen();
    again.insert(again.end(), p.Frame.Frame->Data.begin(), p.Frame.Frame->Data.end());
    SendFixture::ack(p.Frame);
  }
  EXPECT_TRUE(fin);
  EXPECT_GT(next, lastOffset);
  const std::vector<uint8_t> want = pattern(4000);
  EXPECT_EQ(again, std::vector<uint8_t>(want.begin() + static_cast<std::ptrdiff_t>(midOffset), want.end()));
  EXPECT_EQ(f.completions(), 0u) << "the first frame is still outstanding";
  SendFixture::ack(sent[0].Frame);
  EXPECT_EQ(f.completions(), 1u);
}

// Whatever the writer does, what it was told is written and not yet taken into frames
// never exceeds the buffer.
TEST(SendStream, BufferedBytesStayBounded) {
  SendFixture f;
  constexpr size_t kChunk = 3000;
  constexpr size_t kTotal = 40 * kChunk;
  std::atomic<size_t> written{0};
  std::vector<uint8_t> out;
  {
    Background writer(
        [&] {
          for (size_t n = 0; n < kTotal; n += kChunk) {
            if (f.str->Write(pattern(kChunk, n)).Err) return;
            written += kChunk;
          }
        },
        f.release());
    for (int i = 0; i < 100000 && out.size() < kTotal; ++i) {
      popStreamFrameResult p = f.pop(1400);
      if (p.Frame.Frame) {
        ASSERT_EQ(p.Frame.Frame->Offset, static_cast<protocol::ByteCount>(out.size()));
        out.insert(out.end(), p.Frame.Frame->Data.begin(), p.Frame.Frame->Data.end());
      } else {
        ASSERT_TRUE(f.sender->waitFor([&](const RecordingSender&) { return written.load() > out.size(); }));
      }
      ASSERT_LE(written.load(), out.size() + kBuf);
    }
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(out, pattern(kTotal));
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
  ASSERT_EQ(f.str->Write(pattern(kBuf)).N, kBuf);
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
    Background writer([&] { r = str->Write(pattern(kBuf + 5000)); },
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
  ASSERT_EQ(f.str->Write(pattern(kBuf)).N, kBuf);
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
  IOResult r = f.str->TryWrite(pattern(kBuf + 500));
  EXPECT_EQ(r.N, kBuf) << "as much as the stream buffers";
  EXPECT_EQ(f.str->TryWrite(pattern(10)).N, 0u);
  int runs = 0;
  f.str->NotifyWritable(target, [&] { ++runs; });
  EXPECT_EQ(target.runAll(), 0u);
  // A packet's worth of room does not fire it yet; half the buffer does.
  size_t taken = dataOf(f.pop(1000)).size();
  EXPECT_EQ(target.runAll(), 0u);
  while (kBuf - taken > kLow) taken += dataOf(f.pop(1000)).size();
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_EQ(f.str->TryWrite(pattern(kBuf, kBuf)).N, taken);
  // Room now: a registration fires at once.
  (void)f.pop(1000);
  f.str->NotifyWritable(target, [&] { ++runs; });
  EXPECT_EQ(target.runAll(), 1u);
  f.str->NotifyWritable(target, [&] { ++runs; });
  f.str->CancelWrite(9);
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_TRUE(isStreamError(f.str->TryWrite(pattern(1)).Err, kSendID, 9, false));
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace quic
