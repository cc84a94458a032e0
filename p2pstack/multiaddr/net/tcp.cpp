/*
 * Turns TCP multiaddresses into sockets and sockets back into multiaddresses, and builds dialled,
 * accepted and in-process connections on the descriptor connection of fd_conn. Dialling and
 * listening convert the address first, run the caller's control hook before bind, and read the
 * final addresses back from the kernel. The listener serves blocking and completion callers from
 * one kernel queue; they share a lock, a closed flag and a count of descriptor users. That count
 * lets Close return while a call still uses the descriptor, which the last user then closes.
 */
#include "p2pstack/multiaddr/net/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "util/completion.h"
#include "util/errno_text.h"
#include "util/executor.h"
#include "util/fd.h"
#include "util/fd_poller.h"
#include "p2pstack/multiaddr/net/fd_conn.h"

namespace p2p::manet {

using multiaddr::Multiaddr;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::ErrnoError;
using vantle::util::Result;
using vantle::util::Status;
using vantle::util::UniqueFd;

namespace {

bool TemporaryAcceptErrno(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// The zeroed storage leaves the IPv6 scope and flow fields at 0, and `len` is the size of the
// family's own struct, not of the storage.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

NetAddr TextOf(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return {"tcp", fmt::format("[{}]:{}", host, ntohs(a.sin6_port))};
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return {"tcp", fmt::format("{}:{}", host, ntohs(a.sin_port))};
}

// Takes exactly an IP followed by a TCP port: a trailing component, or an IPv6 zone in front,
// makes the count differ from 2 and is refused rather than ignored.
Result<SockAddr> SockAddrOf(const Multiaddr& ma) {
  auto comps = ma.Components();
  if (comps.size() != 2 || comps[1].Code() != multiaddr::P_TCP ||
      (comps[0].Code() != multiaddr::P_IP4 && comps[0].Code() != multiaddr::P_IP6)) {
    return Error::New(fmt::format("not a TCP address: {}", ma.String()));
  }
  const auto port_raw = comps[1].RawValue();
  // The raw port is big-endian: 4001 arrives as 0x0F 0xA1, and 15 * 256 + 161 gives 4001 again
  // before htons puts it in network order.
  const uint16_t port_be = htons(static_cast<uint16_t>(port_raw[0] << 8 | port_raw[1]));
  SockAddr out;
  const auto ip = comps[0].RawValue();
  if (comps[0].Code() == multiaddr::P_IP4) {
    auto& a = reinterpret_cast<sockaddr_in&>(out.ss);
    a.sin_family = AF_INET;
    a.sin_port = port_be;
    std::memcpy(&a.sin_addr, ip.data(), 4);
    out.len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = port_be;
    std::memcpy(&a.sin6_addr, ip.data(), 16);
    out.len = sizeof a;
  }
  return out;
}

Result<Multiaddr> MultiaddrOf(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return Multiaddr::FromString(fmt::format("/ip6/{}/tcp/{}", host, ntohs(a.sin6_port)));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return Multiaddr::FromString(fmt::format("/ip4/{}/tcp/{}", host, ntohs(a.sin_port)));
}

Result<FdConnAddrs> AddrsOf(int fd) {
  FdConnAddrs out;
  sockaddr_storage l{}, r{};
  socklen_t ll = sizeof l, rl = sizeof r;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0) return ErrnoError("getsockname", errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&r), &rl) != 0) return ErrnoError("getpeername", errno);
  out.local = TextOf(l);
  out.remote = TextOf(r);
  VTRY_ASSIGN(out.local_ma, MultiaddrOf(l));
  VTRY_ASSIGN(out.remote_ma, MultiaddrOf(r));
  return out;
}

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Blocking Accept waits in poll(2) with a wake descriptor that Close signals;
// AcceptAsync waits on the process's FdPoller, so pending completion-form accepts hold
// no thread. A connection accepted for a completion whose Context ended meanwhile
// waits in ready_ for the next Accept of either form.
class TCPListener final : public Listener, public std::enable_shared_from_this<TCPListener> {
 public:
  using Waiters = vantle::util::CompletionQueue<std::shared_ptr<Conn>>;

