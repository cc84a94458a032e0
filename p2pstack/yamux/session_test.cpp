/*
 * Runs yamux sessions in one process and checks what each side sees of echoed bytes, resets, flow
 * control, keep-alives, accepts and endings. Tests that take a Kind repeat over a pipe, loopback
 * TCP and a wrapper without a pollable descriptor, which covers both ways a session reads. The
 * Wire tests set one session against RawPeer, which handles single frames, so exact headers can be
 * compared. Sessions handle frames on other threads, so tests wait in blocking calls, on a channel
 * or recorder, or by polling with a time limit. Streams and sessions must be held while in use:
 * dropping a Stream resets it, dropping a Session closes it.
 */
#include "p2pstack/yamux/session.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/executor.h"
#include "util/fd_poller.h"
#include "util/testing/completion_recorder.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/yamux/frame.h"

namespace p2p::yamux {
namespace {

using manet::Conn;
using vantle::util::Error;
using vantle::util::testutil::Soon;
using namespace std::chrono_literals;

using ConnPair = std::pair<std::shared_ptr<manet::NetConn>, std::shared_ptr<manet::NetConn>>;

ConnPair PipePair() {
  auto p = *manet::Pipe();
  return {p.first, p.second};
}

ConnPair TCPPair() {
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the dial below asks
  // the listener for the address it got.
  auto l = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  std::shared_ptr<Conn> accepted;
  // Accept blocks until a connection arrives, so it runs beside the dial. The join below must come
  // before `accepted` is read, because the thread writes it without a lock.
  std::thread t([&] { accepted = *l->Accept(); });
  auto d = *manet::DialTCP(vantle::util::Background(), l->Multiaddr());
  t.join();
  (void)l->Close();
  return {d, accepted};
}

// A byte stream that hides its descriptor, so a session reads it with a thread.
class BlockingOnly final : public manet::NetConn {
 public:
  // The wrapper derives from NetConn alone, so a session finds no manet::PollableReader in it even
  // when the wrapped connection is one.
  explicit BlockingOnly(std::shared_ptr<manet::NetConn> c) : c_(std::move(c)) {}
  vantle::util::Status Close() override { return c_->Close(); }
  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<manet::NetConn> c_;
};

// Both ends are wrapped, so the client and the server session each read with a thread of their
// own.
ConnPair BlockingPair() {
  auto p = PipePair();
  return {std::make_shared<BlockingOnly>(p.first), std::make_shared<BlockingOnly>(p.second)};
}

struct SessionPair {
  std::unique_ptr<Session> client, server;
};

// The first connection gets the client role (odd stream IDs), the second the server role. The two
// are built one after the other on one thread, which works because New does not wait for the far
// side.
SessionPair MakeSessions(ConnPair conns, Config cfg = {}) {
  SessionPair s;
  s.client = std::move(*Session::New(conns.first, true, cfg));
  s.server = std::move(*Session::New(conns.second, false, cfg));
  return s;
}

// The bytes depend on both seed and position, so swapped streams or misplaced blocks show up.
// Since 7 * i alone repeats every 256 bytes, i >> 10 shifts the pattern at each KiB: with seed 1,
// v[0] is 1, while v[1024] is 1 + 7168 + 1 = 7170, which is 2 modulo 256.
std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 10));
  return v;
}

// Reads until EOF or error; returns the bytes and the ending error.
std::pair<std::vector<uint8_t>, Error> ReadAll(Stream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto r = s.Read(buf);
    // The bytes are kept before the error is looked at, so a read that returns both loses nothing.
    out.insert(out.end(), buf.begin(), buf.begin() + r.N);
    // EOF is the expected end and becomes an empty Error, so callers can treat a set error as a
    // failure.
    if (r.Err) return {out, r.Err == manet::ErrEOF ? Error() : r.Err};
  }
}

// `make` is a function, not a ready pair, so that each test builds fresh connections.
struct Kind {
  const char* name;
  ConnPair (*make)();
};
const Kind kKinds[] = {{"pipe", PipePair}, {"tcp", TCPPair}, {"blocking", BlockingPair}};

