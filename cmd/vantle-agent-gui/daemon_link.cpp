/*
 * Talks to the local daemon over loopback HTTP and WebSocket, and shapes failures into error texts
 * that the retry rules match. A request reads the port from a runtime file, gets a cached or new
 * token from a Unix socket, then runs one HTTP exchange on the caller's thread. Requests and
 * WebSocket dials share the token cache; a 401 drops the cached token and earns one more try. A
 * WebSocket has its own io thread: reads and dials post work there and block on a future. That
 * thread must be joined through Stop before its Impl is destroyed.
 */
#include "cmd/vantle-agent-gui/daemon_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "platform/paths.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Wrapped by NotRunning and TransportError, so that callers can test for it with util::Is instead
// of matching text.
const util::Error& ErrConnectionRefused = util::Error::Sentinel("connection refused");

namespace {

constexpr std::string_view kRuntimeFile = "vantle-agent.yaml";
constexpr std::string_view kTokenSocket = "vantle-agent-gui.sock";
constexpr std::string_view kConfigPath = "/api/v1/config/";
// Going over either cap fails the read; the text is not cut short. The caps are 65536 bytes for
// the runtime copy and 8192 for the token reply.
constexpr std::size_t kRuntimeCopyLimit = 64 * 1024;
constexpr std::size_t kTokenReplyLimit = 8 * 1024;
constexpr auto kTokenSocketLimit = std::chrono::seconds(2);

std::string RuntimeCopyPath() { return platform::RunDir() + std::string(kRuntimeFile); }
std::string TokenSocketPath() { return platform::RunDir() + std::string(kTokenSocket); }

// "daemon not running (<reason>): connection refused": reads as a refused connection to
// the retry rules and to IsDaemonNotListening.
util::Error NotRunning(const std::string& reason) {
  return util::Error::Wrap(fmt::format("daemon not running ({})", reason), ErrConnectionRefused);
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Reads the runtime copy, which only root may have written: opened without following a
// link, a regular file of uid 0 that no one else may write.
util::Result<std::string> ReadRuntimeCopy(const std::string& path, std::string* reason) {
  // O_NONBLOCK lets the open return at once if the path is a FIFO with no writer; the S_ISREG test
  // below then turns it down.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  *reason = "read_failed";
  if (!fd) return util::ErrnoError("open " + path, errno);
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they describe the very file whose
  // bytes are read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return util::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return util::Errorf("{} is not a regular file", path);
  // 022 is the write bit of group and others: mode 0644 leaves 0 and passes, 0664 leaves 020 and
  // fails. This case has its own reason text; the other failures here keep "read_failed".
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    *reason = "not_root_owned";
    return util::Errorf("{} is owned by uid {} with mode {:04o}, not root's alone", path, st.st_uid,
                        st.st_mode & 07777);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("read " + path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so the text can overshoot by at most one buffer before the call
    // fails. A file of exactly 65536 bytes passes.
    if (text.size() > kRuntimeCopyLimit) return util::Errorf("{} is larger than {} bytes", path, kRuntimeCopyLimit);
  }
  reason->clear();
  return text;
}

// The token socket's reply line, read within a short limit.
util::Result<std::string> AskTokenSocket(const std::string& path) {
  // Nothing is sent: connecting is the whole request. The result may still hold its newline, or be
  // empty or partial if the peer closed early; ParseTokenReply judges it.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::ErrnoError("socket", errno);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=. With a 108-byte sun_path, as on Linux, the
  // longest usable path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return util::Errorf("socket path {} is too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::ErrnoError("connect " + path, errno);
  }
  std::string reply;
  // One deadline covers the whole reply. The time left is worked out again on each pass, so a peer
  // that sends a byte at a time cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kTokenSocketLimit;
  while (reply.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The duration is cut to whole milliseconds, so 0.6 ms left counts as 0 and ends the wait. A
    // poll that runs out also loops back to this test, which makes it the one place that reports a
    // timeout.
    if (left.count() <= 0) return util::Errorf("read {}: timeout", path);
    pollfd p{fd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return util::ErrnoError("poll " + path, errno);
    if (r == 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("read " + path, errno);
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kTokenReplyLimit) return util::Errorf("{}: reply longer than {} bytes", path, kTokenReplyLimit);
  }
  return reply;
}

// Go's spelling of a method in its client errors: "Get", "Post".
std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (std::size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// The text of a transport failure at `step` ("dial", "write", "read").
util::Error TransportError(std::string_view step, const std::string& addr, const boost::system::error_code& ec) {
  // Several library codes for a connection that ended early become the one word "EOF", which
  // IsRetryableTransportError looks for in exactly this case.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == websocket::error::closed) {
    return util::Error::New("EOF");
  }
  // Only system codes are errno values that ErrnoText can name; codes of other categories, such as
  // HTTP parse errors, bring their own message.
  const bool sys = ec.category() == boost::system::system_category();
  std::string text = sys ? util::ErrnoText(ec.value()) : ec.message();
  const std::string msg = step == "dial" ? fmt::format("dial tcp {}: connect", addr) : fmt::format("{} tcp {}", step, addr);
  if (sys && ec.value() == ECONNREFUSED) return util::Error::Wrap(msg, ErrConnectionRefused);
  return util::Error::New(fmt::format("{}: {}", msg, text));
}

// Accepts decimal digits alone, from 1 to 65535. "8080x" fails because parsing stops before the
// end, "70000" fits the unsigned but fails the range test, and a sign or leading space fails at
// the first character.
util::Result<std::uint16_t> PortNumber(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return util::Errorf("invalid port {} after host", QuoteText(port));
  }
  return static_cast<std::uint16_t>(value);
}

// One HTTP exchange on a fresh connection, ended by `limit`; a non-zero `connectLimit`
// shorter than it also bounds the connect alone.
util::Result<HttpReply> Exchange(std::string_view method, const std::string& port, std::string_view path,
                                 const std::optional<std::string>& body, const std::string& token, util::Duration limit,
                                 std::size_t bodyLimit, util::Duration connectLimit) {
  const std::string url = DaemonLink::URL(port, path);
  auto number = PortNumber(port);
  if (!number) return util::Errorf("failed to create request: parse {}: {}", QuoteText(url), number.error());
  const std::string addr = "127.0.0.1:" + port;
  // The lookup is case-sensitive: "GET" is known, while "get" gives unknown and ends the call
  // before a socket is opened.
  auto verb = http::string_to_verb(std::string(method));
  if (verb == http::verb::unknown) return util::Errorf("failed to create request: net/http: invalid method {}", QuoteText(method));

  // All of this runs on the caller's thread inside io.run(), which returns once no operation or
  // timer is outstanding. Handlers can therefore capture these locals by reference, and each way
  // of finishing has to cancel the timers, or the call would last until they expire.
  asio::io_context io;
  tcp::socket sock(io);
  asio::steady_timer timer(io);
  asio::steady_timer connectTimer(io);
  http::request<http::string_body> req{verb, std::string(path), 11};
  req.set(http::field::host, addr);
  req.set(http::field::user_agent, "vantle-agent-gui");
  req.set(http::field::authorization, token);
  req.set(http::field::connection, "close");
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A reply with a longer body fails the read with an error; it is not truncated.
  parser.body_limit(bodyLimit);
  bool timedOut = false;
  bool connectTimedOut = false;
  util::Error failure;
  bool done = false;
  // The first failure wins. A timer sets its flag before it closes the socket, and the pending
  // operation then ends with a mere "aborted" code, so the flags are consulted first to name the
  // real cause. Both timeout texts contain "timeout", which makes them retryable.
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    if (done) return;
    done = true;
    if (connectTimedOut) {
      failure = util::Errorf("dial tcp {}: i/o timeout", addr);
    } else if (timedOut) {
      failure = util::Errorf("i/o timeout (no reply within {}s)",
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else {
      failure = TransportError(step, addr, ec);
    }
    timer.cancel();
    connectTimer.cancel();
  };
  // A daemon too busy to accept leaves the connect hanging (its backlog full, the
  // handshake dropped); that is told apart long before the reply's limit.
  if (connectLimit > util::Duration::zero() && connectLimit < limit) {
    // Armed only if it can fire first: with a limit of 10s, a connectLimit of 2s is armed, while 0
    // or 10s leaves the wait to the overall timer.
    connectTimer.expires_after(connectLimit);
    connectTimer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      connectTimedOut = true;
      boost::system::error_code ignored;
      sock.close(ignored);
    });
  }
  timer.expires_after(limit);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    timedOut = true;
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), *number), [&](const boost::system::error_code& ec) {
    if (ec) return fail("dial", ec);
    // From here on only the overall limit counts, and it has been running since before the
    // connect.
    connectTimer.cancel();
    http::async_write(sock, req, [&](const boost::system::error_code& ec, std::size_t) {
      if (ec) return fail("write", ec);
      http::async_read(sock, buf, parser, [&](const boost::system::error_code& ec, std::size_t) {
        if (ec) return fail("read", ec);
        done = true;
        timer.cancel();
      });
    });
  });
  io.run();
  // The cause stays in the text after the method and URL, because the retry rules search the
  // message for it.
  if (failure) return util::Errorf("{} {}: {}", MethodWord(method), QuoteText(url), failure);
  auto& res = parser.get();
  // Any complete reply counts as success here, whatever its status. Judging the status is left to
  // the callers.
  return HttpReply{static_cast<int>(res.result_int()), std::move(res.body())};
}

}  // namespace

