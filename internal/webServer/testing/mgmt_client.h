// Test support: a small blocking HTTP/1.1 client for the management servers, over TCP
// on 127.0.0.1 or a unix socket, plain or TLS (OpenSSL, no certificate check), that
// reads replies with a Content-Length. Also opens WebSockets (the handshake only).
// One MgmtConn per thread.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace vantle::webserver::testing {

// Connect reads this. A non-empty unix_path wins, and port and bind_ip are then ignored, while tls
// applies to either kind of socket.
struct Endpoint {
  int port = 0;             // TCP port on 127.0.0.1
  std::string unix_path{};  // or a unix socket
  bool tls = false;
  int tls_max_version = TLS1_3_VERSION;
  std::string bind_ip{};    // source address of the TCP connection ("127.0.0.2")
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names match without regard to case, and the first of several equal headers wins. A missing
  // header and an empty one both give "", so use HasHeader to tell them apart.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
    }
    return false;
  }
};

class MgmtConn {
 public:
  MgmtConn() = default;
  ~MgmtConn() { Close(); }
  MgmtConn(const MgmtConn&) = delete;
  MgmtConn& operator=(const MgmtConn&) = delete;

  // Closes any earlier connection first, so one object can be connected again. The timeout bounds
  // each wait for input in Fill, not the connect, the handshake or a send. After a failure the
  // socket and TLS objects stay held until the next Close.
  util::Status Connect(const Endpoint& ep, int timeout_ms = 10000) {
    Close();
    timeout_ms_ = timeout_ms;
    if (!ep.unix_path.empty()) {
      fd_ = util::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, ep.unix_path.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Errno("connect");
    } else {
      fd_ = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The source address has to be bound before connect. The port stays 0, so the kernel picks a
      // free one.
      if (!ep.bind_ip.empty()) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, ep.bind_ip.c_str(), &b.sin_addr);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return Errno("bind");
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(ep.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Errno("connect");
    }
    if (ep.tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_max_proto_version(ctx_, ep.tls_max_version);
      // ALPN lists are sent with a length byte before each name; 8 is the length of "http/1.1".
      static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_.get());
      if (SSL_connect(ssl_) != 1) {
        // OpenSSL queues errors per thread, so entries left here could be taken for the cause of a
        // later call's failure.
        ERR_clear_error();
        return util::Error::New("TLS handshake failed");
      }
    }
    return {};
  }

  // One call may take only part of the data, so the loop drops what was sent and goes on. On a
  // plain socket MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
  // that would end the process.
  util::Status Send(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : static_cast<int>(::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return util::Error::New("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads one reply (head and Content-Length body, or to the end without a length).
  util::Result<HttpReply> ReadReply() {
    std::size_t head_end;
    // The buffer is searched before any read, because the previous read may already have brought
    // in this reply.
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return util::Error::New("connection ended before a reply");
    }
    HttpReply r;
    std::string head = in_.substr(0, head_end);
    in_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters: the code starts at offset 9 and is three long.
    if (status_line.size() < 12) return util::Error::New("bad status line");
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    long length = -1;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The last header has no line break left, since head was cut in front of it; pos then passes
      // the end and stops the loop.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (::strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stol(v);
      r.headers.emplace_back(k, v);
    }
    // After 101 the connection no longer carries HTTP, so there is no body to wait for. Bytes that
    // came behind the head stay in in_.
    if (r.status == 101) return r;
    // Without a length the body runs until Fill fails, which a timeout also causes: on a
    // connection kept open this waits timeout_ms_ and returns what has arrived.
    if (length < 0) {
      while (Fill()) {
      }
      r.body = std::move(in_);
      in_.clear();
      return r;
    }
    while (in_.size() < static_cast<std::size_t>(length)) {
      if (!Fill()) return util::Error::New("connection ended inside a body");
    }
    r.body = in_.substr(0, static_cast<std::size_t>(length));
    in_.erase(0, static_cast<std::size_t>(length));
    return r;
  }

  // extra_headers is pasted in unchanged, so each of its lines must end with "\r\n".
  util::Result<HttpReply> Do(std::string_view method, std::string_view target,
                             std::string_view extra_headers = "", std::string_view body = "") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += extra_headers;
    // An empty POST still states a length of 0; other methods leave the header out when there is
    // no body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    VTRY(Send(req));
    return ReadReply();
  }

  // True when the peer closed without sending anything.
  bool ClosedUnread() {
    return !Fill() && in_.empty();
  }

  // May be called repeatedly, since the pointers are reset. SSL_set_fd does not hand over the
  // descriptor, so fd_ still has to close it. Clearing in_ keeps old bytes out of the next
  // connection's first reply.
  void Close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_.reset();
    in_.clear();
  }
  int fd() const { return fd_.get(); }

 private:
  util::Error Errno(const char* what) { return util::Errorf("{}: {}", what, std::strerror(errno)); }

  bool Fill() {
    pollfd p{fd_.get(), POLLIN, 0};
    // TLS may hold decrypted bytes while the socket itself is idle, and poll would then wait for
    // data that is already here.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      if (::poll(&p, 1, timeout_ms_) <= 0) return false;
    }
    char buf[16384];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_.get(), buf, sizeof buf, 0));
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  util::UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet consumed: Fill appends at the end, ReadReply takes from the front.
  std::string in_;
  int timeout_ms_ = 10000;
};

// Meant for the extra_headers of Do; the closing line break lets Do add the blank line that ends
// the head.
inline constexpr std::string_view kWebSocketUpgradeHeaders =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

}  // namespace vantle::webserver::testing
