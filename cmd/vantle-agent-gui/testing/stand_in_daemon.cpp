/*
 * Answers HTTP and WebSocket clients on loopback from scripted replies, and hands out token lines
 * on a Unix socket, all from one io_context run by one thread. A TCP connection passes from Accept
 * to Serve, which reads one request, records it, and then answers through Next and Answer or gives
 * the socket to Upgrade. Scripts, records and counts are shared with the callers' threads under
 * mu. Sockets and the client set belong to the io thread once it runs, so public methods that
 * touch them post their work there. The constructor has both sockets listening before the thread
 * starts.
 */
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/paths.h"
#include "util/file.h"

namespace vantle::gui::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// The test forks and runs programs while the server runs; none of them may keep a copy of
// its sockets (a copy of the listener would go on taking connections after it closes).
void NoInherit(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Held by the client set and by each pending handler, so a client dropped from the set lives until
// its last operation has ended.
struct WsClient : std::enable_shared_from_this<WsClient> {
  explicit WsClient(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  // The front message is the one being written; the rest wait. A deque keeps the front string in
  // place while others are added behind it, which the running write depends on.
  std::deque<std::string> out;
  std::string target;
};

}  // namespace

struct StandInDaemon::Impl {
  // Declared ahead of the acceptors and clients, which use it: members are destroyed in reverse
  // order, so the context outlives them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unix_socket::acceptor tokenAcceptor{io};
  std::string tokenPath;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the members from scripts to answerPings, and clientCount. It is not recursive, so
  // release it before calling Next or Drop, which lock it themselves.
  mutable std::mutex mu;
  std::map<std::string, std::vector<Reply>> scripts;
  std::vector<Request> requests;
  std::vector<std::string> tokenReplies;
  int tokenFetches = 0;
  bool answerPings = true;
  // Atomic because the ping callback counts on the io thread without mu while PingsSeen reads from
  // another.
  std::atomic<int> pings{0};
  std::set<std::shared_ptr<WsClient>> clients;  // io thread only
  // Mirrors the client set by target, so WebSocketClients can answer from any thread without
  // touching the set.
  std::map<std::string, int> clientCount;        // under mu

  // A script for "METHOD target" comes before one for the bare target.
  Reply Next(const std::string& target, const std::string& method = "") {
    std::lock_guard lock(mu);
    auto it = scripts.find(method + " " + target);
    // Upgrade passes no method, so a "GET /x" script does not apply to a WebSocket upgrade of /x;
    // that needs a script for the bare "/x".
    if (method.empty() || it == scripts.end()) it = scripts.find(target);
    if (it == scripts.end() || it->second.empty()) return Reply{404, "404 page not found", false};
    Reply r = it->second.front();
    // The last reply is never removed: a script of A, B gives A, B, B and so on.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return r;
  }

  // Each accept arms the next. An error, such as the abort when CloseListener closes the acceptor,
  // ends the chain.
  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      NoInherit(s.native_handle());
      Serve(std::make_shared<tcp::socket>(std::move(s)));
      Accept();
    });
  }

  // Reads a single request per connection. The handler's copies of the pointers keep socket,
  // buffer and request alive during the read.
  void Serve(std::shared_ptr<tcp::socket> s) {
    auto buf = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(*s, *buf, *req, [this, s, buf, req](const boost::system::error_code& ec, std::size_t) {
      if (ec) return;
      Request r{std::string(req->method_string()), std::string(req->target()),
                std::string((*req)[http::field::authorization]), req->body(),
                std::string((*req)[http::field::content_type]), std::chrono::steady_clock::now()};
      {
        // Recorded before any reply goes out, so a test that has its answer finds the request in
        // Requests. The block ends the lock before Next takes it again.
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      // Upgrades leave here, so a scripted reset or delay has no effect on them; Upgrade uses the
      // status and body alone.
      if (websocket::is_upgrade(*req)) return Upgrade(s, req);
      Reply reply = Next(r.target, r.method);
      // Linger switched on with a zero timeout makes close send a reset instead of the ordinary
      // end of stream.
      if (reply.reset) {
        ::linger lg{1, 0};
        ::setsockopt(s->native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        boost::system::error_code ignored;
        s->close(ignored);
        return;
      }
      if (reply.delay.count() > 0) {
        // The handler holds the timer, which would otherwise be destroyed, and the wait cancelled,
        // on return. Other connections are served meanwhile.
        auto timer = std::make_shared<asio::steady_timer>(io, reply.delay);
        timer->async_wait([this, s, reply, timer](const boost::system::error_code&) { Answer(s, reply); });
        return;
      }
      Answer(s, reply);
    });
  }

  void Answer(std::shared_ptr<tcp::socket> s, const Reply& reply) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    // Tells the client not to reuse the connection, since no second request would be read from it.
    res->keep_alive(false);
    res->body() = reply.body;
    // Computes Content-Length from the body, so it must follow the body's assignment.
    res->prepare_payload();
    http::async_write(*s, *res, [s, res](const boost::system::error_code&, std::size_t) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  void Upgrade(std::shared_ptr<tcp::socket> s, std::shared_ptr<http::request<http::string_body>> req) {
    Reply reply = Next(std::string(req->target()));
    // A default Reply has status 200 and so accepts the upgrade. An unscripted target gets Next's
    // 404 and is refused.
    if (reply.status != 200 && reply.status != 101) {
      // A refused upgrade: the scripted status as a plain reply.
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
      res->keep_alive(false);
      res->body() = reply.body;
      res->prepare_payload();
      http::async_write(*s, *res, [s, res](const boost::system::error_code&, std::size_t) {});
      return;
    }
    auto c = std::make_shared<WsClient>(std::move(*s));
    c->target = std::string(req->target());
    bool answer;
    {
      // Read once per upgrade and captured by value, so SetAnswerPings does not alter clients
      // already being accepted.
      std::lock_guard lock(mu);
      answer = answerPings;
    }
    // Beast runs this callback from within reads, so pings from a client that is not read are not
    // counted either.
    c->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    c->ws.async_accept(*req, [this, c, req, answer](const boost::system::error_code& ec) {
      if (ec) return;
      // Added only after the handshake succeeds, so Push never writes to a client that is still
      // being accepted.
      clients.insert(c);
      {
        std::lock_guard lock(mu);
        ++clientCount[c->target];
      }
      // A client that is never read never sees its pings answered.
      if (answer) Read(c);
    });
  }

  void Drop(const std::shared_ptr<WsClient>& c) {
    // A failed read, a failed write and DropWebSockets can each report the same client; the first
    // erases it and the others stop here, so the count falls once.
    if (clients.erase(c) == 0) return;
    std::lock_guard lock(mu);
    --clientCount[c->target];
  }

  // Message contents are thrown away. The loop runs so that Beast handles control frames,
  // answering pings, and so that a closed connection reaches Drop.
  void Read(std::shared_ptr<WsClient> c) {
    c->ws.async_read(c->buf, [this, c](const boost::system::error_code& ec, std::size_t) {
      if (ec) return Drop(c);
      c->buf.consume(c->buf.size());
      Read(c);
    });
  }

  void Write(std::shared_ptr<WsClient> c) {
    c->ws.text(true);
    // Beast allows one write at a time on a stream, and the buffer points into the front string,
    // so the string is popped only once the write is done.
    c->ws.async_write(asio::buffer(c->out.front()), [this, c](const boost::system::error_code& ec, std::size_t) {
      if (ec) return Drop(c);
      c->out.pop_front();
      if (!c->out.empty()) Write(c);
    });
  }

  void AcceptToken() {
    tokenAcceptor.async_accept([this](const boost::system::error_code& ec, unix_socket::socket s) {
      if (ec) return;
      NoInherit(s.native_handle());
      std::string line;
      {
        std::lock_guard lock(mu);
        // Counted before the text is made, so the first default token is "token-1".
        ++tokenFetches;
        if (tokenReplies.empty()) {
          line = fmt::format("{{\"token\":\"token-{}\",\"expires_in\":3600}}\n", tokenFetches);
        } else {
          line = tokenReplies.front();
          if (tokenReplies.size() > 1) tokenReplies.erase(tokenReplies.begin());
        }
      }
      // The line is sent on connection, without reading anything. When the write ends, the handler
      // releases the last reference and the socket closes, which marks the end for the client.
      auto sock = std::make_shared<unix_socket::socket>(std::move(s));
      auto text = std::make_shared<std::string>(std::move(line));
      asio::async_write(*sock, asio::buffer(*text), [sock, text](const boost::system::error_code&, std::size_t) {});
      AcceptToken();
    });
  }
};

StandInDaemon::StandInDaemon() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.acceptor.open(tcp::v4());
  NoInherit(i.acceptor.native_handle());
  // Port 0 lets the system pick a free port, which is read back after listen.
  i.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  i.acceptor.listen();
  i.port = i.acceptor.local_endpoint().port();
  (void)util::MakeDirs(platform::RunDir(), 0755);
  i.tokenPath = platform::RunDir() + "vantle-agent-gui.sock";
  ::unlink(i.tokenPath.c_str());
  i.tokenAcceptor.open();
  NoInherit(i.tokenAcceptor.native_handle());
  // Bind creates the socket file and fails if the path exists, hence the unlink before it.
  i.tokenAcceptor.bind(unix_socket::endpoint(i.tokenPath));
  i.tokenAcceptor.listen();
  ::chmod(i.tokenPath.c_str(), 0666);
  // Written once the port is listening, so a reader of the copy can connect at once; early
  // connections wait in the backlog.
  WriteRuntimeCopy(std::to_string(port()));
  i.Accept();
  i.AcceptToken();
  // The accepts are armed first because run returns as soon as the context has no work.
  i.thread = std::thread([&i] { i.io.run(); });
}

StandInDaemon::~StandInDaemon() {
  // Stop makes run return with operations still pending; the join then ensures no handler is
  // running while the members are destroyed.
  impl_->io.stop();
  impl_->thread.join();
  ::unlink(impl_->tokenPath.c_str());
}

std::uint16_t StandInDaemon::port() const { return impl_->port; }

void StandInDaemon::WriteRuntimeCopy(const std::string& port) {
  WriteRuntimeCopyText(fmt::format("agent:\n  provision_key: \"\"\nmgmt:\n  http_port: \"{}\"\n  https_port: \"none\"\n", port));
}

void StandInDaemon::WriteRuntimeCopyText(const std::string& yaml) {
  (void)util::WriteFileAtomic(platform::RunDir() + "vantle-agent.yaml", yaml, 0644);
}

void StandInDaemon::Script(const std::string& target, std::vector<Reply> replies) {
  // Replaces what was left of an earlier script for this target, so the new list starts at its
  // first reply.
  std::lock_guard lock(impl_->mu);
  impl_->scripts[target] = std::move(replies);
}

std::vector<StandInDaemon::Request> StandInDaemon::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int StandInDaemon::Count(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->requests) n += r.target == target;
  return n;
}

