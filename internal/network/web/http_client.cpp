/*
 * Carries out HTTP/1.1 requests over any dialled byte stream, plain or under TLS. A request is
 * parsed and checked first, then the connection is dialled, wrapped in TLS for https, and driven
 * by Beast through an adapter that keeps the connection's own error. One deadline, fixed when the
 * request starts, is passed to the dial, the handshake and each read and write, so many slow steps
 * cannot add up to more than the time-out. Controller requests take their client from a
 * process-wide slot, and fall back to one that fails at once when the slot yields none. Requests
 * of one client share only its dialer, its options and TLS settings built once.
 */
#include "internal/network/web/http_client.h"

#include "internal/network/web/api2struct.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace vantle::util {

const Error& ErrControlPlaneDown = Error::Sentinel("control plane down", /*temporary=*/true);

// Constant initialisation makes the slot a valid, empty slot before any dynamic initialiser runs,
// so code in other static constructors can already load from it or fill it.
constinit HTTPClientFactorySlot HTTPClientFactory;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Limit on a reply's start line and fields together. A longer header ends the read with a parser
// error, so a peer cannot make the client buffer header data without end.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;
// What one write of a request gathers from its pieces.
constexpr std::size_t kGatherBytes = 16u << 10;
// Room of the first read of a reply: with the parser's default (512 bytes) a reply of a
// few KiB takes several reads, each a round trip through the connection's lock (and,
// on the control plane's stack, its core lock).
constexpr std::size_t kReadAhead = 8u << 10;

// "POST" -> "Post", as error texts name the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    // The cast matters: std::toupper and std::tolower are undefined for negative values, which a
    // plain char can hold.
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// Puts the method and URL in front of a cause. It is applied once, at the outermost level of a
// request, so the inner steps report only their own operation, such as "read" or "tls handshake".
Error RequestError(const HTTPRequest& req, const Error& cause) {
  return Errorf("{} \"{}\": {}", OpName(req.method), req.url, cause);
}

// True for the characters HTTP allows in a token, which is what methods and header names are made
// of. Space, colon, CR and LF fall outside the set, so a name that passes cannot end its field or
// start another line.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// Covers bytes 0x00 to 0x20 and 0x7f, so tab, CR, LF and space are all caught. Bytes from 0x80 up
// pass.
bool HasControlOrSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The parts of a URL a request needs. The host appears twice because the dialer and the
// certificate check want the bare name, while the Host header wants the authority with its
// brackets and port.
struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::uint16_t port = 0;
  std::string host_header;  // the URL's authority as written
  std::string path;         // path and query, "/" when empty
};

Result<Target> ParseURL(std::string_view url) {
  // Must precede the splitting, since the path goes into the request line and the authority into
  // the Host header unescaped; a space or line break there would change the message's structure.
  if (HasControlOrSpace(url)) return Error::New("invalid URL: control character or space");
  Target t;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Error::New("unsupported protocol scheme \"\"");
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Errorf("unsupported protocol scheme \"{}\"", scheme);
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment is cut before the path and authority are taken, so it is never sent, and a '/' or
  // '?' inside it cannot be mistaken for the start of the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    t.path = std::string(rest.substr(path_start));
    if (t.path[0] == '?') t.path.insert(0, "/");
  } else {
    t.path = "/";
  }
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return Error::New("invalid URL: user information is not supported");
  }
  t.host_header = std::string(authority);
  std::string_view port_text;
  // An IPv6 literal contains colons, so its brackets decide where the host ends; only what follows
  // ']' can be a port.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("invalid URL: missing ']' in host");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error::New("invalid URL: junk after the host");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      // A second colon means an IPv6 literal without brackets, where host and port cannot be told
      // apart: "fe80::1" would split into the host "fe80" and the port text ":1".
      if (port_text.find(':') != std::string_view::npos) return Error::New("invalid URL: bad port");
    }
  }
  if (t.host.empty()) return Error::New("http: no Host in request URL");
  t.port = t.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned v = 0;
    const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The whole text must be consumed, so "80x" fails although from_chars reads 80 from it.
    // Parsing into an unsigned leaves room to see 65536 as out of range before the narrowing cast,
    // and a number too large for unsigned is reported through r.ec.
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || v == 0 || v > 65535) {
      return Errorf("invalid URL: invalid port \"{}\"", port_text);
    }
    t.port = static_cast<std::uint16_t>(v);
  }
  return t;
}

