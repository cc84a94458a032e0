// The basic host between real swarms over the in-process memory transport: inbound
// negotiation and its resets, outbound negotiation (lazy, later entries, time-outs),
// connecting under the context markers, handler events, addresses with the signed
// record, construction failures and teardown.
#include "p2pstack/p2p/host/basic/basic_host.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <thread>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/testing/forwarding_network.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/testing/resource_manager.h"

namespace p2p::basichost {
namespace {

namespace util = vantle::util;
using testing::Node;
using testing::NodeOptions;
using util::testutil::Soon;
using namespace std::chrono_literals;

const std::string kEcho = "/echo/1.0.0";

util::ContextPtr Ctx() { return util::WithTimeout(nullptr, util::testutil::kSoonAfter).first; }

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(manet::ReadWriteCloser& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    got += r.N;
    if (r.Err) break;
  }
  out.resize(got);
  return out;
}

// Echoes until the end of the stream.
void Echo(std::shared_ptr<network::Stream> s) {
  uint8_t buf[256];
  for (;;) {
    auto r = s->Read(buf);
    if (r.N > 0 && s->Write(std::span<const uint8_t>(buf, r.N)).Err) break;
    if (r.Err) break;
  }
  (void)s->Close();
}

// Reads until the stream fails; the failure.
util::Error ReadToError(manet::ReadWriteCloser& s) {
  uint8_t buf[64];
  for (;;) {
    auto r = s.Read(buf);
    if (r.Err) return r.Err;
  }
}

bool IsResetWith(const util::Error& e, network::StreamErrorCode code) {
  const auto* se = e.As<network::StreamError>();
  return se != nullptr && se->ErrorCode == code && se->Remote;
}

// Counts the dials and records every write on the streams the host opens.
class RecordingNetwork final : public testing::ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  struct Recorder final : network::Stream {
    explicit Recorder(std::shared_ptr<network::Stream> s) : s(std::move(s)) {}
    std::shared_ptr<network::Stream> s;
    std::mutex mu;
    std::vector<std::string> writes;
    network::IOResult Read(std::span<uint8_t> b) override { return s->Read(b); }
    network::IOResult Write(std::span<const uint8_t> d) override {
      {
        std::lock_guard lk(mu);
        writes.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      }
      return s->Write(d);
    }
    util::Status Close() override { return s->Close(); }
    util::Status CloseRead() override { return s->CloseRead(); }
    util::Status CloseWrite() override { return s->CloseWrite(); }
    util::Status Reset() override { return s->Reset(); }
    util::Status ResetWithError(network::StreamErrorCode c) override { return s->ResetWithError(c); }
    util::Status SetDeadline(util::MonoTime t) override { return s->SetDeadline(t); }
    util::Status SetReadDeadline(util::MonoTime t) override { return s->SetReadDeadline(t); }
    util::Status SetWriteDeadline(util::MonoTime t) override { return s->SetWriteDeadline(t); }
    std::shared_ptr<network::Conn> Conn() const override { return s->Conn(); }
    std::string ID() const override { return s->ID(); }
    network::ProtocolID Protocol() const override { return s->Protocol(); }
    std::shared_ptr<network::StreamScope> Scope() const override { return s->Scope(); }
    util::Status SetProtocol(const network::ProtocolID& p) override { return s->SetProtocol(p); }
    network::Stats Stat() const override { return s->Stat(); }
  };

  util::Result<std::shared_ptr<network::Conn>> DialPeer(const util::ContextPtr& ctx, const peer::ID& p) override {
    ++dials;
    return inner_->DialPeer(ctx, p);
  }
  util::Result<std::shared_ptr<network::Stream>> NewStream(const util::ContextPtr& ctx, const peer::ID& p) override {
    auto s = inner_->NewStream(ctx, p);
    if (!s) return s;
    auto r = std::make_shared<Recorder>(*s);
    std::lock_guard lk(mu);
    streams.push_back(r);
    return std::shared_ptr<network::Stream>(r);
  }
  std::shared_ptr<Recorder> Last() {
    std::lock_guard lk(mu);
    return streams.empty() ? nullptr : streams.back();
  }

  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<std::shared_ptr<Recorder>> streams;
};

