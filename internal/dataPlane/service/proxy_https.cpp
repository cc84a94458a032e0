// The HTTPS service proxy: TLS with a fresh self-signed certificate in front of a
// plain-HTTP service. Each client connection is served on a thread of the proxy's
// bounded pool, with blocking I/O whose deadlines the accept loop enforces (it shuts
// down a socket whose deadline passed). Requests and responses are relayed as
// streams, never held whole in memory; one target connection per request.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include "internal/dataPlane/service/proxy_io.h"
#include "util/blocking_pool.h"

namespace vantle::dataplane::service {

namespace detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using boost::system::error_code;

error_code Errno(int err) { return error_code(err, boost::system::system_category()); }

// Blocking socket and TLS streams in the shape Beast's synchronous algorithms read and
// write. The throwing overloads exist only to satisfy Beast's stream traits; the
// proxy calls the error_code forms.
class PlainStream {
 public:
  // Borrows the descriptor, whose owner must outlive the stream. The socket has to be blocking,
  // because EAGAIN would be reported as a failure.
  explicit PlainStream(int fd) : fd_(fd) {}

  // Fills the first non-empty buffer with whatever one recv gives and returns; Beast calls again
  // for more. An orderly end of the connection becomes `eof`, which the parser needs to finish a
  // body that is framed by the end of the connection.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return size_t(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno != EINTR) {
          ec = Errno(errno);
          return 0;
        }
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    // One call sends at most 16 pieces. A short count is fine, since Beast comes back with the
    // remainder.
    std::array<iovec, 16> iov;
    size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < iov.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() != 0) iov[n++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (n == 0) return 0;
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = n;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE for the
      // process.
      ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (w >= 0) return size_t(w);
      if (errno != EINTR) {
        ec = Errno(errno);
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

class TlsStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      // SSL_read takes an int, so a larger buffer size is clamped.
      int n = SSL_read(ssl_, b.data(), int(std::min<size_t>(b.size(), INT32_MAX)));
      if (n > 0) return size_t(n);
      ec = Failure(n);
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::array<char, 16 * 1024> record;  // one TLS record for many small pieces
    // Copies at most 16 KiB and returns the number of bytes written; Beast offers the rest again
    // in the next call.
    size_t n = net::buffer_copy(net::buffer(record), buffers);
    if (n == 0) return 0;
    int w = SSL_write(ssl_, record.data(), int(n));
    if (w > 0) return size_t(w);
    ec = Failure(w);
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Turns a failed TLS call into an error_code; call it right after the failure, on the same
  // thread. The error queue belongs to the thread, and pool threads serve many connections, so it
  // is emptied here: leftovers would distort SSL_get_error for a later one. Failures other than a
  // system error or an orderly end all become EPROTO.
  error_code Failure(int ret) {
    int e = SSL_get_error(ssl_, ret);
    int saved = errno;
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return net::error::eof;
    if (e == SSL_ERROR_SYSCALL) return saved ? Errno(saved) : error_code(net::error::eof);
    return Errno(EPROTO);
  }
  SSL* ssl_;
};

// Headers that belong to one connection and are never forwarded, plus those the
// Connection header names.
void RemoveHopByHop(http::fields& f) {
  // The names are copied first, because they point into the Connection header, which is erased
  // below.
  std::vector<std::string> named;
  for (auto token : http::token_list(f[http::field::connection])) named.emplace_back(token);
  for (const auto& n : named) f.erase(n);
  // Transfer-Encoding goes as well, so the caller has to set the framing again before it sends the
  // message.
  for (auto name : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                    http::field::proxy_authenticate, http::field::proxy_authorization,
                    http::field::te, http::field::trailer, http::field::transfer_encoding,
                    http::field::upgrade}) {
    f.erase(name);
  }
}

// The path and query of a request target in absolute form ("http://h/p?q" -> "/p?q").
std::string OriginForm(std::string_view target) {
  // Left as they are: a target already in origin form, the "*" of OPTIONS, and, below, a text
  // without "://".
  if (target.empty() || target[0] == '/' || target == "*") return std::string(target);
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  if (target[path] == '?') return "/" + std::string(target.substr(path));
  return std::string(target.substr(path));
}