// True for a refusal only, not for a timeout or EOF. The sentinel is tried first; the text search
// then catches errors that carry only words, including the Windows wording of a refused
// connection. No error gives false.
bool IsDaemonNotListening(const util::Error& err) {
  if (!err) return false;
  if (util::Is(err, ErrConnectionRefused)) return true;
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return Contains(text, "connection refused") || Contains(text, "actively refused") ||
         Contains(text, "no connection could be made");
}

// Matches case as written, so "EOF" and "timeout" must keep the spelling that TransportError and
// Exchange give them.
bool IsRetryableTransportError(const util::Error& err) {
  const std::string text = err.Message();
  return Contains(text, "timeout") || Contains(text, "connection refused") || Contains(text, "EOF") ||
         Contains(text, "context deadline exceeded");
}

// Tells two failures apart. A wrong shape or broken YAML is "parse_failed" with an error; a
// missing or null document, mgmt or http_port is "empty_http_port" with no error text. For "mgmt:
// {http_port: 8080}" the port is "8080" and the reason stays empty.
RuntimePort ParseRuntimeCopy(std::string_view text) {
  RuntimePort out;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (root && root.IsMap()) {
      const YAML::Node mgmt = root["mgmt"];
      if (mgmt && mgmt.IsMap()) {
        const YAML::Node port = mgmt["http_port"];
        if (port && !port.IsScalar() && !port.IsNull()) {
          out.reason = "parse_failed";
          out.error = util::Error::New("mgmt.http_port: expected a text");
          return out;
        }
        // Kept as raw text; whether it is a valid number is decided later by PortNumber.
        if (port && port.IsScalar()) out.port = port.Scalar();
      } else if (mgmt && !mgmt.IsNull()) {
        out.reason = "parse_failed";
        out.error = util::Error::New("mgmt: expected a mapping");
        return out;
      }
    } else if (root && !root.IsNull()) {
      out.reason = "parse_failed";
      out.error = util::Error::New("the document is not a mapping");
      return out;
    }
  } catch (const std::exception& e) {
    out.reason = "parse_failed";
    out.error = util::Error::New(e.what());
    return out;
  }
  if (out.port.empty()) out.reason = "empty_http_port";
  return out;
}