class SessionTest : public ::testing::TestWithParam<Kind> {};
// The kind's name becomes the suffix of the test's name; GoogleTest needs it to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Conns, SessionTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SessionTest, EightStreamsAtOnceEchoTheirBytes) {
  auto s = MakeSessions(GetParam().make());
  constexpr int kStreams = 8;
  // 2 MiB is eight times the initial window of 256 KiB, so no stream can finish without window
  // updates in both directions.
  constexpr std::size_t kBytes = 2 << 20;
  std::thread server([&] {
    std::vector<std::thread> echoes;
    // Streams may be accepted in another order than the clients' index i. That does not matter
    // here, since each echo returns whatever its own stream delivers.
    for (int i = 0; i < kStreams; ++i) {
      auto st = s.server->AcceptStream();
      ASSERT_TRUE(st.ok()) << st.error().Message();
      echoes.emplace_back([st = *st] {
        std::vector<uint8_t> buf(50000);
        for (;;) {
          auto r = st->Read(buf);
          if (r.N > 0) {
            // The echo must write everything it read. While this Write waits for send window it
            // reads nothing, which in turn holds back the client's writer.
            ASSERT_EQ(st->Write(std::span(buf.data(), r.N)).N, r.N);
          }
          if (r.Err) break;
        }
        (void)st->Close();
      });
    }
    for (auto& t : echoes) t.join();
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto st = s.client->OpenStream(vantle::util::Background());
      ASSERT_TRUE(st.ok());
      const auto data = Pattern(kBytes, static_cast<uint8_t>(i));
      std::pair<std::vector<uint8_t>, Error> got;
      // Reading has to run beside the writing. With nobody reading the echo, the client's receive
      // window fills, the server blocks in Write and stops reading, and the client's own Write
      // then waits for window that nobody grants.
      std::thread reader([&] { got = ReadAll(**st); });
      auto w = (*st)->Write(data);
      EXPECT_EQ(w.N, data.size());
      EXPECT_FALSE(w.Err);
      (void)(*st)->CloseWrite();
      // The reader ends at the server's FIN, which the echo sends only after it has read this
      // side's FIN; joining before CloseWrite would hang. The join also makes `got` readable here.
      reader.join();
      EXPECT_FALSE(got.second) << got.second.Message();
      if (got.first == data) ++ok;
      (void)(*st)->Close();
    });
  }
  for (auto& t : clients) t.join();
  server.join();
  EXPECT_EQ(ok.load(), kStreams);
  // With both directions finished on each stream, the table must be empty again; a leftover entry
  // would mean that closed streams are kept.
  EXPECT_EQ(s.client->NumStreams(), 0u);
}

TEST_P(SessionTest, ResetCodesReachBothSides) {
  auto s = MakeSessions(GetParam().make());
  // Code 0 is a plain reset and gives the bare ErrStreamReset. Code 77 gives a StreamError that
  // still matches ErrStreamReset through Is, so callers can test for a reset without knowing about
  // codes.
  const std::pair<uint32_t, bool> cases[] = {{0, false}, {77, true}};
  for (auto [code, typed] : cases) {
    auto a = *s.client->OpenStream(vantle::util::Background());
    auto b = *s.server->AcceptStream();
    ASSERT_TRUE(a->Reset(code).ok());
    std::vector<uint8_t> buf(8);
    // This read blocks until the RST has arrived, so the later checks on `b` need no further
    // waiting.
    auto remote = b->Read(buf).Err;
    auto local = a->Read(buf).Err;
    EXPECT_TRUE(vantle::util::Is(remote, ErrStreamReset)) << remote.Message();
    EXPECT_TRUE(vantle::util::Is(local, ErrStreamReset));
    if (typed) {
      ASSERT_NE(remote.As<StreamError>(), nullptr);
      EXPECT_EQ(remote.As<StreamError>()->ErrorCode, code);
      // Remote tells the two ends apart: true where the reset was received, false on the side that
      // called Reset.
      EXPECT_TRUE(remote.As<StreamError>()->Remote);
      ASSERT_NE(local.As<StreamError>(), nullptr);
      EXPECT_FALSE(local.As<StreamError>()->Remote);
    } else {
      EXPECT_EQ(remote, ErrStreamReset);
    }
    EXPECT_TRUE(vantle::util::Is(b->Write(buf).Err, ErrStreamReset));
  }
}