  TCPListener(UniqueFd fd, UniqueFd wake, NetAddr addr, multiaddr::Multiaddr ma)
      : fd_(std::move(fd)), raw_fd_(fd_.get()), wake_(std::move(wake)), addr_(std::move(addr)), ma_(std::move(ma)) {}

  Result<std::shared_ptr<Conn>> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrNetClosing;
      if (!ready_.empty()) return ready_.take_front();
      // Counted before the lock is released: from here on Close leaves the descriptor open, so its
      // number cannot be reused under accept or poll.
      ++active_;
    }
    auto r = AcceptLoop();
    std::lock_guard lock(mu_);
    Leave();
    return r;
  }

  void AcceptAsync(const ContextPtr& ctx, vantle::util::JobTarget& target, AcceptDone done) override {
    auto c = vantle::util::Completion<std::shared_ptr<Conn>>::New(target, std::move(done));
    // Checked first, so a completion whose Context has already ended neither takes a parked
    // connection nor arms the poller.
    if (ctx && ctx->Done()) {
      c->Complete(ctx->Err());
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        c->Complete(ErrNetClosing);
        return;
      }
      if (!ready_.empty()) {
        c->Complete(ready_.take_front());
        return;
      }
      // Armed and queued under one hold of mu_: if readiness fires at once, OnReadable has to wait
      // for mu_ and then finds this waiter. When arming fails, nothing has been queued and `done`
      // gets the error.
      if (Status st = ArmLocked(); !st) {
        c->Complete(st.error());
        return;
      }
      waiters_.Push(c);
    }
    c->EndWith(ctx);
  }

  NetAddr Addr() const override { return addr_; }
  multiaddr::Multiaddr Multiaddr() const override { return ma_; }

  Status Close() override {
    std::vector<Waiters::Ptr> waiting;
    vantle::util::detail::RingQueue<std::shared_ptr<Conn>> unclaimed;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrNetClosing;
      closed_ = true;
      if (watch_) watch_->Cancel();  // before the descriptor can close
      detail::Wake(wake_.get());
      waiting = waiters_.ClaimAll();
      unclaimed = std::move(ready_);
      if (active_ == 0) fd_.reset();
    }
    for (auto& w : waiting) w->Finish(ErrNetClosing);
    while (!unclaimed.empty()) (void)unclaimed.take_front()->Close();
    return {};
  }

 private:
  // One step of accept(2): a connection, or none now (`empty`: the kernel's queue is
  // empty; otherwise try again at once: EINTR, or a peer gone before we saw it), or
  // the error.
  struct Step {
    std::shared_ptr<Conn> conn;
    bool empty = false;
    Error err;
  };
  // The caller must be counted in active_, since raw_fd_ is used directly, and must not hold mu_,
  // since the error path locks it through Closed().
  Step TryAccept() {
    UniqueFd c(::accept4(raw_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (c) {
      auto addrs = AddrsOf(c.get());
      Step step;
      // Without both addresses the connection is dropped: `c` closes its descriptor, and the blank
      // step (no connection, not empty, no error) makes either loop try again at once.
      if (!addrs) return step;
      SetNoDelay(c.get());
      step.conn = NewFdConn(std::move(c), std::move(*addrs));
      return step;
    }
    const int e = errno;
    Step step;
    if (e == EINTR) return step;
    step.empty = e == EAGAIN || e == EWOULDBLOCK;
    if (step.empty) return step;
    if (Closed()) {
      step.err = ErrNetClosing;
      return step;
    }
    const std::string msg = fmt::format("accept tcp {}: {}", addr_.Address, vantle::util::ErrnoText(e));
    step.err = TemporaryAcceptErrno(e) ? NewTemporaryError(msg) : Error::New(msg);
    return step;
  }

  // Tries accept before poll, so a queued connection costs no wait. Readiness is only a hint:
  // another caller may take the connection first, and the non-blocking accept then reports empty,
  // so the loop waits again instead of hanging in accept.
  Result<std::shared_ptr<Conn>> AcceptLoop() {
    for (;;) {
      if (Closed()) return ErrNetClosing;
      Step step = TryAccept();
      if (step.conn) return std::move(step.conn);
      if (step.err) return step.err;
      if (!step.empty) continue;
      if (detail::PollWait(raw_fd_, POLLIN, wake_.get(), kNoDeadline) < 0 && errno != EINTR) {
        return ErrnoError("poll", errno);
      }
    }
  }

  // With mu_ held: registers the descriptor with the poller on first use and asks for
  // the next readiness.
  Status ArmLocked() {
    if (!watch_) {
      queue_ = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "tcp listener");
      // The listener owns the watch, so a strong pointer in the callback would form a cycle and
      // keep the listener alive. With the weak one, a callback that comes after destruction does
      // nothing.
      std::weak_ptr<TCPListener> weak = weak_from_this();
      VTRY_ASSIGN(watch_, vantle::util::DefaultFdPoller().Watch(raw_fd_, queue_, [weak] {
        if (auto l = weak.lock()) l->OnReadable();
      }));
    }
    return watch_->Arm();
  }

  // On queue_: accepts for the completions that wait, until the kernel's queue is
  // empty (then waits for readiness again) or nobody waits any more.
  void OnReadable() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ++active_;
    }
    for (;;) {
      std::unique_lock lock(mu_);
      // With no waiter left, further connections stay in the kernel's queue and the watch stays
      // unarmed; the next AcceptAsync that has to wait arms it again.
      if (closed_ || !waiters_.MaybeWaiting()) break;
      // Released because TryAccept may lock mu_ itself through Closed(). Close can run in this
      // gap, which is why closed_ is tested again after relocking.
      lock.unlock();
      Step step = TryAccept();
      lock.lock();
      if (step.conn) {
        if (!DeliverLocked(std::move(step.conn))) break;
        continue;
      }
      if (closed_) break;
      if (step.err) {
        // One failure ends one waiter. A lasting one such as EMFILE is met again on the next round
        // and ends the next waiter, so the loop drains the waiters rather than spinning.
        if (auto w = waiters_.ClaimNext()) w->Finish(step.err);
        continue;
      }
      if (!step.empty) continue;
      if (Status st = ArmLocked(); !st) {
        if (auto w = waiters_.ClaimNext()) w->Finish(st.error());
        continue;
      }
      break;
    }
    std::vector<std::shared_ptr<Conn>> late;
    {
      std::lock_guard lock(mu_);
      // Close empties ready_ itself, so a connection found here was accepted while Close ran:
      // accept4 returned it, Close took the lock first, and DeliverLocked then parked it. Left
      // there, it would stay open until the listener is destroyed.
      if (closed_) {
        while (!ready_.empty()) late.push_back(ready_.take_front());
      }
      Leave();
    }
    for (auto& c : late) (void)c->Close();
  }

  // With mu_ held: hands `c` to the oldest waiting completion; false when none was
  // left (their Contexts ended), and `c` waits in ready_ for the next Accept.
  bool DeliverLocked(std::shared_ptr<Conn> c) {
    if (!closed_) {
      if (auto w = waiters_.ClaimNext()) {
        w->Finish(std::move(c));
        return true;
      }
    }
    ready_.push_back(std::move(c));
    return false;
  }

  // With mu_ held: one user of the descriptor is done with it.
  void Leave() {
    // The counterpart of the test in Close: whichever of the two sees closed_ set and no user left
    // closes the descriptor.
    if (--active_ == 0 && closed_) fd_.reset();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::mutex mu_;
  UniqueFd fd_;  // guarded by mu_; closed once closed_ and no Accept uses it
  // Initialised from fd_, so it must stay declared after it. Calls read it without mu_, which they
  // could not do with fd_, because Close may reset that.
  const int raw_fd_;
  const UniqueFd wake_;
  const NetAddr addr_;
  const multiaddr::Multiaddr ma_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // guarded by mu_
  Waiters waiters_;      // guarded by mu_
  vantle::util::detail::RingQueue<std::shared_ptr<Conn>> ready_;  // guarded by mu_
  std::shared_ptr<vantle::util::SerialQueue> queue_;             // guarded by mu_
  std::unique_ptr<vantle::util::FdWatch> watch_;                 // guarded by mu_; cancelled before fd_ closes
};

}  // namespace

