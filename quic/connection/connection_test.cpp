// End-to-end tests of QUIC connections: a client and a server connection on real UDP
// sockets on the loopback (IPv4 and IPv6), each endpoint with its own reader thread.
#include <openssl/evp.h>


#include <cstring>
#include <deque>

#include "util/executor.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "platform/testing/self_figures.h"
#include "platform/testing/udp_relay.h"
#include "quic/connection/loopback_harness.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/packing/path_manager.h"
#include "quic/quicvarint/varint.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::UDPRelay;
using vantle::util::Background;
using vantle::util::Error;
using vantle::util::Status;
using vantle::util::testutil::kSoonAfter;
using vantle::util::testutil::Soon;

// The server's connections, in arrival order.
class ServerConns {
 public:
  void Add(Conn c) {
    std::lock_guard l(mu_);
    conns_.push_back(std::move(c));
    cv_.notify_all();
  }
  // The next connection, or none after `limit`.
  std::optional<Conn> Next(std::chrono::milliseconds limit = kSoonAfter) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !conns_.empty(); })) return std::nullopt;
    Conn c = conns_.front();
    conns_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> conns_;
};

// Records which encryption levels a connection dropped and the MTU it settled on.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool handshakeDropped = false;
  protocol::ByteCount mtu = 0;
  bool mtuDone = false;
  int pingsSent = 0;
  int queueDrops = 0;  // datagrams refused by a full receive queue

  std::shared_ptr<logging::ConnectionTracer> Tracer() {
    auto t = std::make_shared<logging::ConnectionTracer>();
    t->DroppedEncryptionLevel = [this](protocol::EncryptionLevel l) {
      std::lock_guard g(mu);
      if (l == protocol::EncryptionLevel::Handshake) handshakeDropped = true;
      cv.notify_all();
    };
    t->DroppedPacket = [this](logging::PacketType, protocol::PacketNumber, protocol::ByteCount,
                              logging::PacketDropReason r) {
      std::lock_guard g(mu);
      if (r == logging::PacketDropReason::DoSPrevention) ++queueDrops;
    };
    t->UpdatedMTU = [this](protocol::ByteCount size, bool done) {
      std::lock_guard g(mu);
      mtu = size;
      mtuDone = mtuDone || done;
      cv.notify_all();
    };
    t->SentShortHeaderPacket = [this](const logging::ShortHeader&, protocol::ByteCount, protocol::ECN,
                                      const wire::AckFrame*, const logging::Frames& frames) {
      std::lock_guard g(mu);
      for (const auto& f : frames) pingsSent += std::holds_alternative<wire::PingFrame>(f) ? 1 : 0;
    };
    return t;
  }
  template <class Pred>
  bool WaitFor(Pred p, std::chrono::milliseconds limit = kSoonAfter) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return p(*this); });
  }
};

Config BaseConfig() {
  Config c;
  c.EnableDatagrams = true;
  return c;
}

// A connected pair on one address family.
struct Pair {
  ServerConns accepted;
  Events serverEvents, clientEvents;
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  Conn c, s;
  std::function<std::shared_ptr<sendConn>(std::shared_ptr<sendConn>)> wrapClientSend;

  bool Connect(bool v6, Config clientCfg = BaseConfig(), Config serverCfg = BaseConfig()) {
    serverCfg.Tracer = [this](auto&&...) { return serverEvents.Tracer(); };
    if (!clientCfg.Tracer) clientCfg.Tracer = [this](auto&&...) { return clientEvents.Tracer(); };
    server = std::make_unique<Server>(v6, serverCfg, [this](Conn x) { accepted.Add(std::move(x)); });
    client = std::make_unique<Client>(v6);
    client->wrapSend = wrapClientSend;
    c = client->Dial(server->Ep().Addr(), clientCfg);
    auto sc = accepted.Next();
    if (!sc) return false;
    s = *sc;
    return c.conn->HandshakeComplete()->Wait(Soon()) &&
           s.conn->HandshakeComplete()->Wait(Soon());
  }
  void Close() {
    if (c.conn) (void)c.conn->CloseWithError(0, "");
    if (s.conn) (void)s.conn->CloseWithError(0, "");
    if (c.conn) {
      EXPECT_TRUE(c.ended->Wait(kSoonAfter));
    }
    if (s.conn) {
      EXPECT_TRUE(s.ended->Wait(kSoonAfter));
    }
    client.reset();
    server.reset();
  }
};

