/*
 * Provides a WebSocket server and a client that talk over real TCP sockets. The server runs
 * Boost.Asio on one thread: it accepts a socket, completes the handshake, offers the stream on a
 * channel and then keeps a read pending on it. The client uses blocking POSIX calls, upgrading in
 * its constructor and parsing frames in ReadMessage, which runs on the caller's thread or on the
 * one StartReading creates. Use one of the two, since both consume the same byte stream.
 */
#include "internal/system/hub/testing/websocket_peers.h"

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

#include <vector>

#include "internal/system/hub/beast_websocket.h"

namespace vantle::system::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
// Without permessage-deflate, which the hub does not need: far fewer templates.
using WS = websocket::stream<beast::tcp_stream, false>;

// The io thread starts last, once the port is known and the first accept is pending, so its
// handlers find the state complete and port can be read without a lock.
struct TestWebSocketServer::Impl {
  Impl(const std::string& host = "127.0.0.1", uint16_t want = 0) : work(net::make_work_guard(ioc)) {
    tcp::endpoint ep(net::ip::make_address(host), want);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    Accept();
    thread = std::thread([this] { ioc.run(); });
  }
  // Teardown is posted because streams belongs to the io thread. Closing the acceptor and the
  // sockets makes pending operations finish with an error, and dropping the work guard then lets
  // run() return so that join() can end.
  ~Impl() {
    net::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      for (auto& ws : streams) beast::get_lowest_layer(*ws).close();
      streams.clear();
      work.reset();
    });
    thread.join();
  }
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(net::socket_base::send_buffer_size(4096));
      auto ws = std::make_shared<WS>(std::move(s));
      streams.push_back(ws);
      ws->async_accept([this, ws](boost::system::error_code ec) {
        if (ec) return;
        // Offered only after the handshake, so a receiver can write to it at once.
        accepted.TrySend(MakeBeastWebSocketConn(ws));
        Read(ws);
      });
      Accept();
    });
  }
  // Beast answers pings and close frames only while a read is in progress, so each completed read
  // starts another. The handler holds both the stream and the buffer because the operation
  // outlives this call; received data is dropped.
  void Read(std::shared_ptr<WS> ws) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws->async_read(*buf, [this, ws, buf](boost::system::error_code ec, std::size_t) {
      if (!ec) Read(ws);
    });
  }

  net::io_context ioc;
  // Keeps run() from returning while no handler is pending.
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::vector<std::shared_ptr<WS>> streams;  // io thread only
  util::Chan<WebSocketConnPtr> accepted{8};
  std::thread thread;
};

TestWebSocketServer::TestWebSocketServer() : impl_(std::make_unique<Impl>()) {}
TestWebSocketServer::TestWebSocketServer(const std::string& host, uint16_t port)
    : impl_(std::make_unique<Impl>(host, port)) {}
TestWebSocketServer::~TestWebSocketServer() = default;
uint16_t TestWebSocketServer::port() const { return impl_->port; }
util::Chan<WebSocketConnPtr>& TestWebSocketServer::accepted() { return impl_->accepted; }

TestWebSocketClient::TestWebSocketClient(uint16_t port, int rcvbuf, const std::string& path) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP fixes its window scaling during the connection handshake.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};  // bounds every read; a reader waits through a 5 s stall
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  // The response head, byte by byte so that no frame byte is taken with it.
  std::string head;
  char c;
  while (ok_ && head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    ok_ = ::recv(fd_, &c, 1, 0) == 1;
    head += c;
  }
  ok_ = ok_ && head.rfind("HTTP/1.1 101", 0) == 0;
}

// The descriptor is closed only after the join; otherwise its number could be reused while the
// reader still calls recv on it.
TestWebSocketClient::~TestWebSocketClient() {
  ::shutdown(fd_, SHUT_RDWR);  // ends a reader still waiting
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

// Loops because recv may return fewer bytes than asked for. End of stream, an error and the
// receive timeout all give false.
bool TestWebSocketClient::ReadExactly(void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::recv(fd_, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::string> TestWebSocketClient::ReadMessage() {
  std::string msg;
  for (;;) {
    uint8_t h[2];
    if (!ReadExactly(h, 2)) return std::nullopt;
    // The low seven bits hold lengths up to 125; 126 announces a two-byte length and 127 an
    // eight-byte one, both big-endian. Extension bytes 0x01 0x00 therefore give 1 << 8 | 0 = 256.
    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      uint8_t ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!ReadExactly(ext, n)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    // Limits a frame to 8 MiB before the buffer is allocated from a length the peer supplied.
    if (len > (8u << 20)) return std::nullopt;
    std::string part(len, '\0');
    if (!ReadExactly(part.data(), len)) return std::nullopt;
    if ((h[0] & 0x0f) == 0x8) return std::nullopt;  // close
    msg += part;
    if (h[0] & 0x80) return msg;  // FIN
  }
}

void TestWebSocketClient::StartReading() {
  reader_ = std::thread([this] {
    while (auto m = ReadMessage()) got_.TrySend(std::move(*m));
  });
}

}  // namespace vantle::system::testing