class BasicHostTest : public ::testing::Test {
 protected:
  Node& Make(NodeOptions o = {}, bool listen = true) {
    o.memory = net_;
    auto n = testing::NewNode(std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().Message();
    if (listen) {
      EXPECT_TRUE((*n)->Listen().ok());
    }
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }
  // `from` knows `to`'s addresses.
  static void Introduce(Node& from, Node& to) {
    from.ps->AddAddrs(to.id, to.swarm->ListenAddresses(), peerstore::TTLPermanent);
  }
  // A raw stream from `from`'s swarm, outside any host negotiation.
  static std::shared_ptr<network::Stream> RawStream(Node& from, Node& to) {
    Introduce(from, to);
    auto s = from.swarm->NewStream(Ctx(), to.id);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  std::shared_ptr<p2p::testing::MemoryNetwork> net_ = p2p::testing::MemoryNetwork::New();
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(BasicHostTest, InboundNegotiationRefusals) {
  // Each row: what the serving node refuses, what the client proposes, and the reset
  // the client must see.
  struct Row {
    const char* name;
    p2p::testing::ResourceRefusals refusals;
    std::string propose;
    network::StreamErrorCode code;
  };
  p2p::testing::ResourceRefusals refuseProtocol;
  refuseProtocol.set_protocol = true;
  const Row rows[] = {
      {"unregistered protocol", {}, "/unknown/1.0.0", network::kStreamProtocolNegotiationFailed},
      {"protocol scope refused", refuseProtocol, kEcho, network::kStreamResourceLimitExceeded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    util::ScopedLogCapture logs;
    NodeOptions so;
    so.swarmOptions.push_back(swarm::WithResourceManager(p2p::testing::RefusingResourceManager::New(row.refusals)));
    Node& server = Make(std::move(so));
    server.host->SetStreamHandler(kEcho, Echo);
    Node& client = Make({}, false);
    auto s = RawStream(client, server);
    ASSERT_TRUE(s);
    auto sel = multistream::SelectOneOf({row.propose}, *s);
    if (row.code == network::kStreamProtocolNegotiationFailed) {
      // Answered "na"; the client gives up and ends its side.
      ASSERT_FALSE(sel.ok());
      EXPECT_NE(sel.error().As<multistream::NotSupportedError>(), nullptr) << sel.error().Message();
      ASSERT_TRUE(s->CloseWrite().ok());
    }
    // The echo may be overtaken by the reset that follows it.
    auto err = row.code == network::kStreamResourceLimitExceeded && !sel.ok() ? sel.error() : ReadToError(*s);
    EXPECT_TRUE(IsResetWith(err, row.code)) << err.Message();
    const char* line = row.code == network::kStreamProtocolNegotiationFailed ? "protocol EOF: " : "error setting stream protocol: ";
    EXPECT_TRUE(logs.WaitFor(line, Soon()));
  }
}

TEST_F(BasicHostTest, KnownProtocolTravelsWithTheFirstWrite) {
  Node& server = Make();
  server.host->SetStreamHandler(kEcho, Echo);
  std::shared_ptr<RecordingNetwork> rec;
  NodeOptions co;
  co.wrap = [&rec](std::shared_ptr<swarm::Swarm> s) {
    rec = std::make_shared<RecordingNetwork>(s);
    return rec;
  };
  Node& client = Make(std::move(co), false);
  Introduce(client, server);

  // The first stream negotiates, and the peer's support is recorded...
  const std::string protos[] = {kEcho};
  auto first = client.host->NewStream(Ctx(), server.id, protos);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ((*first)->Protocol(), kEcho);
  (void)(*first)->Close();

  // ...so the second sends header, protocol and data in one write.
  auto second = client.host->NewStream(Ctx(), server.id, protos);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ((*second)->Protocol(), kEcho);
  auto w = (*second)->Write(Bytes("hello"));
  EXPECT_FALSE(w.Err);
  EXPECT_EQ(w.N, 5u);
  EXPECT_EQ(ReadN(**second, 5), "hello");
  auto r = rec->Last();
  ASSERT_TRUE(r);
  std::string want;
  multistream::AppendMessage(want, multistream::kProtocolID);
  multistream::AppendMessage(want, kEcho);
  want += "hello";
  std::lock_guard lk(r->mu);
  ASSERT_EQ(r->writes.size(), 1u);
  EXPECT_EQ(r->writes[0], want);
}

TEST_F(BasicHostTest, AStaleKnownProtocolFailsOnTheFirstRead) {
  Node& server = Make();
  Node& client = Make({}, false);
  // Identify replaces what the store knows of the peer: the stale entry goes in after.
  ASSERT_TRUE(client.host->Connect(Ctx(), server.Info()).ok());
  const network::ProtocolID stale[] = {kEcho};
  ASSERT_TRUE(client.ps->AddProtocols(server.id, stale).ok());
  auto s = client.host->NewStream(Ctx(), server.id, stale);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)->Write(Bytes("x")).Err);
  uint8_t b[1];
  auto r = (*s)->Read(b);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.As<multistream::NotSupportedError>(), nullptr) << r.Err.Message();
}

TEST_F(BasicHostTest, ALaterEntryIsAgreedAndRecorded) {
  Node& server = Make();
  server.host->SetStreamHandler(kEcho, Echo);
  Node& client = Make({}, false);
  Introduce(client, server);
  const std::string protos[] = {"/nope/1.0.0", "/nope/2.0.0", kEcho};
  auto s = client.host->NewStream(Ctx(), server.id, protos);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Protocol(), kEcho);
  EXPECT_FALSE((*s)->Write(Bytes("abc")).Err);
  EXPECT_EQ(ReadN(**s, 3), "abc");
  auto known = client.ps->SupportsProtocols(server.id, protos);
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, std::vector<network::ProtocolID>{kEcho});
}

