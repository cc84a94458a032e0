/*
 * Tests the combined stream against a recording sender and a manual clock, with the test playing
 * the connection: it feeds STREAM frames in, pops outgoing ones and acknowledges them through
 * their handlers. The cases cover completion reporting, the order of control frames, deadlines
 * that wake blocked calls, and reads and writes running concurrently with the connection's work. A
 * last test checks the error values on their own.
 */
#include "quic/streams/stream.h"

#include <gtest/gtest.h>

#include "quic/streams/stream_test_util.h"

namespace quic {
namespace {

using namespace quic::testing;
using vantle::util::Error;

constexpr protocol::StreamID kStreamID = 4;
const protocol::Version kStreamVersion = protocol::Version1;

// Member order matters: str is initialised from sender, fcs and timers, and timers from clock, so
// each must be declared before its user. The fixture also holds the strong reference to the
// sender, as the stream keeps only a weak one.
struct StreamFixture {
  explicit StreamFixture(protocol::ByteCount receiveWindow = 1 << 20)
      : str(newStream(vantle::util::Background(), kStreamID, sender, fcs.stream(kStreamID, receiveWindow), timers)) {}
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  FlowControllers fcs;
  std::shared_ptr<stream> str;
  // Ends a thread blocked on the stream when a test fails before releasing it.
  std::function<void()> release() {
    return [this] { str->closeForShutdown(vantle::util::Error::New("test over")); };
  }

