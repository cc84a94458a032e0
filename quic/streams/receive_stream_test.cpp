/*
 * These tests act as both the peer and the application: frames are fed to a receiveStream by hand,
 * and results are checked through reads, queued control frames and a recording sender. Fixture
 * wires the stream to real flow controllers and a manual clock, so window sums and deadlines are
 * exact. Blocking reads run in a Background helper, which gets a release function that shuts the
 * stream down so a failed check cannot hang the run. Most cases also count completions, since a
 * stream must report its end once and not before the application has seen it or cancelled.
 */
#include "quic/streams/receive_stream.h"

#include <gtest/gtest.h>

#include "quic/streams/stream_test_util.h"

namespace quic {
namespace {

using namespace quic::testing;
using vantle::util::Error;

constexpr protocol::StreamID kID = 3;  // a server-opened unidirectional stream

// Declaration order matters: str is built from sender, fcs and timers, and timers from clock, so
// str must stay last.
struct Fixture {
  explicit Fixture(protocol::ByteCount receiveWindow = 1 << 20, protocol::ByteCount connWindow = 1 << 24)
      : fcs(connWindow), str(newReceiveStream(kID, sender, fcs.stream(kID, receiveWindow), timers)) {}
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  FlowControllers fcs;
  std::shared_ptr<receiveStream> str;
  // Ends a thread blocked on the stream when a test fails before releasing it.
  std::function<void()> release() {
    return [this] { str->closeForShutdown(vantle::util::Error::New("test over")); };
  }
  Time now() const { return clock.Now(); }

  // Passes wakeReader as true, so each delivery also wakes a blocked read and may post a readiness
  // job.
  vantle::util::Status deliver(protocol::ByteCount off, std::vector<uint8_t> data, bool fin = false) {
    return str->handleStreamFrame(streamFrame(kID, off, std::move(data), fin), now(), true);
  }
  size_t completions() {
    return sender->read([](const RecordingSender& s) { return s.completed.size(); });
  }
};

TEST(ReceiveStream, BlockingReadReleasedByDataAndEndOfStream) {
  Fixture f;
  std::vector<uint8_t> buf(100);
  IOResult first;
  {
    // The read may start before or after the delivery; the expected result is the same either way.
    Background reader([&] { first = f.str->Read(buf); }, f.release());
    ASSERT_TRUE(f.deliver(0, pattern(10)).ok());
    ASSERT_TRUE(reader.wait());
  }
  // It returns what there is, without waiting to fill the buffer.
  EXPECT_EQ(first.N, 10u);
  EXPECT_FALSE(first.Err);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), pattern(10));

  // Nothing is buffered, yet an empty span returns at once because the copy loop is not entered.
  IOResult empty = f.str->Read(std::span<uint8_t>());
  EXPECT_EQ(empty.N, 0u);
  EXPECT_FALSE(empty.Err);

  IOResult end;
  {
    Background reader([&] { end = f.str->Read(buf); }, f.release());
    ASSERT_TRUE(f.deliver(10, {}, true).ok());  // FIN only, at the read position
    ASSERT_TRUE(reader.wait());
  }
  EXPECT_EQ(end.N, 0u);
  EXPECT_TRUE(vantle::util::Is(end.Err, quicvarint::ErrEOF));
  EXPECT_TRUE(vantle::util::Is(f.str->Read(buf).Err, quicvarint::ErrEOF)) << "end of stream again";
  // End of stream was returned twice, but completion is latched on the first.
  EXPECT_EQ(f.completions(), 1u);
}

TEST(ReceiveStream, DataAndFinInOneFrameAndOutOfOrder) {
  Fixture f;
  // Bytes 6 to 9 arrive first and carry the FIN, fixing the final size at 10 while bytes 0 to 5
  // are still absent.
  ASSERT_TRUE(f.deliver(6, pattern(4, 6), true).ok());
  ASSERT_TRUE(f.deliver(0, pattern(6)).ok());
  std::vector<uint8_t> buf(100), got;
  for (int i = 0; i < 3; ++i) {
    IOResult r = f.str->Read(buf);
    // Bytes are collected before the error is examined, because the last data and ErrEOF can share
    // one result.
    got.insert(got.end(), buf.begin(), buf.begin() + r.N);
    if (r.Err) {
      EXPECT_TRUE(vantle::util::Is(r.Err, quicvarint::ErrEOF));
      break;
    }
  }
  EXPECT_EQ(got, pattern(10));
  EXPECT_EQ(f.completions(), 1u);
}

