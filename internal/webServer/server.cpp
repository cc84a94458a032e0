/*
 * Serves an Engine's routes over HTTP/1.1, plain or TLS, on a TCP port and optionally on a unix
 * socket. A Listener hands each accepted socket to an HttpSession on a strand of its own, which
 * reads a request, runs its chain inline or on the Runtime's pool, writes the reply and reads
 * again. An upgrade moves the stream out of that session into a WsSession, which LiveWebSockets
 * counts. Server owns the listeners, and its port thread replaces the TCP one when a new port
 * arrives. Sessions hold a raw Runtime pointer, so the Runtime must outlive their work.
 */
#include "internal/webServer/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/system/hub/beast_websocket.h"
#include "model/json.h"
#include "model/management.h"
#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/duration.h"

namespace vantle::webserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;

namespace {

// A larger body is answered with 413 in OnRead; a header beyond kHeaderLimit just closes the
// connection.
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;
// Binary frames queued to a WebSocket and not yet written: a writer waits beyond this.
constexpr std::size_t kWebSocketSendWindow = 256 * 1024;
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
// Routes not marked blocking run on these threads, so one slow handler there holds up half of the
// server's I/O.
constexpr int kIoThreads = 2;
// How long an ending server waits for its WebSocket streams' holders to let them go.
constexpr auto kWebSocketDrain = std::chrono::seconds(5);
// Stands in for the peer address of unix socket connections, which have no IP address.
constexpr std::string_view kControllerClient = "controller";

logger::Entry ServerLog(bool tls) {
  return logger::With({{"module", "webserver"}, {"function", tls ? "run_https" : "run_http"}});
}

std::string ErrorBody(std::string_view message) {
  model::ErrorMsg m;
  m.Error = std::string(message);
  return model::ToJson(m);
}

}  // namespace

// ---- Runtime ------------------------------------------------------------------------

