// The upgraded listener over a scripted raw listener whose connections are socket
// pairs: the hand-over threshold, slow accept, closed and failed listeners, the accept
// back-off, connections with their own scope, and the bounds on upgrades in flight.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <list>

#include "platform/testing/self_figures.h"
#include "util/executor.h"
#include "util/testing/log_capture.h"
#include "p2pstack/multiaddr/net/fd_conn.h"
#include "p2pstack/p2p/net/upgrader/upgrader_testing.h"
#include "util/testing/completion_recorder.h"

namespace p2p::upgrader {
namespace {

using testkit::Eventually;
using testkit::kTestMux;
using vantle::util::Error;
using vantle::util::Is;

using Upgraded = vantle::util::Result<std::shared_ptr<transport::CapableConn>>;

// A server listener whose gater, resource manager, muxer and raw listener the test can inspect,
// and a client upgrader to dial it with. Each Fixture starts its own accept task, and its
// destructor closes the listener before it collects the dials.
struct Fixture {
  testkit::Node server = testkit::NewNode(), client = testkit::NewNode();
  std::shared_ptr<testkit::TestMuxer> server_muxer = std::make_shared<testkit::TestMuxer>();
  std::shared_ptr<testing::FakeGater> gater = std::make_shared<testing::FakeGater>();
  std::shared_ptr<testing::RefusingResourceManager> rcmgr = testing::RefusingResourceManager::New({});
  std::shared_ptr<testkit::ScriptedListener> raw = std::make_shared<testkit::ScriptedListener>();
  std::shared_ptr<transport::Upgrader> client_upgrader;
  std::shared_ptr<transport::Listener> listener;
  // A list, so the reference that Dial returns stays valid when later dials are added.
  std::list<std::future<Upgraded>> dials;

  explicit Fixture(std::vector<Option> options = {}) {
    // Only the listener is kept: it holds the upgrader itself, so su may go at the end of the
    // constructor.
    auto su = New({server.plaintext}, {{kTestMux, server_muxer}}, std::nullopt, rcmgr, gater, std::move(options));
    listener = (*su)->UpgradeListener(nullptr, raw);
    // The client gets no gater or resource manager from the fixture, so the counts a test reads
    // come from the server side alone.
    client_upgrader = *New({client.plaintext}, {{kTestMux, std::make_shared<testkit::TestMuxer>()}},
                           std::nullopt, nullptr, nullptr);
  }
  ~Fixture() {
    (void)listener->Close();
    // The listener is closed by now, so a dial still waiting for the server's answer can end and
    // get() does not hang on it. Connections that no test took are closed here.
    for (auto& d : dials) {
      if (!d.valid()) continue;  // the test took it
      if (auto c = d.get()) (void)(*c)->Close();
    }
  }

  // A client connects and upgrades its end; the result comes when the server answered.
  std::future<Upgraded>& Dial(std::shared_ptr<manet::Conn>* raw_end = nullptr) {
    // PushPipe queues one end for the listener and returns the other, which is the client's.
    auto end = raw->PushPipe();
    if (raw_end) *raw_end = end;
    // Both ends must speak for an upgrade to finish, so the client runs on its own thread. A
    // deferred launch would do nothing until get().
    dials.push_back(std::async(std::launch::async, [this, end] {
      // The pair is kept whole so that the context and its cancel function both live until Upgrade
      // has returned.
      auto bounded = vantle::util::WithTimeout(nullptr, vantle::util::testutil::kSoonAfter);
      return client_upgrader->Upgrade(bounded.first, nullptr, end, network::Direction::Outbound, server.id,
                                      network::NullScope::Get());
    }));
    return dials.back();
  }
};

// Turns a plain setter into an Option, which has to return a status.
Option Set(std::function<void(Settings&)> f) {
  return [f](Settings& s) {
    f(s);
    return vantle::util::OkStatus();
  };
}

size_t CountLogs(const vantle::util::ScopedLogCapture& logs, std::string_view text) {
  size_t n = 0;
  // The comparison adds 0 or 1, so an entry counts once however often it contains the text.
  for (const auto& e : logs.Entries()) n += e.message.find(text) != std::string::npos;
  return n;
}

// Relies on the default AcceptThreshold being 16: sixteen connections may wait for Accept, and the
// accept task then pauses with the next one in hand.
TEST(UpgradedListener, ThresholdHoldsTheNextUpgradeUntilOneIsAccepted) {
  vantle::util::ScopedLogCapture logs;
  Fixture f;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(f.Dial().get()) << i;
  }
  // A successful dial shows only the client's side as done. The listener raises its threshold
  // count before it logs this line, so sixteen lines mean the threshold has been reached.
  ASSERT_TRUE(Eventually([&] { return CountLogs(logs, "accepted connection") == 16; }));
  auto& held = f.Dial();
  // The 17th passes the gater and the resource manager, then waits before its upgrade.
  ASSERT_TRUE(Eventually([&] { return f.gater->Asked().accept == 17 && f.rcmgr->OpenConnScopes() == 17; }));
  // The secured check belongs to the upgrade itself, so a count of 16 shows that the 17th upgrade
  // has not begun.
  EXPECT_EQ(f.gater->Asked().secured, 16);