util::Result<GuiToken> ParseTokenReply(std::string_view reply) {
  const auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Error::New("token socket: the reply is not a JSON object");
  // An "error" key outranks a token in the same reply. Its text becomes the error message as it
  // stands, and a value that is empty or not a string gets a fixed text instead.
  if (auto e = j.find("error"); e != j.end()) {
    if (e->is_string() && !e->get_ref<const std::string&>().empty()) return util::Error::New(e->get<std::string>());
    return util::Error::New("token socket: the daemon refused a token");
  }
  auto t = j.find("token");
  auto x = j.find("expires_in");
  if (t == j.end() || !t->is_string() || x == j.end() || !x->is_number_integer()) {
    return util::Error::New("token socket: the reply has no token or expiry");
  }
  GuiToken token{t->get<std::string>(), std::chrono::seconds(0)};
  // The token goes into a header line: visible ASCII only.
  if (token.token.empty() || token.token.size() > 4096 ||
      !std::all_of(token.token.begin(), token.token.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; })) {
    return util::Error::New("token socket: the token is not header text");
  }
  const auto seconds = x->get<std::int64_t>();
  // The accepted range is 1 to 31622400 seconds, which is 366 days. A number such as 3600.0 has
  // already failed the integer test above.
  if (seconds <= 0 || seconds > 366LL * 24 * 3600) return util::Error::New("token socket: the expiry is out of range");
  token.expiresIn = std::chrono::seconds(seconds);
  return token;
}