// A reader on readiness: TryRead (and TryWrite) never wait, and a registration fires once for data,
// the peer's FIN, a reset and the session's end, at once when one is already there.
TEST_P(SessionTest, ReadinessReadsSeeDataEndAndErrors) {
  auto s = MakeSessions(GetParam().make());
  auto queue = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "readiness test");
  // The buffer holds more than all the registrations made below, so TrySend in the callback does
  // not drop a signal for lack of room.
  vantle::util::Chan<int> fired(16);
  // A registration fires once, so each step below has to arm again before it expects another
  // signal.
  auto arm = [&](Stream& st) { st.NotifyReadable(*queue, [&fired] { (void)fired.TrySend(1); }); };
  std::vector<uint8_t> buf(16);

  auto a = *s.client->OpenStream(vantle::util::Background());
  auto b = *s.server->AcceptStream();
  auto r = b->TryRead(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_FALSE(r.Err) << "nothing yet, and no waiting";
  arm(*b);
  // The stream was armed with nothing to read, so the 50 ms must pass in silence. The same
  // registration then stays in place and fires for "hey".
  EXPECT_FALSE(fired.Recv(std::chrono::steady_clock::now() + 50ms)) << "fires only when readable";
  // Written without waiting: queued within the window for the session's writer.
  ASSERT_EQ(a->TryWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hey"), 3)).N, 3u);
  ASSERT_TRUE(fired.Recv(Soon())) << "data";
  r = b->TryRead(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.N), "hey");
  ASSERT_TRUE(a->CloseWrite());
  arm(*b);
  ASSERT_TRUE(fired.Recv(Soon())) << "the FIN";
  // EOF stays readable after it was reported, which is why the next registration fires at once.
  EXPECT_EQ(b->TryRead(buf).Err, manet::ErrEOF);
  arm(*b);
  EXPECT_TRUE(fired.Recv(Soon())) << "already readable: at once";

  auto c = *s.client->OpenStream(vantle::util::Background());
  auto d = *s.server->AcceptStream();
  arm(*d);
  ASSERT_TRUE(c->Reset(9));
  ASSERT_TRUE(fired.Recv(Soon())) << "a reset";
  EXPECT_TRUE(vantle::util::Is(d->TryRead(buf).Err, ErrStreamReset));

  auto e = *s.client->OpenStream(vantle::util::Background());
  auto f = *s.server->AcceptStream();
  arm(*f);
  // The server ends its own session here, so the registration on its stream `f` is completed by a
  // local ending and not by a frame.
  ASSERT_TRUE(s.server->Close());
  ASSERT_TRUE(fired.Recv(Soon())) << "the session's end";
  EXPECT_TRUE(f->TryRead(buf).Err);
}

TEST_P(SessionTest, GoAwayWithACodeEndsThePeersStreams) {
  auto s = MakeSessions(GetParam().make());
  auto a = *s.client->OpenStream(vantle::util::Background());
  auto b = *s.server->AcceptStream();
  ASSERT_TRUE(s.client->CloseWithError(4098).ok());
  std::vector<uint8_t> buf(8);
  // The blocking read returns once the GoAway has ended the server's session, so AcceptStream and
  // IsClosed below already see the final state.
  auto err = b->Read(buf).Err;
  ASSERT_NE(err.As<GoAwayError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<GoAwayError>()->ErrorCode, 4098u);
  EXPECT_TRUE(err.As<GoAwayError>()->Remote);
  EXPECT_NE(s.server->AcceptStream().error().As<GoAwayError>(), nullptr);
  EXPECT_TRUE(s.server->IsClosed());
  // The side that sent the GoAway gets the same error type on its own streams, with Remote false.
  auto local = a->Write(buf).Err;
  ASSERT_NE(local.As<GoAwayError>(), nullptr);
  EXPECT_FALSE(local.As<GoAwayError>()->Remote);
}

