#include "p2pstack/yamux/session.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/executor.h"
#include "util/fd_poller.h"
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
  auto l = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  std::shared_ptr<Conn> accepted;
  std::thread t([&] { accepted = *l->Accept(); });
  auto d = *manet::DialTCP(vantle::util::Background(), l->Multiaddr());
  t.join();
  (void)l->Close();
  return {d, accepted};
}

// A byte stream that hides its descriptor, so a session reads it with a thread.
class BlockingOnly final : public manet::NetConn {
 public:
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

ConnPair BlockingPair() {
  auto p = PipePair();
  return {std::make_shared<BlockingOnly>(p.first), std::make_shared<BlockingOnly>(p.second)};
}

struct SessionPair {
  std::unique_ptr<Session> client, server;
};

SessionPair MakeSessions(ConnPair conns, Config cfg = {}) {
  SessionPair s;
  s.client = std::move(*Session::New(conns.first, true, cfg));
  s.server = std::move(*Session::New(conns.second, false, cfg));
  return s;
}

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
    out.insert(out.end(), buf.begin(), buf.begin() + r.N);
    if (r.Err) return {out, r.Err == manet::ErrEOF ? Error() : r.Err};
  }
}

struct Kind {
  const char* name;
  ConnPair (*make)();
};
const Kind kKinds[] = {{"pipe", PipePair}, {"tcp", TCPPair}, {"blocking", BlockingPair}};

class SessionTest : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Conns, SessionTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SessionTest, EightStreamsAtOnceEchoTheirBytes) {
  auto s = MakeSessions(GetParam().make());
  constexpr int kStreams = 8;
  constexpr std::size_t kBytes = 2 << 20;
  std::thread server([&] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kStreams; ++i) {
      auto st = s.server->AcceptStream();
      ASSERT_TRUE(st.ok()) << st.error().Message();
      echoes.emplace_back([st = *st] {
        std::vector<uint8_t> buf(50000);
        for (;;) {
          auto r = st->Read(buf);
          if (r.N > 0) {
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
      std::thread reader([&] { got = ReadAll(**st); });
      auto w = (*st)->Write(data);
      EXPECT_EQ(w.N, data.size());
      EXPECT_FALSE(w.Err);
      (void)(*st)->CloseWrite();
      reader.join();
      EXPECT_FALSE(got.second) << got.second.Message();
      if (got.first == data) ++ok;
      (void)(*st)->Close();
    });
  }
  for (auto& t : clients) t.join();
  server.join();
  EXPECT_EQ(ok.load(), kStreams);
  EXPECT_EQ(s.client->NumStreams(), 0u);
}

TEST_P(SessionTest, ResetCodesReachBothSides) {
  auto s = MakeSessions(GetParam().make());
  const std::pair<uint32_t, bool> cases[] = {{0, false}, {77, true}};
  for (auto [code, typed] : cases) {
    auto a = *s.client->OpenStream(vantle::util::Background());
    auto b = *s.server->AcceptStream();
    ASSERT_TRUE(a->Reset(code).ok());
    std::vector<uint8_t> buf(8);
    auto remote = b->Read(buf).Err;
    auto local = a->Read(buf).Err;
    EXPECT_TRUE(vantle::util::Is(remote, ErrStreamReset)) << remote.Message();
    EXPECT_TRUE(vantle::util::Is(local, ErrStreamReset));
    if (typed) {
      ASSERT_NE(remote.As<StreamError>(), nullptr);
      EXPECT_EQ(remote.As<StreamError>()->ErrorCode, code);
      EXPECT_TRUE(remote.As<StreamError>()->Remote);
      ASSERT_NE(local.As<StreamError>(), nullptr);
      EXPECT_FALSE(local.As<StreamError>()->Remote);
    } else {
      EXPECT_EQ(remote, ErrStreamReset);
    }
    EXPECT_TRUE(vantle::util::Is(b->Write(buf).Err, ErrStreamReset));
  }
}

TEST_P(SessionTest, GoAwayWithACodeEndsThePeersStreams) {
  auto s = MakeSessions(GetParam().make());
  auto a = *s.client->OpenStream(vantle::util::Background());
  auto b = *s.server->AcceptStream();
  ASSERT_TRUE(s.client->CloseWithError(4098).ok());
  std::vector<uint8_t> buf(8);
  auto err = b->Read(buf).Err;
  ASSERT_NE(err.As<GoAwayError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<GoAwayError>()->ErrorCode, 4098u);
  EXPECT_TRUE(err.As<GoAwayError>()->Remote);
  EXPECT_NE(s.server->AcceptStream().error().As<GoAwayError>(), nullptr);
  EXPECT_TRUE(s.server->IsClosed());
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
  EXPECT_EQ(w.Err, manet::ErrIOTimeout);
  EXPECT_EQ(w.N, kInitialStreamWindow);
  EXPECT_EQ(a->SendWindow(), 0u);
  ASSERT_TRUE(a->SetWriteDeadline(manet::kNoDeadline).ok());
  // A reader that keeps up makes the window grow, never beyond 16 MiB.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load() && !a->Write(big).Err) {
    }
  });
  std::vector<uint8_t> buf(1 << 20);
  std::size_t got = 0;
  const auto until = Soon() + 20s;
  while (b->ReceiveWindowSize() < 16u << 20 && std::chrono::steady_clock::now() < until) {
    auto r = b->Read(buf);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    got += r.N;
  }
  EXPECT_EQ(b->ReceiveWindowSize(), 16u << 20) << "after " << got << " bytes";
  stop.store(true);
  ASSERT_TRUE(b->Reset().ok());
  writer.join();
  EXPECT_LE(a->SendWindow(), 16u << 20);
}

TEST(Session, KeepAlivePingsMeasureTheRoundTrip) {
  Config cfg;
  cfg.KeepAliveInterval = 20ms;
  auto s = MakeSessions(PipePair(), cfg);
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
  auto [mine, silent] = PipePair();
  auto s = *Session::New(mine, true, cfg);
  auto err = s->AcceptStream().error();
  EXPECT_EQ(err, ErrKeepAliveTimeout);
  (void)silent;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(Session, IdleSessionsHoldNoThreads) {
  // The shared threads exist before counting: executor, poller, timers.
  (void)vantle::util::DefaultExecutor();
  (void)vantle::util::DefaultFdPoller();
  (void)vantle::util::DefaultTimerService();
  const std::size_t before = ThreadCount();
  std::vector<SessionPair> sessions;
  for (int i = 0; i < 300; ++i) sessions.push_back(MakeSessions(PipePair()));
  EXPECT_EQ(ThreadCount(), before);
  // They still work.
  auto a = *sessions.back().client->OpenStream(vantle::util::Background());
  auto b = *sessions.back().server->AcceptStream();
  const uint8_t hi[] = {'h', 'i'};
  ASSERT_EQ(a->Write(hi).N, 2u);
  uint8_t buf[2];
  EXPECT_EQ(b->Read(buf).N, 2u);
}

}  // namespace
}  // namespace p2p::yamux