// WebSocket streams leave their HTTP session and are held by hubs and pool jobs, so
// they can outlive a server; a stream must still be destroyed before the io_context its
// socket belongs to. The runtime counts them and, when it ends, closes them and waits
// (bounded) until their holders have let them go.
class LiveWebSockets {
 public:
  // Registers a stream; the returned token's destruction (with the stream's) counts it
  // out.
  std::uint64_t Add(std::function<void()> close) {
    // Ids start at 1 and are not reused, so a late Gone() cannot remove another stream's entry.
    std::lock_guard lock(mu_);
    closers_.emplace(++next_, std::move(close));
    return next_;
  }
  void Gone(std::uint64_t id) {
    std::lock_guard lock(mu_);
    closers_.erase(id);
    if (closers_.empty()) cv_.notify_all();
  }
  // Closes every live stream and waits until all are destroyed or the wait ends.
  bool CloseAllAndWait(std::chrono::milliseconds wait) {
    // The closers are copied and run without the lock: a closer may drop the last reference to a
    // stream, whose deleter calls Gone(), and that takes mu_ again.
    std::vector<std::function<void()>> close;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, f] : closers_) close.push_back(f);
    }
    for (auto& f : close) f();
    std::unique_lock lock(mu_);
    // True at once when no stream is live, false when the wait ran out with some still held.
    return cv_.wait_for(lock, wait, [&] { return closers_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t next_ = 0;
};

class Runtime {
 public:
  // The work guard keeps ioc.run() from returning while nothing is pending; without it the io
  // threads would end before the first listener is added. The threads start in the body, when
  // every member, the pool included, has been built.
  Runtime() : work_(net::make_work_guard(ioc)), pool(PoolOptions()) {
    for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    // While the io threads still run, so the closes and the holders' reads complete.
    if (!websockets->CloseAllAndWait(kWebSocketDrain)) {
      logger::With({{"module", "webserver"}}).Error("WebSocket connections still held when the server ended");
    }
    // The io threads are joined before the pool is shut down. A job that finishes in between can
    // still post to the stopped context; its handler is then destroyed with the context and never
    // run.
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
    pool.Shutdown();
  }

  // Declared first and so destroyed last: the pool's jobs post their completions to it.
  net::io_context ioc;
  const std::shared_ptr<LiveWebSockets> websockets = std::make_shared<LiveWebSockets>();

 private:
  static util::BlockingPoolOptions PoolOptions() {
    util::BlockingPoolOptions o;
    // Blocking handlers share these threads. When Submit refuses a job, HttpSession answers 503
    // "server busy" in place of running the chain.
    o.max_threads = 32;
    o.max_queue = 256;
    o.name = "management handlers";
    return o;
  }
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;

 public:
  util::BlockingPool pool;
};

std::shared_ptr<Runtime> NewRuntime() { return std::make_shared<Runtime>(); }

util::Chan<std::string>& HTTPPortChange() {
  // Allocated once and never freed, because a thread may still be waiting on the channel while
  // static objects are destroyed at exit. HTTPSPortChange does the same.
  static auto* c = new util::Chan<std::string>(0);
  return *c;
}
util::Chan<std::string>& HTTPSPortChange() {
  static auto* c = new util::Chan<std::string>(0);
  return *c;
}

namespace {

// ---- WebSocket ------------------------------------------------------------------------

template <class WS>
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession<WS>> {
 public:
  // conn_ is made from the member ws_, the parameter having been moved from by then; this relies
  // on ws_ being declared before conn_.
  WsSession(std::shared_ptr<WS> ws, std::string path, std::vector<std::function<void(int)>> on_end)
      : ws_(std::move(ws)), path_(std::move(path)), conn_(system::MakeBeastWebSocketConn(ws_)),
        on_end_(std::move(on_end)) {}
  ~WsSession() override {
    // The request's end callbacks run when the last reference to the session goes, so an upgraded
    // request counts as ended, with status 101, only when its WebSocket is let go.
    for (auto& f : on_end_) f(101);
  }

  system::WebSocketConnPtr Conn() override { return conn_; }
  const std::string& Path() const override { return path_; }
  void Close() override { conn_->Close(); }

  void ReadAsync(std::function<void(std::string_view)> on_message,
                 std::function<void(const util::Error&)> on_end) override {
    ReadFramesAsync([fn = std::move(on_message)](std::string_view m, bool) { if (fn) fn(m); }, std::move(on_end));
  }

  void ReadFramesAsync(std::function<void(std::string_view, bool)> on_message,
                       std::function<void(const util::Error&)> on_end) override {
    // The captured reference keeps the session alive while a read is pending, and the dispatch
    // moves the work to the stream's strand, as a Beast stream must not be used from two threads
    // at once.
    auto self = this->shared_from_this();
    net::dispatch(ws_->get_executor(), [self, on_message = std::move(on_message),
                                        on_end = std::move(on_end)]() mutable {
      self->ReadOne(std::make_shared<Handlers>(Handlers{std::move(on_message), std::move(on_end)}));
    });
  }

  // Queues a copy of the frame and returns; success means queued, not sent, and a write failure is
  // reported by a later call. It blocks while more than the window is queued, so it must not be
  // called on the stream's strand, where the write it waits for could not complete.
  util::Status WriteBinary(std::string_view data, util::MonoTime deadline) override {
    {
      std::unique_lock lock(send_mu_);
      // The test is on what is queued before this frame, so the total may pass the window by one
      // frame: with 262144 bytes queued, a frame of 65536 is still admitted and makes 327680, and
      // the next caller waits.
      send_cv_.wait_until(lock, deadline, [&] { return send_failed_ || queued_ <= kWebSocketSendWindow; });
      if (send_failed_) return util::Errorf("websocket write: {}", send_error_.message());
      if (queued_ > kWebSocketSendWindow) {
        // A peer that has not drained the queue by the deadline loses its connection, and this
        // frame is not queued.
        lock.unlock();
        Close();
        return util::Error::New("websocket write: timeout");
      }
      // Counted here and not on the strand, so that other writers see the bytes before the posted
      // step has run.
      queued_ += data.size();
    }
    auto self = this->shared_from_this();
    net::post(ws_->get_executor(), [self, bytes = std::string(data)]() mutable {
      self->out_.push_back(std::move(bytes));
      // A frame stays at the front of out_ until its write completes, so a size of 1 means that no
      // write is running. A larger queue is carried on by WriteNext's own handler; starting a
      // second write here would overlap the first, which Beast forbids.
      if (self->out_.size() == 1) self->WriteNext();
    });
    return {};
  }

 private:
  struct Handlers {
    std::function<void(std::string_view, bool)> on_message;
    std::function<void(const util::Error&)> on_end;
  };

  // Each completed read starts the next one, so messages are delivered one at a time and in order.
  // The loop ends at the first error, which is the single call of on_end. on_message may be empty,
  // but on_end must be callable.
  void ReadOne(std::shared_ptr<Handlers> h) {
    auto self = this->shared_from_this();
    ws_->async_read(buf_, [self, h](beast::error_code ec, std::size_t) {
      if (ec) {
        h->on_end(util::Errorf("websocket read: {}", ec.message()));
        return;
      }
      // Copied out before the buffer is emptied for the next message. The view given to on_message
      // is valid only during the call.
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (h->on_message) h->on_message(msg, self->ws_->got_text());
      self->ReadOne(h);
    });
  }

  // Writes the first queued binary frame, then the next, on the stream's strand.
  void WriteNext() {
    auto self = this->shared_from_this();
    ws_->binary(true);
    ws_->async_write(net::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
      // Taken before pop_front destroys the frame; the same number was added to queued_ in
      // WriteBinary.
      const std::size_t done = self->out_.front().size();
      {
        std::lock_guard lock(self->send_mu_);
        self->queued_ -= done;
        if (ec && !self->send_failed_) {
          self->send_failed_ = true;
          self->send_error_ = ec;
        }
      }
      self->send_cv_.notify_all();
      self->out_.pop_front();
      // The bytes of the dropped frames stay in queued_, which no longer matters: once
      // send_failed_ is set, WriteBinary returns the error before it compares the size.
      if (ec) {
        self->out_.clear();
        return;
      }
      if (!self->out_.empty()) self->WriteNext();
    });
  }

  std::shared_ptr<WS> ws_;
  std::string path_;
  system::WebSocketConnPtr conn_;
  std::vector<std::function<void(int)>> on_end_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;  // binary frames to write; on the strand only
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  std::size_t queued_ = 0;       // bytes of out_ and the frame being written; guarded by send_mu_
  bool send_failed_ = false;     // guarded by send_mu_
  beast::error_code send_error_; // guarded by send_mu_
};

// ---- HTTP session ---------------------------------------------------------------------

// Splits a request target into its decoded path and raw query; false when the path
// is not a valid origin form.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  std::size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (raw.empty() || raw.front() != '/') return false;
  return DecodePath(raw, path);
}