// Responses that end with their header whatever their length fields say; they must not be given
// chunked framing.
bool Bodyless(http::status s, bool head) {
  unsigned code = unsigned(s);
  return head || (code >= 100 && code < 200) || code == 204 || code == 304;
}

int64_t NowNanos() { return util::SystemClock().Now().time_since_epoch().count(); }

// One client connection. The accept loop may shut its sockets down at any time (a
// deadline passed, or the proxy stops); `mu` keeps that from touching a target socket
// that is being closed.
struct Session {
  // Set before the session is shared and not replaced afterwards.
  util::UniqueFd fd;
  std::string client_ip;
  // In the nanoseconds of NowNanos(). The serving thread moves it forward and the accept loop
  // compares it with the clock.
  std::atomic<int64_t> deadline{INT64_MAX};
  // True while the connection waits for a request header; a stopping proxy cuts such connections
  // without waiting for the grace period.
  std::atomic<bool> idle{false};
  std::mutex mu;
  int target = -1;
  bool shut = false;

  void Arm(util::Duration d) { deadline = NowNanos() + d.count(); }
  // Shuts the sockets down without closing them: a blocked read or write on the serving thread
  // returns, and the descriptors stay valid until that thread lets go of them. Repeated calls are
  // harmless.
  void Shut() {
    std::lock_guard lk(mu);
    if (!shut) ::shutdown(fd.get(), SHUT_RDWR);
    shut = true;
    if (target >= 0) ::shutdown(target, SHUT_RDWR);
  }
  // Registers the target socket, or -1 to withdraw it, which must happen before the descriptor is
  // closed. If the session was shut in the meantime, the new socket is shut at once, so the
  // request can't go on.
  void SetTarget(int t) {
    std::lock_guard lk(mu);
    target = t;
    if (shut && t >= 0) ::shutdown(t, SHUT_RDWR);
  }
};