TEST_F(BasicHostTest, NegotiationTimeOutBoundsOnlyStreamsWithoutADeadline) {
  // Once identify has run, the server's swarm takes streams and never answers.
  Node& server = Make();
  struct Held {
    std::mutex mu;
    bool hold = false;
    std::vector<std::shared_ptr<network::Stream>> streams;
  };
  auto held = std::make_shared<Held>();  // shared with the handler, which may run late
  std::weak_ptr<BasicHost> serverHost = server.host;
  server.swarm->SetStreamHandler([held, serverHost](std::shared_ptr<network::Stream> s) {
    std::unique_lock lk(held->mu);
    if (held->hold) {
      held->streams.push_back(std::move(s));
      return;
    }
    lk.unlock();
    if (auto h = serverHost.lock()) h->newStreamHandler(std::move(s));
  });
  constexpr auto kNegTimeout = 300ms;
  NodeOptions co;
  co.host.NegotiationTimeout = kNegTimeout;
  Node& client = Make(std::move(co), false);
  ASSERT_TRUE(client.host->Connect(Ctx(), server.Info()).ok());
  {
    std::lock_guard lk(held->mu);
    held->hold = true;
  }
  const std::string protos[] = {kEcho};

  auto start = std::chrono::steady_clock::now();
  auto s = client.host->NewStream(nullptr, server.id, protos);
  ASSERT_FALSE(s.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kNegTimeout);
  EXPECT_TRUE(util::Is(s.error(), util::ErrDeadlineExceeded)) << s.error().Message();
  EXPECT_NE(s.error().Message().find("failed to negotiate protocol"), std::string::npos) << s.error().Message();

  // A caller's own deadline replaces the time-out.
  constexpr auto kOwn = 3 * kNegTimeout;
  start = std::chrono::steady_clock::now();
  auto s2 = client.host->NewStream(util::WithTimeout(nullptr, kOwn).first, server.id, protos);
  ASSERT_FALSE(s2.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kOwn);
  std::lock_guard lk(held->mu);
  for (auto& h : held->streams) (void)h->Reset();
  held->streams.clear();  // they hold the swarm, which holds the handler
}