template <class S>
struct IsTLS : std::false_type {};
template <class N>
struct IsTLS<net::ssl::stream<N>> : std::true_type {};

// The header deadline is one timer per connection that is not re-armed per request:
// each read only moves deadline_, and the timer, when it fires early, waits again for
// the later deadline. A timer operation per request cost more than the rest of the
// exchange's bookkeeping.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // The trailing arguments build the stream: a socket, or a socket and a TLS context. timer_ takes
  // its executor from stream_, so stream_ must stay declared first; the timer then fires on the
  // connection's strand.
  template <class... Args>
  HttpSession(std::shared_ptr<const Engine> engine, Runtime* rt, std::string peer, bool controller,
              std::chrono::milliseconds header_timeout, Args&&... stream_args)
      : stream_(std::forward<Args>(stream_args)...), timer_(stream_.get_executor()), engine_(std::move(engine)),
        rt_(rt), peer_(std::move(peer)), controller_(controller), header_timeout_(header_timeout) {}

  void Run() {
    auto self = this->shared_from_this();
    net::dispatch(stream_.get_executor(), [self] {
      if constexpr (IsTLS<Stream>::value) {
        // The TLS handshake gets the same time limit as a request; DoRead sets a new deadline once
        // it is done.
        self->SetDeadline(std::chrono::steady_clock::now() + self->header_timeout_);
        self->stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->Close();
          self->DoRead();
        });
      } else {
        self->DoRead();
      }
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Closes the connection once `d` has passed; Clock::time_point::max() pauses it.
  void SetDeadline(Clock::time_point d) {
    // Finite deadlines only move forward, each being the current time plus the same timeout, so an
    // armed timer never fires too late. With a timeout of 10 s, a timer armed at 0 s fires at 10
    // s; if a request begun at 7 s moved the deadline to 17 s, it is armed again for 17 s.
    deadline_ = d;
    if (d != Clock::time_point::max() && !timer_armed_ && !closed_) ArmTimer();
  }
  void ArmTimer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->OnTimer(ec); });
  }
  void OnTimer(beast::error_code ec) {
    timer_armed_ = false;
    // A timer that fires while the deadline is paused is not armed again here; the next
    // SetDeadline finds timer_armed_ false and does it.
    if (ec || closed_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return ArmTimer();
    Close();
  }

  void DoRead() {
    // A Beast parser handles one message, so each request needs a fresh one. buf_ is kept, as it
    // may already hold the start of the next pipelined request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    // The deadline runs until the whole request is read, so it covers the idle time on a kept
    // connection and the body as well as the header.
    SetDeadline(Clock::now() + header_timeout_);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // The rest of the body is still unread on the connection, so it cannot be kept for another
    // request.
    if (ec == http::error::body_limit) return WriteSimple(413, "text/plain", "request body too large", false);
    // Covers a peer that closed, a malformed request and the deadline's own Close(), which ends
    // the pending read with an error.
    if (ec) return Close();
    // The header deadline ends here: a blocking route may take longer.
    SetDeadline(Clock::time_point::max());
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!SplitTarget(req.target, req.path, req.query)) return WriteSimple(400, "text/plain", "400 Bad Request", false);
    req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Of the message only the body is moved out. The parser keeps the rest, because AfterChain and
    // DoUpgrade still need its version, keep-alive and upgrade fields.
    req.body = std::move(msg.body());
    req.peer = peer_;
    req.controller = controller_;

    Match m = engine_->Lookup(req.method, req.path, req.query);
    if (m.kind == Match::kRedirect) return WriteRedirect(m, req.method);
    // A miss also carries a chain, the engine's not-found one, so m.chain can be dereferenced for
    // both kinds that get here.
    ctx_ = std::make_unique<Context>(std::move(req), std::span<const HandlerFunc>(*m.chain));
    ctx_->params = std::move(m.params);
    ctx_->route = std::move(m.route);
    if (!m.blocking) {
      ctx_->Run();
      return AfterChain();
    }
    auto self = this->shared_from_this();
    // The chain runs on a pool thread, then posts back to the strand, since the stream and the
    // reply belong there. No read or write is pending meanwhile, so nothing else touches ctx_
    // while the job has it.
    auto st = rt_->pool.Submit([self] {
      self->ctx_->Run();
      net::post(self->stream_.get_executor(), [self] { self->AfterChain(); });
    });
    if (!st) {
      ctx_->resp.status = 503;
      ctx_->resp.SetHeader("Content-Type", util::kJSONContentType);
      ctx_->resp.body = ErrorBody("server busy");
      AfterChain();
    }
  }

  void AfterChain() {
    // A handler asks for a WebSocket by setting the upgrade callback. If the request was not a
    // WebSocket handshake, whatever reply the chain built is replaced by a 400.
    if (ctx_->upgrade()) {
      if (websocket::is_upgrade(parser_->get())) return DoUpgrade();
      ctx_->resp = Response{};
      ctx_->resp.status = 400;
      ctx_->resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
      ctx_->resp.body = "Bad Request";
    }
    res_ = {};
    res_.version(parser_->get().version());
    res_.result(static_cast<unsigned>(ctx_->resp.status));
    for (const auto& [k, v] : ctx_->resp.headers) res_.set(k, v);
    res_.body() = std::move(ctx_->resp.body);
    WriteResponse(parser_->get().keep_alive());
  }

  void WriteRedirect(const Match& m, const std::string& method) {
    res_ = {};
    res_.version(parser_->get().version());
    res_.result(static_cast<unsigned>(m.redirect_status));
    res_.set(http::field::location, m.location);
    // Only a GET gets the short HTML body; other methods get the status and the Location header
    // alone.
    if (method == "GET") {
      res_.set(http::field::content_type, "text/html; charset=utf-8");
      res_.body() = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", m.location);
    }
    WriteResponse(parser_->get().keep_alive());
  }

  void WriteSimple(int status, std::string_view type, std::string_view body, bool keep_alive) {
    // Used when the request could not be fully read or its target was refused, so nothing of the
    // request is taken into the reply and no Context exists.
    res_ = {};
    res_.result(static_cast<unsigned>(status));
    res_.set(http::field::content_type, type);
    res_.body() = std::string(body);
    WriteResponse(keep_alive);
  }

  void WriteResponse(bool keep_alive) {
    res_.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it must come after the body is filled. res_ is a
    // member because it has to live until the asynchronous write ends.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
      // Ends this exchange before DoRead replaces the parser and a new Context is made. It runs on
      // a failed write too, so the end callbacks are not lost.
      self->EndExchange();
      if (ec || !keep_alive) return self->Close();
      self->DoRead();
    });
  }

  void EndExchange() {
    // Redirects and simple replies have no Context and therefore no end callbacks.
    if (!ctx_) return;
    int status = static_cast<int>(res_.result_int());
    for (auto& f : ctx_->TakeOnEnd()) f(status);
    ctx_.reset();
  }

  void DoUpgrade() {
    using WS = websocket::stream<Stream>;
    // The WebSocket keeps its own timeouts; the stream leaves this session.
    closed_ = true;
    // The timer's handler may already be queued; closed_, set just above, makes it return without
    // touching the stream that is about to be moved away.
    timer_.cancel();
    // Counted in the runtime until destroyed (the registry outlives the runtime, so a
    // stream let go late still finds it).
    auto live = rt_->websockets;
    // The stream's deleter needs the id, and the closer that yields the id needs the stream. The
    // holder breaks this circle: it is registered empty and filled once the stream exists, and
    // being weak it does not keep the stream alive.
    auto holder = std::make_shared<std::weak_ptr<WS>>();
    const std::uint64_t id = live->Add([holder] {
      if (auto w = holder->lock()) {
        // Closed on the stream's strand, because the closer itself runs on the thread that ends
        // the Runtime. The pending read then fails, which ends the read loop and drops its
        // reference.
        net::post(w->get_executor(), [w] { beast::close_socket(beast::get_lowest_layer(*w)); });
      }
    });
    auto ws = std::shared_ptr<WS>(new WS(std::move(stream_)), [live, id](WS* p) {
      // The stream is destroyed before it is counted out: after Gone() the Runtime may go on to
      // destroy the io_context that the socket belongs to.
      delete p;
      live->Gone(id);
    });
    *holder = ws;
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->read_message_max(kWebSocketMessageLimit);
    auto ctx = std::shared_ptr<Context>(std::move(ctx_));
    // Released from the parser and captured below, so that the handshake request stays alive until
    // the accept completes.
    auto req = std::make_shared<http::request<http::string_body>>(parser_->release());
    auto self = this->shared_from_this();
    ws->async_accept(*req, [ws, ctx, self, req](beast::error_code ec) {
      // The end callbacks run on exactly one of two ways: here with 400 when the handshake fails,
      // or from WsSession's destructor with 101.
      auto on_end = ctx->TakeOnEnd();
      if (ec) {
        for (auto& f : on_end) f(400);
        return;
      }
      auto session = std::make_shared<WsSession<WS>>(ws, ctx->req.path, std::move(on_end));
      // The callback must keep the session or start a read on it; otherwise the last reference
      // goes when this handler returns, and the socket's end callbacks run at once.
      ctx->upgrade()(session);
    });
  }

  void Close() {
    closed_ = true;
    timer_.cancel();
    // Errors are ignored, as the peer may be gone already or an earlier Close() may have shut the
    // socket; its cancelled read comes back through OnRead and calls this again.
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(net::socket_base::shutdown_send, ec);
    socket.close(ec);
  }

  Stream stream_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_armed_ = false;
  bool closed_ = false;
  std::shared_ptr<const Engine> engine_;
  Runtime* rt_;
  std::string peer_;
  bool controller_;
  std::chrono::milliseconds header_timeout_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::unique_ptr<Context> ctx_;
};