TEST(ReceiveStream, ResetWhileDataBufferedCreditsConnection) {
  // The connection window is small so that giving back 1000 bytes is enough to make an update due.
  Fixture f(1 << 20, 4000);
  ASSERT_TRUE(f.deliver(0, pattern(1000)).ok());
  ASSERT_TRUE(f.str->handleResetStreamFrame(wire::ResetStreamFrame{kID, 7, 1000}, f.now()).ok());
  std::vector<uint8_t> buf(100);
  IOResult r = f.str->Read(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_TRUE(isStreamError(r.Err, kID, 7, true)) << r.Err.Message();
  EXPECT_EQ(r.Err.Message(), "stream 3 canceled by remote with error code 7");
  // The 1000 unread bytes came back to the connection window: an update is due.
  EXPECT_EQ(f.fcs.conn->GetWindowUpdate(f.now()), 1000 + 4000);
  // The reset alone did not complete the stream; the Read above, which delivered the error, did.
  EXPECT_EQ(f.completions(), 1u);
  // A repeated RESET_STREAM changes nothing.
  ASSERT_TRUE(f.str->handleResetStreamFrame(wire::ResetStreamFrame{kID, 9, 1000}, f.now()).ok());
  // The error code stays 7, not 9, as the first reset decides it.
  EXPECT_TRUE(isStreamError(f.str->Read(buf).Err, kID, 7, true));
  EXPECT_EQ(f.completions(), 1u);
}

TEST(ReceiveStream, CancelRead) {
  // Drains every queued control frame, so a window update in between neither stops the count nor
  // adds to it.
  auto stopSendings = [](Fixture& f) {
    int n = 0;
    for (;;) {
      controlFrameResult r = f.str->getControlFrame(f.now());
      if (!r.Ok) return n;
      if (std::holds_alternative<wire::StopSendingFrame>(r.Frame.Frame)) ++n;
    }
  };
  {
    SCOPED_TRACE("twice: one STOP_SENDING; a blocked Read gets the local error");
    Fixture f;
    std::vector<uint8_t> buf(10);
    IOResult r;
    {
      Background reader([&] { r = f.str->Read(buf); }, f.release());
      f.str->CancelRead(5);
      ASSERT_TRUE(reader.wait());
    }
    // The second code is ignored: no new frame, no new notice, and the error keeps code 5.
    f.str->CancelRead(6);
    EXPECT_TRUE(isStreamError(r.Err, kID, 5, false));
    EXPECT_EQ(stopSendings(f), 1);
    EXPECT_EQ(f.sender->read([](const RecordingSender& s) { return s.controlFrameIDs.size(); }), 1u);
    EXPECT_EQ(f.completions(), 0u) << "the final size is not known yet";

    // The peer's RESET_STREAM then leaves the local error and completes the stream.
    ASSERT_TRUE(f.str->handleResetStreamFrame(wire::ResetStreamFrame{kID, 9, 50}, f.now()).ok());
    EXPECT_TRUE(isStreamError(f.str->Read(buf).Err, kID, 5, false));
    EXPECT_EQ(f.completions(), 1u);
  }
  {
    SCOPED_TRACE("after the end of stream was delivered: no STOP_SENDING");
    Fixture f;
    ASSERT_TRUE(f.deliver(0, pattern(3), true).ok());
    std::vector<uint8_t> buf(10);
    // The 3 bytes and the end arrive in this one Read, so the stream is complete before CancelRead
    // runs.
    EXPECT_TRUE(vantle::util::Is(f.str->Read(buf).Err, quicvarint::ErrEOF));
    f.str->CancelRead(5);
    EXPECT_EQ(stopSendings(f), 0);
    EXPECT_EQ(f.completions(), 1u);
  }
  {
    SCOPED_TRACE("data after CancelRead counts against flow control but is not stored");
    // A window of 100 is filled exactly by the 100 bytes, and the empty FIN at offset 100 uses no
    // more.
    Fixture f(100);
    f.str->CancelRead(5);
    ASSERT_TRUE(f.deliver(0, pattern(100)).ok());
    // The FIN makes the final size known: the stream completes.
    ASSERT_TRUE(f.deliver(100, {}, true).ok());
    EXPECT_EQ(f.completions(), 1u);

    // One byte over the window of 100 is an error even though the data would have been thrown
    // away.
    Fixture g(100);
    g.str->CancelRead(5);
    auto err = g.deliver(0, pattern(101));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().As<qerr::TransportError>()->ErrorCode, qerr::TransportErrorCode::FlowControlError);
  }
}