Result<NetAddr> ToNetAddr(const Multiaddr& ma) {
  VTRY_ASSIGN(auto sa, SockAddrOf(ma));
  return TextOf(sa.ss);
}

Result<Multiaddr> FromNetAddr(const NetAddr& addr) {
  if (addr.Network != "tcp") return Error::New(fmt::format("not a TCP address: {} {}", addr.Network, addr.Address));
  const auto& a = addr.Address;
  // The last colon, because an IPv6 host has its own: [::1]:80 splits into [::1] and 80, loses its
  // brackets and becomes /ip6/::1/tcp/80. Host and port are left for Multiaddr::FromString to
  // check.
  const auto colon = a.rfind(':');
  if (colon == std::string::npos) return Error::New(fmt::format("missing port in address {}", a));
  std::string host = a.substr(0, colon);
  const std::string port = a.substr(colon + 1);
  const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  return Multiaddr::FromString(fmt::format("/{}/{}/tcp/{}", v6 ? "ip6" : "ip4", host, port));
}

Result<std::shared_ptr<Conn>> DialTCP(const ContextPtr& ctx, const Multiaddr& raddr) {
  return DialTCPWith(ctx, raddr, {});
}

// `ctx` must not be null. The socket is non-blocking from the start, so that ctx can end the wait
// for the connection, and each early return closes it through `fd`.
Result<std::shared_ptr<Conn>> DialTCPWith(const ContextPtr& ctx, const Multiaddr& raddr, const TCPDialOptions& opts) {
  VTRY_ASSIGN(auto sa, SockAddrOf(raddr));
  const std::string target = TextOf(sa.ss).Address;
  if (ctx->Done()) return vantle::util::Errorf("dial tcp {}: {}", target, ctx->Err());
  UniqueFd fd(::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoError(fmt::format("dial tcp {}: socket", target), errno);
  SetNoDelay(fd.get());
  if (opts.control) {
    if (Status st = opts.control(fd.get()); !st) return Error::Wrap(fmt::format("dial tcp {}", target), st.error());
  }
  if (opts.local) {
    auto la = SockAddrOf(*opts.local);
    if (!la) return Error::Wrap(fmt::format("dial tcp {}", target), la.error());
    if (la->ss.ss_family != sa.ss.ss_family) {
      return Error::New(fmt::format("dial tcp {}: local address {} is of another family", target, opts.local->String()));
    }
    if (::bind(fd.get(), la->get(), la->len) != 0) {
      return ErrnoError(fmt::format("dial tcp {}: bind {}", target, TextOf(la->ss).Address), errno);
    }
  }
  if (::connect(fd.get(), sa.get(), sa.len) != 0) {
    if (errno != EINPROGRESS) return ErrnoError(fmt::format("dial tcp {}", target), errno);
    VTRY_ASSIGN(auto wake, detail::NewWakeFd());
    // Declared before on_done, which holds its address: locals are destroyed in reverse order, so
    // the callback goes before wake_fd and the eventfd do.
    int wake_fd = wake.get();
    vantle::util::ScopedDoneCallback on_done(
        ctx, [](void* w) { detail::Wake(*static_cast<int*>(w)); }, &wake_fd);
    for (;;) {
      // Checked after the callback is registered and again after each wake, so a ctx that ended
      // since the first check is not missed.
      if (ctx->Done()) return vantle::util::Errorf("dial tcp {}: {}", target, ctx->Err());
      const int rev = detail::PollWait(fd.get(), POLLOUT, wake_fd, kNoDeadline);
      if (rev < 0 && errno != EINTR) return ErrnoError(fmt::format("dial tcp {}: poll", target), errno);
      // Any event ends the wait, POLLERR and POLLHUP included: a refused connection becomes ready
      // too, and SO_ERROR then tells success (0) from failure. A result of 0 is a wake and leads
      // back to the ctx check.
      if (rev > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return ErrnoError(fmt::format("dial tcp {}", target), err);
  }
  VTRY_ASSIGN(auto addrs, AddrsOf(fd.get()));
  return NewFdConn(std::move(fd), std::move(addrs));
}

namespace {

Status ProbePortFree(const SockAddr& sa, const std::string& where) {
  const uint16_t port = sa.ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&sa.ss)->sin6_port
                                                    : reinterpret_cast<const sockaddr_in*>(&sa.ss)->sin_port;
  // Port 0 lets the kernel pick a free port, so there is nothing to probe. Zero reads the same in
  // either byte order, hence no ntohs.
  if (port == 0) return {};
  UniqueFd probe(::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return ErrnoError(fmt::format("listen tcp {}: socket", where), errno);
  // With SO_REUSEADDR the probe ignores old connections in TIME_WAIT, yet its bind still fails
  // when another socket listens on the port. It closes on return, which leaves the port to the
  // real bind.
  const int one = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa.ss.ss_family == AF_INET6) ::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(probe.get(), sa.get(), sa.len) != 0) return ErrnoError(fmt::format("listen tcp {}: bind", where), errno);
  return {};
}

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(const Multiaddr& laddr) { return ListenTCPWith(laddr, {}); }

Result<std::shared_ptr<Listener>> ListenTCPWith(const Multiaddr& laddr, const TCPListenOptions& opts) {
  VTRY_ASSIGN(auto sa, SockAddrOf(laddr));
  const std::string where = TextOf(sa.ss).Address;
  UniqueFd fd(::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoError(fmt::format("listen tcp {}: socket", where), errno);
  const int one = 1;
  if (opts.control) {
    // Options such as SO_REUSEPORT would let this bind share a port that another
    // socket listens on, silently taking a part of its connections: a plain probe
    // bind first finds such a port in use.
    if (Status st = ProbePortFree(sa, where); !st) return st.error();
    if (Status st = opts.control(fd.get()); !st) return Error::Wrap(fmt::format("listen tcp {}", where), st.error());
  } else {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (sa.ss.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), sa.get(), sa.len) != 0) return ErrnoError(fmt::format("listen tcp {}: bind", where), errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return ErrnoError(fmt::format("listen tcp {}", where), errno);
  // Read back from the kernel because a requested port 0 has become a real one by now, and the
  // listener reports that.
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bl) != 0) {
    return ErrnoError(fmt::format("listen tcp {}: getsockname", where), errno);
  }
  VTRY_ASSIGN(auto ma, MultiaddrOf(bound));
  VTRY_ASSIGN(auto wake, detail::NewWakeFd());
  return std::shared_ptr<Listener>(
      std::make_shared<TCPListener>(std::move(fd), std::move(wake), TextOf(bound), std::move(ma)));
}

Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> Pipe() {
  static std::atomic<uint64_t> next{1};
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ErrnoError("socketpair", errno);
  UniqueFd a(fds[0]), b(fds[1]);
  // Each pair takes two numbers in one atomic step, so concurrent calls cannot overlap: the first
  // call names its ends /memory/1 and /memory/2, the next /memory/3 and /memory/4.
  const uint64_t n = next.fetch_add(2);
  VTRY_ASSIGN(auto ma_a, Multiaddr::FromString(fmt::format("/memory/{}", n)));
  VTRY_ASSIGN(auto ma_b, Multiaddr::FromString(fmt::format("/memory/{}", n + 1)));
  const NetAddr na{"pipe", ma_a.String()}, nb{"pipe", ma_b.String()};
  auto ca = NewFdConn(std::move(a), {na, nb, ma_a, ma_b});
  auto cb = NewFdConn(std::move(b), {nb, na, ma_b, ma_a});
  return std::pair{std::move(ca), std::move(cb)};
}

}  // namespace p2p::manet