  // Taking the oldest connection wakes its job, which lowers the count from 16 to 15 and lets the
  // accept task go on with the held one.
  auto first = f.listener->Accept();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(held.get());
  EXPECT_TRUE(Eventually([&] { return f.gater->Asked().secured == 17; }));
  (void)(*first)->Close();
}

TEST(UpgradedListener, SlowAcceptDropsTheConnectionWithItsCode) {
  vantle::util::ScopedLogCapture logs;
  // The timeout runs from the start of the upgrade and covers the wait for Accept too, so 300 ms
  // has to be enough for the handshake.
  Fixture f({Set([](Settings& s) { s.AcceptTimeout = std::chrono::milliseconds(300); })});
  ASSERT_TRUE(f.Dial().get());
  ASSERT_TRUE(logs.WaitFor("listener dropped connection due to slow accept", vantle::util::testutil::Soon()));
  auto sessions = f.server_muxer->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The warning comes just before the close.
  EXPECT_TRUE(Eventually([&] { return sessions[0]->close_code.load() == network::kConnAcceptQueueFull; }));
  // Closing with an error code must also give back the connection's scope, or dropped connections
  // would use up the limits.
  EXPECT_TRUE(Eventually([&] { return f.rcmgr->OpenConnScopes() == 0; }));
}

TEST(UpgradedListener, CloseDropsWaitingConnectionsQuietlyAndEndsAccept) {
  vantle::util::ScopedLogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.Dial().get());
  // The session exists as soon as the server has finished its handshake; the job may not have
  // queued the connection yet. Close drops it either way, because the hand-over also ends when the
  // context does.
  ASSERT_TRUE(Eventually([&] { return f.server_muxer->Sessions().size() == 1; }));
  ASSERT_TRUE(f.listener->Close().ok());
  // Needs no polling: Close returns only after every upgrade job, including the one that drops
  // this connection, has finished.
  EXPECT_EQ(f.server_muxer->Sessions()[0]->close_code.load(), network::kConnAcceptQueueFull);
  // The warning is logged only while the listener's own context is live, and Close cancels that
  // context first.
  EXPECT_FALSE(logs.Find("slow accept"));
  // Asked twice because the end is a lasting state, not an event that the first Accept uses up.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Is(f.listener->Accept().error(), transport::ErrListenerClosed));
}

TEST(UpgradedListener, AcceptSkipsConnectionsTheRemoteClosed) {
  Fixture f;
  // get() leaves the stored future invalid, which is how the destructor knows to skip it.
  auto gone = f.Dial().get();
  ASSERT_TRUE(gone);
  (void)(*gone)->Close();  // closes the client's end of the pipe
  auto kept = f.Dial().get();
  ASSERT_TRUE(kept);
  // Sessions are listed in the order they were made, so index 0 is the one whose client has gone.
  ASSERT_TRUE(Eventually([&] { return f.server_muxer->Sessions().size() == 2; }));
  auto c = f.listener->Accept();
  ASSERT_TRUE(c) << c.error().Message();
  // Both connections come from the same client, so the peer ID alone does not tell them apart; the
  // two IsClosed checks do.
  EXPECT_EQ((*c)->RemotePeer(), f.client.id);
  EXPECT_FALSE((*c)->IsClosed());
  EXPECT_TRUE(f.server_muxer->Sessions()[0]->IsClosed());
  (void)(*c)->Close();
}