// Over QUIC, whose streams read on readiness: streams whose peer stops inside its
// first message hold none of the host's threads while they wait, a stream that speaks is served
// meanwhile, and the negotiation time-out resets the silent ones.
TEST_F(BasicHostTest, SilentInboundStreamsHoldNoThread) {
  util::BlockingPool pool({.max_threads = 64, .max_queue = 64, .idle_timeout = 1h, .name = "server host"});
  NodeOptions so;
  so.kind = testing::Kind::QUIC;
  so.host.Pool = &pool;
  so.host.NegotiationTimeout = 5s;
  Node& server = Make(std::move(so));
  server.host->SetStreamHandler(kEcho, Echo);
  NodeOptions co;
  co.kind = testing::Kind::QUIC;
  Node& client = Make(std::move(co), false);
  ASSERT_TRUE(client.host->Connect(Ctx(), server.Info()).ok());

  constexpr int kSilent = 48;
  std::vector<std::shared_ptr<network::Stream>> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto s = RawStream(client, server);
    ASSERT_TRUE(s);
    // The first byte of a header whose rest never comes.
    ASSERT_FALSE(s->Write(Bytes("\x13")).Err);
    silent.push_back(std::move(s));
  }
  const std::string protos[] = {kEcho};
  auto talk = client.host->NewStream(Ctx(), server.id, protos);
  ASSERT_TRUE(talk.ok()) << talk.error().Message();
  ASSERT_FALSE((*talk)->Write(Bytes("ping")).Err);
  EXPECT_EQ(ReadN(**talk, 4), "ping");
  EXPECT_LE(pool.Threads(), 16u) << "the silent streams hold no pool threads";
  // Served while every silent stream still waits: none was reset yet.
  for (auto& s : silent) {
    uint8_t buf[64];
    network::IOResult r;
    do {
      r = s->TryRead(buf);
    } while (r.N > 0);
    EXPECT_FALSE(r.Err) << r.Err.Message();
  }

  for (auto& s : silent) {
    // The server's header came at once; then the time-out's reset.
    auto err = ReadToError(*s);
    EXPECT_TRUE(IsResetWith(err, network::kStreamProtocolNegotiationFailed)) << err.Message();
  }
  (void)(*talk)->Close();
}

// Over QUIC: identify pushes and pings whose peer goes silent once the protocol is
// chosen hold none of the host's threads while they wait (the pool's idle threads all
// leave, though no silent stream has ended), and the host still answers pings.
TEST_F(BasicHostTest, SilentPushAndPingStreamsHoldNoThread) {
  util::BlockingPool pool({.max_threads = 64, .max_queue = 64, .idle_timeout = 100ms, .name = "server host"});
  NodeOptions so;
  so.kind = testing::Kind::QUIC;
  so.host.Pool = &pool;
  so.host.EnablePing = true;
  // Longer than the test: a handler that held its thread while silent would keep it.
  so.host.PingOptions.idleTimeout = 1h;
  so.host.PingOptions.streamLimit = 1h;
  Node& server = Make(std::move(so));
  NodeOptions co;
  co.kind = testing::Kind::QUIC;
  co.host.EnablePing = true;
  Node& client = Make(std::move(co), false);
  ASSERT_TRUE(client.host->Connect(Ctx(), server.Info()).ok());

  constexpr int kSilentEach = 24;
  std::vector<std::shared_ptr<network::Stream>> silent;
  for (const std::string& proto : {std::string(ping::ID), std::string(identify::IDPush)}) {
    for (int i = 0; i < kSilentEach; ++i) {
      auto s = RawStream(client, server);
      ASSERT_TRUE(s);
      auto sel = multistream::SelectOneOf({proto}, *s);
      ASSERT_TRUE(sel.ok()) << proto << ": " << sel.error().Message();
      silent.push_back(std::move(s));
    }
  }
  // More than the peer's share of the pool would hold.
  EXPECT_TRUE(pool.WaitForThreadsAtMost(2, Soon())) << pool.Threads() << " threads stay";

  auto [ctx, cancel] = util::WithCancel(Ctx());
  auto results = client.host->PingService()->Ping(ctx, server.id);
  auto r = results->Recv(Soon());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Error) << r->Error.Message();
  cancel();

  for (auto& s : silent) {
    uint8_t buf[8];
    auto got = s->TryRead(buf);
    EXPECT_EQ(got.N, 0u);
    EXPECT_FALSE(got.Err) << got.Err.Message();  // still served, not ended
    (void)s->Reset();
  }
}

