// Management API throughput: 10 loopback clients on keep-alive connections send an
// authorised GET for a fixed time to the daemon's server with its whole pipeline and
// to bare Beast servers that answer the same bytes, in turns of one second so that a
// change in the machine's load falls on all of them alike; and the status route's own
// handler over 100 control-plane links against the same pipeline answering its fixed
// bytes. Prints the rates and ratios.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/features/service/service.h"
#include "api/middleware/middleware.h"
#include "internal/service/service.h"
#include "model/controller.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "util/sharded_map.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using vantle::webserver::Context;

constexpr int kClients = 10;
constexpr auto kTurn = std::chrono::seconds(1);
constexpr int kTurns = 3;
constexpr std::string_view kBody = R"({"status":true})";
const std::pair<const char*, const char*> kCORS[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "false"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
     "X-Requested-With"},
    {"Access-Control-Allow-Methods", "POST,HEAD,PATCH, OPTIONS, GET, PUT,DELETE"},
};

class DiscardWriter final : public vantle::logger::Writer {
 public:
  vantle::util::Result<size_t> Write(std::string_view p) override { return p.size(); }
  vantle::util::Status Close() override { return {}; }
};

// Requests per second of kClients keep-alive clients for kTurn.
double Drive(int port, const std::string& token) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> clients;
  const std::string request = "GET /api/v1/service/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token + "\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      vantle::webserver::testing::MgmtConn c;
      if (!c.Connect({.port = port})) return;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.Send(request)) break;
        auto r = c.ReadReply();
        if (!r || r->status != 200 || r->body != kBody) break;
        ++n;
      }
      done += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kTurn);
  stop = true;
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

http::response<http::string_body> BareReply(const http::request<http::string_body>& req) {
  http::response<http::string_body> res(http::status::ok, req.version());
  res.set(http::field::content_type, "application/json; charset=utf-8");
  for (auto [k, v] : kCORS) res.set(k, v);
  res.body() = std::string(kBody);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// The bare server built as the management server is: one io_context on two threads, a
// strand per connection, asynchronous reads and writes; no routing, middleware, token
// or timeouts. The same reply to every request.
class BareAsyncServer {
 public:
  BareAsyncServer() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareAsyncServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(net::ip::tcp::socket s) : socket(std::move(s)) {}
    void Read() {
      req = {};
      http::async_read(socket, buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->res = BareReply(self->req);
        http::async_write(self->socket, self->res, [self](beast::error_code ec, std::size_t) {
          if (!ec) self->Read();
        });
      });
    }
    net::ip::tcp::socket socket;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
  };
  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, net::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s))->Read();
      Accept();
    });
  }
  net::io_context ioc_;
  net::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The bare server: one thread per connection, the same reply to every request.
class BareServer {
 public:
  BareServer() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        net::ip::tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec) return;
        conns_.emplace_back([s = std::move(s)]() mutable { Serve(s); });
      }
    });
  }
  ~BareServer() {
    // Wakes the blocked accept before the socket goes.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void Serve(net::ip::tcp::socket& s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      auto res = BareReply(req);
      http::write(s, res, ec);
      if (ec) return;
    }
  }
  net::io_context ioc_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// The control plane's links as the status handler reads them: 100 links, the last one
// up, their texts copied out of the plane's link map on every request as the real one is.
constexpr int kLinks = 100;
vantle::util::ShardedMap<std::string, vantle::model::controller::LinkStatus>& BenchLinks() {
  static auto* links = [] {
    auto* m = new vantle::util::ShardedMap<std::string, vantle::model::controller::LinkStatus>;
    for (int i = 0; i < kLinks; ++i) {
      vantle::model::controller::LinkStatus l;
      l.Status = i + 1 == kLinks ? "direct" : "offline";
      l.TunnelIP = "100.64.0." + std::to_string(i + 2);
      m->Store("12D3KooWBenchPeer" + std::to_string(i), std::move(l));
    }
    return m;
  }();
  return *links;
}
std::vector<std::string> HundredLinks() {
  std::vector<std::string> texts;
  BenchLinks().Range([&](const std::string&, const vantle::model::controller::LinkStatus& l) {
    texts.push_back(l.Status);
    return true;
  });
  return texts;
}

// The daemon's pipeline (access log, CORS, token) with `handler` on the status route.
std::shared_ptr<vantle::webserver::Engine> Pipeline(const std::vector<std::uint8_t>& key,
                                                    vantle::webserver::HandlerFunc handler) {
  auto engine = std::make_shared<vantle::webserver::Engine>();
  engine->Use(vantle::api::middleware::SelectiveAccessLogger(std::make_shared<DiscardWriter>(),
                                                             vantle::api::middleware::kAccessLogThreshold));
  engine->Use(vantle::api::middleware::CORSMiddleware());
  auto api = engine->Group("/api/v1");
  api.Use(vantle::api::middleware::AuthTokenRequired(key));
  api.GET("/service/status", std::move(handler));
  return engine;
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> key(32, 0x42);
  auto engine = Pipeline(key, [](Context& c) {
    c.Reply(200, "application/json; charset=utf-8", std::string(kBody));
  });
  auto server = vantle::webserver::Server::New(engine, {.port = "0"});
  vantle::service::Environment env;
  env.controlPlaneLinkTexts = HundredLinks;
  vantle::service::SetEnvironment(env);
  auto status = vantle::webserver::Server::New(Pipeline(key, vantle::api::features::service::GetStatus()),
                                               {.port = "0"});
  if (!server || !(*server)->Start() || !status || !(*status)->Start()) {
    std::fprintf(stderr, "cannot start the management server\n");
    return 1;
  }
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const std::string token =
      vantle::webserver::jwt::SignHS256(R"({"user":"bench","exp":)" + std::to_string(exp) + "}", key);

  double pipeline = 0, bare = 0, threaded = 0, handler = 0;
  {
    BareAsyncServer async_server;
    BareServer thread_server;
    for (int turn = 0; turn < kTurns; ++turn) {
      pipeline += Drive(std::stoi((*server)->Port()), token) / kTurns;
      bare += Drive(async_server.port(), token) / kTurns;
      threaded += Drive(thread_server.port(), token) / kTurns;
      handler += Drive(std::stoi((*status)->Port()), token) / kTurns;
    }
  }
  std::printf("management pipeline: %.0f authorised requests/s (%d clients)\n", pipeline, kClients);
  std::printf("bare Beast server:   %.0f requests/s, same bytes, same threads (2, strand per connection)\n", bare);
  std::printf("ratio pipeline/bare: %.2f (goal >= 0.7)\n", bare > 0 ? pipeline / bare : 0.0);
  std::printf("for reference, a bare thread-per-connection Beast server (%d threads): %.0f requests/s, "
              "pipeline ratio %.2f\n", kClients, threaded, threaded > 0 ? pipeline / threaded : 0.0);
  std::printf("status handler over %d control-plane links: %.0f requests/s; fixed body/handler %.2f (goal <= 1.5)\n",
              kLinks, handler, handler > 0 ? pipeline / handler : 0.0);
  return 0;
}
