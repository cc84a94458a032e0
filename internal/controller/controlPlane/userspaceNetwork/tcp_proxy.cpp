// TCP proxies from the stack's address to 127.0.0.1. Each proxied connection is a
// small state machine on its own serial queue, driven by the library's callbacks and
// by readiness of the local socket: no thread per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

// The library's option header declares its lock functions without C linkage.
extern "C" {
#include <lwip/tcp.h>
}

#include "internal/controller/controlPlane/userspaceNetwork/stack_internal.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "platform/ip.h"
#include "util/errno_text.h"
#include "util/executor.h"
#include "util/fd.h"
#include "util/fd_poller.h"
#include "util/log_sink.h"
#include "util/timer_service.h"

namespace vantle::controlplane {
namespace detail {

struct ListenerRec {
  std::shared_ptr<Stack> stack;
  tcp_pcb* lpcb = nullptr;  // core
  std::uint16_t local_port = 0;
  std::string local_socket;  // unix socket path; empty: 127.0.0.1 at local_port
  // Connections of this listener alive now, shared with them: they outlive it.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
};

namespace {

constexpr std::string_view kLogSubsystem = "userspaceNetwork";
constexpr std::size_t kPumpChunk = 64u << 10;

void proxyLog(util::LogLevel level, std::string message) {
  util::Log(level, kLogSubsystem, message, {});
}

// One proxied connection: the accepted tunnel side and the local socket.
class ProxyConn : public std::enable_shared_from_this<ProxyConn> {
 public:
  ProxyConn(std::shared_ptr<Stack> stack, std::uint16_t port, std::string socket_path,
            std::shared_ptr<std::atomic<std::size_t>> listener_open)
      : stack_(stack),
        listener_open_(std::move(listener_open)),
        port_(port),
        socket_path_(std::move(socket_path)),
        queue_(util::SerialQueue::Create(util::DefaultExecutor(), "TCP proxy")),
        tun_(std::make_shared<PcbConn>(std::move(stack))) {}

  // The tunnel side is closed first: once that returned (it takes the core lock), no
  // callback runs on this object any more.
  ~ProxyConn() { tun_->Close(); }

  // Core: takes over the accepted pcb and starts the local dial.
  void Accept(tcp_pcb* p) {
    self_ = shared_from_this();
    // The callbacks run under the core lock, which the destructor takes first, so the
    // object is alive while they run; they hold no reference, because dropping the last
    // one under the core lock would destroy the connection there.
    tun_->on_event = [this] { Schedule(); };
    tun_->Attach(p);
    queue_->Post([s = self_] { s->Start(); });
  }

 private:
  void Schedule() {
    if (scheduled_.exchange(true)) return;
    queue_->Post([weak = weak_from_this()] {
      if (auto s = weak.lock()) {
        s->scheduled_ = false;
        s->Pump();
      }
    });
  }

  void Start() {
    const bool unix_target = !socket_path_.empty();
    local_.reset(::socket(unix_target ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!local_) return Fail(util::ErrnoText(errno));
    auto w = util::DefaultFdPoller().Watch(local_.get(), queue_, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->Pump();
    });
    if (!w.ok()) return Fail(w.error().Message());
    watch_ = std::move(*w);
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (unix_target) {
      auto* u = reinterpret_cast<sockaddr_un*>(&addr);
      u->sun_family = AF_UNIX;
      if (socket_path_.size() >= sizeof u->sun_path) return Fail("socket path too long");
      std::memcpy(u->sun_path, socket_path_.data(), socket_path_.size());
      addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size() + 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port_);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr_len = sizeof(sockaddr_in);
    }
    if (::connect(local_.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
      connecting_ = false;
      return Pump();
    }
    // A unix socket connects at once or not at all (EAGAIN: its backlog is full).
    if (errno != EINPROGRESS || unix_target) return Fail(util::ErrnoText(errno));
    dial_timer_ = util::Timer(util::DefaultTimerService(), queue_, [weak = weak_from_this()] {
      if (auto s = weak.lock(); s && s->connecting_) s->Fail("i/o timeout");
    });
    dial_timer_.ResetAfter(kLocalDialTimeout);
    (void)watch_->ArmFor(false, true);
  }