// Over QUIC: identify pushes to a peer that takes their streams but never answers the
// negotiation hold none of the host's threads while they wait, and a push that is
// answered is still sent.
TEST_F(BasicHostTest, PushesToASilentPeerHoldNoThread) {
  util::BlockingPool pool({.max_threads = 64, .max_queue = 64, .idle_timeout = 100ms, .name = "server host"});
  NodeOptions so;
  so.kind = testing::Kind::QUIC;
  so.host.Pool = &pool;
  Node& server = Make(std::move(so));
  NodeOptions co;
  co.kind = testing::Kind::QUIC;
  Node& client = Make(std::move(co), false);
  const auto addr = server.Info().Addrs.at(0);
  auto t = client.swarm->TransportForDialing(addr);
  ASSERT_TRUE(t);
  // Connections outside the client's swarm: only the test reads their streams. More
  // than the peer's share of the pool.
  constexpr int kConns = 24;
  std::vector<std::shared_ptr<transport::CapableConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto c = t->Dial(Ctx(), addr, server.id);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conns.push_back(*c);
  }
  // Each connection carries the identify request (so the server knows it), then, once
  // the server's protocols change, the push's proposal. A push of an earlier change
  // (the server's addresses) may come first: it waits the same way.
  std::vector<std::shared_ptr<network::MuxedStream>> held, pushes(conns.size());
  auto acceptUntil = [&](size_t i, std::string_view want) {
    for (;;) {
      auto s = conns[i]->AcceptStream();
      ASSERT_TRUE(s.ok()) << s.error().Message();
      held.push_back(*s);
      auto header = multistream::ReadMessage(**s);
      auto proto = multistream::ReadMessage(**s);
      ASSERT_TRUE(header.ok() && proto.ok());
      if (*proto == identify::IDPush && !pushes[i]) pushes[i] = *s;
      if (*proto == want) return;
    }
  };
  for (size_t i = 0; i < conns.size(); ++i) ASSERT_NO_FATAL_FAILURE(acceptUntil(i, identify::ID));
  server.host->SetStreamHandler("/test/changed/1.0.0", [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!pushes[i]) {
      ASSERT_NO_FATAL_FAILURE(acceptUntil(i, identify::IDPush));
    }
  }
  EXPECT_TRUE(pool.WaitForThreadsAtMost(2, Soon())) << pool.Threads() << " threads stay";

  // Answered, the push comes and its stream ends.
  std::string answer;
  multistream::AppendMessage(answer, multistream::kProtocolID);
  multistream::AppendMessage(answer, identify::IDPush);
  ASSERT_FALSE(pushes[0]->Write(Bytes(answer)).Err);
  uint8_t buf[4096];
  size_t got = 0;
  util::Error end;
  while (!end) {
    auto r = pushes[0]->Read(buf);
    got += r.N;
    end = r.Err;
  }
  EXPECT_TRUE(util::Is(end, manet::ErrEOF)) << end.Message();
  EXPECT_GT(got, 0u);

  for (size_t i = 1; i < pushes.size(); ++i) {
    auto r = pushes[i]->TryRead(buf);
    EXPECT_EQ(r.N, 0u);
    EXPECT_FALSE(r.Err) << r.Err.Message();  // still waiting, not ended
  }
  for (auto& s : held) (void)s->Reset();
}

TEST_F(BasicHostTest, NoDialToAnUnconnectedPeerFails) {
  Node& server = Make();
  Node& client = Make({}, false);
  Introduce(client, server);
  const std::string protos[] = {kEcho};
  auto s = client.host->NewStream(network::WithNoDial(Ctx(), "test"), server.id, protos);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "connection failed");
  EXPECT_EQ(client.swarm->Connectedness(server.id), network::Connectedness::NotConnected);
}