TEST_P(SessionTest, FlowControlStopsTheWriterAndWindowsGrowToTheMaximum) {
  auto s = MakeSessions(GetParam().make());
  auto a = *s.client->OpenStream(vantle::util::Background());
  auto b = *s.server->AcceptStream();
  // Nobody reads: the writer stops after exactly the initial window.
  ASSERT_TRUE(a->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms).ok());
  const auto big = Pattern(1 << 20, 1);
  auto w = a->Write(big);
  // A timed-out Write still reports what it sent: of the 1 MiB exactly the 256 KiB window went
  // out, and the send window is then 0.
  EXPECT_EQ(w.Err, manet::ErrIOTimeout);
  EXPECT_EQ(w.N, kInitialStreamWindow);
  EXPECT_EQ(a->SendWindow(), 0u);
  // The old deadline has passed and would fail the writer thread's first Write, so it is removed
  // first.
  ASSERT_TRUE(a->SetWriteDeadline(manet::kNoDeadline).ok());
  // A reader that keeps up makes the window grow, never beyond 16 MiB. How far it
  // grows depends on the speed of the machine (a window doubles only when half of it
  // is read within four round trips), so a slow one may stop short of the maximum.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load() && !a->Write(big).Err) {
    }
  });
  std::vector<uint8_t> buf(1 << 20);
  std::size_t got = 0;
  std::uint32_t largest = 0;
  constexpr std::size_t kEnough = std::size_t{512} << 20;
  // The loop stops at the 16 MiB maximum, after 512 MiB read, or when the time runs out, so a
  // window that stops growing cannot keep the test running.
  const auto until = Soon() + 20s;
  while (b->ReceiveWindowSize() < 16u << 20 && got < kEnough && std::chrono::steady_clock::now() < until) {
    auto r = b->Read(buf);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    got += r.N;
    largest = std::max(largest, b->ReceiveWindowSize());
    ASSERT_LE(largest, 16u << 20);
  }
  std::printf("receive window %u bytes after %zu bytes read\n", b->ReceiveWindowSize(), got);
  EXPECT_GT(largest, kInitialStreamWindow) << "after " << got << " bytes";
  EXPECT_LE(b->ReceiveWindowSize(), 16u << 20);
  // The flag alone would not end the writer, which may be blocked in Write for lack of window. The
  // reset makes that Write fail, and only then is the join sure to return.
  stop.store(true);
  ASSERT_TRUE(b->Reset().ok());
  writer.join();
  EXPECT_LE(a->SendWindow(), 16u << 20);
}