std::string Sha256(std::span<const uint8_t> b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

class ConnectionTest : public ::testing::TestWithParam<bool> {};  // IPv6?

INSTANTIATE_TEST_SUITE_P(Families, ConnectionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// The default version list dials version 1; {v2, v1} dials version 2. Both sides
// report the ALPN protocol and confirm the handshake (the Handshake keys go).
TEST_P(ConnectionTest, HandshakeWithBothVersions) {
  struct Case {
    std::vector<protocol::Version> versions;
    protocol::Version want;
  };
  for (const auto& tc : {Case{{}, protocol::Version1}, Case{{protocol::Version2, protocol::Version1}, protocol::Version2}}) {
    SCOPED_TRACE(tc.want.String());
    Pair p;
    Config cc = BaseConfig();
    cc.Versions = tc.versions;
    ASSERT_TRUE(p.Connect(GetParam(), cc));
    for (auto* conn : {p.c.conn.get(), p.s.conn.get()}) {
      auto st = conn->ConnectionState();
      EXPECT_EQ(st.Version, tc.want);
      EXPECT_EQ(st.TLS.NegotiatedProtocol, kALPN);
      EXPECT_TRUE(st.TLS.HandshakeComplete);
      EXPECT_TRUE(st.SupportsDatagrams);
    }
    for (auto* ev : {&p.clientEvents, &p.serverEvents}) {
      const bool confirmed = ev->WaitFor([](Events& e) { return e.handshakeDropped; });
      EXPECT_TRUE(confirmed) << "handshake not confirmed";
    }
    p.Close();
  }
}

// 10 MB through a stream and back, compared by SHA-256.
TEST_P(ConnectionTest, StreamEcho10MB) {
  Pair p;
  ASSERT_TRUE(p.Connect(GetParam()));
  std::vector<uint8_t> data(10 * 1000 * 1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);

  std::thread echo([&] {
    auto str = p.s.conn->AcceptStream(Background());
    ASSERT_TRUE(str.ok()) << str.error();
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = (*str)->Read(buf);
      if (r.N > 0) {
        auto w = (*str)->Write(std::span(buf).first(r.N));
        ASSERT_FALSE(w.Err) << w.Err;
      }
      if (r.Err) {
        ASSERT_TRUE(vantle::util::Is(r.Err, quicvarint::ErrEOF)) << r.Err;
        break;
      }
    }
    ASSERT_TRUE((*str)->Close().ok());
  });
  auto str = p.c.conn->OpenStreamSync(Background());
  ASSERT_TRUE(str.ok()) << str.error();
  std::thread writer([&] {
    auto w = (*str)->Write(data);
    EXPECT_FALSE(w.Err) << w.Err;
    EXPECT_TRUE((*str)->Close().ok());
  });
  std::vector<uint8_t> got;
  got.reserve(data.size());
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = (*str)->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.N));
    if (r.Err) {
      EXPECT_TRUE(vantle::util::Is(r.Err, quicvarint::ErrEOF)) << r.Err;
      break;
    }
  }
  writer.join();
  echo.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(Sha256(got), Sha256(data));
  p.Close();
}

// Echoes every datagram the server connection receives, until it closes, and keeps
// the sizes it received.
class DatagramEcho {
 public:
  explicit DatagramEcho(Conn s)
      : t_([this, s] {
          for (;;) {
            auto d = s.conn->ReceiveDatagram(Background());
            if (!d) return;
            {
              std::lock_guard l(mu_);
              sizes_.push_back(d->size());
              cv_.notify_all();
            }
            (void)s.conn->SendDatagram(*d);
          }
        }) {}
  ~DatagramEcho() { t_.join(); }  // after the connection closed