TEST_F(BasicHostTest, ConnectRedialsAPeerReachedOnlyOverALimitedConnection) {
  Node& server = Make();
  std::shared_ptr<RecordingNetwork> rec;
  NodeOptions co;
  co.relay = true;
  co.wrap = [&rec](std::shared_ptr<swarm::Swarm> s) {
    rec = std::make_shared<RecordingNetwork>(s);
    return rec;
  };
  Node& client = Make(std::move(co), false);
  auto lim = client.relay->Dial(Ctx(), server.swarm->ListenAddresses()[0], server.id);
  ASSERT_TRUE(lim.ok()) << lim.error().Message();
  ASSERT_TRUE(client.swarm->AddConn(*lim, network::Direction::Outbound).ok());
  ASSERT_EQ(client.swarm->Connectedness(server.id), network::Connectedness::Limited);

  const peer::AddrInfo info = server.Info();
  // Each row: the markers on the context and whether Connect must dial.
  struct Row {
    const char* name;
    std::function<util::ContextPtr(util::ContextPtr)> mark;
    bool dials;
  };
  const Row rows[] = {
      {"limited connection, no marker", [](auto c) { return c; }, true},
      {"limited connection allowed", [](auto c) { return network::WithAllowLimitedConn(c, "test"); }, false},
      {"force direct", [](auto c) { return network::WithForceDirectDial(c, "test"); }, true},
      // Now directly connected: only force-direct still dials.
      {"connected, no marker", [](auto c) { return c; }, false},
      {"connected, force direct", [](auto c) { return network::WithForceDirectDial(c, "test"); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = rec->dials.load();
    auto st = client.host->Connect(row.mark(Ctx()), info);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(rec->dials.load() - before, row.dials ? 1 : 0);
  }
  EXPECT_EQ(client.swarm->Connectedness(server.id), network::Connectedness::Connected);
}

TEST_F(BasicHostTest, HandlerRegistrationsEmitTheirEvents) {
  Node& server = Make();
  auto sub = server.bus->Subscribe({event::TypeOf<event::EvtLocalProtocolsUpdated>()}, {eventbus::BufSize(16)});
  ASSERT_TRUE(sub.ok());
  auto next = [&]() -> event::EvtLocalProtocolsUpdated {
    for (;;) {
      auto v = (*sub)->Out().Recv(Soon());
      if (!v.ok()) return {};
      auto e = std::any_cast<event::EvtLocalProtocolsUpdated>(*v);
      // The stateful emitter first hands over its last event (from construction and
      // Start: the services' own handlers).
      const bool own = e.Added.size() == 1 && (e.Added[0] == ping::ID || e.Added[0] == identify::ID ||
                                               e.Added[0] == identify::IDPush);
      if (!own) return e;
    }
  };
  std::atomic<int> which{0};
  server.host->SetStreamHandler(kEcho, [&](std::shared_ptr<network::Stream> s) { which = 1; (void)s->Reset(); });
  server.host->SetStreamHandler(kEcho, [&](std::shared_ptr<network::Stream> s) {
    which = 2;
    Echo(std::move(s));
  });
  server.host->RemoveStreamHandler("/never/registered");
  EXPECT_EQ(next().Added, std::vector<std::string>{kEcho});
  EXPECT_EQ(next().Added, std::vector<std::string>{kEcho});
  EXPECT_EQ(next().Removed, std::vector<std::string>{"/never/registered"});
  auto protos = server.host->Mux()->Protocols();
  EXPECT_EQ(std::count(protos.begin(), protos.end(), kEcho), 1);

  Node& client = Make({}, false);
  Introduce(client, server);
  const std::string want[] = {kEcho};
  auto s = client.host->NewStream(Ctx(), server.id, want);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)->Write(Bytes("z")).Err);
  EXPECT_EQ(ReadN(**s, 1), "z");
  EXPECT_EQ(which.load(), 2);
}

