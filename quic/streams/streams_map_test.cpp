/*
 * Checks the streams map in two ways: most tests drive a whole streamManager through MapFixture,
 * one drives the bare outgoingStreamsMap with fakeStream. The fixture plays the peer by setting
 * limits and naming stream IDs, and collects the control frames that the map queues. Blocking
 * calls run in Background objects, and the tests wait for a queued frame or a hook before they go
 * on, so that the order of events is fixed without sleeping. Expected IDs follow from the stream
 * number n: 4 * (n - 1), plus 0 or 1 for client or server bidirectional and 2 or 3 for client or
 * server unidirectional.
 */
#include "quic/streams/streams_map.h"

#include <gtest/gtest.h>

#include "quic/streams/stream_test_util.h"
#include "quic/streams/streams_map_outgoing.h"

namespace quic {
namespace {

using namespace quic::testing;
using protocol::Perspective;
using protocol::StreamID;
using protocol::StreamType;
using vantle::util::Error;

// maxBidi and maxUni bound what the peer may open towards this side; what this side may open stays
// unknown until limits() is called.
struct MapFixture {
  explicit MapFixture(Perspective p, uint64_t maxBidi = 100, uint64_t maxUni = 100)
      : m(newStreamsMap(
            vantle::util::Background(), sender,
            [this](wire::Frame f) {
              // Openers on other threads queue frames too, so mu guards the vector. The outgoing
              // map makes this call with its own lock held, so nothing that holds mu may call into
              // m.
              std::lock_guard<std::mutex> lk(mu);
              frames.push_back(std::move(f));
              framesChanged.notify_all();
            },
            [this](StreamID id) { return fcs.stream(id); }, maxBidi, maxUni, p, timers)) {}