// The token cache. mu guards both fields, and an empty token means that nothing is cached,
// whatever renewAt says.
struct DaemonLink::Tokens {
  std::mutex mu;
  std::string token;
  util::MonoTime renewAt{};
};

DaemonLink::DaemonLink() : DaemonLink(Options{}) {}

// The throttles dereference options_.clock while being built, so options_ has to be declared
// before them in the class: members are initialized in declaration order, not in the order listed
// here. The clock pointer must not be null.
DaemonLink::DaemonLink(Options options)
    : options_(std::move(options)),
      portThrottle_(*options_.clock),
      statusThrottle_(*options_.clock),
      tokens_(std::make_unique<Tokens>()) {}

DaemonLink::~DaemonLink() = default;

std::string DaemonLink::URL(std::string_view port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

void DaemonLink::Sleep(util::Duration d) {
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Reads the file anew on each call and caches nothing, so a daemon that comes back on another port
// is found by the next request. Both kinds of failure are logged through the throttle and returned
// as NotRunning, which the retry loop treats as a refused connection.
util::Result<std::string> DaemonLink::HTTPPort() {
  const std::string path = RuntimeCopyPath();
  std::string reason;
  auto text = ReadRuntimeCopy(path, &reason);
  if (!text) {
    LogHTTPPortConfigIssue(reason, path, text.error());
    return NotRunning(reason);
  }
  RuntimePort port = ParseRuntimeCopy(*text);
  if (!port.reason.empty()) {
    LogHTTPPortConfigIssue(port.reason, path, port.error);
    return NotRunning(port.reason);
  }
  return port.port;
}

util::Result<std::string> DaemonLink::Token() {
  // Held across the socket exchange, so callers that arrive together wait for one new token
  // instead of each asking for their own. Callers must not hold tokens_->mu already.
  std::lock_guard lock(tokens_->mu);
  // Taken before the daemon is asked, so time spent waiting for the reply shortens the cached life
  // and does not extend it.
  const auto now = options_.clock->Now();
  if (!tokens_->token.empty() && now < tokens_->renewAt) return tokens_->token;
  const std::string path = TokenSocketPath();
  auto reply = AskTokenSocket(path);
  if (!reply) {
    LogHTTPPortConfigIssue("no_token_socket", path, reply.error());
    return NotRunning("no_token_socket");
  }
  auto parsed = ParseTokenReply(*reply);
  {
    // Only a reply that says why it refused is a refusal; a garbled one is not.
    const auto j = nlohmann::json::parse(*reply, nullptr, false);
    const bool refused = !parsed && j.is_object() && j.contains("error");
    // A separate mutex lets TokenRefusal answer while another thread still waits on the token
    // socket under tokens_->mu. An accepted or garbled reply clears the stored refusal.
    std::lock_guard refusalLock(refusalMu_);
    refusal_ = refused ? parsed.error().Message() : "";
  }
  VTRY_ASSIGN(GuiToken token, std::move(parsed));
  tokens_->token = token.token;
  // With a margin of 60s, say, a 300s token is reused for 240s. A 30s token would give a negative
  // span, so it is raised to zero: this call gets the token and the next one asks again.
  tokens_->renewAt = now + std::max<util::Duration>(token.expiresIn - kTokenRenewBefore, util::Duration(0));
  return tokens_->token;
}

std::string DaemonLink::TokenRefusal() const {
  std::lock_guard lock(refusalMu_);
  return refusal_;
}

// Fails if the port, the token or the transport fails; an HTTP error status is still a reply.
// After a 401 the same request, body included, is sent once more with a new token, and a second
// 401 goes back to the caller.
util::Result<HttpReply> DaemonLink::Request(std::string_view method, std::string_view path,
                                            const std::optional<std::string>& body, util::Duration limit,
                                            std::size_t bodyLimit, util::Duration connectLimit) {
  VTRY_ASSIGN(std::string port, HTTPPort());
  VTRY_ASSIGN(std::string token, Token());
  auto reply = Exchange(method, port, path, body, token, limit, bodyLimit, connectLimit);
  if (reply && reply->status == 401) {
    {
      std::lock_guard lock(tokens_->mu);
      // Drops only the token that was rejected. If another thread has already fetched a newer one,
      // that stays. The lock ends with this block because Token() below takes the same mutex.
      if (tokens_->token == token) tokens_->token.clear();
    }
    VTRY_ASSIGN(std::string fresh, Token());
    reply = Exchange(method, port, path, body, fresh, limit, bodyLimit, connectLimit);
  }
  return reply;
}

// maxRetries counts all attempts: 3 means at most three requests with two pauses between them.
// With 0 nothing is sent and the error says that no attempt was made. A reply of any status ends
// the loop.
util::Result<HttpReply> DaemonLink::DoHTTPRequestWithRetry(std::string_view method, std::string_view path,
                                                           const std::optional<std::string>& body, int maxRetries,
                                                           util::Duration retryDelay) {
  util::Error last = util::Error::New("no attempt made");
  for (int attempt = 0; attempt < maxRetries; ++attempt) {
    if (attempt > 0) {
      Sleep(retryDelay);
      if (options_.onPort) {
        // Reports the port before each repeat, if it can be read. Request reads it again for
        // itself, so this call serves only the callback.
        if (auto port = HTTPPort()) options_.onPort(*port);
      }
    }
    auto reply = Request(method, path, body, kRequestLimit);
    if (reply) return reply;
    last = reply.error();
    // Errors from building the request, such as a bad port text, are retried as well, since the
    // next attempt reads the port file again. Others, such as a token refusal without any of the
    // retry words, end the loop at once.
    if (!IsRetryableTransportError(last) && !util::Is(last, ErrConnectionRefused) &&
        last.Message().rfind("failed to create request", 0) != 0) {
      return util::Errorf("request failed: {}", last);
    }
  }
  return util::Errorf("request failed after {} attempts: {}", maxRetries, last);
}

// Only a 200 counts as up. With no readable port it gives up at once, without pauses. Otherwise a
// failed request and any other status both use up an attempt.
bool DaemonLink::CheckDaemonStatus() {
  auto port = HTTPPort();
  const std::string portText = port ? *port : "";
  const std::string url = URL(portText, kConfigPath);
  if (!port) {
    LogDaemonStatusFailure(url, portText, kCheckAttempts, 0, port.error());
    return false;
  }
  int lastStatus = 0;
  util::Error lastErr;
  for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    if (attempt > 0) Sleep(kCheckPause);
    auto reply = Request("GET", kConfigPath, std::nullopt, kCheckLimit);
    if (reply) {
      // Status and error are kept apart, so the log line can show both: a 503 followed by a
      // timeout reports last_status=503 along with the timeout text.
      lastStatus = reply->status;
      if (reply->status == 200) {
        LogDaemonStatusRecovered(url, *port);
        return true;
      }
    } else {
      lastErr = reply.error();
    }
  }
  LogDaemonStatusFailure(url, *port, kCheckAttempts, lastStatus, lastErr);
  return false;
}

void DaemonLink::LogHTTPPortConfigIssue(const std::string& reason, const std::string& configPath,
                                        const util::Error& err) {
  // The throttle sees reason, path and error as one key, so a change in any of them is a different
  // issue to it.
  const std::string key = fmt::format("{}|{}|{}", reason, configPath, err.Message());
  if (!portThrottle_.Admit(key)) return;
  WriteGUILog("WARN", fmt::format("failed to read daemon HTTP port config; daemon treated as not running "
                                  "reason={} config_path={} error={}",
                                  reason, QuoteText(configPath), err.Message()));
}

void DaemonLink::LogDaemonStatusFailure(const std::string& apiURL, const std::string& port, int maxRetries,
                                        int lastStatus, const util::Error& lastErr) {
  const std::string key = fmt::format("port={} status={} err={}", port, lastStatus, lastErr.Message());
  bool admit = false;
  {
    std::lock_guard lock(statusMu_);
    // Set even when the throttle holds the line back, so that the recovery is still logged. The
    // log is written after the lock is released.
    statusHadFailure_ = true;
    admit = statusThrottle_.Admit(key);
  }
  if (!admit) return;
  WriteGUILog("WARN", fmt::format("daemon status check failed url={} port={} attempts={} last_status={} last_error={}",
                                  QuoteText(apiURL), port, maxRetries, lastStatus, lastErr.Message()));
}

void DaemonLink::LogDaemonStatusRecovered(const std::string& apiURL, const std::string& port) {
  bool had = false;
  {
    std::lock_guard lock(statusMu_);
    had = statusHadFailure_;
    statusHadFailure_ = false;
    // Cleared together with the flag under one lock, so the throttle and the flag start afresh as
    // a pair. Repeated successes write nothing, because the flag is already false.
    statusThrottle_.Forget();
  }
  if (had) WriteGUILog("INFO", fmt::format("daemon status check recovered url={} port={}", QuoteText(apiURL), port));
}

// ---- WebSockets -------------------------------------------------------------------

// The connection's state lives on its own io thread; handlers hold the Impl by plain
// pointer, which the owner keeps alive until Stop() has joined that thread. Stop ends
// every outstanding operation (socket closed, timers and ping tasks cancelled), so the
// io thread's run ends with no handler left behind.
struct LocalWebSocket::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while the socket is idle between operations.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  websocket::stream<tcp::socket> ws{io};
  asio::steady_timer readDeadline{io};
  bool deadlineArmed = false;                        // io thread only
  std::vector<std::function<void()>> cancellers;     // io thread only
  std::atomic<bool> deadlinePassed{false};
  // Set by our own Close or Stop, not by the read deadline; Read uses the difference to choose its
  // error text.
  std::atomic<bool> closed{false};
  std::string addr;
  WebSocketTimings timings;
  std::thread thread;
  std::once_flag stopOnce;

  void Start() {
    thread = std::thread([this] { io.run(); });
  }
  // Must not run on the io thread, which would then join itself. A second caller waits in
  // call_once until the first has finished, so the thread has ended for both.
  void Stop() {
    std::call_once(stopOnce, [this] {
      asio::post(io, [this] {
        closed = true;
        CloseLowest();
        readDeadline.cancel();
        auto all = std::move(cancellers);
        for (auto& c : all) c();
      });
      // Comes after the post: the queued closing counts as work, so run() carries it out before
      // returning.
      work.reset();
      if (thread.joinable()) thread.join();
    });
  }
  // io thread only.
  void CloseLowest() {
    // Drops the TCP connection without a WebSocket close frame; operations still pending then
    // complete with an error.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  void CloseSocket() {
    closed = true;
    asio::post(io, [this] { CloseLowest(); });
  }
  // io thread only: (re)arms the read deadline.
  void Arm() {
    deadlineArmed = true;
    // Setting a new expiry cancels the wait before it, whose handler returns early on its error
    // code. One deadline is thus pending at a time.
    readDeadline.expires_after(timings.readDeadline);
    readDeadline.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      // Set before the socket is closed, so the read that fails as a result finds it and reports a
      // timeout.
      deadlinePassed = true;
      CloseLowest();
    });
  }
};