  bool WaitReceived(size_t size, std::chrono::milliseconds limit = kSoonAfter) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return std::find(sizes_.begin(), sizes_.end(), size) != sizes_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> sizes_;
  std::thread t_;
};

// How long a datagram's echo may take before the datagram counts as lost.
constexpr auto kResendAfter = 1s;

// Sends a datagram of n bytes until its echo comes back. DATAGRAM frames are not
// retransmitted and a loaded machine does lose some (a receive queue overflows), so a
// lost one is sent again, and a late echo of another size is skipped.
void RoundTrip(Conn& c, size_t n) {
  std::vector<uint8_t> d(n, static_cast<uint8_t>(n));
  for (const auto until = Soon(); std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(c.conn->SendDatagram(d).ok()) << n;
    auto [ctx, cancel] = vantle::util::WithTimeout(Background(), kResendAfter);
    for (auto got = c.conn->ReceiveDatagram(ctx); got.ok(); got = c.conn->ReceiveDatagram(ctx)) {
      if (*got == d) return;
    }
  }
  FAIL() << "no echo of a " << n << "-byte datagram";
}

void ExpectTooLarge(Conn& c, size_t n, int64_t limit) {
  std::vector<uint8_t> d(n);
  auto st = c.conn->SendDatagram(d);
  ASSERT_FALSE(st.ok()) << n;
  auto* e = st.error().As<DatagramTooLargeError>();
  ASSERT_NE(e, nullptr) << st.error();
  EXPECT_EQ(e->MaxDatagramPayloadSize, limit);
  EXPECT_NE(st.error().Message().find(std::to_string(limit)), std::string::npos) << st.error();
}

// Before path-MTU discovery grew the path, the limit is the initial packet size less
// 37 (1215 bytes over IPv4, 1195 over IPv6): that much passes before and after the
// first acknowledgement, a byte more is refused with the limit; once discovery grew
// the path, the limit is the new packet size less 37 and datagrams of that size arrive.
struct closeFirst {
  Pair& p;
  ~closeFirst() { p.Close(); }
};

// One datagram in flight at a time, so none is lost for want of queue room: each echo
// comes back, without a resend. The echo is queued while the answering side may be
// sending a short acknowledgement, and with offload on a batch's later packets are held
// to its first one's size: a DATAGRAM frame must wait for a packet with room, not be
// dropped as one that never fits.
TEST_P(ConnectionTest, PingPongDatagramsAllComeBack) {
  Pair p;
  ASSERT_TRUE(p.Connect(GetParam()));
  {
    DatagramEcho echo(p.s);
    closeFirst closer{p};  // before the echo's thread is joined
    for (size_t i = 0; i < 60; ++i) {
      SCOPED_TRACE(i);
      std::vector<uint8_t> d(i % 3 == 0 ? 1100 : 20 + i, static_cast<uint8_t>(i));
      ASSERT_TRUE(p.c.conn->SendDatagram(d).ok());
      auto [ctx, cancel] = vantle::util::WithTimeout(Background(), kSoonAfter);
      auto got = p.c.conn->ReceiveDatagram(ctx);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(*got, d);
    }
  }
}

// What the client's connection writes: each datagram as it leaves, segments of a
// segmented write one by one.
class recordingSendConn final : public sendConn {
 public:
  struct datagram {
    size_t size;
    bool shortHeader;
    uint16_t gso;  // of the write it was part of
    bool confirmed;  // the handshake was confirmed when it was written
  };
  recordingSendConn(std::shared_ptr<sendConn> c, std::atomic<bool>& confirmed) : c_(std::move(c)), confirmed_(confirmed) {}