TEST(ReceiveStream, ControlFramesStopSendingFirst) {
  Fixture f(1000);
  ASSERT_TRUE(f.deliver(0, pattern(300)).ok());
  std::vector<uint8_t> buf(300);
  ASSERT_EQ(f.str->Read(buf).N, 300u);  // a quarter of the window: MAX_STREAM_DATA due
  // Cancelling now leaves two frames queued at once, which is what the order check needs.
  f.str->CancelRead(4);
  controlFrameResult first = f.str->getControlFrame(f.now());
  ASSERT_TRUE(first.Ok);
  EXPECT_EQ(std::get<wire::StopSendingFrame>(first.Frame.Frame), (wire::StopSendingFrame{kID, 4}));
  EXPECT_TRUE(first.More);
  controlFrameResult second = f.str->getControlFrame(f.now());
  ASSERT_TRUE(second.Ok);
  // 300 bytes read plus the window of 1000 gives a limit of 1300.
  EXPECT_EQ(std::get<wire::MaxStreamDataFrame>(second.Frame.Frame), (wire::MaxStreamDataFrame{kID, 1300}));
  EXPECT_FALSE(second.More);
  EXPECT_FALSE(f.str->getControlFrame(f.now()).Ok);
}

TEST(ReceiveStream, Deadlines) {
  {
    SCOPED_TRACE("a deadline in the past wins over buffered data");
    Fixture f;
    ASSERT_TRUE(f.deliver(0, pattern(10)).ok());
    (void)f.str->SetReadDeadline(f.now());
    std::vector<uint8_t> buf(10);
    IOResult r = f.str->Read(buf);
    EXPECT_EQ(r.N, 0u);
    EXPECT_EQ(r.Err, errDeadline);
    EXPECT_TRUE(r.Err.Timeout());
    EXPECT_TRUE(vantle::util::Is(r.Err, vantle::util::ErrTimeout));
    (void)f.str->SetReadDeadline(Time{});
    EXPECT_EQ(f.str->Read(buf).N, 10u);
  }
  {
    SCOPED_TRACE("moving the deadline of a waiting Read takes effect");
    // On the real clock: a manual clock cannot fire a timer armed while it advances.
    vantle::util::TimerService timers;
    auto sender = std::make_shared<RecordingSender>();
    FlowControllers fcs;
    auto str = newReceiveStream(kID, sender, fcs.stream(kID), timers);
    (void)str->SetReadDeadline(timers.clock().Now() + 1h);
    std::vector<uint8_t> buf(10);
    IOResult r;
    Background reader([&] { r = str->Read(buf); }, [&] { str->closeForShutdown(Error::New("test over")); });
    (void)str->SetReadDeadline(timers.clock().Now() + 20ms);
    ASSERT_TRUE(reader.wait());
    EXPECT_EQ(r.Err, errDeadline);
  }
}

TEST(ReceiveStream, CloseForShutdownEndsReads) {
  Fixture f;
  const Error closed = Error::New("connection gone");
  std::vector<uint8_t> buf(10);
  IOResult r;
  {
    Background reader([&] { r = f.str->Read(buf); }, f.release());
    f.str->closeForShutdown(closed);
    ASSERT_TRUE(reader.wait());
  }
  EXPECT_EQ(r.Err, closed);
  // The shutdown error is sticky: later reads get the same one.
  EXPECT_EQ(f.str->Read(buf).Err, closed);
  f.str->CancelRead(1);  // after the close the peer is told nothing
  EXPECT_FALSE(f.str->getControlFrame(f.now()).Ok);
}

TEST(ReceiveStream, NonBlockingReadAndReadinessCallback) {
  Fixture f;
  RecordingTarget target;
  std::vector<uint8_t> buf(10);
  IOResult r = f.str->TryRead(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_FALSE(r.Err);

  int runs = 0;
  f.str->NotifyReadable(target, [&] { ++runs; });
  // The delivery wakes the stream, but bytes 0 to 4 are absent, so the registration has to survive
  // for the next one.
  ASSERT_TRUE(f.deliver(5, pattern(5, 5)).ok());  // out of order: not readable yet
  EXPECT_EQ(target.runAll(), 0u);
  ASSERT_TRUE(f.deliver(0, pattern(5)).ok());
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_EQ(runs, 1);
  // Both pieces come back from a single call, joined in order.
  EXPECT_EQ(f.str->TryRead(buf).N, 10u);

  // Everything has been read, so this registration waits until the cancel makes an error readable.
  f.str->NotifyReadable(target, [&] { ++runs; });
  f.str->CancelRead(1);
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_TRUE(isStreamError(f.str->TryRead(buf).Err, kID, 1, false));
  f.str->NotifyReadable(target, [&] { ++runs; });  // already readable: posted at once
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace quic