// A synchronous Beast stream over an HTTPConn, every operation bounded by one deadline.
// The failure of the last operation is kept so the caller can report the connection's
// own error (a time-out, a refused stack connection) instead of a generic code.
class ConnStream {
 public:
  ConnStream(HTTPConn& conn, HTTPDeadline deadline) : conn_(&conn), deadline_(deadline) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    // Fills just the first non-empty buffer; a short read is allowed and Beast calls again for
    // more. Empty buffers are skipped because a read of zero bytes would return 0 and be taken for
    // the end of the stream.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto n = conn_->Read({static_cast<std::uint8_t*>(b.data()), b.size()}, deadline_);
      return Finish(std::move(n), ec, /*reading=*/true);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A message comes as many small pieces (the start line, each field, the body); they
  // leave in one write, up to kGatherBytes, since on a connection without Nagle every
  // write is a segment of its own and each costs the tunnel a packet.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    const std::size_t total = asio::buffer_size(buffers);
    ec = {};
    if (total == 0) return 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      // A piece that is the whole message, or is already large enough to fill a write, goes out
      // without being copied.
      if (b.size() == total || b.size() >= kGatherBytes) {
        return Finish(conn_->Write({static_cast<const std::uint8_t*>(b.data()), b.size()}, deadline_), ec,
                      /*reading=*/false);
      }
      break;
    }
    // With 200 bytes of header and a body of 20000, the first write gathers 16384 bytes. If the
    // connection takes them all, the next call sees a single piece of 3816 bytes and writes it
    // directly. Nothing stays pending in gather_: the returned count tells Beast what was taken,
    // and it offers the rest again.
    gather_.resize(std::min(total, kGatherBytes));
    asio::buffer_copy(asio::buffer(gather_), buffers);
    return Finish(conn_->Write(gather_, deadline_), ec, /*reading=*/false);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const Error& last_error() const { return last_error_; }

 private:
  // Turns a connection's result into what Beast expects. A read of 0 must become eof, because that
  // is how the parser learns that a body without a stated length is complete, or that one with a
  // length was cut short.
  std::size_t Finish(Result<std::size_t> n, error_code& ec, bool reading) {
    if (!n.ok()) {
      last_error_ = n.error();
      // The code only has to stop Beast; StreamError later prefers the full error kept in
      // last_error_.
      ec = n.error().Timeout() ? asio::error::timed_out : asio::error::connection_reset;
      return 0;
    }
    if (*n == 0 && reading) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    return *n;
  }

  HTTPConn* conn_;
  HTTPDeadline deadline_;
  Error last_error_;
  std::vector<std::uint8_t> gather_;
};

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest. An entry left
// behind could be blamed on a later, unrelated call, as SSL_get_error also looks at this queue.
Error OpenSSLError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