  void ChangeRemoteAddr(const sockaddr_storage& a, const packetInfo& i) override { c_->ChangeRemoteAddr(a, i); }
  Status Close() override { return c_->Close(); }
  sockaddr_storage LocalAddr() const override { return c_->LocalAddr(); }
  sockaddr_storage RemoteAddr() const override { return c_->RemoteAddr(); }
  Status Write(std::span<const uint8_t> b, uint16_t gso, protocol::ECN ecn) override {
    Status st = c_->Write(b, gso, ecn);
    if (st) record(b, gso);
    return st;
  }
  batchResult WriteBatch(std::span<const outDatagram> d) override {
    auto r = c_->WriteBatch(d);
    for (size_t i = 0; i < r.taken; ++i) record(d[i].b, 0);
    return r;
  }
  Status WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) override { return c_->WriteTo(b, addr); }
  connCapabilities capabilities() const override { return c_->capabilities(); }
  void NotifyWritable(vantle::util::MonoTime d, std::function<void(Status)> cb) override {
    c_->NotifyWritable(d, std::move(cb));
  }
  std::vector<datagram> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  void record(std::span<const uint8_t> b, uint16_t gso) {
    std::lock_guard l(mu_);
    const size_t step = gso ? gso : b.size();
    for (size_t off = 0; off < b.size(); off += step) {
      written_.push_back({std::min(step, b.size() - off), (b[off] & 0x80) == 0, gso, confirmed_.load()});
    }
  }
  std::shared_ptr<sendConn> c_;
  std::atomic<bool>& confirmed_;
  std::mutex mu_;
  std::vector<datagram> written_;
};

// With offload, a bulk transfer leaves in segmented writes, only once the handshake is
// confirmed; without it (CORVANE_DISABLE_GSO) none is segmented. Either way the 1-RTT
// datagrams that leave are exactly the packets registered, one each, in order.
TEST_P(ConnectionTest, SegmentedWritesCarryTheRegisteredPackets) {
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "offload" : "CORVANE_DISABLE_GSO");
    if (!gso) ::setenv("CORVANE_DISABLE_GSO", "1", 1);
    std::atomic<bool> confirmed{false};
    std::mutex mu;
    std::vector<size_t> registered;  // 1-RTT packet sizes, from confirmation on
    std::shared_ptr<recordingSendConn> rec;
    Pair p;
    p.wrapClientSend = [&](std::shared_ptr<sendConn> c) {
      rec = std::make_shared<recordingSendConn>(std::move(c), confirmed);
      return rec;
    };
    Config cfg = BaseConfig();
    cfg.Tracer = [&](auto&&...) {
      auto t = p.clientEvents.Tracer();
      t->DroppedEncryptionLevel = [&](protocol::EncryptionLevel l) {
        if (l == protocol::EncryptionLevel::Handshake) confirmed = true;
      };
      t->SentShortHeaderPacket = [&](const logging::ShortHeader&, protocol::ByteCount size, protocol::ECN,
                                     const wire::AckFrame*, const logging::Frames&) {
        std::lock_guard l(mu);
        if (confirmed) registered.push_back(size);
      };
      return t;
    };
    const bool connected = p.Connect(GetParam(), cfg);
    ::unsetenv("CORVANE_DISABLE_GSO");
    ASSERT_TRUE(connected);
    ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return confirmed.load(); }));
    std::vector<uint8_t> data(2 << 20, 0x5a);
    std::thread reader([&] {
      auto str = p.s.conn->AcceptUniStream(Background());
      ASSERT_TRUE(str.ok()) << str.error();
      std::vector<uint8_t> buf(64 * 1024);
      size_t got = 0;
      for (;;) {
        auto r = (*str)->Read(buf);
        got += r.N;
        if (r.Err) break;
      }
      EXPECT_EQ(got, data.size());
    });
    auto str = p.c.conn->OpenUniStreamSync(Background());
    ASSERT_TRUE(str.ok()) << str.error();
    EXPECT_FALSE((*str)->Write(data).Err);
    EXPECT_TRUE((*str)->Close().ok());
    reader.join();
    p.Close();

    std::vector<size_t> shortDatagrams;
    size_t segmented = 0;
    for (const auto& d : rec->Written()) {
      if (d.gso) {
        ++segmented;
        EXPECT_TRUE(d.confirmed) << "a segmented write before the handshake was confirmed";
        EXPECT_TRUE(d.shortHeader);
        EXPECT_LE(d.size, d.gso);
      }
      if (d.shortHeader) shortDatagrams.push_back(d.size);
    }
    EXPECT_EQ(segmented > 0, gso);
    std::lock_guard l(mu);
    ASSERT_GE(shortDatagrams.size(), registered.size());
    EXPECT_TRUE(std::equal(registered.begin(), registered.end(), shortDatagrams.end() - registered.size()))
        << "the datagrams written are not the packets registered";
  }
}