  std::vector<protocol::StreamID> completed() {
    return sender->read([](const RecordingSender& s) { return s.completed; });
  }
  // Plays the connection's part in ending the send half: close, pop the frame that carries the
  // FIN, then report it acknowledged. Expects an empty send buffer, so that the first popped frame
  // has the FIN.
  void finishSending() {
    ASSERT_TRUE(str->Close().ok());
    popStreamFrameResult fin = str->popStreamFrame(1400, kStreamVersion);
    ASSERT_TRUE(fin.Frame.Frame && fin.Frame.Frame->Fin);
    // The frame moves into w, but its handler stays in fin and can still be called.
    wire::Frame w(std::move(fin.Frame.Frame));
    fin.Frame.Handler->OnAcked(w);
  }
  // Delivers three bytes with the FIN. The buffer holds ten, so a single Read takes all the data
  // and must report EOF in the same call.
  void finishReceiving() {
    ASSERT_TRUE(str->handleStreamFrame(streamFrame(kStreamID, 0, pattern(3), true), clock.Now(), true).ok());
    std::vector<uint8_t> buf(10);
    ASSERT_TRUE(vantle::util::Is(str->Read(buf).Err, quicvarint::ErrEOF));
  }
};

// Runs both finishing orders, since either half may be the one that triggers the report. The
// cancels at the end check that a finished stream does not report again.
TEST(Stream, CompletesOnceWhenBothHalvesFinish) {
  for (bool sendFirst : {true, false}) {
    SCOPED_TRACE(sendFirst);
    StreamFixture f;
    if (sendFirst) {
      f.finishSending();
      EXPECT_TRUE(f.completed().empty()) << "the receive half is still open";
      f.finishReceiving();
    } else {
      f.finishReceiving();
      EXPECT_TRUE(f.completed().empty()) << "the send half is still open";
      f.finishSending();
    }
    EXPECT_EQ(f.completed(), std::vector<protocol::StreamID>{kStreamID});
    f.str->CancelRead(1);
    f.str->CancelWrite(1);
    EXPECT_EQ(f.completed().size(), 1u);
  }
}

TEST(Stream, ControlFramesResetFirstThenStopSendingThenMaxStreamData) {
  // A small window of 1000 bytes, so that reading 300 of them is enough to make a window update
  // due.
  StreamFixture f(1000);
  ASSERT_TRUE(f.str->handleStreamFrame(streamFrame(kStreamID, 0, pattern(300)), f.clock.Now(), true).ok());
  std::vector<uint8_t> buf(300);
  ASSERT_EQ(f.str->Read(buf).N, 300u);  // MAX_STREAM_DATA due
  f.str->CancelRead(5);
  f.str->CancelWrite(6);
  // The framer was told about the whole stream, not its halves.
  auto getters = f.sender->read([](const RecordingSender& s) { return s.getters; });
  ASSERT_FALSE(getters.empty());
  // The getter base is inherited virtually, so a stream has just one such subobject and comparing
  // addresses identifies the whole stream.
  for (auto& g : getters) EXPECT_EQ(g.get(), static_cast<streamControlFrameGetter*>(f.str.get()));

  controlFrameResult a = f.str->getControlFrame(f.clock.Now());
  ASSERT_TRUE(a.Ok);
  EXPECT_TRUE(std::holds_alternative<wire::ResetStreamFrame>(a.Frame.Frame));
  // More is true here because the send half produced the frame; the two receive frames are still
  // to come.
  EXPECT_TRUE(a.More);
  controlFrameResult b = f.str->getControlFrame(f.clock.Now());
  ASSERT_TRUE(b.Ok);
  EXPECT_EQ(std::get<wire::StopSendingFrame>(b.Frame.Frame), (wire::StopSendingFrame{kStreamID, 5}));
  EXPECT_TRUE(b.More);
  controlFrameResult c = f.str->getControlFrame(f.clock.Now());
  ASSERT_TRUE(c.Ok);
  EXPECT_TRUE(std::holds_alternative<wire::MaxStreamDataFrame>(c.Frame.Frame));
  // The receive half's own answer is passed through unchanged, so More ends with its last frame.
  EXPECT_FALSE(c.More);
  EXPECT_FALSE(f.str->getControlFrame(f.clock.Now()).Ok);
}

TEST(Stream, SetDeadlineWakesBlockedReadAndWrite) {
  StreamFixture f;
  // Fills the send buffer completely, so the writer's next 1000 bytes find no room and must block.
  ASSERT_EQ(f.str->Write(pattern(sendStream::kSendBufferSize)).N, sendStream::kSendBufferSize);
  IOResult r, w;
  {
    Background reader([&] {
      std::vector<uint8_t> buf(10);
      r = f.str->Read(buf);
    }, f.release());
    Background writer([&] { w = f.str->Write(pattern(1000)); }, f.release());
    // The first notification comes from the filling Write and the second from the blocked one, so
    // the writer is known to be inside Write. The reader needs no such check: a Read that starts
    // after the deadline fails in the same way.
    ASSERT_TRUE(f.sender->waitFor([](const RecordingSender& s) { return s.streamDataIDs.size() == 2; }));
    (void)f.str->SetDeadline(f.clock.Now());
    ASSERT_TRUE(reader.wait());
    ASSERT_TRUE(writer.wait());
  }
  EXPECT_EQ(r.Err, errDeadline);
  EXPECT_EQ(w.Err, errDeadline);
}

TEST(Stream, ConcurrentReadAndWriteAndShutdown) {
  // A reader and a writer on their own threads against a connection task that feeds and
  // drains the stream; then the connection closes.
  StreamFixture f;
  // 65536 bytes each way. The writer sends 13 pieces of 5000 and one of 536; the feeding loop
  // sends 65 chunks of 1000 and one of 536. The fixture's default stream window of 1048576 bytes
  // is far larger, so it does not limit the feed.
  const size_t total = 64 * 1024;
  std::vector<uint8_t> received;
  size_t written = 0;
  const Error closed = Error::New("closed");
  {
    Background reader([&] {
      std::vector<uint8_t> buf(700);
      // The bound makes a broken stream fail the test instead of looping forever.
      for (int i = 0; i < 100000; ++i) {
        IOResult r = f.str->Read(buf);
        received.insert(received.end(), buf.begin(), buf.begin() + r.N);
        if (r.Err) return;
      }
    }, f.release());
    Background writer([&] {
      const std::vector<uint8_t> data = pattern(total);
      for (size_t off = 0; off < total; off += 5000) {
        IOResult r = f.str->Write(std::span<const uint8_t>(data).subspan(off, std::min<size_t>(5000, total - off)));
        written += r.N;
        if (r.Err) return;
      }
    }, f.release());
    const std::vector<uint8_t> in = pattern(total);
    size_t fed = 0, drained = 0;
    for (int i = 0; i < 100000 && (fed < total || drained < total); ++i) {
      if (fed < total) {
        size_t n = std::min<size_t>(1000, total - fed);
        std::vector<uint8_t> chunk(in.begin() + fed, in.begin() + fed + n);
        // Only the last chunk, 536 bytes at offset 65000, satisfies fed + n == total and carries
        // the FIN.
        ASSERT_TRUE(f.str->handleStreamFrame(streamFrame(kStreamID, fed, std::move(chunk), fed + n == total), f.clock.Now(), true)
                        .ok());
        fed += n;
      }
      // Must be read before popStreamFrame. If a Write notifies just after an empty pop, the count
      // already exceeds this value and the wait below returns at once; counting after the pop
      // could miss that notification and wait for one that never comes.
      size_t notified = f.sender->read([](const RecordingSender& s) { return s.streamDataIDs.size(); });
      popStreamFrameResult p = f.str->popStreamFrame(1200, kStreamVersion);
      if (p.Frame.Frame) {
        // The size is taken before the next line moves the frame away.
        drained += p.Frame.Frame->Data.size();
        wire::Frame w(std::move(p.Frame.Frame));
        p.Frame.Handler->OnAcked(w);
      } else if (drained < total) {
        // Nothing to send: the writer is between two Writes; the next one notifies.
        ASSERT_TRUE(f.sender->waitFor([&](const RecordingSender& s) { return s.streamDataIDs.size() > notified; }));
      }
    }
    EXPECT_EQ(drained, total);
    ASSERT_TRUE(writer.wait());
    ASSERT_TRUE(reader.wait());
    // Closing comes after both threads have finished, so the totals below cannot be cut short by
    // it.
    f.str->closeForShutdown(closed);
  }
  EXPECT_EQ(received, pattern(total));
  EXPECT_EQ(written, total);
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(vantle::util::Is(f.str->Read(buf).Err, quicvarint::ErrEOF)) << "the end was read before the close";
  // The writer never called Close, so the send half was still open and takes on the connection's
  // error.
  EXPECT_EQ(f.str->Write(buf).Err, closed);
}

TEST(StreamErrors, TextsMatchingAndTraits) {
  Error remote = NewStreamError(4, 7, true);
  EXPECT_EQ(remote.Message(), "stream 4 canceled by remote with error code 7");
  EXPECT_EQ(NewStreamError(4, 7, false).Message(), "stream 4 canceled by local with error code 7");
  // Two separately built errors match by their fields; the three checks that follow change one
  // field at a time.
  EXPECT_TRUE(vantle::util::Is(remote, NewStreamError(4, 7, true)));
  EXPECT_FALSE(vantle::util::Is(remote, NewStreamError(4, 8, true)));
  EXPECT_FALSE(vantle::util::Is(remote, NewStreamError(4, 7, false)));
  EXPECT_FALSE(vantle::util::Is(remote, NewStreamError(8, 7, true)));

  // Server-opened bidirectional streams have IDs 1, 5, 9 and so on, so stream number 2 becomes 5.
  EXPECT_EQ(convertStreamError(newStreamError("peer attempted to open stream %d", {2}), protocol::StreamType::Bidi,
                               protocol::Perspective::Server)
                .Message(),
            "peer attempted to open stream 5");

  EXPECT_EQ(errDeadline.Message(), "deadline exceeded");
  EXPECT_TRUE(errDeadline.Timeout());
  EXPECT_TRUE(errDeadline.Temporary());
  // Found through Causes, as the deadline payload itself is of a different type.
  EXPECT_TRUE(vantle::util::Is(errDeadline, vantle::util::ErrTimeout));

  Error limit = newStreamOpenErr(vantle::util::MakeError<StreamLimitReachedError>());
  EXPECT_EQ(limit.Message(), "too many open streams");
  EXPECT_TRUE(limit.Temporary());
  EXPECT_FALSE(limit.Timeout());
  EXPECT_NE(limit.As<StreamLimitReachedError>(), nullptr);
  // The wrapper is temporary only because of what it wraps; with another cause it is not.
  EXPECT_FALSE(newStreamOpenErr(Error::New("other")).Temporary());
}

}  // namespace
}  // namespace quic
