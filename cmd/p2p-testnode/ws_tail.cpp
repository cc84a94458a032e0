// p2p-testnode ws-tail: a WebSocket client that prints what a hub broadcasts.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/p2p-testnode/guard_commands.h"

namespace p2ptestnode {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct WsURL {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, "/" at least
};

std::optional<WsURL> ParseURL(std::string_view url) {
  WsURL u;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    u.secure = true;
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]" the closing bracket is at index 4, so three characters are taken from index 1,
    // giving "::1".
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon, rfind gives npos and substr takes the whole authority as the host.
    u.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
  return u;
}

// Prints every text message until the server closes; the exit status.
template <class WS>
int Tail(WS& ws, const WsURL& u) {
  boost::system::error_code ec;
  // The layers below must be ready by now: TCP connected and, for wss, the TLS handshake done.
  ws.handshake(u.host, u.target, ec);
  if (ec) {
    std::fprintf(stderr, "ws-tail: handshake: %s\n", ec.message().c_str());
    return 1;
  }
  beast::flat_buffer buf;
  for (;;) {
    ws.read(buf, ec);
    // A WebSocket close is the normal end and gives status 0; any other read error gives 1.
    if (ec == websocket::error::closed) return 0;
    if (ec) {
      std::fprintf(stderr, "ws-tail: read: %s\n", ec.message().c_str());
      return 1;
    }
    // Binary messages are not printed, but they are still consumed below.
    if (ws.got_text()) {
      const std::string line = beast::buffers_to_string(buf.data());
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      // Flushed per message so that a reader on a pipe sees each one as it arrives.
      std::fflush(stdout);
    }
    // read appends to the buffer, so without this the next line would begin with the messages
    // before it.
    buf.consume(buf.size());
  }
}

}  // namespace

// argv holds only the subcommand's own arguments, so argv[0] is the URL. Status 2 means bad usage
// or a bad URL, 1 a failure while resolving, connecting or reading, and 0 that the connection was
// closed.
int WsTail(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: p2p-testnode ws-tail URL\n", stderr);
    return 2;
  }
  auto u = ParseURL(argv[0]);
  if (!u) {
    std::fprintf(stderr, "ws-tail: %s: expected ws://HOST[:PORT]/PATH or wss://...\n", argv[0]);
    return 2;
  }
  // The network calls below report through ec; the catch turns what still throws, such as a failed
  // setup of the TLS context, into status 1.
  try {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(u->host, u->port, ec);
    if (ec) {
      std::fprintf(stderr, "ws-tail: resolve %s: %s\n", u->host.c_str(), ec.message().c_str());
      return 1;
    }
    if (!u->secure) {
      websocket::stream<tcp::socket, false> ws(ioc);
      net::connect(ws.next_layer(), endpoints, ec);
      if (ec) {
        std::fprintf(stderr, "ws-tail: connect: %s\n", ec.message().c_str());
        return 1;
      }
      return Tail(ws, *u);
    }
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    websocket::stream<ssl::stream<tcp::socket>, false> ws(ioc, tls);
    // The TCP socket lies beneath both the WebSocket and the TLS layer, so it is reached through
    // get_lowest_layer, not next_layer as in the plain case.
    net::connect(beast::get_lowest_layer(ws), endpoints, ec);
    if (ec) {
      std::fprintf(stderr, "ws-tail: connect: %s\n", ec.message().c_str());
      return 1;
    }
    // The server name travels in the first TLS message, so it must be set before the handshake.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u->host.c_str());
    ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) {
      std::fprintf(stderr, "ws-tail: TLS handshake: %s\n", ec.message().c_str());
      return 1;
    }
    return Tail(ws, *u);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws-tail: %s\n", e.what());
    return 1;
  }
}

}  // namespace p2ptestnode