  // Delivers the peer's limits the way the handshake would. The values are stream counts, not IDs.
  void limits(protocol::StreamNum bidi, protocol::StreamNum uni) {
    wire::TransportParameters tp;
    tp.MaxBidiStreamNum = bidi;
    tp.MaxUniStreamNum = uni;
    m->UpdateLimits(tp);
  }
  template <class F>
  std::vector<F> framesOf() {
    std::lock_guard<std::mutex> lk(mu);
    return framesOfLocked<F>();
  }
  // Waits (bounded) until n frames of kind F were queued.
  template <class F>
  bool waitForFrames(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate runs with mu already held, so it uses the Locked variant; framesOf would lock
    // the same non-recursive mutex again.
    return framesChanged.wait_for(lk, kWaitLimit, [&] { return framesOfLocked<F>().size() >= n; });
  }
  // The caller holds mu. Frames of other kinds are skipped and the order of queueing is kept.
  template <class F>
  std::vector<F> framesOfLocked() {
    std::vector<F> out;
    for (auto& f : frames) {
      if (auto* x = std::get_if<F>(&f)) out.push_back(*x);
    }
    return out;
  }
  // Opens the peer's streams up to id with one frame, as frame dispatch would.
  std::shared_ptr<receiveStreamI> peerFrame(StreamID id) {
    auto r = m->GetOrOpenReceiveStream(id);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A null pointer can mean a failure, which the check above has recorded, or a successful
    // look-up of a deleted stream.
    return r.ok() ? *r : nullptr;
  }

  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  FlowControllers fcs;
  std::mutex mu;
  std::condition_variable framesChanged;
  std::vector<wire::Frame> frames;
  // Declared last: it is built from the members above and its callbacks use them, so it has to be
  // constructed after them and destroyed before them.
  std::unique_ptr<streamManager> m;
};

// Flattens an error into a pair that one EXPECT_EQ can compare. An error of another type yields
// NoError and its own text, so a mismatch shows what really came back.
std::pair<qerr::TransportErrorCode, std::string> transportError(const Error& err) {
  auto* te = err.As<qerr::TransportError>();
  if (!te) return {qerr::TransportErrorCode::NoError, "not a transport error: " + err.Message()};
  return {te->ErrorCode, te->ErrorMessage};
}

TEST(StreamsMap, StreamIDsOfClientAndServer) {
  struct Case {
    Perspective p;
    std::vector<StreamID> ownBidi, ownUni, peerBidi, peerUni;
  };
  for (const Case& c : {Case{Perspective::Client, {0, 4, 8}, {2, 6, 10}, {1, 5, 9}, {3, 7, 11}},
                        Case{Perspective::Server, {1, 5, 9}, {3, 7, 11}, {0, 4, 8}, {2, 6, 10}}}) {
    SCOPED_TRACE(protocol::String(c.p));
    MapFixture f(c.p);
    f.limits(10, 10);
    for (StreamID want : c.ownBidi) EXPECT_EQ((*f.m->OpenStream())->StreamID(), want);
    for (StreamID want : c.ownUni) EXPECT_EQ((*f.m->OpenUniStream())->StreamID(), want);
    // One frame for the highest ID opens the lower ones as well, so the three accepts below find
    // their streams ready and do not block.
    f.peerFrame(c.peerBidi.back());
    f.peerFrame(c.peerUni.back());
    for (StreamID want : c.peerBidi) EXPECT_EQ((*f.m->AcceptStream(nullptr))->StreamID(), want);
    for (StreamID want : c.peerUni) EXPECT_EQ((*f.m->AcceptUniStream(nullptr))->StreamID(), want);
  }
}

TEST(StreamsMap, OpeningBeforeThePeersLimitIsKnown) {
  MapFixture f(Perspective::Client);
  auto r = f.m->OpenStream();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "too many open streams");
  EXPECT_TRUE(r.error().Temporary());
  EXPECT_FALSE(r.error().Timeout());
  EXPECT_NE(r.error().As<StreamLimitReachedError>(), nullptr);
  // The second refusal has to leave the frame list alone: the limit has not changed since the
  // first one was reported. An unknown limit, held as -1, is reported as 0.
  EXPECT_FALSE(f.m->OpenStream().ok());
  EXPECT_EQ(f.framesOf<wire::StreamsBlockedFrame>(),
            (std::vector<wire::StreamsBlockedFrame>{{StreamType::Bidi, 0}}))
      << "one STREAMS_BLOCKED per limit value";
}

TEST(StreamsMap, OpenStreamSyncWaitsForMaxStreams) {
  MapFixture f(Perspective::Client);
  f.limits(3, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.m->OpenStream().ok());
  // Starts as an error, so the check at the end fails if the opener never stores a result.
  vantle::util::Result<std::shared_ptr<Stream>> fourth = Error::New("not yet");
  // The second callback closes the map, which makes a pending OpenStreamSync return.
  Background opener([&] { fourth = f.m->OpenStreamSync(nullptr); },
                    [&] { f.m->CloseWithError(Error::New("test over")); });
  // Queued when it starts waiting: STREAMS_BLOCKED for the limit 3.
  ASSERT_TRUE(f.waitForFrames<wire::StreamsBlockedFrame>(1));
  EXPECT_EQ(f.framesOf<wire::StreamsBlockedFrame>(),
            (std::vector<wire::StreamsBlockedFrame>{{StreamType::Bidi, 3}}));
  // A limit that does not grow returns early and wakes nobody.
  f.m->HandleMaxStreamsFrame(wire::MaxStreamsFrame{StreamType::Bidi, 3});  // not more: nothing
  f.m->HandleMaxStreamsFrame(wire::MaxStreamsFrame{StreamType::Uni, 10});  // the other kind
  EXPECT_FALSE(opener.done());
  // The next number is 4, so a limit of 4 lets exactly this waiter through.
  f.m->HandleMaxStreamsFrame(wire::MaxStreamsFrame{StreamType::Bidi, 4});
  ASSERT_TRUE(opener.wait());
  ASSERT_TRUE(fourth.ok()) << fourth.error().Message();
  EXPECT_EQ((*fourth)->StreamID(), 12);  // number 4
}

// The least that outgoingStreamsMap asks of a stream. num records which number the map gave out,
// which shows the order of service.
struct fakeStream {
  protocol::StreamNum num;
  void closeForShutdown(Error) {}
  void updateSendWindow(protocol::ByteCount) {}
};

TEST(StreamsMap, OpenStreamSyncWaitersServedInOrder) {
  outgoingStreamsMap<std::shared_ptr<fakeStream>> m(
      StreamType::Bidi, [](protocol::StreamNum n) { return std::make_shared<fakeStream>(fakeStream{n}); },
      [](wire::Frame) {});
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // The hook runs after the waiter has entered the queue and under the map's lock, so a count seen
  // here means that the position is taken. It must not call the map.
  m.setOnWait([&] {
    std::lock_guard<std::mutex> lk(mu);
    ++waiting;
    cv.notify_all();
  });
  // waiting counts the openers that have started to wait and does not drop when one gives up, so
  // the exact comparison holds for 1, 2 and 3 in turn.
  auto waitFor = [&](int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kWaitLimit, [&] { return waiting == n; });
  };
  auto unblock = [&] { m.CloseWithError(Error::New("test over")); };