  void Fail(const std::string& why) {
    if (socket_path_.empty()) {
      proxyLog(util::LogLevel::Debug,
               fmt::format("Failed to connect to local port {}: dial tcp 127.0.0.1:{}: {}", port_, port_, why));
    } else {
      proxyLog(util::LogLevel::Debug,
               fmt::format("Failed to connect to local socket {}: dial unix {}: {}", socket_path_, socket_path_, why));
    }
    Finish();
  }

  void Pump() {
    if (done_) return;
    if (connecting_) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(local_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return Fail(util::ErrnoText(soerr));
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(local_.get(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        if (tun_->Failure()) return Finish();
        (void)watch_->ArmFor(false, true);  // still connecting
        return;
      }
      connecting_ = false;
      dial_timer_.Stop();
    }
    bool want_write = false, want_read = false;
    // Tunnel to local; the window reopens as bytes move to the local socket.
    for (;;) {
      if (pending_.empty()) {
        const std::size_t n = tun_->Take(buf_);
        if (n == 0) break;
        pending_.assign(buf_.begin(), buf_.begin() + n);
      }
      const ssize_t w = ::send(local_.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        want_write = true;
        break;
      }
      if (w < 0) return Finish();
      pending_.erase(pending_.begin(), pending_.begin() + w);
      if (!pending_.empty()) {
        want_write = true;
        break;
      }
    }
    // The tunnel side ended and everything it sent went out: both close.
    if (pending_.empty() && tun_->Buffered() == 0 && (tun_->Eof() || tun_->Failure())) return Finish();
    // Local to tunnel, as far as the tunnel's send buffer has room.
    for (;;) {
      if (!up_.empty()) {
        std::uint64_t gen = 0;
        auto sent = tun_->TrySend(up_, &gen);
        if (!sent.ok()) return Finish();
        up_.erase(up_.begin(), up_.begin() + *sent);
        if (!up_.empty()) break;  // no room: the sent callback pumps again
      }
      if (local_eof_) return Finish();
      const ssize_t r = ::recv(local_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (r == 0) {  // the local side closed: what it sent goes out first
        local_eof_ = true;
        continue;
      }
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          want_read = true;
          break;
        }
        return Finish();
      }
      up_.assign(buf_.begin(), buf_.begin() + r);
    }
    if (want_read || want_write) (void)watch_->ArmFor(want_read, want_write);
  }