namespace {

// Sends a ping each period until a ping fails or the task is stopped. Handlers hold a shared
// pointer to the task, so it outlives a dropped handle while a timer or ping is pending. Begin is
// separate from the constructor because shared_from_this needs an existing owner.
class PingTask final : public LocalWebSocket::KeepAlive, public std::enable_shared_from_this<PingTask> {
 public:
  explicit PingTask(std::shared_ptr<LocalWebSocket::Impl> ws) : ws_(std::move(ws)), tick_(ws_->io), limit_(ws_->io) {}

  void Begin() {
    asio::post(ws_->io, [self = shared_from_this()] {
      // Held weakly: the task owns the Impl, so a strong pointer stored in the Impl would form a
      // cycle that keeps both alive.
      self->ws_->cancellers.push_back([weak = std::weak_ptr<PingTask>(self)] {
        if (auto s = weak.lock()) s->End();
      });
      self->Next();
    });
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
    }
    // End runs on the io thread while the caller waits for done_. Calling Stop from that thread
    // would block it forever.
    asio::post(ws_->io, [self = shared_from_this()] { self->End(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool Done() const override {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  // io thread only below.
  void Next() {
    if (ended_) return;
    tick_.expires_after(ws_->timings.pingPeriod);
    tick_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->ended_) return self->End();
      self->Ping();
    });
  }
  void Ping() {
    limit_.expires_after(ws_->timings.pingWriteLimit);
    limit_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->ws_->CloseLowest();  // the ping did not go out in time
    });
    // Success means that the ping was sent, not answered; a missing pong is caught by the read
    // deadline. Next runs only from here, so no two pings are in flight at once.
    ws_->ws.async_ping({}, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->limit_.cancel();
      if (ec) return self->End();
      self->Next();
    });
  }
  void End() {
    if (ended_) return;
    ended_ = true;
    tick_.cancel();
    limit_.cancel();
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<LocalWebSocket::Impl> ws_;
  asio::steady_timer tick_;
  asio::steady_timer limit_;
  // Belongs to the io thread and makes End run once; done_ is its counterpart under mu_ for other
  // threads.
  bool ended_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Connects and upgrades within the handshake limit; *status is the handshake reply's
// status when one came back.
util::Error Handshake(LocalWebSocket::Impl& c, std::uint16_t port, const std::string& path, const std::string& token,
                      int* status) {
  // Lives on the caller's stack and is captured by reference, which works because this function
  // blocks until finish sets the value. Each path through the chain must reach finish exactly
  // once: a second set_value throws, and none would leave the caller waiting.
  std::promise<util::Error> outcome;
  auto result = outcome.get_future();
  auto timer = std::make_shared<asio::steady_timer>(c.io);
  auto timedOut = std::make_shared<bool>(false);
  auto res = std::make_shared<websocket::response_type>();
  asio::post(c.io, [&, timer, timedOut, res] {
    timer->expires_after(kHandshakeLimit);
    timer->async_wait([&c, timedOut](const boost::system::error_code& ec) {
      if (ec) return;
      *timedOut = true;
      c.CloseLowest();
    });
    auto finish = [&outcome, timer, timedOut](std::string_view step, const std::string& addr,
                                               const boost::system::error_code& ec) {
      // Without this the timer would later close a connection that had been established in time.
      timer->cancel();
      if (!ec) return outcome.set_value({});
      outcome.set_value(*timedOut ? util::Error::New("i/o timeout (no handshake within 5s)")
                                  : TransportError(step, addr, ec));
    };
    beast::get_lowest_layer(c.ws).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port),
        [&c, finish, path, token, res, status](const boost::system::error_code& ec) {
          if (ec) return finish("dial", c.addr, ec);
          // Closed (an aborted dial) before the connect began: the connect opened a new
          // socket, which nothing will close.
          if (c.closed) return finish("dial", c.addr, asio::error::operation_aborted);
          c.ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            req.set(http::field::authorization, token);
            req.set(http::field::user_agent, "vantle-agent-gui");
          }));
          c.ws.async_handshake(*res, c.addr, path, [&c, finish, res, status](const boost::system::error_code& ec) {
            *status = static_cast<int>(res->result_int());
            finish("read", c.addr, ec);
          });
        });
  });
  return result.get();
}

}  // namespace

