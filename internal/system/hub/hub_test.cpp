// The hub loop with scripted connections, and with real WebSockets on 127.0.0.1: a
// client that stops reading is closed after the 5 s write deadline while the others
// keep receiving.
#include "internal/system/hub/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "internal/system/hub/beast_websocket.h"
#include "util/testing/test_deadline.h"

namespace vantle::system {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using util::testutil::Soon;
// Without permessage-deflate, which the hub does not need: far fewer templates.
using WebSocket = websocket::stream<beast::tcp_stream, false>;

class FakeConn final : public WebSocketConn {
 public:
  explicit FakeConn(bool fail = false) : fail_(fail) {}
  util::Status WriteText(std::string_view msg, util::MonoTime) override {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.emplace_back(msg);
    return fail_ ? util::Status(util::Error::New("broken pipe")) : util::Status();
  }
  void Close() override { closed_ = true; }
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  bool closed() const { return closed_; }

 private:
  const bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<bool> closed_{false};
};

// Runs a hub's loop on a thread for the life of the object.
struct RunningHub {
  RunningHub() {
    auto [c, cancel_fn] = util::WithCancel(util::Background());
    ctx = c;
    cancel = cancel_fn;
    thread = std::thread([this] { hub.Run(ctx); });
  }
  ~RunningHub() {
    cancel();
    thread.join();
  }
  // Returns once everything offered before has been handled: the loop serves one
  // value at a time, and it takes this one (an unknown connection's unregistration,
  // which writes nothing) only after it has finished the previous one, writes included.
  void Sync() { ASSERT_TRUE(hub.Unregister.Send(std::make_shared<FakeConn>(), Soon()).ok()); }

  WebSocketBroadcast hub;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::thread thread;
};

// An offer gives up after 100 ms by design, and on a loaded machine even an idle loop can
// take longer to get back to its queues; retry until the loop takes it. A refused offer
// is never delivered, so a retry adds no duplicate.
template <class Offer>
bool Taken(Offer offer) {
  const auto end = Soon();
  for (int i = 0; i < 200 && SteadyClock::now() < end; ++i) {
    if (offer()) return true;
  }
  return false;
}

TEST(HubTest, RegisterBroadcastUnregisterAndFailedWrites) {
  RunningHub h;
  EXPECT_TRUE(Taken([&] { return h.hub.OfferBroadcast("to nobody"); }));

  auto good = std::make_shared<FakeConn>();
  auto dead = std::make_shared<FakeConn>(true);
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(good); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(dead); }));
  // Unknown: no change.
  ASSERT_TRUE(Taken([&] { return h.hub.OfferUnregister(std::make_shared<FakeConn>()); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferBroadcast("one"); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferBroadcast("two"); }));
  h.Sync();
  EXPECT_TRUE(dead->closed());  // removed at the first message after its death
  EXPECT_EQ(dead->writes(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(good->writes(), (std::vector<std::string>{"one", "two"}));

  ASSERT_TRUE(Taken([&] { return h.hub.OfferUnregister(good); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferBroadcast("three"); }));
  h.Sync();
  EXPECT_FALSE(good->closed());  // the handler closes it, not the loop
  EXPECT_EQ(good->writes(), (std::vector<std::string>{"one", "two"}));
}

TEST(HubTest, UpdateMessage) {
  RunningHub h;
  auto c = std::make_shared<FakeConn>();
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(c); }));
  // Send reports nothing; whether the loop took it shows on the client.
  ASSERT_TRUE(Taken([&] {
    h.hub.Send("https://example.invalid/a.deb", "1.2.0");
    h.Sync();
    return !c->writes().empty();
  }));
  EXPECT_EQ(c->writes(),
            (std::vector<std::string>{
                R"({"new_version":"1.2.0","current_version":"1.1.10","url":"https://example.invalid/a.deb"})"}));
}

TEST(HubTest, OfferFailsWithoutALoop) {
  WebSocketBroadcast hub;
  auto start = SteadyClock::now();
  EXPECT_FALSE(hub.OfferBroadcast("lost"));
  EXPECT_FALSE(hub.OfferRegister(std::make_shared<FakeConn>()));
  EXPECT_GE(SteadyClock::now() - start, 2 * kHubOfferLimit);
  EXPECT_LT(SteadyClock::now() - start, 2 * kHubOfferLimit + 5s);  // bounded, not blocked
}

// A WebSocket server on 127.0.0.1 driven by one io thread, with small send buffers.
class Server {
 public:
  using WS = WebSocket;

  Server() : work_(net::make_work_guard(ioc_)) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() {
    net::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& ws : streams_) beast::get_lowest_layer(*ws).close();
      streams_.clear();
      work_.reset();
    });
    thread_.join();
  }
  uint16_t port() const { return port_; }
  util::Chan<WebSocketConnPtr>& accepted() { return accepted_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(net::socket_base::send_buffer_size(4096));
      auto ws = std::make_shared<WS>(std::move(s));
      streams_.push_back(ws);
      ws->async_accept([this, ws](boost::system::error_code ec) {
        if (ec) return;
        accepted_.TrySend(MakeBeastWebSocketConn(ws));
        Read(ws);
      });
      Accept();
    });
  }
  void Read(std::shared_ptr<WS> ws) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws->async_read(*buf, [this, ws, buf](boost::system::error_code ec, std::size_t) {
      if (!ec) Read(ws);
    });
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<WS>> streams_;  // io thread only
  util::Chan<WebSocketConnPtr> accepted_{8};
  std::thread thread_;
};