  m.SetMaxStream(0);
  protocol::StreamNum a = 0, c = 0;
  Error bErr;
  auto [bCtx, cancelB] = vantle::util::WithCancel(vantle::util::Background());
  Background first([&] {
    auto r = m.OpenStreamSync(nullptr);
    if (r.ok()) a = (*r)->num;
  }, unblock);
  // Each opener has to be queued before the next one starts; otherwise the threads would race for
  // the positions 0, 1 and 2.
  ASSERT_TRUE(waitFor(1));
  Background second([&] { bErr = m.OpenStreamSync(bCtx).error(); }, unblock);
  ASSERT_TRUE(waitFor(2));
  Background third([&] {
    auto r = m.OpenStreamSync(nullptr);
    if (r.ok()) c = (*r)->num;
  }, unblock);
  ASSERT_TRUE(waitFor(3));

  cancelB();  // a waiter that gives up leaves the queue
  ASSERT_TRUE(second.wait());
  EXPECT_TRUE(vantle::util::Is(bErr, vantle::util::ErrCanceled));
  // The first opener takes number 1 and passes the wake-up on. Position 1 is gone, so the search
  // goes on to position 2; the third opener wakes, finds 2 > 1 and waits again.
  m.SetMaxStream(1);
  ASSERT_TRUE(first.wait());
  EXPECT_EQ(a, 1);
  EXPECT_FALSE(third.done());
  m.SetMaxStream(2);
  ASSERT_TRUE(third.wait());
  EXPECT_EQ(c, 2);
}

TEST(StreamsMap, PeerOpensLowerNumbersAndAcceptIsInOrder) {
  MapFixture f(Perspective::Client);
  // A STREAM frame for the server's bidirectional stream number 5 (ID 17).
  auto s = f.peerFrame(17);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StreamID(), 17);
  // The single frame for number 5 opened numbers 1 to 5, and they come out in ascending order.
  for (StreamID want : {1, 5, 9, 13, 17}) {
    auto r = f.m->TryAcceptStream();
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ((*r)->StreamID(), want);
  }
  // Having nothing to accept is a success that holds a null pointer, not an error.
  EXPECT_FALSE(*f.m->TryAcceptStream()) << "none left";
}