void StandInDaemon::SetTokenReplies(std::vector<std::string> lines) {
  std::lock_guard lock(impl_->mu);
  impl_->tokenReplies = std::move(lines);
}

int StandInDaemon::TokenFetches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokenFetches;
}

void StandInDaemon::StopTokenSocket() {
  std::promise<void> done;
  // Waiting makes the captures by reference valid and means the socket is closed and its file gone
  // on return. Called on the io thread, this would wait for itself forever.
  asio::post(impl_->io, [&] {
    boost::system::error_code ignored;
    impl_->tokenAcceptor.close(ignored);
    ::unlink(impl_->tokenPath.c_str());
    done.set_value();
  });
  done.get_future().wait();
}

void StandInDaemon::SetAnswerPings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answerPings = answer;
}

int StandInDaemon::WebSocketClients(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->clientCount.find(target);
  return it == impl_->clientCount.end() ? 0 : it->second;
}

int StandInDaemon::PingsSeen() const { return impl_->pings; }

void StandInDaemon::Push(const std::string& target, const std::string& text) {
  asio::post(impl_->io, [i = impl_.get(), target, text] {
    for (const auto& c : i->clients) {
      if (c->target != target) continue;
      c->out.push_back(text);
      // A size of 1 means no write was running. With a second push during the first write the size
      // is 2, and Write's handler sends that message next.
      if (c->out.size() == 1) i->Write(c);
    }
  });
}

void StandInDaemon::DropWebSockets() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    // Drop erases from the set, so the loop walks a copy.
    auto all = impl_->clients;
    for (const auto& c : all) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
      // Called directly because an unread client has no pending read whose failure would drop it.
      impl_->Drop(c);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void StandInDaemon::CloseListener() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    boost::system::error_code ignored;
    // Connections already accepted stay open; only new ones are turned away.
    impl_->acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

std::string ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Binding to port 0 reserved a free port, and getsockname reports which. It is closed without
  // ever listening.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

int CountOf(const std::string& text, const std::string& word) {
  int n = 0;
  // Moving on by one character counts overlapping matches: "aa" stands twice in "aaa".
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace vantle::gui::testing