LocalWebSocket::LocalWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the io thread even if a keep-alive handle still shares the Impl. Stop also ends the ping
// tasks, so such a handle then reports Done.
LocalWebSocket::~LocalWebSocket() { impl_->Stop(); }

// Blocks until one whole message has arrived. Only one Read may be under way at a time, as the
// stream allows a single pending read.
util::Result<std::string> LocalWebSocket::Read() {
  auto c = impl_;
  std::promise<util::Result<std::string>> outcome;
  auto result = outcome.get_future();
  auto buffer = std::make_shared<beast::flat_buffer>();
  asio::post(c->io, [c, buffer, &outcome] {
    if (c->closed) return outcome.set_value(util::Error::New("use of closed network connection"));
    c->ws.async_read(*buffer, [c, buffer, &outcome](const boost::system::error_code& ec, std::size_t) {
      if (!ec) return outcome.set_value(beast::buffers_to_string(buffer->data()));
      // Asked before closed, so a deadline that passed is reported as a timeout even if Close was
      // called afterwards.
      if (c->deadlinePassed) return outcome.set_value(util::Errorf("read tcp {}: i/o timeout", c->addr));
      if (c->closed) return outcome.set_value(util::Error::New("use of closed network connection"));
      outcome.set_value(TransportError("read", c->addr, ec));
    });
  });
  return result.get();
}