TEST(StreamsMap, IncomingLimitAndMaxStreamsAfterDeletion) {
  MapFixture f(Perspective::Server, 100, 100);
  // With a limit of 100 the highest client bidirectional ID is 4 * 99 = 396, so 400 is number 101.
  // The unidirectional case below is the same with 2 added: 398 and 402.
  EXPECT_EQ(transportError(f.m->GetOrOpenReceiveStream(400).error()),
            std::make_pair(qerr::TransportErrorCode::StreamLimitError,
                           std::string("peer tried to open stream 400 (current limit: 396)")));
  EXPECT_EQ(transportError(f.m->GetOrOpenReceiveStream(402).error()),
            std::make_pair(qerr::TransportErrorCode::StreamLimitError,
                           std::string("peer tried to open stream 402 (current limit: 398)")));

  f.peerFrame(396);  // the client opens streams 1 to 100
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(*f.m->AcceptStream(nullptr));
  // Accepting streams does not raise the limit; deleting one that was accepted does.
  EXPECT_TRUE(f.framesOf<wire::MaxStreamsFrame>().empty());
  ASSERT_TRUE(f.m->DeleteStream(40).ok());
  EXPECT_EQ(f.framesOf<wire::MaxStreamsFrame>(), (std::vector<wire::MaxStreamsFrame>{{StreamType::Bidi, 101}}));
  EXPECT_TRUE(f.m->GetOrOpenReceiveStream(400).ok()) << "number 101 is allowed now";
  // ID 40 is number 11, which was opened before, so the look-up succeeds with null instead of
  // reporting an error.
  EXPECT_FALSE(*f.m->GetOrOpenReceiveStream(40)) << "a frame for a deleted stream is ignored";
}

TEST(StreamsMap, StreamFinishedBeforeAccept) {
  MapFixture f(Perspective::Server);
  f.peerFrame(0);
  // The stream is deleted before the application has accepted it. Frames no longer reach it, yet
  // it must stay in line for AcceptStream.
  ASSERT_TRUE(f.m->DeleteStream(0).ok());
  auto gone = f.m->GetOrOpenReceiveStream(0);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone) << "a frame in between is ignored";
  EXPECT_EQ(f.m->DeleteStream(0).error().Message(), "tried to delete incoming stream 0 multiple times");
  auto accepted = f.m->AcceptStream(nullptr);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ((*accepted)->StreamID(), 0) << "still handed out";
  // Once accepted, the stream is forgotten entirely, so the message differs from the one for a
  // second deletion before the accept.
  EXPECT_EQ(f.m->DeleteStream(0).error().Message(), "tried to delete unknown incoming stream 0");
  // The two refused deletions must not count: one finished stream raises the limit by one, from
  // 100 to 101.
  EXPECT_EQ(f.framesOf<wire::MaxStreamsFrame>(), (std::vector<wire::MaxStreamsFrame>{{StreamType::Bidi, 101}}));
}

TEST(StreamsMap, FramesNamingWrongStreams) {
  MapFixture f(Perspective::Client);
  f.limits(10, 10);
  ASSERT_TRUE(f.m->OpenStream().ok());
  const auto stateErr = [](std::string m) { return std::make_pair(qerr::TransportErrorCode::StreamStateError, m); };
  // ID 2 is the client's own unidirectional kind, on which it can only send. ID 3 below is the
  // server's, on which it can only receive.
  EXPECT_EQ(transportError(f.m->GetOrOpenReceiveStream(2).error()),
            stateErr("peer attempted to open receive stream 2"));
  EXPECT_EQ(transportError(f.m->GetOrOpenSendStream(3).error()), stateErr("peer attempted to open send stream 3"));
  // IDs 4 and 6 are of kinds this side opens, but each is number 2 of its kind and has not been
  // opened. The peer cannot open them for us.
  EXPECT_EQ(transportError(f.m->GetOrOpenReceiveStream(4).error()), stateErr("peer attempted to open stream 4"));
  EXPECT_EQ(transportError(f.m->GetOrOpenSendStream(6).error()), stateErr("peer attempted to open stream 6"));
  EXPECT_TRUE(*f.m->GetOrOpenSendStream(0)) << "our own stream 0 exists";
  EXPECT_EQ(f.m->DeleteStream(8).error().Message(), "tried to delete unknown outgoing stream 8");
  ASSERT_TRUE(f.m->DeleteStream(0).ok());
  // Number 1 lies below the next number to open, so it counts as deleted rather than as unopened.
  EXPECT_FALSE(*f.m->GetOrOpenReceiveStream(0)) << "a frame for a deleted stream is ignored";
}