TEST(Session, KeepAlivePingsMeasureTheRoundTrip) {
  Config cfg;
  // The default interval of 30 s is longer than the test should wait; at 20 ms a reply arrives
  // soon after the start.
  cfg.KeepAliveInterval = 20ms;
  auto s = MakeSessions(PipePair(), cfg);
  // RTT is zero before the first measurement, so the loop polls until both sides have one and
  // leaves the verdict on a timeout to the checks below.
  for (auto until = Soon(); std::chrono::steady_clock::now() < until;) {
    if (s.client->RTT() > 0ns && s.server->RTT() > 0ns) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(s.client->RTT(), 0ns);
  EXPECT_GT(s.server->RTT(), 0ns);
  EXPECT_FALSE(s.client->IsClosed());
}

TEST(Session, AnUnansweredKeepAliveEndsTheSession) {
  Config cfg;
  cfg.KeepAliveInterval = 20ms;
  cfg.ConnectionWriteTimeout = 100ms;
  // `silent` neither reads nor answers, but it must stay open to the end of the test: closing it
  // would end the session with ErrSessionShutdown instead.
  auto [mine, silent] = PipePair();
  auto s = *Session::New(mine, true, cfg);
  // AcceptStream serves as the wait: no stream is opened, so it returns only when the session
  // ends, and with the error that ended it.
  auto err = s->AcceptStream().error();
  EXPECT_EQ(err, ErrKeepAliveTimeout);
  (void)silent;
}

// Counts the threads of this process through /proc/self/task, where Linux shows one numbered
// directory per thread; the entries "." and ".." are left out.
std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

using Accepted = vantle::util::testutil::CompletionRecorder<std::shared_ptr<Stream>>;

TEST(Session, IdleSessionsWithPendingAcceptsHoldNoThreads) {
  // The shared threads exist before counting: executor, poller, timers.
  (void)vantle::util::DefaultExecutor();
  (void)vantle::util::DefaultFdPoller();
  (void)vantle::util::DefaultTimerService();
  constexpr int kSessions = 300;
  std::vector<SessionPair> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(MakeSessions(PipePair()));
  // The count is taken with all 600 sessions already running, so the comparison below measures
  // what 300 pending accepts add to it.
  const std::size_t before = ThreadCount();
  Accepted accepted;
  for (auto& s : sessions) s.server->AcceptStreamAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  EXPECT_LE(ThreadCount(), before);
  EXPECT_EQ(accepted.Calls(), 0);

  // Every pending accept completes with the stream its peer opens.
  std::vector<std::shared_ptr<Stream>> opened;
  // The client ends are kept in `opened`, because a dropped Stream would send a reset to the
  // stream its peer is about to accept.
  for (auto& s : sessions) opened.push_back(*s.client->OpenStream(vantle::util::Background()));
  // Completions of separate sessions have no fixed order, so the loop checks that 300 succeed and
  // not which one comes when.
  for (int i = 0; i < kSessions; ++i) {
    auto r = accepted.Next();
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(accepted.Calls(), kSessions);
  // An accepted end carries its opener's bytes.
  auto& last = sessions.back();
  last.server->AcceptStreamAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  auto a = *last.client->OpenStream(vantle::util::Background());
  const uint8_t hi[] = {'h', 'i'};
  ASSERT_EQ(a->Write(hi).N, 2u);
  auto b = accepted.Next();
  ASSERT_TRUE(b.ok());
  uint8_t buf[2];
  EXPECT_EQ((*b)->Read(buf).N, 2u);
  // Both ends know a stream by the same ID, so equal IDs show that the accept got the stream
  // opened here.
  EXPECT_EQ((*b)->StreamID(), a->StreamID());
}

// A pending completion-form accept ends exactly once, with the error of what ended it,
// and a stream that arrives afterwards is not lost: the next accept gets it.
TEST(Session, PendingAcceptEndsOnceWithTheRightError) {
  // `end` is what finishes the pending accept and `want` the error it must then carry.
  // `session_lives` marks the endings that come from the Context, after which accepting on a
  // session can be tried again.
  struct Case {
    const char* name;
    std::function<void(SessionPair&, vantle::util::CancelFunc&)> end;
    const Error* want;
    bool session_lives;
  };
  const Case cases[] = {
      {"cancelled", [](SessionPair&, vantle::util::CancelFunc& cancel) { cancel(); }, &vantle::util::ErrCanceled, true},
      {"deadline", [](SessionPair&, vantle::util::CancelFunc&) {}, &vantle::util::ErrDeadlineExceeded, true},
      {"closed", [](SessionPair& s, vantle::util::CancelFunc&) { (void)s.server->Close(); }, &ErrSessionShutdown,
       false},
      {"peer gone", [](SessionPair& s, vantle::util::CancelFunc&) { (void)s.client->Close(); }, &ErrSessionShutdown,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSessions(PipePair());
    // In the "deadline" case `end` does nothing and the 20 ms timeout finishes the accept; the
    // other cases get a Context that ends only when cancelled.
    auto [ctx, cancel] = std::string_view(c.name) == "deadline"
                             ? vantle::util::WithTimeout(vantle::util::Background(), 20ms)
                             : vantle::util::WithCancel(vantle::util::Background());
    Accepted accepted;
    s.server->AcceptStreamAsync(ctx, vantle::util::DefaultExecutor(), accepted.Done());
    c.end(s, cancel);
    auto r = accepted.Next();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(vantle::util::Is(r.error(), *c.want)) << r.error().Message();
    // Cancelling after the accept has completed must not run `done` again; the Quiet check at the
    // end of the round would notice. A Context that has already timed out keeps its deadline
    // error.
    cancel();
    (void)s.server->Close();  // a second ending finds nothing pending
    if (c.session_lives) {
      // The server was just closed, so this part needs a new pair. `ctx` has already ended, and an
      // accept started with it must complete with the Context's error on a healthy session too.
      s = MakeSessions(PipePair());
      s.server->AcceptStreamAsync(ctx, vantle::util::DefaultExecutor(), accepted.Done());  // ctx is done
      EXPECT_TRUE(vantle::util::Is(accepted.Next().error(), *c.want));
      auto [live, stop] = vantle::util::WithCancel(vantle::util::Background());
      s.server->AcceptStreamAsync(live, vantle::util::DefaultExecutor(), accepted.Done());
      stop();
      EXPECT_TRUE(vantle::util::Is(accepted.Next().error(), vantle::util::ErrCanceled));
      auto a = *s.client->OpenStream(vantle::util::Background());
      // The accept cancelled above must have left the queue of waiters. If it still took the
      // arriving stream, this blocking call would find none.
      auto b = s.server->AcceptStream();
      ASSERT_TRUE(b.ok());
      EXPECT_EQ((*b)->StreamID(), a->StreamID());
    }
    EXPECT_TRUE(accepted.Quiet());
  }
}

// A session ending while the peer's stream arrives: the pending accept gets exactly
// one of the two outcomes (ThreadSanitizer watches the hand-over).
TEST(Session, CloseRacingAnArrivalCompletesTheAcceptOnce) {
  constexpr int kRounds = 100;
  // One recorder serves all rounds, so a second completion from an earlier round still shows in
  // the final count.
  Accepted accepted;
  int streams = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto s = MakeSessions(PipePair());
    s.server->AcceptStreamAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
    // The result is dropped because either outcome of OpenStream is fine here. The thread uses `s`
    // by reference and is joined before the round ends and destroys the sessions.
    std::thread opener([&] { (void)s.client->OpenStream(vantle::util::Background()); });
    // Yielding in every second round gives the opener a head start, so that both orders of arrival
    // and close have a chance to occur.
    if (i % 2 == 0) std::this_thread::yield();
    (void)s.server->Close();
    opener.join();
    auto r = accepted.Next();
    if (r.ok()) {
      ++streams;
    } else {
      EXPECT_TRUE(vantle::util::Is(r.error(), ErrSessionShutdown)) << r.error().Message();
    }
  }
  EXPECT_TRUE(accepted.Quiet());
  EXPECT_EQ(accepted.Calls(), kRounds);
  // Which side wins depends on scheduling, so the split is printed and not checked.
  std::printf("arrival won %d of %d rounds\n", streams, kRounds);
}

// The far end of a session, speaking frames by hand.
struct RawPeer {
  std::shared_ptr<manet::NetConn> conn;

  // Header and body go out in one Write. Length is sent as given and not computed from the body,
  // so a test can announce bytes it does not send.
  void Send(Header h, std::span<const uint8_t> body = {}) {
    std::vector<uint8_t> f(kHeaderSize);
    EncodeHeader(h, std::span<uint8_t, kHeaderSize>(f.data(), kHeaderSize));
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_EQ(conn->Write(f).N, f.size());
  }
  // Collects partial reads until `b` is full, under one deadline for the whole span. False stands
  // for EOF, an error or the deadline alike.
  bool ReadFull(std::span<uint8_t> b) {
    (void)conn->SetReadDeadline(Soon());
    for (std::size_t got = 0; got < b.size();) {
      auto r = conn->Read(b.subspan(got));
      if (r.Err) return false;
      got += r.N;
    }
    return true;
  }
  // The next frame other than a ping (a Data body is skipped); nullopt at the end.
  std::optional<Header> Next() {
    for (;;) {
      uint8_t hdr[kHeaderSize];
      if (!ReadFull(hdr)) return std::nullopt;
      auto h = *DecodeHeader(std::span<const uint8_t, kHeaderSize>(hdr, kHeaderSize));
      // Only in a Data frame does Length count bytes that follow, and these must be consumed for
      // the next header to start at the right place. In other frames it is a value, such as the 77
      // of a reset, with no body behind it.
      if (h.Type == FrameType::Data && h.Length > 0) {
        std::vector<uint8_t> body(h.Length);
        if (!ReadFull(body)) return std::nullopt;
      }
      // The session sends pings by its own timing; skipping them keeps the expected order of
      // frames fixed.
      if (h.Type != FrameType::Ping) return h;
    }
  }
};

Header H(FrameType t, uint16_t flags, uint32_t id, uint32_t len) { return {kProtocolVersion, t, flags, id, len}; }

TEST(Wire, StreamFramesAsAPlainPeerReadsThem) {
  auto [mine, theirs] = PipePair();
  auto s = *Session::New(mine, true, {});
  RawPeer peer{theirs};
  auto a = *s->OpenStream(vantle::util::Background());
  // A client's first stream has ID 1. Its SYN travels on a WindowUpdate with delta 0, as the
  // initial window needs no extension.
  EXPECT_EQ(peer.Next(), H(FrameType::WindowUpdate, kFlagSYN, 1, 0));
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(a->Write(abc).N, 3u);
  EXPECT_EQ(peer.Next(), H(FrameType::Data, 0, 1, 3));
  ASSERT_TRUE(a->CloseWrite().ok());
  EXPECT_EQ(peer.Next(), H(FrameType::WindowUpdate, kFlagFIN, 1, 0));
  // The FIN ended only the sending direction, so the stream is still open for reading and a reset
  // still has to reach the peer.
  ASSERT_TRUE(a->Reset(77).ok());
  // The code rides in the Length of a WindowUpdate with RST.
  EXPECT_EQ(peer.Next(), H(FrameType::WindowUpdate, kFlagRST, 1, 77));
  ASSERT_TRUE(s->CloseWithError(4098).ok());
  EXPECT_EQ(peer.Next(), H(FrameType::GoAway, 0, 0, 4098));
  EXPECT_EQ(peer.Next(), std::nullopt);
}

TEST(Wire, CloseAndCodeZeroSendNoGoAway) {
  // CloseWithError(0) must behave as Close does: the peer reads the end of the stream with no
  // GoAway before it, and the error is ErrSessionShutdown, not a GoAwayError.
  for (bool with_code : {false, true}) {
    auto [mine, theirs] = PipePair();
    auto s = *Session::New(mine, true, {});
    RawPeer peer{theirs};
    ASSERT_TRUE((with_code ? s->CloseWithError(0) : s->Close()).ok());
    EXPECT_EQ(peer.Next(), std::nullopt);
    EXPECT_EQ(s->Err(), ErrSessionShutdown);
  }
}

TEST(Wire, PingsAreAnsweredAndGoAwayZeroOnlyStopsNewStreams) {
  auto [mine, theirs] = PipePair();
  auto s = *Session::New(mine, true, {});
  RawPeer peer{theirs};
  peer.Send(H(FrameType::Ping, kFlagSYN, 0, 42));
  uint8_t hdr[kHeaderSize];
  // Read directly because Next skips pings, and the ping reply is what is checked here: same value
  // 42, with ACK in place of SYN.
  ASSERT_TRUE(peer.ReadFull(hdr));
  EXPECT_EQ(*DecodeHeader(std::span<const uint8_t, kHeaderSize>(hdr, kHeaderSize)),
            H(FrameType::Ping, kFlagACK, 0, 42));
  peer.Send(H(FrameType::GoAway, 0, 0, kGoAwayNormal));
  Error err;
  // The session reads the GoAway on another thread, so the first opens may still succeed; the loop
  // tries again until one is refused.
  for (auto until = Soon(); std::chrono::steady_clock::now() < until;) {
    auto r = s->OpenStream(vantle::util::Background());
    if (!r.ok()) {
      err = r.error();
      break;
    }
  }
  EXPECT_EQ(err, ErrRemoteGoAway);
  EXPECT_FALSE(s->IsClosed());
}

TEST(Wire, ProtocolErrorsSendGoAwayOneAndEndTheSession) {
  struct Case {
    const char* name;
    std::vector<Header> frames;
    const Error& want;
  };
  // The session under test is the server, so the peer must use odd IDs and a SYN for 2 is refused.
  // The window case announces one byte more than the initial window and sends no body, so the
  // session has to reject it from the header alone.
  const Case cases[] = {
      {"version", {{1, FrameType::Data, 0, 1, 0}}, ErrInvalidVersion},
      {"type", {{0, static_cast<FrameType>(4), 0, 1, 0}}, ErrInvalidMsgType},
      {"server-side id", {H(FrameType::WindowUpdate, kFlagSYN, 2, 0)}, ErrInvalidStreamID},
      {"duplicate", {H(FrameType::WindowUpdate, kFlagSYN, 1, 0), H(FrameType::WindowUpdate, kFlagSYN, 1, 0)},
       ErrDuplicateStream},
      {"window", {H(FrameType::Data, kFlagSYN, 1, kInitialStreamWindow + 1)}, ErrRecvWindowExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = PipePair();
    auto s = *Session::New(mine, /*is_client=*/false, {});
    RawPeer peer{theirs};
    for (const auto& h : c.frames) peer.Send(h);
    std::optional<Header> f;
    // Other frames may precede the GoAway, such as answers to a SYN that was still valid, so they
    // are read past.
    while ((f = peer.Next()) && f->Type != FrameType::GoAway) {
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Length, kGoAwayProtocolError);
    EXPECT_EQ(peer.Next(), std::nullopt);
    EXPECT_EQ(s->Err(), c.want) << s->Err().Message();
  }
}

// Writes fail as they do once the peer is gone; past the first `free_bytes`, reads
// wait for OpenReads (or Close), so a write can fail before the peer's next frame
// is read.
class WritesFail final : public manet::NetConn {
 public:
  WritesFail(std::shared_ptr<manet::NetConn> c, std::size_t free_bytes) : c_(std::move(c)), free_(free_bytes) {}
  vantle::util::Status Close() override {
    // Reads are released before the connection closes: a reader waiting on the condition variable
    // is not inside the wrapped connection, so closing that would not wake it.
    OpenReads();
    return c_->Close();
  }
  manet::IOResult Read(std::span<uint8_t> b) override {
    {
      // The lock covers only the wait and the size check. Holding it across the wrapped Read,
      // which may block, would stop Write and OpenReads from getting in.
      std::unique_lock lk(mu_);
      if (free_ == 0) {
        cv_.wait_until(lk, Soon(), [&] { return open_; });
      } else {
        // Capping the read at the free bytes keeps one large read from also taking the frame that
        // is to be held back.
        b = b.first(std::min(b.size(), free_));
      }
    }
    auto r = c_->Read(b);
    std::lock_guard g(mu_);
    // After OpenReads a read may return more bytes than are left free; taking the minimum keeps
    // the unsigned counter from wrapping below 0.
    free_ -= std::min(free_, r.N);
    return r;
  }
  manet::IOResult Write(std::span<const uint8_t>) override {
    std::lock_guard g(mu_);
    write_failed_ = true;
    cv_.notify_all();
    return {0, Error::New("write: broken pipe")};
  }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }

  bool WaitForFailedWrite() {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, Soon(), [&] { return write_failed_; });
  }
  void OpenReads() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<manet::NetConn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  bool open_ = false;
  bool write_failed_ = false;
};

TEST(Wire, APeersGoAwayOutranksAWriteThatFailedBeforeItWasRead) {
  for (bool peer_closes : {true, false}) {
    SCOPED_TRACE(peer_closes ? "GoAway, then the peer closes" : "the peer stays silent");
    auto [mine, theirs] = PipePair();
    Config cfg;
    cfg.ConnectionWriteTimeout = 200ms;  // how long a silent read side may hold the session
    // Exactly one header is free, so the session can read the ping, while the GoAway behind it
    // waits for OpenReads.
    auto conn = std::make_shared<WritesFail>(mine, kHeaderSize);
    auto s = *Session::New(conn, /*is_client=*/false, cfg);
    RawPeer peer{theirs};
    peer.Send(H(FrameType::Ping, kFlagSYN, 0, 1));  // the reply's write fails
    if (peer_closes) {
      peer.Send(H(FrameType::GoAway, 0, 0, 4098));
      ASSERT_TRUE(theirs->Close().ok());
    }
    ASSERT_TRUE(conn->WaitForFailedWrite());
    // A session that let the failed write decide would end now; give it the chance.
    for (auto until = std::chrono::steady_clock::now() + 50ms;
         !s->IsClosed() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    conn->OpenReads();
    auto r = s->AcceptStream();
    ASSERT_FALSE(r.ok());
    const Error err = r.error();
    // With a GoAway waiting to be read, the peer's code must win over the failed write. With a
    // silent peer the session ends after the 200 ms, and its shutdown error names the write
    // failure as the reason.
    if (peer_closes) {
      ASSERT_NE(err.As<GoAwayError>(), nullptr) << err.Message();
      EXPECT_EQ(err.As<GoAwayError>()->ErrorCode, 4098u);
      EXPECT_TRUE(err.As<GoAwayError>()->Remote);
    } else {
      EXPECT_TRUE(vantle::util::Is(err, ErrSessionShutdown));
      EXPECT_NE(err.Message().find("broken pipe"), std::string::npos) << err.Message();
    }
  }
}

TEST(Wire, SYNsBeyondTheBacklogOrTheStreamLimitGetRST) {
  Config cfg;
  cfg.AcceptBacklog = 2;
  cfg.MaxIncomingStreams = 3;
  auto [mine, theirs] = PipePair();
  auto s = *Session::New(mine, /*is_client=*/false, cfg);
  RawPeer peer{theirs};
  // Streams 1 and 3 fill the backlog of two, so 5 is refused.
  for (uint32_t id : {1, 3, 5}) peer.Send(H(FrameType::WindowUpdate, kFlagSYN, id, 0));
  EXPECT_EQ(peer.Next(), H(FrameType::WindowUpdate, kFlagRST, 5, 0));  // backlog full
  // Accepting stream 1 frees one place in the backlog, but the stream stays open and counts
  // towards the limit; `first` holds it, since dropping it would reset it.
  auto first = *s->AcceptStream();
  EXPECT_EQ(peer.Next(), H(FrameType::WindowUpdate, kFlagACK, 1, 0));
  peer.Send(H(FrameType::WindowUpdate, kFlagSYN, 7, 0));  // in the backlog's free place
  peer.Send(H(FrameType::WindowUpdate, kFlagSYN, 9, 0));  // a fourth open stream
  // At this point 1, 3 and 7 are open, which is the limit of three, and 3 and 7 fill the backlog
  // again, so 9 is refused.
  EXPECT_EQ(peer.Next(), H(FrameType::WindowUpdate, kFlagRST, 9, 0));
  // The refused streams 5 and 9 must leave no entry in the table.
  EXPECT_EQ(s->NumStreams(), 3u);
}

}  // namespace
}  // namespace p2p::yamux