// TCP and unix connections share one stream type, so each session kind (plain, TLS)
// is compiled once.
using generic_socket = net::generic::stream_protocol::socket;
using GenericStream = generic_socket;

// release() takes the descriptor out of the typed socket, so the generic one becomes its single
// owner and the old object no longer closes it. The family and protocol are passed in because a
// generic socket cannot derive them from its type. The executor, the connection's strand, is
// carried over.
template <class Socket>
generic_socket ToGeneric(Socket& s, int family, int protocol) {
  auto ex = s.get_executor();
  return generic_socket(ex, net::generic::stream_protocol(family, protocol), s.release());
}

// Starts the session of one accepted connection, plain or TLS.
void StartSession(generic_socket socket, const std::shared_ptr<const Engine>& engine, Runtime* rt,
                  net::ssl::context* tls, std::string peer, bool controller, std::chrono::milliseconds header_timeout) {
  // The session is owned by its own pending handlers: Run() captures a reference, and the session
  // is destroyed when the last handler is done.
  if (tls) {
    using S = net::ssl::stream<GenericStream>;
    auto s = std::make_shared<HttpSession<S>>(engine, rt, std::move(peer), controller, header_timeout,
                                              std::move(socket), *tls);
    s->Run();
  } else {
    auto s = std::make_shared<HttpSession<GenericStream>>(engine, rt, std::move(peer), controller, header_timeout,
                                                          std::move(socket));
    s->Run();
  }
}