// The client's TLS settings: TLS 1.3 only, the peer's certificate verified against the
// roots. One context makes the SSL objects of requests on any number of threads.
class TLSConfig {
 public:
  static Result<std::unique_ptr<TLSConfig>> New(const std::string& root_ca_pem) {
    // The owner is made before the null check, so each early return below frees the context;
    // SSL_CTX_free accepts null.
    std::unique_ptr<TLSConfig> cfg(new TLSConfig(SSL_CTX_new(TLS_client_method())));
    SSL_CTX* ctx = cfg->ctx_;
    if (ctx == nullptr) return OpenSSLError("tls: cannot make a context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Given roots replace the system's instead of adding to them: the default paths are loaded
    // only when the PEM text is empty.
    if (root_ca_pem.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx) != 1) return OpenSSLError("tls: system roots");
      return cfg;
    }
    BIO* bio = BIO_new_mem_buf(root_ca_pem.data(), static_cast<int>(root_ca_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference to the certificate, so ours is released in either case.
      added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the read loop ends on a "no start line" error
    if (added == 0) return Error::New("tls: no certificate in the trusted roots");
    return cfg;
  }
  ~TLSConfig() { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TLSConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// TLS over another connection. OpenSSL reads and writes through a BIO whose callbacks
// call the inner connection with the current deadline, so the library's blocking calls
// stay bounded by it. Works over any dialer, the control plane's stack included.
class TLSConn final : public HTTPConn {
 public:
  static Result<std::unique_ptr<HTTPConn>> Handshake(std::unique_ptr<HTTPConn> inner,
                                                     const TLSConfig& cfg, const std::string& host,
                                                     HTTPDeadline deadline) {
    // The object lives on the heap and is moved only by its pointer. The BIO keeps its raw
    // address, so that address has to stay the same for as long as the SSL object exists.
    std::unique_ptr<TLSConn> c(new TLSConn(std::move(inner)));
    c->ssl_ = SSL_new(cfg.ctx());
    BIO* bio = c->ssl_ != nullptr ? BIO_new(Method()) : nullptr;
    if (bio == nullptr) return OpenSSLError("tls");
    BIO_set_data(bio, c.get());
    BIO_set_init(bio, 1);
    // Passing one BIO for both directions hands over its single reference; from here SSL_free
    // releases it too.
    SSL_set_bio(c->ssl_, bio, bio);
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    unsigned char addr[16];
    // An address literal is checked against the certificate's IP entries and sent without SNI,
    // which carries only names. A name is both sent as SNI and checked. This has to be set before
    // SSL_connect, as chain verification alone would accept a valid certificate issued for another
    // host.
    if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error::New("tls: bad address");
    } else if (SSL_set_tlsext_host_name(c->ssl_, host.c_str()) != 1 ||
               X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) {
      return Error::New("tls: bad host name");
    }
    // The BIO callbacks get no deadline argument and read this field, so it is set before any call
    // that may do I/O, here and in Read and Write.
    c->deadline_ = deadline;
    if (SSL_connect(c->ssl_) != 1) return c->Failure("tls handshake");
    return std::unique_ptr<HTTPConn>(std::move(c));
  }

  // Runs before the members are destroyed, so the inner connection still exists while OpenSSL lets
  // go of the BIO that refers to it.
  ~TLSConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf, HTTPDeadline deadline) override {
    deadline_ = deadline;
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    // Only the peer's close_notify counts as a proper end. If the inner stream ends without one,
    // the read fails, so a truncated reply is not mistaken for a complete one.
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};  // close_notify
    return Failure("tls read");
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> buf, HTTPDeadline deadline) override {
    deadline_ = deadline;
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    return Failure("tls write");
  }

  void Close() override { inner_->Close(); }

 private:
  explicit TLSConn(std::unique_ptr<HTTPConn> inner) : inner_(std::move(inner)) {}

  // Why a call failed: the inner connection's own error, the certificate check, or
  // OpenSSL's error queue.
  Error Failure(std::string_view op) {
    if (inner_error_) {
      ERR_clear_error();
      // The exchange empties the stored error, so a later failure with another cause does not
      // report it again.
      return Errorf("{}: {}", op, std::exchange(inner_error_, Error()));
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Errorf("{}: certificate verify failed: {}", op, X509_verify_cert_error_string(verify));
    }
    return OpenSSLError(op);
  }

  // May write less than asked; OpenSSL submits the remainder again. On failure no retry flag is
  // set, so the SSL call ends instead of asking to be repeated, and Failure finds the real error
  // in inner_error_.
  static int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
    auto* self = static_cast<TLSConn*>(BIO_get_data(b));
    auto n = self->inner_->Write({reinterpret_cast<const std::uint8_t*>(data), len}, self->deadline_);
    if (!n.ok()) {
      self->inner_error_ = n.error();
      return 0;
    }
    *written = *n;
    return 1;
  }
  static int BioRead(BIO* b, char* data, size_t len, size_t* read) {
    auto* self = static_cast<TLSConn*>(BIO_get_data(b));
    auto n = self->inner_->Read({reinterpret_cast<std::uint8_t*>(data), len}, self->deadline_);
    if (!n.ok()) {
      self->inner_error_ = n.error();
      return 0;
    }
    if (*n == 0) return 0;  // end of stream
    *read = *n;
    return 1;
  }
  // OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure, so flush must
  // report success even though nothing is buffered here.
  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  // One method table serves all connections of the process. The local static makes its creation
  // happen once even when several threads start their first handshake together, and it is never
  // freed.
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantle-http-conn");
      BIO_meth_set_write_ex(m, BioWrite);
      BIO_meth_set_read_ex(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      return m;
    }();
    return method;
  }

  std::unique_ptr<HTTPConn> inner_;
  SSL* ssl_ = nullptr;
  HTTPDeadline deadline_{};
  Error inner_error_;
};