// A burst handed over at once counts datagram by datagram against the 256 a connection
// queues: what does not fit is dropped, and the connection goes on.
TEST_P(ConnectionTest, BurstHandOffKeepsTheQueueBound) {
  Pair p;
  ASSERT_TRUE(p.Connect(GetParam()));
  std::vector<receivedPacket> burst(300);
  for (auto& d : burst) {
    d.buffer = getPacketBuffer();
    ASSERT_TRUE(d.buffer.SetLen(100));
    std::memset(d.buffer.Data(), 0x41, 100);  // a short header of no key phase this connection can open
    d.data = d.buffer.Bytes();
    d.remoteAddr = p.client->Ep().Addr();
    d.rcvTime = std::chrono::steady_clock::now();
  }
  p.s.conn->handlePackets(burst);
  {
    std::lock_guard l(p.serverEvents.mu);
    EXPECT_GE(p.serverEvents.queueDrops, 300 - 256);
  }
  auto out = p.c.conn->OpenUniStreamSync(Background());
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_FALSE((*out)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("alive"), 5)).Err);
  ASSERT_TRUE((*out)->Close().ok());
  auto in = p.s.conn->AcceptUniStream(Background());
  ASSERT_TRUE(in.ok()) << in.error();
  std::string got;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto r = (*in)->Read(buf);
    got.append(buf.begin(), buf.begin() + static_cast<long>(r.N));
    if (r.Err) break;
  }
  EXPECT_EQ(got, "alive");
  p.Close();
}

TEST_P(ConnectionTest, DatagramLimits) {
  const size_t initialLimit = GetParam() ? 1195 : 1215;
  {
    // Without path-MTU discovery no probe can raise the bound while the test runs.
    Config noDiscovery = BaseConfig();
    noDiscovery.DisablePathMTUDiscovery = true;
    Pair p;
    ASSERT_TRUE(p.Connect(GetParam(), noDiscovery, noDiscovery));
    DatagramEcho echo(p.s);
    closeFirst closer{p};
    ExpectTooLarge(p.c, initialLimit + 1, static_cast<int64_t>(initialLimit));
    RoundTrip(p.c, initialLimit);
    RoundTrip(p.c, initialLimit);  // the first one's echo acknowledged 1-RTT packets
    ExpectTooLarge(p.c, initialLimit + 1, static_cast<int64_t>(initialLimit));
  }
  Pair p;
  ASSERT_TRUE(p.Connect(GetParam()));
  DatagramEcho echo(p.s);
  closeFirst closer{p};

  // Probes ride on the connection's sending: keep traffic going until both sides'
  // searches ended.
  auto searchDone = [](Events& e) {
    std::lock_guard g(e.mu);
    return e.mtuDone;
  };
  for (int i = 0; i < 200 && !(searchDone(p.clientEvents) && searchDone(p.serverEvents)); ++i) RoundTrip(p.c, 100);
  ASSERT_TRUE(searchDone(p.clientEvents) && searchDone(p.serverEvents)) << "path-MTU discovery did not end";
  protocol::ByteCount mtu;
  {
    std::lock_guard g(p.clientEvents.mu);
    mtu = p.clientEvents.mtu;
  }
  ASSERT_GT(mtu, static_cast<protocol::ByteCount>(initialLimit + 37));
  const auto limit = static_cast<size_t>(mtu - 37);
  // The bound follows at the next acknowledgement: a few round trips at most.
  bool accepted = false;
  for (int i = 0; i < 10 && !accepted; ++i) {
    std::vector<uint8_t> big(limit);
    accepted = p.c.conn->SendDatagram(big).ok();
    if (!accepted) RoundTrip(p.c, 100);
  }
  ASSERT_TRUE(accepted) << "datagram bound did not grow";
  bool arrived = echo.WaitReceived(limit, kResendAfter);
  for (const auto until = Soon(); !arrived && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(p.c.conn->SendDatagram(std::vector<uint8_t>(limit)).ok());  // the first was lost
    arrived = echo.WaitReceived(limit, kResendAfter);
  }
  EXPECT_TRUE(arrived);
  ExpectTooLarge(p.c, limit + 1, static_cast<int64_t>(limit));
}