// ---- Listeners ----------------------------------------------------------------------

using Strand = net::strand<net::io_context::executor_type>;

// The accept loop of one listening socket; Close() ends it (connections stay).
template <class Protocol>
class Listener : public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;
  using OnAccept = std::function<void(Socket)>;

  // `acceptor` runs on `strand`.
  Listener(net::io_context& ioc, Strand strand, Acceptor acceptor, OnAccept on_accept)
      : ioc_(ioc), strand_(strand), acceptor_(std::move(acceptor)), pause_(strand_),
        on_accept_(std::move(on_accept)) {}

  void Start() {
    net::dispatch(acceptor_.get_executor(), [self = this->shared_from_this()] { self->Accept(); });
  }
  // Closed when it returns: a connection that comes after finds no listener.
  void Close() {
    auto self = this->shared_from_this();
    // Cancelling the pause as well ends a wait after a failed accept; its handler then finds the
    // acceptor closed and does not accept again.
    auto close = [self] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->pause_.cancel();
    };
    // On the strand itself, waiting for a posted step would block the very thread of execution
    // that has to run it, so it closes directly.
    if (strand_.running_in_this_thread()) return close();
    // Shared with the posted step, which may still run after the wait below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    net::post(acceptor_.get_executor(), [close, done] {
      close();
      done->set_value();
    });
    // Bounded: an I/O context that no longer runs closes the acceptor with itself.
    (void)closed.wait_for(std::chrono::seconds(5));
  }

 private:
  void Accept() {
    // Each connection gets a new strand: its own handlers never overlap, while different
    // connections can run on both io threads.
    acceptor_.async_accept(net::make_strand(ioc_), [self = this->shared_from_this()](beast::error_code ec, Socket s) {
      // Returning here without another accept drops the last handler's reference and ends the
      // loop; a socket accepted just as the listener closed is closed with `s`.
      if (!self->acceptor_.is_open()) return;
      if (!ec) {
        self->on_accept_(std::move(s));
        return self->Accept();
      }
      // Out of descriptors or a like fault: try again shortly instead of spinning.
      self->pause_.expires_after(kAcceptErrorPause);
      self->pause_.async_wait([self](beast::error_code) {
        if (self->acceptor_.is_open()) self->Accept();
      });
    });
  }

  net::io_context& ioc_;
  Strand strand_;
  Acceptor acceptor_;
  net::steady_timer pause_;
  OnAccept on_accept_;
};