class DialerClient final : public HTTPClient {
 public:
  DialerClient(HTTPDialer dialer, std::chrono::nanoseconds timeout, HTTPClientOptions options)
      : dialer_(std::move(dialer)),
        timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultHTTPTimeout),
        options_(std::move(options)) {}

  std::chrono::nanoseconds Timeout() const override { return timeout_; }

  Result<HTTPResponse> Do(const HTTPRequest& req) override { return Run(req, nullptr); }
  Result<HTTPResponse> DoStreaming(const HTTPRequest& req, const HTTPBodySink& sink) override {
    return Run(req, &sink);
  }

 private:
  // The single exit for failures: returned errors and standard exceptions, including those a
  // dialer or sink throws, both become a Result that names the request.
  Result<HTTPResponse> Run(const HTTPRequest& req, const HTTPBodySink* sink) {
    try {
      auto r = DoRequest(req, sink);
      if (!r.ok()) return RequestError(req, r.error());
      return r;
    } catch (const std::exception& e) {
      return RequestError(req, Error::New(e.what()));
    }
  }

  Result<HTTPResponse> DoRequest(const HTTPRequest& req, const HTTPBodySink* sink) {
    const HTTPDeadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
    // The URL, the message and the TLS settings are all checked before dialling, so a request that
    // cannot be sent costs no connection.
    VTRY_ASSIGN(const Target target, ParseURL(req.url));
    VTRY_ASSIGN(http::request<http::string_body> msg, BuildMessage(req, target));
    const TLSConfig* tls = nullptr;
    if (target.tls) {
      VTRY_ASSIGN(tls, TLS());
    }
    if (!dialer_) return Error::New("no dialer");
    VTRY_ASSIGN(std::unique_ptr<HTTPConn> conn, dialer_(target.host, target.port, deadline));
    if (!conn) return Error::New("dialer returned no connection");
    if (tls != nullptr) {
      VTRY_ASSIGN(conn, TLSConn::Handshake(std::move(conn), *tls, target.host, deadline));
    }
    ConnStream stream(*conn, deadline);
    Result<HTTPResponse> out = sink != nullptr ? ExchangeStreaming(stream, msg, *sink)
                                               : Exchange(stream, msg);
    // Reached on success and on failure alike, a sink's refusal included, since the exchange
    // returns its error as a value. If an exception skips it, the owning pointer still destroys
    // the connection.
    conn->Close();
    return out;
  }

  // Checks the caller's fields and builds the message. Repeated headers are all kept, in order,
  // except Host, where the last one wins.
  Result<http::request<http::string_body>> BuildMessage(const HTTPRequest& req, const Target& t) {
    if (req.method.empty()) return Error::New("invalid method \"\"");
    for (unsigned char c : req.method) {
      if (!IsTokenChar(c)) return Errorf("invalid method \"{}\"", req.method);
    }
    http::request<http::string_body> msg;
    msg.method_string(req.method);
    msg.target(t.path);
    msg.version(11);
    msg.set(http::field::host, t.host_header);
    bool has_connection = false;
    for (const auto& h : req.headers) {
      if (h.name.empty()) return Error::New("invalid header name \"\"");
      for (unsigned char c : h.name) {
        if (!IsTokenChar(c)) return Errorf("invalid header name \"{}\"", h.name);
      }
      for (unsigned char c : h.value) {
        // A line break in a value would end the field early and turn the rest into further header
        // lines.
        if (c == '\r' || c == '\n' || c == 0) return Errorf("invalid value for header \"{}\"", h.name);
      }
      if (boost::beast::iequals(h.name, "host")) {
        // Replaces the Host taken from the URL, but has no effect on dialling, SNI or the
        // certificate check, which keep using the URL's host.
        msg.set(http::field::host, h.value);
        continue;
      }
      if (boost::beast::iequals(h.name, "content-length") ||
          boost::beast::iequals(h.name, "transfer-encoding")) {
        continue;  // framing is ours
      }
      if (boost::beast::iequals(h.name, "connection")) has_connection = true;
      msg.insert(h.name, h.value);
    }
    // Added only when the caller gave no Connection header; the connection is closed after the
    // exchange whatever the header says.
    if (!has_connection) msg.set(http::field::connection, "close");
    msg.body() = req.body;
    const bool wants_length = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // The comparison is case-sensitive: an empty "POST" sends a length of 0, an empty "GET" or
    // "post" sends no length.
    if (!req.body.empty() || wants_length) msg.content_length(req.body.size());
    return msg;
  }

  // The TLS settings, made once per client on its first https request.
  Result<const TLSConfig*> TLS() {
    // A failure is remembered as well, so later https requests return the same error without
    // trying again. call_once also makes the stored result visible to each thread that passes it,
    // which is why tls_ can be read below without a lock. The returned pointer is valid as long as
    // the client.
    std::call_once(tls_once_, [this] {
      auto cfg = TLSConfig::New(options_.root_ca_pem);
      if (cfg.ok()) {
        tls_ = std::move(*cfg);
      } else {
        tls_error_ = cfg.error();
      }
    });
    if (!tls_) return tls_error_ ? tls_error_ : Error::New("tls: no context");
    return tls_.get();
  }

  Result<HTTPResponse> Exchange(ConnStream& s, http::request<http::string_body>& msg) {
    error_code ec;
    http::write(s, msg, ec);
    if (ec) return StreamError("write", s, ec);
    boost::beast::flat_buffer buf;
    buf.reserve(kReadAhead);
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(options_.max_body_bytes);
    // Has to be set before the header is read: a HEAD reply may state the Content-Length a GET
    // would have had, and the parser would wait for bytes that never come.
    if (msg.method() == http::verb::head) parser.skip(true);  // a HEAD reply has no body
    http::read(s, buf, parser, ec);
    if (ec) return StreamError("read", s, ec);
    auto& res = parser.get();
    HTTPResponse out;
    // The numeric value is used so that a status code Beast has no name for is kept.
    out.status_code = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(res.body());
    return out;
  }

  // As Exchange, with the body handed to `sink` piece by piece as it is read.
  Result<HTTPResponse> ExchangeStreaming(ConnStream& s, http::request<http::string_body>& msg,
                                         const HTTPBodySink& sink) {
    error_code ec;
    http::write(s, msg, ec);
    if (ec) return StreamError("write", s, ec);
    boost::beast::flat_buffer buf;
    buf.reserve(kReadAhead);
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(options_.max_body_bytes);
    if (msg.method() == http::verb::head) parser.skip(true);
    http::read_header(s, buf, parser, ec);
    if (ec) return StreamError("read", s, ec);
    HTTPResponse out;
    out.status_code = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
      out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    // An error from the sink returns at once, so the body is neither read nor delivered.
    if (sink.on_head) VTRY(sink.on_head(out));
    std::vector<std::uint8_t> piece(kHTTPBodyPiece);
    // A reply without a body is done after its header, so on_data is then never called.
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      // The parser moves data forward and counts size down as it fills the piece, so both must be
      // reset on each pass. If 28304 of 32768 bytes are left afterwards, 4464 were received.
      body.data = piece.data();
      body.size = piece.size();
      http::read(s, buf, parser, ec);
      if (ec == http::error::need_buffer) ec = {};  // the piece is full
      if (ec) return StreamError("read", s, ec);
      const std::size_t n = piece.size() - body.size;
      if (n > 0 && sink.on_data) VTRY(sink.on_data({piece.data(), n}));
    }
    return out;
  }

  static Error StreamError(std::string_view op, const ConnStream& raw, const error_code& ec) {
    // A kept connection error wins over the code derived from it. Without one, the failure came
    // from Beast, for example a malformed header or a body over the limit, and its message is
    // used.
    if (const Error& e = raw.last_error()) return Errorf("{}: {}", op, e);
    return Errorf("{}: {}", op, ec.message());
  }

  HTTPDialer dialer_;
  std::chrono::nanoseconds timeout_;
  HTTPClientOptions options_;
  std::once_flag tls_once_;
  std::unique_ptr<TLSConfig> tls_;
  Error tls_error_;
};

