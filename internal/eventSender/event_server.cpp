#include "internal/eventSender/event_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/eventSender/event_sender.h"
#include "internal/eventSender/json_framing.h"
#include "internal/logger/logger.h"
#include "platform/net_config.h"
#include "util/blocking_pool.h"
#include "util/fd.h"

namespace vantle::eventsender {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a reply may take to be written once the handler has answered.
constexpr std::chrono::seconds kReplyWriteLimit{5};
// How long accepting pauses while the process has no descriptor to spare.
constexpr int kDescriptorBackoffMs = 100;

logger::Entry Log(const char* fn) { return logger::With({{"module", "event"}, {"fn", fn}}); }

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json ErrorReply(std::string text) { return json{{"error", std::move(text)}}; }

// Waits for `events` on fd until the deadline; false when it passed or the wait failed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The request's bytes up to the end of its object; nullopt when the peer closed, the
// deadline passed, the text is no object or it grew past the cap.
std::optional<std::string> ReadRequest(int fd, Clock::time_point deadline) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      if (buf.size() > kMaxRequestBytes) return std::nullopt;
      long len = CompleteObjectLength(buf);
      if (len > 0) {
        buf.resize(static_cast<size_t>(len));
        return buf;
      }
      if (len < 0) return std::nullopt;
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!WaitFor(fd, POLLIN, deadline)) return std::nullopt;
  }
}

void WriteReply(int fd, std::string_view text, Clock::time_point deadline) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(fd, POLLOUT, deadline)) return;
  }
}

std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace

// ---- Dispatcher ----

void Dispatcher::Register(std::string event, EventHandler handler) {
  auto h = std::make_shared<const EventHandler>(std::move(handler));
  std::unique_lock lk(mu_);
  handlers_[std::move(event)] = std::move(h);
}

bool Dispatcher::Has(std::string_view event) const {
  std::shared_lock lk(mu_);
  return handlers_.find(event) != handlers_.end();
}