using TcpListener = Listener<tcp>;
using UnixListener = Listener<unix_socket>;

// An empty port lets the kernel choose one, as an unset port always has.
util::Result<int> ParsePort(std::string_view port) {
  if (port.empty()) return 0;
  // Five digits keep n at 99999 or less, so the sum cannot overflow before the range check:
  // "65536" passes this test and fails the last one. Signs and spaces are refused by the digit
  // test.
  if (port.size() > 5) return util::Errorf("invalid port {:?}", port);
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return util::Errorf("invalid port {:?}", port);
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return util::Errorf("invalid port {:?}", port);
  return n;
}

std::string ListenAddress(std::string_view port) { return fmt::format("{}:{}", kListenHost, port); }

util::Result<tcp::acceptor> ListenTcp(const Strand& strand, std::string_view port) {
  VTRY_ASSIGN(int n, ParsePort(port));
  tcp::acceptor acc(strand);
  tcp::endpoint ep(net::ip::make_address_v4(std::string(kListenHost)), static_cast<unsigned short>(n));
  beast::error_code ec;
  // Each call runs only if the ones before it succeeded, so `step` names the stage that failed in
  // the error text.
  const char* step = "socket";
  acc.open(ep.protocol(), ec);
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acc.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acc.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) return util::Errorf("listen tcp {}: {}: {}", ListenAddress(port), step, ec.message());
  return acc;
}

util::Result<unix_socket::acceptor> ListenUnix(const Strand& strand, const std::string& path) {
  struct stat st;
  // A socket file left by an earlier run would make bind fail with "address in use", so it is
  // removed. lstat does not follow a link, so a link, like any other non-socket, is reported and
  // left in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return util::Errorf("listen unix {}: the path exists and is not a socket", path);
    ::unlink(path.c_str());
  }
  unix_socket::acceptor acc(strand);
  beast::error_code ec;
  acc.open(unix_socket(), ec);
  if (!ec) acc.bind(unix_socket::endpoint(path), ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return util::Errorf("listen unix {}: {}", path, ec.message());
  // Ownership is changed only when running as root, as another user could not give the file to
  // root. Each connection's peer is checked again by PeerIsRoot.
  if (::chmod(path.c_str(), 0600) != 0 || (::geteuid() == 0 && ::chown(path.c_str(), 0, 0) != 0)) {
    return util::Errorf("listen unix {}: cannot restrict the socket to root", path);
  }
  return acc;
}

bool PeerIsRoot(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer's data. A failed query counts as not root.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
}

int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static constexpr unsigned char kProto[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  // The client's list is a run of names, each after a length byte. For 2 "h2" 8 "http/1.1", i = 0
  // reads n = 2 without a match, i moves to 3, and n = 8 matches with *out at offset 4. A length
  // that runs past the list ends the search.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == sizeof kProto && std::memcmp(in + i + 1, kProto, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // Without a match the handshake goes on with no protocol chosen, instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

util::Result<std::unique_ptr<net::ssl::context>> MakeTLSContext(const std::string& cert_pem,
                                                                 const std::string& key_pem) {
  try {
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    // tls_server admits a range of versions; equal bounds narrow it to TLS 1.3 alone. These
    // OpenSSL calls report by return value, while the Asio ones below throw and are turned into an
    // error by the catch.
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
      return util::Error::New("cannot restrict the protocol to TLS 1.3");
    }
    ctx->use_certificate_chain(net::buffer(cert_pem));
    ctx->use_private_key(net::buffer(key_pem), net::ssl::context::pem);
    if (SSL_CTX_check_private_key(native) != 1) return util::Error::New("the private key does not match the certificate");
    SSL_CTX_set_alpn_select_cb(native, SelectHTTP11, nullptr);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return util::Error::New(e.code().message());
  }
}

}  // namespace

// ---- Server ---------------------------------------------------------------------------

struct Server::Impl {
  std::shared_ptr<const Engine> engine;
  ServerOptions opt;
  std::shared_ptr<Runtime> rt;
  std::unique_ptr<net::ssl::context> tls;

  mutable std::mutex mu;  // guards current and port
  std::shared_ptr<TcpListener> current;
  std::string port;
  std::shared_ptr<UnixListener> controller;

  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::thread port_thread;