  // Closes the local side, then the tunnel side.
  void Finish() {
    if (done_) return;
    done_ = true;
    dial_timer_.Stop();
    if (watch_) watch_->Cancel();
    local_.reset();
    tun_->Close();
    stack_->proxies.fetch_sub(1);
    listener_open_->fetch_sub(1);
    self_.reset();
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<std::atomic<std::size_t>> listener_open_;
  const std::uint16_t port_;
  const std::string socket_path_;  // empty: 127.0.0.1 at port_
  std::shared_ptr<util::SerialQueue> queue_;
  std::shared_ptr<PcbConn> tun_;
  std::shared_ptr<ProxyConn> self_;  // alive until Finish
  std::atomic<bool> scheduled_{false};
  // Used on queue_ only.
  util::UniqueFd local_;
  std::unique_ptr<util::FdWatch> watch_;
  util::Timer dial_timer_;
  bool connecting_ = true;
  bool done_ = false;
  bool local_eof_ = false;
  std::vector<std::uint8_t> pending_;  // tunnel bytes the local socket did not take yet
  std::vector<std::uint8_t> up_;       // local bytes the tunnel did not take yet
  std::array<std::uint8_t, kPumpChunk> buf_{};
};

err_t OnAccept(void* arg, tcp_pcb* p, err_t err) {
  auto* l = static_cast<ListenerRec*>(arg);
  if (err != ERR_OK || p == nullptr || l == nullptr) return ERR_VAL;
  // Counted under the core lock, which every accept holds, so the cap is exact.
  if (l->open->load() >= kProxyConnections) {
    tcp_abort(p);
    return ERR_ABRT;
  }
  l->open->fetch_add(1);
  l->stack->proxies.fetch_add(1);
  auto conn = std::make_shared<ProxyConn>(l->stack, l->local_port, l->local_socket, l->open);
  conn->Accept(p);
  return ERR_OK;
}

std::string libErrText(err_t e) {
  switch (e) {
    case ERR_USE: return "address already in use";
    case ERR_MEM: return "out of memory";
    case ERR_VAL: return "invalid argument";
    default: return fmt::format("stack error {}", static_cast<int>(e));
  }
}

}  // namespace

void CloseListener(ListenerRec* l) {
  if (l->lpcb != nullptr) {
    tcp_arg(l->lpcb, nullptr);
    tcp_accept(l->lpcb, nullptr);
    tcp_close(l->lpcb);
    l->lpcb = nullptr;
  }
  l->stack->listeners.erase(l);
  {
    std::lock_guard lk(l->mu);
    l->closed = true;
  }
  l->cv.notify_all();
}

}  // namespace detail

util::Status UserspaceTUN::RunTCPListener(const util::ContextPtr& ctx, std::string_view ip,
                                          std::uint16_t listenPort, std::uint16_t localPort,
                                          std::string_view localSocket) {
  auto parsed = platform::ParseIP(ip);
  std::uint8_t b[4] = {0, 0, 0, 0};
  if (parsed && parsed->is4()) std::memcpy(b, parsed->data(), 4);
  auto l = std::make_shared<detail::ListenerRec>();
  l->stack = stack_;
  l->local_port = localPort;
  l->local_socket = std::string(localSocket);
  auto fail = [&](const std::string& why) {
    return util::Errorf("failed to listen on TCP {}:{}: {}", ip, listenPort, why);
  };
  {
    CoreLock core;
    if (stack_->core_closed) return fail("network stack closed");
    tcp_pcb* p = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (p == nullptr) return fail("out of memory");
    tcp_bind_netif(p, stack_->nif);
    ip_addr_t addr;
    IP_ADDR4(&addr, b[0], b[1], b[2], b[3]);
    if (err_t e = tcp_bind(p, &addr, listenPort); e != ERR_OK) {
      tcp_abort(p);
      return fail(detail::libErrText(e));
    }
    err_t e = ERR_OK;
    tcp_pcb* lp = tcp_listen_with_backlog_and_err(p, TCP_DEFAULT_LISTEN_BACKLOG, &e);
    if (lp == nullptr) {
      tcp_abort(p);
      return fail(detail::libErrText(e));
    }
    l->lpcb = lp;
    tcp_arg(lp, l.get());
    tcp_accept(lp, detail::OnAccept);
    stack_->listeners.insert(l.get());
  }
  detail::proxyLog(util::LogLevel::Debug,
                   localSocket.empty()
                       ? fmt::format("TCP listener started on {}:{} -> 127.0.0.1:{}", ip, listenPort, localPort)
                       : fmt::format("TCP listener started on {}:{} -> {}", ip, listenPort, localSocket));
  {
    auto wake = [](void* arg) {
      auto* rec = static_cast<detail::ListenerRec*>(arg);
      { std::lock_guard lk(rec->mu); }
      rec->cv.notify_all();
    };
    util::ScopedDoneCallback done(ctx, wake, l.get());
    std::unique_lock lk(l->mu);
    l->cv.wait(lk, [&] { return l->closed || (ctx && ctx->Done()); });
  }
  CoreLock core;
  detail::CloseListener(l.get());
  return {};
}

void UserspaceTUN::StartTCPProxy(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string_view port,
                                 std::string_view localSocket) {
  struct Release {
    util::WaitGroup& wg;
    ~Release() {
      detail::proxyLog(util::LogLevel::Debug, "Exiting StartTCPProxy");
      wg.Done();
    }
  } release{wg};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    detail::proxyLog(util::LogLevel::Debug, fmt::format("Invalid port: {}", port));
    return;
  }
  const auto p = static_cast<std::uint16_t>(value);
  (void)RunTCPListener(ctx, Address(), p, p, localSocket);
}

std::size_t UserspaceTUN::ProxyConnections() const { return stack_->proxies.load(); }

}  // namespace vantle::controlplane