TEST(StreamsMap, CloseWithErrorEndsWaitersAndStreams) {
  MapFixture f(Perspective::Client);
  f.limits(1, 0);
  auto s = *f.m->OpenStream();
  const Error closed = Error::New("connection closed");
  // Declared outside the block because the background callbacks write to them by reference.
  Error openErr, acceptErr, acceptUniErr;
  {
    auto unblock = [&] { f.m->CloseWithError(closed); };
    Background opener([&] { openErr = f.m->OpenStreamSync(nullptr).error(); }, unblock);
    Background acceptor([&] { acceptErr = f.m->AcceptStream(nullptr).error(); }, unblock);
    Background uniAcceptor([&] { acceptUniErr = f.m->AcceptUniStream(nullptr).error(); }, unblock);
    // Only the opener announces that it waits. The acceptors may still be on their way when the
    // close comes; both orders must end with the same error.
    ASSERT_TRUE(f.waitForFrames<wire::StreamsBlockedFrame>(1));  // the opener waits
    f.m->CloseWithError(closed);
    ASSERT_TRUE(opener.wait() && acceptor.wait() && uniAcceptor.wait());
  }
  EXPECT_EQ(openErr, closed);
  EXPECT_EQ(acceptErr, closed);
  EXPECT_EQ(acceptUniErr, closed);
  std::vector<uint8_t> buf(1);
  EXPECT_EQ(s->Read(buf).Err, closed);
  EXPECT_EQ(s->Write(buf).Err, closed);
  // The unidirectional limit is 0, so this also shows that the close error is checked before the
  // limit.
  EXPECT_EQ(f.m->OpenUniStream().error(), closed);
}

TEST(StreamsMap, ZeroRTTRejection) {
  MapFixture f(Perspective::Client);
  f.limits(5, 5);
  auto early = *f.m->OpenStream();
  ASSERT_EQ(early->StreamID(), 0);
  // From here until UseResetMaps, opening and accepting both fail with Err0RTTRejected, blocking
  // or not.
  f.m->ResetFor0RTT();

  std::vector<uint8_t> buf(1);
  EXPECT_EQ(early->Write(buf).Err, Err0RTTRejected) << "streams of 0-RTT end with the error";
  EXPECT_EQ(f.m->OpenStream().error(), Err0RTTRejected);
  EXPECT_EQ(f.m->OpenUniStreamSync(nullptr).error(), Err0RTTRejected);
  EXPECT_EQ(f.m->AcceptStream(nullptr).error(), Err0RTTRejected);
  EXPECT_EQ(f.m->TryAcceptUniStream().error(), Err0RTTRejected);
  EXPECT_EQ(f.m->OpenStream().error().Message(), "0-RTT rejected");

  f.m->UseResetMaps();
  // The maps in use now start afresh: the 5 from before the reset no longer counts, and the peer's
  // limits must arrive again.
  EXPECT_EQ(f.m->OpenStream().error().Message(), "too many open streams") << "limits unknown again";
  f.limits(5, 5);
  EXPECT_EQ((*f.m->OpenStream())->StreamID(), 0) << "numbering starts again";
}

TEST(StreamsMap, NonBlockingAccept) {
  MapFixture f(Perspective::Client);
  RecordingTarget target;
  int runs = 0;
  EXPECT_FALSE(*f.m->TryAcceptUniStream());
  f.m->NotifyUniAcceptable(target, [&] { ++runs; });
  // With no stream to accept, the callback is kept and nothing is posted to the target yet.
  EXPECT_EQ(target.runAll(), 0u);
  f.peerFrame(3);
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_EQ((*f.m->TryAcceptUniStream())->StreamID(), 3);
  // Registered anew for the other kind of stream. Closing has to run it too, so that whoever waits
  // learns of the error from the next accept.
  f.m->NotifyAcceptable(target, [&] { ++runs; });
  f.m->CloseWithError(Error::New("closed"));
  EXPECT_EQ(target.runAll(), 1u);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quic