  const char* Name() const { return opt.tls ? "HTTPS" : "HTTP"; }
  logger::Entry Log() const { return ServerLog(opt.tls); }

  std::shared_ptr<TcpListener> Serve(Strand strand, tcp::acceptor acc) {
    // The accept callback copies what it needs and does not capture Impl. The engine is shared,
    // but the Runtime and the TLS context are raw pointers into objects that Impl keeps.
    auto engine_ref = engine;
    Runtime* runtime = rt.get();
    net::ssl::context* tls_ctx = tls.get();
    auto timeout = opt.header_timeout;
    auto l = std::make_shared<TcpListener>(rt->ioc, strand, std::move(acc), [engine_ref, runtime, tls_ctx, timeout](tcp::socket s) {
      beast::error_code ec;
      auto remote = s.remote_endpoint(ec);
      // The peer can be gone before its address is read; the socket then closes with `s`.
      if (ec) return;
      StartSession(ToGeneric(s, AF_INET, IPPROTO_TCP), engine_ref, runtime, tls_ctx,
                   remote.address().to_string(), false, timeout);
    });
    l->Start();
    return l;
  }

  // Only the port-change thread (and the start and end) call it, one at a time.
  void Install(std::shared_ptr<TcpListener> l, std::string p) {
    // A null listener with an empty port means the server is disabled. The old listener is closed
    // without holding mu, because Close() can wait up to 5 s and Port() would be blocked for as
    // long.
    std::shared_ptr<TcpListener> old;
    {
      std::lock_guard<std::mutex> lk(mu);
      old = current;
    }
    // Closed before the new port is published: whoever sees it finds the old one shut.
    if (old) old->Close();
    std::lock_guard<std::mutex> lk(mu);
    current = std::move(l);
    port = std::move(p);
  }

  // Asked of the kernel, since an empty or zero configured port leaves the choice to it.
  std::string BoundPort(const tcp::acceptor& acc) const {
    beast::error_code ec;
    auto ep = acc.local_endpoint(ec);
    return ec ? std::string() : std::to_string(ep.port());
  }

  util::Status BindAtStart() {
    if (opt.port == kPortNone) return {};
    const auto until = std::chrono::steady_clock::now() + opt.bind_window;
    const std::string addr = ListenAddress(opt.port);
    for (int attempt = 1;; ++attempt) {
      Strand strand = net::make_strand(rt->ioc);
      auto acc = ListenTcp(strand, opt.port);
      if (acc) {
        std::string p = BoundPort(*acc);
        Install(Serve(strand, std::move(*acc)), std::move(p));
        Log().Infof("Management listener bound on {} (attempt {})", addr, attempt);
        return {};
      }
      // The window is tested after a failed attempt, so there is at least one, and the last may
      // start after the window's end. With a window of 10 s and a retry of 3 s, quick failures
      // come at 0, 3, 6, 9 and 12 s, and the last one is returned.
      if (std::chrono::steady_clock::now() > until) return acc.error();
      Log().Warnf("Failed to bind {}, retrying in {}: {}", addr, util::FormatDuration(opt.bind_retry),
                  acc.error().Message());
      // Waits out the retry pause, or leaves early with the context's error when the server is
      // being cancelled.
      if (ctx->Wait(std::chrono::steady_clock::now() + opt.bind_retry)) return ctx->Err();
    }
  }

  void ChangePort(const std::string& p) {
    if (p == kPortNone) {
      Log().Infof("{} server is disabled.", Name());
      Install(nullptr, "");
      return;
    }
    Log().Infof("Updating {} server port to: {}", Name(), p);
    Strand strand = net::make_strand(rt->ioc);
    // The new port is bound before Install closes the old listener, so a failure here leaves the
    // old one serving.
    auto acc = ListenTcp(strand, p);
    if (!acc) {
      Log().Errorf("Failed to start new listener: {}", acc.error().Message());
      return;
    }
    std::string bound = BoundPort(*acc);
    Install(Serve(strand, std::move(*acc)), std::move(bound));
  }