// The code and reason of CloseWithError reach the peer; each side's context ends with
// the application error, local on one side and remote on the other.
TEST_P(ConnectionTest, CloseWithErrorSeenOnBothSides) {
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "server closes");
    Pair p;
    ASSERT_TRUE(p.Connect(GetParam()));
    Conn& closer = clientCloses ? p.c : p.s;
    Conn& peer = clientCloses ? p.s : p.c;
    ASSERT_TRUE(closer.conn->CloseWithError(0x123, "bye").ok());
    EXPECT_TRUE(closer.conn->Context()->Done()) << "CloseWithError returned before the teardown";
    ASSERT_TRUE(peer.ended->Wait(kSoonAfter));
    for (auto [conn, remote] : {std::pair{&closer, false}, std::pair{&peer, true}}) {
      auto* e = conn->conn->Context()->Cause().As<qerr::ApplicationError>();
      ASSERT_NE(e, nullptr) << conn->conn->Context()->Cause();
      EXPECT_EQ(e->ErrorCode, 0x123u);
      EXPECT_EQ(e->ErrorMessage, "bye");
      EXPECT_EQ(e->Remote, remote);
    }
    // Blocked calls return the close error.
    auto acc = peer.conn->AcceptStream(Background());
    ASSERT_FALSE(acc.ok());
    EXPECT_NE(acc.error().As<qerr::ApplicationError>(), nullptr) << acc.error();
    p.Close();
  }
}

// A server connection refused before it runs (its creator must not block on it)
// still sends CONNECTION_REFUSED: the client ends with that remote transport error.
TEST_P(ConnectionTest, RefusedBeforeRun) {
  ServerConns accepted;
  Server server(GetParam(), BaseConfig(), [&](Conn c) { accepted.Add(std::move(c)); });
  server.refuse = true;
  Client client(GetParam());
  Conn c = client.Dial(server.Ep().Addr(), BaseConfig());
  ASSERT_TRUE(c.ended->Wait(kSoonAfter));
  auto* e = c.cause->As<qerr::TransportError>();
  ASSERT_NE(e, nullptr) << *c.cause;
  EXPECT_EQ(e->ErrorCode, qerr::TransportErrorCode::ConnectionRefused);
  EXPECT_TRUE(e->Remote);
  auto s = accepted.Next();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ended->Wait(kSoonAfter));
}