// Copies a message whose header `p` has read from `from` to `to`: the header as it is
// now, then the body piece by piece.
template <bool isRequest, class From, class To>
bool Relay(From& from, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, To& to,
           Session& s) {
  std::array<char, 16 * 1024> chunk;
  // Parser and serializer work on the same message, so this one body descriptor is where the read
  // below leaves a piece and the write picks it up.
  auto& body = p.get().body();
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  do {
    // Armed anew for each piece: the deadline limits one read and write, not the whole transfer,
    // so a long download may run on.
    s.Arm(kHTTPSIOTimeout);
    error_code ec;
    if (!p.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      http::read(from, buf, p, ec);
      // `need_buffer` means here that the chunk is full, and after the write that the serializer
      // wants the next piece; neither is a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      // The parser leaves the unused space in `size`. With 12288 of 16384 bytes left over, 4096
      // were read and are to be written.
      body.size = chunk.size() - body.size;
      body.data = chunk.data();
      body.more = !p.is_done();
    } else {
      // The message ended with its header, so the serializer gets an empty last piece and writes
      // the header alone.
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    http::write(to, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
  } while (!p.is_done() || !sr.is_done());
  return true;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

util::Result<SslCtx> MakeTlsContext(const ProxyCertificate& cert) {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return util::Error::New("failed to create TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // A client that drops the connection without a TLS close message then counts as an ordinary end
  // of stream, not as a protocol error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert.certificate_pem.data(), int(cert.certificate_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(cert.private_key_pem.data(), int(cert.private_key_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr,
                                                X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The context takes its own references to the certificate and key, so the local owners can free
  // theirs on return. The last check makes sure that the two belong together.
  bool ok = x && k && SSL_CTX_use_certificate(ctx.get(), x.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), k.get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  ERR_clear_error();
  if (!ok) return util::Error::New("failed to load proxy certificate");
  return ctx;
}

// One thread runs Loop(), which accepts connections, enforces deadlines and carries out the stop;
// pool threads run Serve() with blocking I/O. The two sides meet in `sessions_` and in each
// Session's atomics. A session stays in the set until Serve() returns, and the loop doesn't finish
// a stop before the set is empty.
class HttpsProxy final : public ProxyBase {
 public:
  HttpsProxy(ProxyEndpoints ep, const ProxyLimits& limits, util::UniqueFd listener, SslCtx tls)
      : ep_(std::move(ep)),
        limits_(limits),
        listener_(std::move(listener)),
        tls_(std::move(tls)),
        pool_(util::BlockingPoolOptions{.max_threads = limits.max_connections,
                                        .max_queue = limits.max_connections,
                                        .idle_timeout = std::chrono::seconds(30),
                                        .name = "https proxy"}) {}
  // The loop is ended first, so nothing submits to the pool any more when it shuts down.
  ~HttpsProxy() override {
    (void)Close();
    pool_.Shutdown();
  }

  // Separate from the constructor, because Loop() is virtual and uses members that must be
  // complete before a thread enters it.
  void Start() { Run(); }

 private:
  void Loop() override {
    // Writes to a closed TLS peer raise SIGPIPE on the writing thread; the pool's
    // threads, made from this one, inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    Backoff backoff;
    util::MonoTime paused_until{};  // accepting resumes then
    util::MonoTime grace_until{};
    for (;;) {
      util::MonoTime now = util::SystemClock().Now();
      // Runs once, on the first pass that sees the request to stop. Closing the listener frees the
      // port and refuses new clients while active requests use up the grace period.
      if ((cancel_requested() || close_requested()) && !stopping_) {
        stopping_ = true;
        listener_.reset();
        grace_until = now + kHTTPSShutdownGrace;
      }
      // Looks at the deadlines at least about once a second, so a socket may outlive its deadline
      // by roughly that much.
      util::MonoTime wake_at = now + std::chrono::seconds(1);  // deadline checks
      {
        std::lock_guard lk(mu_);
        if (stopping_ && sessions_.empty()) return;
        int64_t n = NowNanos();
        for (const auto& s : sessions_) {
          // On a stop, idle connections go at once, and busy ones when the grace period ends.
          // Shutting a session only makes its thread fail; that thread then removes it from the
          // set.
          bool over = stopping_ && (s->idle || now >= grace_until);
          if (over || n > s->deadline) s->Shut();
        }
      }
      if (stopping_) wake_at = std::min(wake_at, grace_until);
      bool paused = paused_until > now;
      if (paused) wake_at = std::min(wake_at, paused_until);
      // poll ignores a negative descriptor, which takes the listener out while accepting is paused
      // or after it was closed.
      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {listener_ && !paused ? listener_.get() : -1, POLLIN, 0}};
      // Rounded up, since 0.4 ms cut down to 0 would make poll return at once, again and again,
      // until the time is reached.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      int pr = ::poll(fds, 2, int(std::max<int64_t>(ms, 0)));
      if (pr < 0 && errno != EINTR) return;
      if (fds[0].revents) DrainWake();
      if (fds[1].revents) AcceptSome(backoff, paused_until);
    }
  }

  void AcceptSome(Backoff& backoff, util::MonoTime& paused) {
    // Limited to 64 connections per round, so that a rush of clients can't keep the loop from its
    // deadlines and the stop.
    for (int i = 0; i < 64; ++i) {
      SockAddr from;
      from.len = sizeof from.ss;
      util::UniqueFd fd(
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from.ss), &from.len, SOCK_CLOEXEC));
      if (!fd) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (TransientAcceptError(err)) continue;
        // A lasting failure, such as running out of descriptors, leaves the listener readable.
        // Without the pause the loop would spin on it.
        paused = util::SystemClock().Now() + backoff.Next();
        return;
      }
      backoff.Reset();
      auto s = std::make_shared<Session>();
      s->fd = std::move(fd);
      s->client_ip = PeerIP(from);
      // Armed before the loop can see the session; the limit covers the time spent waiting in the
      // pool's queue as well as the handshake.
      s->Arm(kHTTPSHandshakeTimeout);
      {
        std::lock_guard lk(mu_);
        // Sessions that still wait for a thread count too. Leaving here drops the last reference
        // to the session, which closes the socket.
        if (sessions_.size() >= limits_.max_connections) continue;  // closed at once
        sessions_.insert(s);
      }
      // The task shares ownership of the session, so its socket stays open until Serve() has
      // returned, even though the set lets go of it earlier.
      auto st = pool_.Submit([this, s] {
        Serve(*s);
        {
          std::lock_guard lk(mu_);
          sessions_.erase(s);
        }
        if (stopping_) Wake();  // the loop ends once the last session did
      });
      if (!st.ok()) {
        // The pool refused the task, so nobody else would remove the session, and a stop would
        // wait for it in vain.
        std::lock_guard lk(mu_);
        sessions_.erase(s);
      }
    }
  }

  // Runs one connection from the handshake to the close. Errors aren't reported anywhere; they end
  // the connection. `ssl` doesn't own the socket, which the Session closes.
  void Serve(Session& s) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), s.fd.get()) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    TlsStream client(ssl.get());
    // Lives as long as the connection: it may already hold the start of the next request when one
    // ends. The parser, in contrast, is new for each request.
    beast::flat_buffer buf;
    for (;;) {
      s.idle = true;
      s.Arm(kHTTPSIOTimeout);
      if (stopping_) break;  // after `idle`: either this or the loop's check sees the stop
      http::request_parser<http::buffer_body> req;
      req.header_limit(kHTTPHeaderLimit);
      // No limit, because bodies are passed on in pieces and don't pile up in memory.
      req.body_limit(boost::none);
      error_code ec;
      http::read_header(client, buf, req, ec);
      s.idle = false;
      if (ec || !Forward(client, buf, req, s)) break;
    }
    // Sending the close message can block on a client that doesn't read, so it gets one second
    // before the accept loop shuts the socket.
    s.Arm(std::chrono::seconds(1));
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  // Sends the request whose header `req_p` holds to the target and the response back.
  // True when the client connection may carry another request.
  bool Forward(TlsStream& client, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& req_p,
               Session& s) {
    auto& req = req_p.get();
    // Version, keep-alive, host and chunking are read before the header is rewritten for the
    // target, which removes or replaces what they come from.
    const unsigned version = req.version();
    const bool head = req.method() == http::verb::head;
    bool keep = req.keep_alive();
    std::string host(req[http::field::host]);

    const bool chunked = req_p.chunked();
    RemoveHopByHop(req);
    // Restores the framing that RemoveHopByHop dropped; a request with Content-Length keeps that
    // header instead.
    if (chunked) req.chunked(true);
    req.version(11);
    req.target(OriginForm(req.target()));
    req.set(http::field::host, ep_.target_host);
    // `set` replaces, so values the client sent under these three names don't reach the target.
    req.set("X-Forwarded-Proto", "https");
    req.set("X-Forwarded-Host", host);
    req.set("X-Forwarded-For", s.client_ip);

    util::UniqueFd target = Dial(s);
    struct Unregister {
      Session& s;
      // Declared after `target` and therefore run before it closes, on every way out. Otherwise
      // Shut() could hit a descriptor number already in use for another socket.
      ~Unregister() { s.SetTarget(-1); }
    } unregister{s};
    // The request body hasn't been read yet. Unless there is none, the connection must end, or the
    // body's bytes would be parsed as the next request.
    if (!target) return BadGateway(client, version, keep && req_p.is_done());

    PlainStream to_target(target.get());
    if (!Relay(client, buf, req_p, to_target, s)) return false;

    beast::flat_buffer tbuf;
    http::response_parser<http::buffer_body> res_p;
    res_p.header_limit(kHTTPHeaderLimit);
    res_p.body_limit(boost::none);
    // A response to HEAD may name a Content-Length but carries no body; without this the parser
    // would wait for one.
    if (head) res_p.skip(true);
    s.Arm(kHTTPSIOTimeout);
    error_code ec;
    http::read_header(to_target, tbuf, res_p, ec);
    // The request has been read to its end here, so the client connection can be kept.
    if (ec) return BadGateway(client, version, keep);

    auto& res = res_p.get();
    // Taken from the parser before the header is changed; it decides whether the response needs
    // new framing below.
    const bool has_length = res_p.content_length().has_value();
    RemoveHopByHop(res);
    if (!Bodyless(res.result(), head) && !has_length) {
      // Framed by chunks or by the end of the target's connection: chunks for an
      // HTTP/1.1 client, the end of the connection for an HTTP/1.0 one.
      if (version >= 11) {
        res.chunked(true);
      } else {
        keep = false;
      }
    }
    // Answers in the client's version, and `keep_alive` writes the Connection header that this
    // version needs. It has to follow the framing step, which may have cleared `keep`.
    res.version(version);
    res.keep_alive(keep);
    if (!Relay(to_target, tbuf, res_p, client, s)) return false;
    return keep;
  }

  // A blocking connection to the target within the dial time-out, or none.
  util::UniqueFd Dial(Session& s) {
    auto t = DialTarget(ep_, SOCK_STREAM);
    if (!t.ok()) return {};
    util::UniqueFd fd = std::move(t).value();
    // Registered before the wait, so that a passed deadline or a stop can also break off a
    // connection attempt.
    s.SetTarget(fd.get());
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    // A time-out (0) and a poll error (-1) both count as failure.
    if (::poll(&p, 1, int(std::chrono::milliseconds(kProxyDialTimeout).count())) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        (p.revents & (POLLERR | POLLHUP))) {
      // Withdrawn before `fd` closes on return.
      s.SetTarget(-1);
      return {};
    }
    SetBlocking(fd.get());
    return fd;
  }

  // Answers 502 with an empty body. The explicit length of 0 tells a client on a kept connection
  // where the response ends. Returns whether the connection may go on, which a failed write rules
  // out.
  bool BadGateway(TlsStream& client, unsigned version, bool keep) {
    http::response<http::empty_body> res{http::status::bad_gateway, version};
    res.keep_alive(keep);
    res.content_length(0);
    error_code ec;
    http::write(client, res, ec);
    return keep && !ec;
  }

  const ProxyEndpoints ep_;
  const ProxyLimits limits_;
  util::UniqueFd listener_;
  SslCtx tls_;
  // Set by the loop and read by the pool threads.
  std::atomic<bool> stopping_{false};
  // Guards `sessions_`. The loop takes a Session's `mu` while holding this one, so never lock them
  // the other way round.
  std::mutex mu_;
  std::set<std::shared_ptr<Session>> sessions_;
  util::BlockingPool pool_;  // last: its threads end before the members above go
};

}  // namespace
}  // namespace detail

util::Result<proxyInstance> startHTTPSProxy(std::string_view tunnelIP, std::string_view listenIP,
                                            std::string_view port, std::string_view proxyPort,
                                            const ProxyLimits& limits) {
  // The steps that can fail without a socket come first, so the port opens only when certificate
  // and TLS context are ready. Any failure returns its error, and what was made so far is
  // released.
  VTRY_ASSIGN(auto ep, detail::ResolveEndpoints(tunnelIP, listenIP, port, proxyPort));
  VTRY_ASSIGN(auto cert, generateProxyCertificate(plainIP(tunnelIP)));
  VTRY_ASSIGN(auto tls, detail::MakeTlsContext(cert));
  VTRY_ASSIGN(auto listener, detail::Listen(ep, SOCK_STREAM));
  auto proxy = std::make_shared<detail::HttpsProxy>(std::move(ep), limits, std::move(listener), std::move(tls));
  proxy->Start();
  // The instance takes over this reference to the proxy.
  return detail::MakeInstance(std::move(proxy));
}

}  // namespace vantle::dataplane::service