// Starts the deadline and returns once it is armed. Only pongs push it back, not ordinary
// messages, so it needs a running keep-alive. The stream handles control frames during reads, so a
// pong counts only while a Read is pending.
void LocalWebSocket::ConfigureReadDeadline() {
  Impl* c = impl_.get();
  std::promise<void> armed;
  auto result = armed.get_future();
  asio::post(c->io, [c, &armed] {
    c->ws.control_callback([c](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && c->deadlineArmed) c->Arm();
    });
    c->Arm();
    armed.set_value();
  });
  result.wait();
}

std::shared_ptr<LocalWebSocket::KeepAlive> LocalWebSocket::StartKeepAlive() {
  auto task = std::make_shared<PingTask>(impl_);
  task->Begin();
  return task;
}

// Returns without waiting for the io thread. A blocked Read wakes with "use of closed network
// connection"; the thread itself is joined later by the destructor.
void LocalWebSocket::Close() { impl_->CloseSocket(); }

void DialAbort::Abort() {
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    // Taken out under the lock but called after it is released, so the callback never runs with
    // mu_ held.
    end = std::move(end_);
  }
  if (end) end();
}

bool DialAbort::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

// False means that the abort came first: the callback is not stored, and the caller has to end its
// own work. aborted_ stays set, so one object cannot be used for a new dial after an abort.
bool DialAbort::Arm(std::function<void()> end) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  end_ = std::move(end);
  return true;
}