// The client handed out while the slot is empty.
class ControlPlaneDownClient final : public HTTPClient {
 public:
  explicit ControlPlaneDownClient(std::chrono::nanoseconds timeout)
      : timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultHTTPTimeout) {}
  Result<HTTPResponse> Do(const HTTPRequest& req) override {
    return RequestError(req, ErrControlPlaneDown);
  }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
};

}  // namespace

// Fallback for clients that only implement Do: the whole reply is in memory before the sink sees
// any of it. A body of 70000 bytes is delivered as 32768, 32768 and 4464.
Result<HTTPResponse> HTTPClient::DoStreaming(const HTTPRequest& req, const HTTPBodySink& sink) {
  VTRY_ASSIGN(HTTPResponse resp, Do(req));
  std::string body = std::move(resp.body);
  // A moved-from string has unspecified contents; clearing it ensures that on_head and the caller
  // see an empty body.
  resp.body.clear();
  if (sink.on_head) VTRY(sink.on_head(resp));
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  for (std::size_t off = 0; off < body.size() && sink.on_data; off += kHTTPBodyPiece) {
    VTRY(sink.on_data({p + off, std::min(kHTTPBodyPiece, body.size() - off)}));
  }
  return resp;
}

// A missing header and one with an empty value give the same result; search headers directly where
// the difference matters.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (boost::beast::iequals(h.name, name)) return h.value;
  }
  return "";
}