  util::Status StartController() {
    if (opt.controller_socket.empty()) return {};
    Strand strand = net::make_strand(rt->ioc);
    VTRY_ASSIGN(auto acc, ListenUnix(strand, opt.controller_socket));
    auto engine_ref = engine;
    Runtime* runtime = rt.get();
    net::ssl::context* tls_ctx = tls.get();
    auto timeout = opt.header_timeout;
    controller = std::make_shared<UnixListener>(rt->ioc, strand, std::move(acc), [engine_ref, runtime, tls_ctx, timeout](unix_socket::socket s) {
      // Only the control plane's proxies, which run as root, may speak for the controller.
      if (!PeerIsRoot(s.native_handle())) {
        beast::error_code ec;
        s.close(ec);
        return;
      }
      // `true` marks each request of this connection as the controller's, which handlers see in
      // Request::controller; TCP connections pass false.
      StartSession(ToGeneric(s, AF_UNIX, 0), engine_ref, runtime, tls_ctx, std::string(kControllerClient), true, timeout);
    });
    controller->Start();
    return {};
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<const Engine> engine, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->engine = std::move(engine);
  // A runtime given in the options can be shared by several servers; otherwise this server gets
  // its own io threads and pool.
  impl->rt = options.runtime ? options.runtime : NewRuntime();
  if (options.tls) {
    auto ctx = MakeTLSContext(options.tls_cert_pem, options.tls_key_pem);
    if (!ctx) return util::Errorf("HTTPS certificate or key cannot be used: {}", ctx.error());
    impl->tls = std::move(*ctx);
  }
  // Moved last, because the runtime and the PEM texts are read from `options` above.
  impl->opt = std::move(options);
  std::tie(impl->ctx, impl->cancel) = util::WithCancel(util::Background());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // The order matters: cancelling wakes the port thread from Recv, and joining it makes sure that
  // no port change runs beside the Install below or puts a new listener in after it.
  impl_->cancel();
  if (impl_->port_thread.joinable()) impl_->port_thread.join();
  impl_->Install(nullptr, "");
  if (impl_->controller) {
    impl_->controller->Close();
    ::unlink(impl_->opt.controller_socket.c_str());
  }
}

util::Status Server::Start() {
  Impl& s = *impl_;
  // Blocks for as long as the binding is retried. The port thread starts last, because Install
  // must not be called from two threads at once; changes sent earlier are received only after
  // that.
  VTRY(s.BindAtStart());
  VTRY(s.StartController());
  if (s.opt.port_change) {
    s.port_thread = std::thread([&s] {
      for (;;) {
        auto p = s.opt.port_change->Recv(s.ctx);
        // Recv gives nothing once the destructor has cancelled the context, which ends the thread.
        if (!p) return;
        s.ChangePort(*p);
      }
    });
  }
  return {};
}

std::string Server::Port() const {
  // This is the port really bound, which differs from the configured one when the kernel chose it;
  // it is empty while the server is disabled.
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->port;
}

// ---- The daemon's tasks ---------------------------------------------------------------

namespace {

void RunServer(bool tls, std::shared_ptr<const Engine> engine, std::shared_ptr<Runtime> runtime,
               const std::string& cert_pem, const std::string& key_pem) {
  config::ConfigOutput cfg = config::VANTLEAGENTCFG();
  ServerOptions o;
  o.tls = tls;
  o.port = tls ? cfg.MgmtPortHttps : cfg.MgmtPortHttp;
  o.controller_socket = config::VANTLEAGENTRUNPATH() + std::string(tls ? kControllerHTTPSSocket : kControllerHTTPSocket);
  o.tls_cert_pem = cert_pem;
  o.tls_key_pem = key_pem;
  o.port_change = tls ? &HTTPSPortChange() : &HTTPPortChange();
  o.runtime = std::move(runtime);
  // Copied now because `o` is moved into New, and the failure path still needs the channel.
  auto* hand_over = o.port_change;
  auto server = Server::New(std::move(engine), std::move(o));
  if (!server) {
    ServerLog(tls).Errorf("{}", server.error().Message());
    // The configuration endpoint still hands port changes over and waits for them.
    std::thread([tls, hand_over] {
      while (auto p = hand_over->Recv()) {
        ServerLog(tls).Warnf("Port change to {} ignored: the server has no usable certificate", *p);
      }
    }).detach();
    return;
  }
  if (auto st = (*server)->Start(); !st) {
    ServerLog(tls).Fatal(fmt::format("Failed to start listener: {}", st.error().Message()));
    // Other threads are running: leave without running exit handlers under them.
    std::_Exit(1);
  }
  // Serves for the life of the process.
  static std::mutex mu;
  // The vector is never freed, so no Server destructor runs at process exit. The mutex is there
  // because the HTTP and HTTPS servers both add to it and may be started from different threads.
  static auto* kept = new std::vector<std::unique_ptr<Server>>;
  std::lock_guard<std::mutex> lk(mu);
  kept->push_back(std::move(*server));
}

}  // namespace

void RunHttp(std::shared_ptr<const Engine> engine, std::shared_ptr<Runtime> runtime) {
  // The PEM texts may be empty because New reads them only when tls is set.
  RunServer(false, std::move(engine), std::move(runtime), "", "");
}

void RunHttps(std::shared_ptr<const Engine> engine, std::shared_ptr<Runtime> runtime, const std::string& cert_pem,
              const std::string& key_pem) {
  RunServer(true, std::move(engine), std::move(runtime), cert_pem, key_pem);
}

}  // namespace vantle::webserver