TEST_F(BasicHostTest, AddressChangesResealTheRecordAndEmit) {
  NodeOptions o;
  Node& n = Make(std::move(o), false);
  auto sub = n.bus->Subscribe({event::TypeOf<event::EvtLocalAddressesUpdated>()}, {eventbus::BufSize(16)});
  ASSERT_TRUE(sub.ok());
  // Waits for an event that lists `count` current addresses.
  auto waitFor = [&](size_t count) -> std::optional<event::EvtLocalAddressesUpdated> {
    for (;;) {
      auto v = (*sub)->Out().Recv(Soon());
      if (!v.ok()) return std::nullopt;
      auto e = std::any_cast<event::EvtLocalAddressesUpdated>(*v);
      if (e.Current.size() == count) return e;
    }
  };
  ASSERT_TRUE(n.Listen().ok());
  auto first = waitFor(1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Diffs);
  EXPECT_EQ(first->Current[0].Action, event::AddrAction::Added);
  ASSERT_TRUE(first->SignedPeerRecord);
  peer::PeerRecord rec;
  ASSERT_TRUE(first->SignedPeerRecord->TypedRecord(rec).ok());
  EXPECT_EQ(rec.Addrs, n.host->Addrs());
  const uint64_t firstSeq = rec.Seq;

  ASSERT_TRUE(n.Listen().ok());
  auto second = waitFor(2);
  ASSERT_TRUE(second);
  int maintained = 0, added = 0;
  for (const auto& u : second->Current) {
    maintained += u.Action == event::AddrAction::Maintained;
    added += u.Action == event::AddrAction::Added;
  }
  EXPECT_EQ(maintained, 1);
  EXPECT_EQ(added, 1);
  ASSERT_TRUE(second->SignedPeerRecord->TypedRecord(rec).ok());
  EXPECT_EQ(rec.Addrs.size(), 2u);
  EXPECT_GT(rec.Seq, firstSeq);
  // The peer store holds the newest record.
  auto stored = peerstore::GetCertifiedAddrBook(n.ps)->GetPeerRecord(n.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(record::Equal(stored.get(), second->SignedPeerRecord.get()));

  // Nothing changed: no event.
  n.host->SignalAddressChange();
  EXPECT_FALSE((*sub)->Out().Recv(std::chrono::steady_clock::now() + 200ms).ok());
}

// Counts the closes a host makes of its connection manager.
struct CountingConnMgr final : connmgr::ConnManager {
  connmgr::NullConnMgr null;
  std::atomic<int> closes{0};
  util::Status CheckLimit(const connmgr::GetConnLimiter& l) override { return null.CheckLimit(l); }
  util::Status Close() override {
    ++closes;
    return {};
  }
  std::optional<connmgr::TagInfo> GetTagInfo(const peer::ID& p) override { return null.GetTagInfo(p); }
  bool IsProtected(const peer::ID& p, const std::string& t) override { return null.IsProtected(p, t); }
  std::shared_ptr<network::Notifiee> Notifee() override { return null.Notifee(); }
  void Protect(const peer::ID&, const std::string&) override {}
  void TagPeer(const peer::ID&, const std::string&, intptr_t) override {}
  void TrimOpenConns(const util::ContextPtr&) override {}
  bool Unprotect(const peer::ID&, const std::string&) override { return false; }
  void UntagPeer(const peer::ID&, const std::string&) override {}
  void UpsertTag(const peer::ID&, const std::string&, const std::function<intptr_t(intptr_t)>&) override {}
};

TEST_F(BasicHostTest, ConcurrentAndRepeatedClosesTearDownOnce) {
  auto cm = std::make_shared<CountingConnMgr>();
  NodeOptions o;
  o.host.ConnManager = cm;
  Node& n = Make(std::move(o));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += n.host->Close().ok(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(n.host->Close().ok());
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(cm->closes.load(), 1);
  EXPECT_TRUE(n.swarm->ListenAddresses().empty());
}

TEST_F(BasicHostTest, AFailedConstructionUndoesWhatItBuilt) {
  // A peer store without the node's private key: the signed record cannot be made.
  auto kp = *crypto::GenerateEd25519Key();
  auto id = *peer::IDFromPublicKey(*kp.pub);
  auto ps = *peerstore::NewPeerstore();
  auto bus = eventbus::NewBus();
  auto sw = *swarm::Swarm::New(id, ps, bus);
  auto cm = std::make_shared<CountingConnMgr>();
  HostOpts o;
  o.EventBus = bus;
  o.ConnManager = cm;
  o.EnablePing = true;
  auto h = BasicHost::NewHost(sw, &o);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "unable to access host key");
  // The host's emitters were closed again: the bus no longer knows their types.
  for (auto t : bus->GetAllEventTypes()) {
    EXPECT_NE(t, event::TypeOf<event::EvtLocalProtocolsUpdated>());
    EXPECT_NE(t, event::TypeOf<event::EvtLocalAddressesUpdated>());
  }
  EXPECT_EQ(cm->closes.load(), 0);  // never reached
  (void)sw->Close();
}

}  // namespace
}  // namespace p2p::basichost