// An empty dialer is accepted here and shows up only when a request is made, as the error "no
// dialer".
std::shared_ptr<HTTPClient> NewDialerHTTPClient(HTTPDialer dialer, std::chrono::nanoseconds timeout,
                                                HTTPClientOptions options) {
  return std::make_shared<DialerClient>(std::move(dialer), timeout, std::move(options));
}

std::shared_ptr<HTTPClient> NewHostHTTPClient(std::chrono::nanoseconds timeout,
                                              HTTPClientOptions options) {
  return NewDialerHTTPClient(HostDialer(), timeout, std::move(options));
}

void HTTPClientFactorySlot::Store(HTTPClientFactoryFunc fn) {
  // Storing an empty function counts as clearing, which keeps the rule that a non-null Load result
  // can be called without a further check.
  if (!fn) {
    Clear();
    return;
  }
  fn_.store(std::make_shared<const HTTPClientFactoryFunc>(std::move(fn)));
}

void HTTPClientFactorySlot::Clear() { fn_.store(nullptr); }

// The caller shares ownership of the factory, so it can finish running it even if another thread
// clears or refills the slot meanwhile.
std::shared_ptr<const HTTPClientFactoryFunc> HTTPClientFactorySlot::Load() const {
  return fn_.load();
}

std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::nanoseconds timeout) {
  if (const auto fn = HTTPClientFactory.Load()) {
    try {
      // A null client is treated like an exception: both fall through to the client that reports
      // the control plane as down. The slot is consulted on each call, so a client made while it
      // was empty stays that way after it is filled.
      if (auto client = (*fn)(timeout)) return client;
    } catch (...) {
      // A factory that cannot make a client leaves the control plane unreachable.
    }
  }
  return std::make_shared<ControlPlaneDownClient>(timeout);
}

}  // namespace vantle::util

namespace vantle::util::detail {

// Sends one request without extra headers through a fresh client and returns the reply's body.
Result<std::string> API2Body(std::string_view method, std::string_view url,
                             std::string_view body, std::chrono::nanoseconds timeout) {
  auto client = NewHTTPClient(timeout);
  HTTPRequest req{std::string(method), std::string(url), {}, std::string(body)};
  VTRY_ASSIGN(HTTPResponse resp, client->Do(req));
  // Only 200 counts as success; other 2xx replies and redirects become an error too, which carries
  // the status and the body so that the caller can read the server's explanation.
  if (resp.status_code != 200) return MakeError<HTTPStatusError>(resp.status_code, std::move(resp.body));
  return std::move(resp.body);
}

}  // namespace vantle::util::detail