json Dispatcher::Handle(std::string_view event, const json& data) const {
  std::shared_ptr<const EventHandler> h;
  {
    // Only the look-up is locked: a handler may wait for an event another job serves.
    std::shared_lock lk(mu_);
    auto it = handlers_.find(event);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h || !*h) {
    Log("handle_event").Debugf("unknown event: {}", event);
    return ErrorReply("unknown event");
  }
  std::string fault;
  try {
    json reply = (*h)(data);
    if (!reply.is_object()) return json::object();
    return reply;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  Log("handle_event").WithFields({{"event", std::string(event)}}).Errorf("recovered from panic while handling event: {}", fault);
  return ErrorReply("internal error handling event: " + fault);
}

json Dispatcher::Dispatch(const json& request) const {
  auto ev = request.is_object() ? request.find("event") : request.end();
  if (!request.is_object() || ev == request.end() || !ev->is_string()) {
    Log("handle_event").Debugf("invalid event format: {}", Dump(request));
    return ErrorReply("invalid event format");
  }
  auto data = request.find("data");
  static const json kNoData;
  return Handle(ev->get_ref<const std::string&>(), data == request.end() ? kNoData : *data);
}

std::optional<std::string> Dispatcher::HandleRequest(std::string_view request) const {
  if (JsonNestingDepth(request) > kMaxRequestDepth) {
    Log("single_conn_handler").Debug("error decoding data: nested too deeply");
    return std::nullopt;
  }
  json req = json::parse(request, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    Log("single_conn_handler").Debug("error decoding data: not a JSON object");
    return std::nullopt;
  }
  return Dump(Dispatch(req));
}

// ---- EventServer ----

struct EventServer::Impl : std::enable_shared_from_this<Impl> {
  Dispatcher& dispatcher;
  EventServerOptions opts;
  util::UniqueFd listener;
  util::UniqueFd wakeRead, wakeWrite;
  std::thread acceptor;
  std::mutex closeMu;
  std::condition_variable endedCv;
  bool closed = false;  // guarded by closeMu
  bool ended = false;   // the accept loop returned; guarded by closeMu
  int active = 0;       // connections accepted and not yet done; guarded by closeMu

  Impl(Dispatcher& d, EventServerOptions o) : dispatcher(d), opts(std::move(o)) {}

  void Done() {
    std::lock_guard lk(closeMu);
    --active;
    endedCv.notify_all();
  }

  void Serve(util::UniqueFd conn) {
    struct Finished {
      Impl* self;
      ~Finished() { self->Done(); }
    } finished{this};
    const auto deadline = Clock::now() + opts.requestTimeout;
    auto request = ReadRequest(conn.get(), deadline);
    if (!request) return;  // closes without a reply
    const auto reply = dispatcher.HandleRequest(*request);
    if (reply) WriteReply(conn.get(), *reply, Clock::now() + kReplyWriteLimit);
    conn.reset();  // the peer sees the reply's end at once, before the bookkeeping
  }

  enum class Accepted { kOk, kBackOff, kBroken };

  // kBackOff when the process is out of descriptors (the caller pauses instead of
  // spinning on a listener that stays readable); kBroken when the listener is unusable.
  Accepted Accept() {
    util::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      switch (errno) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: return Accepted::kBackOff;
        case EBADF: case EINVAL: case ENOTSOCK: case EOPNOTSUPP: case EFAULT:
          Log("event_handler").Debugf("accept failed: {}", platform::MakeSysError(errno));
          return Accepted::kBroken;
        default: return Accepted::kOk;  // the peer went away, a signal: the next one
      }
    }
    Hand(std::move(conn));
    return Accepted::kOk;
  }

  // The peer check, then the connection's own pool job.
  void Hand(util::UniqueFd conn) {
    auto uid = PeerUid(conn.get());
    if (!uid || *uid != opts.allowedUid) {
      Log("event_handler").WithFields({{"uid", uid ? static_cast<int64_t>(*uid) : -1}}).Warn("Refused event socket connection");
      return;
    }
    util::BlockingPool& pool = opts.pool ? *opts.pool : util::DefaultBlockingPool();
    {
      std::lock_guard lk(closeMu);
      ++active;
    }
    // A refused job is destroyed, closing the connection.
    if (auto st = pool.Submit([self = shared_from_this(), c = std::move(conn)]() mutable { self->Serve(std::move(c)); });
        !st) {
      Done();
      Log("event_handler").WithError(st.error()).Warn("Dropped event socket connection");
    }
  }

  void Loop() {
    AcceptLoop();
    std::lock_guard lk(closeMu);
    ended = true;
    endedCv.notify_all();
  }

  void AcceptLoop() {
    bool listen = true;
    for (;;) {
      // While backing off, only the wake pipe is watched.
      pollfd p[2] = {{wakeRead.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      int r = ::poll(p, listen ? 2 : 1, listen ? -1 : kDescriptorBackoffMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[0].revents) return;
      if (!listen) {
        listen = true;
        continue;
      }
      if (p[1].revents & (POLLERR | POLLNVAL)) return;
      if (!(p[1].revents & POLLIN)) continue;
      switch (Accept()) {
        case Accepted::kOk: break;
        case Accepted::kBackOff: listen = false; break;
        case Accepted::kBroken: return;
      }
    }
  }
};

EventServer::EventServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<EventServer>> EventServer::Start(Dispatcher& dispatcher, EventServerOptions options) {
  if (options.path.empty()) options.path = EventSocketPath();
  auto impl = std::make_shared<Impl>(dispatcher, std::move(options));
  const std::string& path = impl->opts.path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return util::Errorf("event socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());

  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listener) return util::Errorf("failed to create event socket: {}", platform::MakeSysError(errno));
  ::unlink(path.c_str());  // a stale socket of an earlier run
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::Errorf("failed to bind event socket {}: {}", path, platform::MakeSysError(errno));
  }
  // Before listen: nobody can connect while the file still has the umask's mode.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(impl->listener.get(), SOMAXCONN) != 0) {
    auto err = platform::MakeSysError(errno);
    ::unlink(path.c_str());
    return util::Errorf("failed to listen on event socket {}: {}", path, err);
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    ::unlink(path.c_str());
    return util::Errorf("failed to create event socket wake pipe: {}", platform::MakeSysError(errno));
  }
  impl->wakeRead.reset(pipe[0]);
  impl->wakeWrite.reset(pipe[1]);
  impl->acceptor = std::thread([raw = impl.get()] { raw->Loop(); });
  return std::unique_ptr<EventServer>(new EventServer(std::move(impl)));
}

void EventServer::Close() {
  {
    std::lock_guard lk(impl_->closeMu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  const char b = 1;
  (void)!::write(impl_->wakeWrite.get(), &b, 1);
  impl_->acceptor.join();
  impl_->listener.reset();
  ::unlink(impl_->opts.path.c_str());
}

bool EventServer::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->closeMu);
  return impl_->endedCv.wait_for(lk, limit, [&] { return impl_->active == 0; });
}

bool EventServer::Wait() {
  std::unique_lock lk(impl_->closeMu);
  impl_->endedCv.wait(lk, [&] { return impl_->ended || impl_->closed; });
  return impl_->closed;
}

EventServer::~EventServer() { Close(); }

const std::string& EventServer::Path() const { return impl_->opts.path; }

}  // namespace vantle::eventsender