void DialAbort::Disarm() {
  std::lock_guard lock(mu_);
  // Also releases what the callback holds, here the shared pointer to the Impl.
  end_ = nullptr;
}

util::Result<std::unique_ptr<LocalWebSocket>> DaemonLink::DialLocalWebSocket(std::string_view path,
                                                                             DialAbort* abort) {
  VTRY_ASSIGN(std::string port, HTTPPort());
  auto number = PortNumber(port);
  if (!number) return util::Errorf("malformed ws or wss URL: {}", number.error());
  const std::string target(path);
  for (int round = 0; round < 2; ++round) {
    // Fetched before the Impl starts, so a failure here can return without a thread to join.
    VTRY_ASSIGN(std::string token, Token());
    // Each round needs a new one, because Stop has ended the io thread and closed the socket of
    // the last.
    auto impl = std::make_shared<LocalWebSocket::Impl>();
    impl->addr = "127.0.0.1:" + port;
    impl->timings = options_.webSocket;
    impl->Start();
    // Closing the socket ends the connect or handshake under way.
    if (abort && !abort->Arm([impl] { impl->CloseSocket(); })) {
      impl->Stop();
      return util::Error::New("websocket: dial aborted");
    }
    int status = 0;
    util::Error err = Handshake(*impl, *number, target, token, &status);
    if (abort) abort->Disarm();
    // An abort may land just as the handshake succeeds, before Disarm. The connection is then
    // given up and not handed to a caller who no longer wants it.
    if (!err && abort && abort->Aborted()) err = util::Error::New("websocket: dial aborted");
    if (!err) return std::make_unique<LocalWebSocket>(std::move(impl));
    // Needed on each failing path: destroying a std::thread that is still joinable terminates the
    // program. On success the destructor of LocalWebSocket does it.
    impl->Stop();
    if (abort && abort->Aborted()) return util::Error::New("websocket: dial aborted");
    if (status == 401 && round == 0) {
      std::lock_guard lock(tokens_->mu);
      // The same rule as in Request: only the rejected token is dropped. The lock is released on
      // continue, before the next round calls Token().
      if (tokens_->token == token) tokens_->token.clear();
      continue;
    }
    if (status != 0 && status != 101) return util::Errorf("websocket: bad handshake (status {})", status);
    return err;
  }
  return util::Error::New("websocket: bad handshake (status 401)");
}

}  // namespace vantle::gui