TEST(UpgradedListener, RawListenerFailureEndsItForGood) {
  Fixture f;
  // An error that is not temporary ends the accept loop and is stored, so both calls below get the
  // same message.
  f.raw->Push(Error::New("boom"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.listener->Accept().error().Message(), "boom");
}

TEST(UpgradedListener, TemporaryErrorsBackOffAndAQuietSpellStartsOver) {
  vantle::util::ScopedLogCapture logs;
  vantle::util::ManualClock clock;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  // The hooks capture locals by reference and run on the accept task. Those locals are declared
  // before the fixture, so they outlive the task, which ends in the fixture's destructor at the
  // latest.
  Fixture f({Set([&](Settings& s) {
    s.Clock = &clock;
    s.Sleep = [&](const vantle::util::ContextPtr&, vantle::util::Duration d) {
      std::lock_guard<std::mutex> lk(mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      // The clock otherwise stands still, so each error seems to follow at once and doubles the
      // pause. The 12th pause is 1000 ms and a quiet spell must exceed five times that; 5001 ms is
      // just over 5000, so the 13th starts again at 1 ms.
      if (pauses.size() == 12) clock.Advance(std::chrono::milliseconds(5001));  // a quiet spell
    };
  })});
  for (int i = 0; i < 13; ++i) f.raw->Push(manet::NewTemporaryError("too many open files"));
  (void)f.raw->Close();
  // Accept reports the end only once the accept task is over, so the pauses and the log are
  // complete from here on.
  EXPECT_TRUE(Is(f.listener->Accept().error(), transport::ErrListenerClosed));
  EXPECT_EQ(CountLogs(logs, "temporary accept error: too many open files"), 13u);
  using ms = std::chrono::milliseconds;
  std::lock_guard<std::mutex> lk(mu);
  // Doubling 512 would give 1024, which is capped at one second.
  EXPECT_EQ(pauses, (std::vector<ms>{ms(1), ms(2), ms(4), ms(8), ms(16), ms(32), ms(64), ms(128), ms(256),
                                     ms(512), ms(1000), ms(1000), ms(1)}));
}

// A raw connection that comes with the scope its transport opened.
class ScopedConn final : public manet::Conn, public transport::RawConnScoper {
 public:
  // Everything except the scope is passed on to the wrapped connection, so the upgrade behaves as
  // it would on the bare pipe.
  ScopedConn(std::shared_ptr<manet::Conn> c, std::shared_ptr<network::ConnManagementScope> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  vantle::util::Status Close() override { return c_->Close(); }
  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  // The listener looks for this interface with a dynamic_cast; a scope that is not null takes the
  // place of the gater's question and the admission.
  std::shared_ptr<network::ConnManagementScope> Scope() const override { return s_; }

 private:
  std::shared_ptr<manet::Conn> c_;
  std::shared_ptr<network::ConnManagementScope> s_;
};

TEST(UpgradedListener, ConnectionWithItsOwnScopeSkipsGaterAndAdmission) {
  Fixture f;
  f.rcmgr->SetRefusals(testing::RefusingResourceManager::RefuseAll());  // asking it would drop the connection
  // A second resource manager, so this scope is counted apart from the listener's own.
  auto own = testing::RefusingResourceManager::New({});
  auto pipe = *manet::Pipe();
  f.raw->Push(std::shared_ptr<manet::Conn>(std::make_shared<ScopedConn>(
      pipe.first, *own->OpenConnection(network::Direction::Inbound, true, pipe.first->RemoteMultiaddr()))));
  // The client can upgrade on the test's thread because the server's half runs on the blocking
  // pool.
  auto client = f.client_upgrader->Upgrade(nullptr, nullptr, pipe.second, network::Direction::Outbound, f.server.id,
                                           network::NullScope::Get());
  ASSERT_TRUE(client) << client.error().Message();
  auto c = f.listener->Accept();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(f.gater->Asked().accept, 0);
  EXPECT_EQ(f.rcmgr->RefusedCount(), 0);
  // The upgrade attached the supplied scope to the client's peer, so it was really used and not
  // just carried along.
  EXPECT_EQ(own->PeerStat(f.client.id).NumConnsInbound, 1);
  (void)(*c)->Close();
  (void)(*client)->Close();
}

TEST(UpgradedListener, UpgradesInFlightAreBounded) {
  vantle::util::ScopedLogCapture logs;
  Fixture f({Set([](Settings& s) { s.MaxConcurrentUpgrades = 2; })});
  std::shared_ptr<manet::Conn> silent[3];
  // Without a word from the client a handshake cannot finish, so each upgrade that starts keeps
  // its slot.
  for (auto& s : silent) s = f.raw->PushPipe();  // clients that never speak
  // The third connection is asked about as well: the gater comes before the wait for a slot.
  ASSERT_TRUE(Eventually([&] { return f.gater->Asked().accept == 3; }));
  // This line is logged once a slot has been obtained, so it counts the upgrades that were allowed
  // to start.
  ASSERT_TRUE(Eventually([&] { return CountLogs(logs, "got connection") == 2; }));
  EXPECT_EQ(CountLogs(logs, "got connection"), 2u);
  (void)silent[0]->Close();  // that upgrade fails and frees its slot
  EXPECT_TRUE(Eventually([&] { return CountLogs(logs, "got connection") == 3; }));
  // Ends the stalled handshakes, so closing the listener does not have to wait for them.
  for (auto& s : silent) (void)s->Close();
}

// A silent connection labelled as coming from `host`: the far end of a socket pair.
std::shared_ptr<manet::Conn> PushFrom(testkit::ScriptedListener& raw, const std::string& host, int port) {
  // One descriptor goes to the listener and the other to the caller, each owned by its connection.
  // Closing either side is therefore seen as the end of the stream on the other.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const auto ma = [](const std::string& h, int p) {
    return *multiaddr::Multiaddr::FromString(fmt::format("/ip4/{}/tcp/{}", h, p));
  };
  // The listener counts shares by the host part of the remote address. Ports 5000 and 5001 on one
  // host therefore use the same share.
  const manet::NetAddr local{"tcp", "127.0.0.9:4001"}, remote{"tcp", fmt::format("{}:{}", host, port)};
  raw.Push(manet::NewFdConn(vantle::util::UniqueFd(fds[0]), {local, remote, ma("127.0.0.9", 4001), ma(host, port)}));
  // The far end carries the same addresses with local and remote swapped.
  return manet::NewFdConn(vantle::util::UniqueFd(fds[1]), {remote, local, ma(host, port), ma("127.0.0.9", 4001)});
}

TEST(UpgradedListener, OneAddressGetsOnlyItsShareOfTheUpgrades) {
  vantle::util::ScopedLogCapture logs;
  Fixture f({Set([](Settings& s) { s.MaxUpgradesPerAddr = 2; })});
  std::shared_ptr<manet::Conn> same[3];
  // A single task accepts them in the order they were pushed, so the first two take the share of 2
  // and the third is the one refused.
  for (int i = 0; i < 3; ++i) same[i] = PushFrom(*f.raw, "127.0.0.1", 5000 + i);
  uint8_t b;
  // The read blocks until the listener closes its end, so it also waits for the refusal.
  EXPECT_TRUE(Is(same[2]->Read(std::span<uint8_t>(&b, 1)).Err, manet::ErrEOF)) << "closed at once";
  EXPECT_TRUE(logs.WaitFor("too many upgrades in flight from 127.0.0.1", vantle::util::testutil::Soon()));
  auto other = PushFrom(*f.raw, "127.0.0.2", 5000);
  // Two from the first host and one from the second; the refused connection is closed before this
  // line would be logged for it.
  EXPECT_TRUE(Eventually([&] { return CountLogs(logs, "got connection") == 3; })) << "another host is upgraded";
  (void)same[0]->Close();  // that upgrade fails and frees the address's share
  // The share is returned before this error is logged, so once the line is seen a new connection
  // from the same address will fit.
  ASSERT_TRUE(logs.WaitFor("accept upgrade error", vantle::util::testutil::Soon()));
  auto again = PushFrom(*f.raw, "127.0.0.1", 5009);
  EXPECT_TRUE(Eventually([&] { return CountLogs(logs, "got connection") == 4; }));
  for (auto* c : {&same[1], &other, &again}) (void)(*c)->Close();
}

TEST(UpgradedListener, FullPoolFailsTheConnection) {
  vantle::util::ScopedLogCapture logs;
  vantle::util::BlockingPoolOptions one_thread;
  // One thread and no queue: while the first upgrade runs, the next job is refused at submission.
  one_thread.max_threads = 1;
  one_thread.max_queue = 0;
  vantle::util::BlockingPool pool(one_thread);
  Fixture f({Set([&](Settings& s) { s.Pool = &pool; })});
  // Pushed first, so its job is the one that gets the thread.
  auto busy = f.raw->PushPipe();    // holds the only thread: it never speaks
  auto refused = f.raw->PushPipe();
  ASSERT_TRUE(logs.WaitFor("accept upgrade error: blocking pool full", vantle::util::testutil::Soon()));
  uint8_t b;
  // A refused job closes its raw connection at once, with no upgrade begun.
  EXPECT_TRUE(Is(refused->Read(std::span<uint8_t>(&b, 1)).Err, manet::ErrEOF));
  // The refused connection has returned its scope and the busy one still holds its own, which
  // leaves one open.
  EXPECT_TRUE(Eventually([&] { return f.rcmgr->OpenConnScopes() == 1; }));
  (void)busy->Close();
  (void)f.listener->Close();
  // Comes after the listener's Close, which waits for the upgrade jobs that run on this pool.
  pool.Shutdown();
}

using Accepted = vantle::util::testutil::CompletionRecorder<std::shared_ptr<transport::CapableConn>>;

TEST(UpgradedListener, PendingAcceptsHoldNoThreadsAndEachCompletes) {
  constexpr int kListeners = 10;
  // Held by pointer, because a Fixture cannot be copied or moved when the vector grows.
  std::vector<std::unique_ptr<Fixture>> fs;
  for (int i = 0; i < kListeners; ++i) fs.push_back(std::make_unique<Fixture>());
  (void)vantle::util::DefaultExecutor();
  // Measured after the listeners and the default executor exist, so their threads belong to the
  // baseline and only threads added by the pending accepts would show.
  const std::size_t before = vantle::platform::testing::ThreadCount();
  Accepted accepted;
  for (auto& f : fs) f->listener->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  // Not an exact match, since a thread unrelated to the accepts may end in between.
  EXPECT_LE(vantle::platform::testing::ThreadCount(), before);

  for (auto& f : fs) ASSERT_TRUE(f->Dial().get());
  for (int i = 0; i < kListeners; ++i) {
    auto c = accepted.Next();
    ASSERT_TRUE(c) << c.error().Message();
    // Completions may arrive in an order different from the dials, so the peer is compared with
    // every fixture's client.
    EXPECT_TRUE(std::any_of(fs.begin(), fs.end(), [&](auto& f) { return f->client.id == (*c)->RemotePeer(); }));
    (void)(*c)->Close();
  }
  // Ten results have been taken, so a further one would mean that some accept completed twice.
  EXPECT_TRUE(accepted.Quiet());
}

TEST(UpgradedListener, PendingAcceptEndsOnceOnCancelOrClose) {
  Fixture f;
  Accepted accepted;
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  // No connection has arrived, so the accept is queued and tied to ctx; cancelling is what ends
  // it.
  f.listener->AcceptAsync(ctx, vantle::util::DefaultExecutor(), accepted.Done());
  cancel();
  EXPECT_TRUE(Is(accepted.Next().error(), vantle::util::ErrCanceled));
  // A connection upgraded after the cancellation waits for the next accept.
  ASSERT_TRUE(f.Dial().get());
  ASSERT_TRUE(Eventually([&] { return f.server_muxer->Sessions().size() == 1; }));
  // The upgraded connection may already be queued or still be on its way from its job. The accept
  // takes it from the queue in the first case and is handed it in the second.
  f.listener->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  auto c = accepted.Next();
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();

  f.listener->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  // The accept above is still pending, so the ending accept task claims it and finishes it with
  // the closed error.
  ASSERT_TRUE(f.listener->Close().ok());
  EXPECT_TRUE(Is(accepted.Next().error(), transport::ErrListenerClosed));
  // The listener has already ended, so this one completes without being queued.
  f.listener->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  EXPECT_TRUE(Is(accepted.Next().error(), transport::ErrListenerClosed));
  EXPECT_TRUE(accepted.Quiet());
  // Four accepts, four calls: one cancelled, one given a connection, two told that the listener is
  // closed.
  EXPECT_EQ(accepted.Calls(), 4);
}

// Close racing an upgraded arrival: the pending accept ends exactly once, with the
// connection or with the closed error (ThreadSanitizer watches the hand-over).
TEST(UpgradedListener, CloseRacingAnArrivalCompletesTheAcceptOnce) {
  constexpr int kRounds = 30;
  Accepted accepted;
  int conns = 0;
  for (int i = 0; i < kRounds; ++i) {
    Fixture f;
    f.listener->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
    std::shared_ptr<manet::Conn> client_end;
    auto& dial = f.Dial(&client_end);
    // Even rounds close at once, while odd ones first wait up to i milliseconds (1, 3, up to 29),
    // so Close lands at different stages of the upgrade.
    if (i % 2 == 1) (void)dial.wait_for(std::chrono::milliseconds(i));
    (void)f.listener->Close();
    (void)client_end->Close();  // an end the listener never took fails its upgrade at once
    // Either outcome is right; what matters is that one arrives, since a lost accept would give
    // nothing to take.
    auto r = accepted.Next();
    if (r) {
      ++conns;
      (void)(*r)->Close();
    } else {
      EXPECT_TRUE(Is(r.error(), transport::ErrListenerClosed)) << r.error().Message();
    }
  }
  EXPECT_TRUE(accepted.Quiet());
  // One recorder serves all the rounds, so 30 calls in total, with none left over, rule out lost
  // and doubled completions alike.
  EXPECT_EQ(accepted.Calls(), kRounds);
  // The split depends on timing, so it is printed and not checked.
  std::printf("arrival won %d of %d rounds\n", conns, kRounds);
}

}  // namespace
}  // namespace p2p::upgrader