// A client without a peer ends with the idle time-out about HandshakeIdleTimeout after
// its first Initial; after the handshake, a silent peer ends it after MaxIdleTimeout.
TEST_P(ConnectionTest, IdleTimeout) {
  {
    Endpoint silent(GetParam());  // a socket nobody reads
    Client client(GetParam());
    Config cfg = BaseConfig();
    cfg.HandshakeIdleTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    Conn c = client.Dial(silent.Addr(), cfg);
    ASSERT_TRUE(c.ended->Wait(kSoonAfter));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(c.cause->As<qerr::IdleTimeoutError>(), nullptr) << *c.cause;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
  {
    Pair p;
    Config cfg = BaseConfig();
    cfg.MaxIdleTimeout = 400ms;
    ASSERT_TRUE(p.Connect(GetParam(), cfg, cfg));
    p.server->Ep().Stop();  // the server goes silent
    ASSERT_TRUE(p.c.ended->Wait(kSoonAfter));
    EXPECT_NE(p.c.cause->As<qerr::IdleTimeoutError>(), nullptr) << *p.c.cause;
    p.Close();
  }
}

// With a keep-alive period, PINGs hold an otherwise idle connection open well past
// its idle time-out.
TEST_P(ConnectionTest, KeepAlive) {
  Pair p;
  Config cfg = BaseConfig();
  // Wide margins: a loaded machine can stall both sides for a good part of a second.
  cfg.MaxIdleTimeout = 1500ms;
  Config clientCfg = cfg;
  clientCfg.KeepAlivePeriod = 200ms;
  ASSERT_TRUE(p.Connect(GetParam(), clientCfg, cfg));
  EXPECT_FALSE(p.c.conn->Context()->Wait(std::chrono::steady_clock::now() + 3500ms)) << p.c.conn->Context()->Cause();
  EXPECT_FALSE(p.s.conn->Context()->Done()) << p.s.conn->Context()->Cause();
  {
    std::lock_guard g(p.clientEvents.mu);
    EXPECT_GE(p.clientEvents.pingsSent, 3);
  }
  p.Close();
}

// A client whose first Initial is answered with a Version Negotiation packet: one that
// lists only another configured version makes the dialer recreate the connection with
// it and the next Initial packet number; one without a common version ends it with
// the negotiation error; one that lists the current version is ignored.
TEST_P(ConnectionTest, VersionNegotiation) {
  struct Case {
    const char* name;
    std::vector<protocol::Version> offered;
  };
  const protocol::Version unknown{0x1a2a3a4a};
  for (const auto& tc : {Case{"switch to v2", {protocol::Version2}}, Case{"no common version", {unknown}},
                         Case{"lists ours", {protocol::Version1, protocol::Version2}}}) {
    SCOPED_TRACE(tc.name);
    Endpoint vnServer(GetParam());
    vnServer.Start([&](receivedPacket p) {
      wire::Header hdr;
      std::span<const uint8_t> packet, rest;
      if (!wire::ParsePacket(p.data, hdr, packet, rest).ok()) return;
      auto vn = wire::ComposeVersionNegotiation(protocol::ArbitraryLenConnectionID(hdr.SrcConnectionID.Bytes()),
                                                protocol::ArbitraryLenConnectionID(hdr.DestConnectionID.Bytes()),
                                                tc.offered);
      (void)vnServer.Raw()->WritePacket(vn, p.remoteAddr, {}, 0, protocol::ECN::Unsupported);
    });
    Client client(GetParam());
    Config cfg = BaseConfig();
    cfg.Versions = {protocol::Version1, protocol::Version2};
    cfg.HandshakeIdleTimeout = 300ms;
    Conn c = client.Dial(vnServer.Addr(), cfg);
    ASSERT_TRUE(c.ended->Wait(kSoonAfter));
    const Error& cause = *c.cause;
    if (tc.offered.front() == protocol::Version2) {
      auto* e = cause.As<errCloseForRecreating>();
      ASSERT_NE(e, nullptr) << cause;
      EXPECT_EQ(e->nextVersion, protocol::Version2);
      EXPECT_GT(e->nextPacketNumber, 0);
    } else if (tc.offered.front() == unknown) {
      auto* e = cause.As<qerr::VersionNegotiationError>();
      ASSERT_NE(e, nullptr) << cause;
      EXPECT_NE(std::find(e->Theirs.begin(), e->Theirs.end(), unknown), e->Theirs.end());
    } else {
      // Ignored: the handshake runs out of time. Which timer ends it depends on how
      // the answers fall between them, so either is right.
      EXPECT_TRUE(cause.As<qerr::IdleTimeoutError>() || cause.As<qerr::HandshakeTimeoutError>()) << cause;
    }
    EXPECT_EQ(client.Ep().Map()->NumConnIDs(), 0u) << "IDs of the ended connection stay routed";
  }
}

// A handshake that cannot start ends the connection at once without sending
// anything, but still withdraws its IDs and closes its tracer.
TEST_P(ConnectionTest, HandshakeThatCannotStartReleasesEverything) {
  Endpoint silent(GetParam());
  std::atomic<int> received{0};
  silent.Start([&](receivedPacket) { ++received; });
  Client client(GetParam());
  auto tls = std::make_shared<handshake::TLSConfig>(*ClientTLS());
  tls->CipherSuites = {0x1234};  // no suite QUIC can use
  bool tracerClosed = false;
  Config cfg = BaseConfig();
  cfg.Tracer = [&](auto&&...) {
    auto t = std::make_shared<logging::ConnectionTracer>();
    t->Close = [&] { tracerClosed = true; };
    return t;
  };
  Conn c = client.Dial(silent.Addr(), cfg, tls);
  ASSERT_TRUE(c.ended->Wait(2s));
  EXPECT_TRUE(*c.cause);
  EXPECT_TRUE(c.conn->Context()->Done());
  EXPECT_TRUE(tracerClosed);
  EXPECT_EQ(client.Ep().Map()->NumConnIDs(), 0u);
  // Closing again is harmless and returns at once.
  EXPECT_TRUE(c.conn->CloseWithError(1, "again").ok());
  client.Ep().Stop();  // nothing more can be sent from the client's socket
  silent.Stop();
  EXPECT_EQ(received.load(), 0);
}

// A server connection follows a client whose address changed: it validates the new
// path and then sends there.
TEST_P(ConnectionTest, ServerFollowsRebindingClient) {
  ServerConns accepted;
  Server server(GetParam(), BaseConfig(), [&](Conn c) { accepted.Add(std::move(c)); });
  // The relay's server-facing port changes on SwitchBack, as at a NAT rebinding.
  UDPRelay relay(Loopback(GetParam()), server.Ep().Addr(), UDPRelay::Options{.backSockets = 2});
  relay.Start();
  Client client(GetParam());
  Conn c = client.Dial(relay.Addr(), BaseConfig());
  auto s = accepted.Next();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.conn->HandshakeComplete()->Wait(Soon()));
  struct closeAll {
    Conn &c, &s;
    ~closeAll() {
      (void)c.conn->CloseWithError(0, "");
      (void)s.conn->CloseWithError(0, "");
      EXPECT_TRUE(c.ended->Wait(kSoonAfter));
      EXPECT_TRUE(s.ended->Wait(kSoonAfter));
    }
  };
  DatagramEcho echo(*s);
  closeAll closer{c, *s};
  RoundTrip(c, 200);
  const auto back1 = relay.BackAddr(0), back2 = relay.BackAddr(1);
  auto remote = s->conn->RemoteAddr();
  EXPECT_TRUE(addrsEqual(&remote, &back1)) << addrString(remote);

  relay.SwitchBack(1);
  // The server moves only after validating the new path; give it time on a loaded machine.
  const auto switchDeadline = Soon();
  for (int i = 0; i < 500 && std::chrono::steady_clock::now() < switchDeadline; ++i) {
    RoundTrip(c, 200);
    remote = s->conn->RemoteAddr();
    if (addrsEqual(&remote, &back2)) break;
  }
  EXPECT_TRUE(addrsEqual(&remote, &back2)) << addrString(remote);
  RoundTrip(c, 1000);  // and the path keeps working
}

int CountThreads() { return static_cast<int>(vantle::platform::testing::ThreadCount()); }

// Connections cost no threads of their own: after they closed (and the harness's
// reader threads ended) the process has the threads it had before.
TEST(ConnectionThreads, NoThreadLeftAfterClose) {
  (void)vantle::util::DefaultExecutor();
  (void)vantle::util::DefaultTimerService();
  {
    Pair warm;  // creates the process-wide pools on first use
    ASSERT_TRUE(warm.Connect(false));
    warm.Close();
  }
  const int before = CountThreads();
  {
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 8; ++i) {
      pairs.push_back(std::make_unique<Pair>());
      ASSERT_TRUE(pairs.back()->Connect(i % 2 == 1));
    }
    for (auto& p : pairs) p->Close();
  }
  EXPECT_EQ(CountThreads(), before);
}

}  // namespace
}  // namespace quic::testing