// A plain-socket WebSocket client (RFC 6455): the upgrade request, then the server's
// unmasked frames. `rcvbuf` > 0 shrinks its receive buffer.
struct Client {
  Client(uint16_t port, int rcvbuf) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};  // bounds every read; the reader waits through a 5 s stall
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string req =
        "GET /api/v1/system/update/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    // The response head, byte by byte so that no frame byte is taken with it.
    std::string head;
    char c;
    while (ok && head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
      ok = ::recv(fd, &c, 1, 0) == 1;
      head += c;
    }
    ok = ok && head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~Client() {
    if (reader.joinable()) reader.join();
    ::close(fd);
  }
  bool ReadExactly(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
      ssize_t r = ::recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // One whole message (continuation frames joined); nullopt when the connection ends.
  std::optional<std::string> ReadMessage() {
    std::string msg;
    for (;;) {
      uint8_t h[2];
      if (!ReadExactly(h, 2)) return std::nullopt;
      uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        uint8_t ext[8];
        size_t n = len == 126 ? 2 : 8;
        if (!ReadExactly(ext, n)) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      if (len > (8u << 20)) return std::nullopt;
      std::string part(len, '\0');
      if (!ReadExactly(part.data(), len)) return std::nullopt;
      if ((h[0] & 0x0f) == 0x8) return std::nullopt;  // close
      msg += part;
      if (h[0] & 0x80) return msg;  // FIN
    }
  }
  void StartReading() {
    reader = std::thread([this] {
      while (auto m = ReadMessage()) got.TrySend(std::move(*m));
    });
  }

  int fd = -1;
  bool ok = false;
  util::Chan<std::string> got{16};
  std::thread reader;
};

TEST(HubWebSocketTest, StalledClientIsClosedAndOthersKeepReceiving) {
  auto server = std::make_unique<Server>();
  RunningHub h;
  auto reader = std::make_unique<Client>(server->port(), 0);
  ASSERT_TRUE(reader->ok);
  auto r_conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(r_conn.ok());
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(*r_conn); }));
  reader->StartReading();
  auto stalled = std::make_unique<Client>(server->port(), 2048);  // never reads
  ASSERT_TRUE(stalled->ok);
  auto s_conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(s_conn.ok());
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(*s_conn); }));

  const std::string big(512 * 1024, 'x');
  const auto start = SteadyClock::now();
  ASSERT_TRUE(h.hub.Broadcast.Send(big, Soon()).ok());
  // While the loop waits on the stalled client, offers fail after 100 ms.
  EXPECT_FALSE(h.hub.OfferBroadcast("dropped"));
  // The loop is freed by the write deadline, not before it. How soon after depends on
  // how fast a loaded machine writes the message to the reader, so this send's own
  // deadline only stops a loop that never gets free from hanging the test.
  ASSERT_TRUE(h.hub.Broadcast.Send("after", SteadyClock::now() + kHubWriteTimeout + 10s).ok());
  EXPECT_GE(SteadyClock::now() - start, kHubWriteTimeout);

  auto first = reader->got.Recv(Soon());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), big.size());
  auto second = reader->got.Recv(Soon());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "after");

  // The stalled client's connection was closed by the server: once it reads, what
  // is buffered drains and the read fails.
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    char buf[65536];
    failed = ::recv(stalled->fd, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(failed) << "the stalled client's connection is still open";

  // Streams go before the server's io_context: out of the hub, then our handles.
  ASSERT_TRUE(Taken([&] { return h.hub.OfferUnregister(*r_conn); }));
  h.Sync();
  r_conn = util::Error::New("released");
  s_conn = util::Error::New("released");
  server.reset();  // closes the reader's connection; its thread ends
}

}  // namespace
}  // namespace vantle::system
