// TCP and UDP service proxies, and the runtime every proxy shares. Each proxy is one
// thread polling its listening socket and every connection or exchange it carries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/dataPlane/service/proxy_io.h"
#include "internal/logger/logger.h"
#include "platform/ip.h"
#include "util/errno_text.h"

namespace vantle::dataplane::service {

namespace detail {

// ---- Runtime ------------------------------------------------------------------------

namespace {

// Carries TCP connections and UDP datagrams from a tunnel address to a target service, and
// supplies the address checks, sockets and thread handling this needs. A start function resolves
// the endpoints and opens the listening socket on the caller's thread, then hands both to a proxy
// whose loop thread does the rest. Stop requests travel through two atomic flags, and an eventfd
// ends the loop's poll so that it sees them. Cancel drops the traffic being carried, while Close
// ends the listener and waits for the loop, so a quick stop needs Cancel before Close.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

// The length must match the family, since bind() and connect() take both from the result. Ports
// are stored in network order: 7001 is 0x1B59 and is stored as the bytes 1B 59.
SockAddr MakeAddr(const platform::IPAddr& ip, uint16_t port) {
  SockAddr a;
  if (ip.is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

bool IsManagementPort(uint16_t port) {
  auto cfg = config::VANTLEAGENTCFG();
  for (const auto& p : {cfg.MgmtPortHttp, cfg.MgmtPortHttps}) {
    // A configured port that is empty or does not parse matches nothing.
    if (auto v = ParsePort(p); v && *v == port) return true;
  }
  return false;
}

}  // namespace

util::Result<ProxyEndpoints> ResolveEndpoints(std::string_view tunnelIP, std::string_view listenIP,
                                              std::string_view port, std::string_view proxyPort) {
  // An empty proxyPort means the proxy listens on the service's own port number.
  auto listen_port = ParsePort(proxyPort.empty() ? port : proxyPort);
  auto target_port = ParsePort(port);
  if (!listen_port || !target_port) return util::Error::New("invalid proxy port");
  auto tunnel = platform::ParseIP(plainIP(tunnelIP));
  auto target = platform::ParseIP(listenIP);  // IPv4-mapped texts give IPv4
  if (!tunnel || !target) return util::Error::New("invalid proxy address");
  // The target port is checked whatever the target address is; the listening port is not checked
  // here.
  if (IsManagementPort(*target_port)) {
    return util::Error::New("proxy target is a management port of this daemon");
  }
  ProxyEndpoints ep;
  ep.listen = MakeAddr(*tunnel, *listen_port);
  ep.target = MakeAddr(*target, *target_port);
  ep.source = MakeAddr(*tunnel, 0);
  // A socket can be bound to the tunnel address only when it has the target's family. Otherwise
  // the kernel picks the source address, which for a loopback target would be loopback itself, so
  // that combination is refused.
  ep.bind_source = tunnel->family() == target->family();
  if (!ep.bind_source && target->IsLoopback()) {
    return util::Error::New("proxy target must have the tunnel address's family");
  }
  // IPv6 addresses need brackets in a Host header, as in "[fd00::5]:80", to separate the address
  // from the port.
  ep.target_host = target->is6() ? fmt::format("[{}]:{}", target->String(), *target_port)
                                 : fmt::format("{}:{}", target->String(), *target_port);
  return ep;
}

util::Result<util::UniqueFd> Listen(const ProxyEndpoints& ep, int type) {
  util::UniqueFd s(::socket(ep.listen.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return util::ErrnoError("failed to open listener", errno);
  const char* kind = type == SOCK_STREAM ? "tcp" : "udp";
  if (type == SOCK_STREAM) {
    // Lets a restarted proxy bind while old connections on the port are still in TIME_WAIT. UDP is
    // left out because there, on Linux, the option would let two sockets share one port.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(s.get(), ep.listen.get(), ep.listen.len) != 0) {
    // sin_port and sin6_port lie at the same offset, so the IPv4 cast reads the port of either
    // family.
    return util::ErrnoError(fmt::format("listen {} {}:{}", kind, PeerIP(ep.listen),
                                        ntohs(reinterpret_cast<const sockaddr_in*>(&ep.listen.ss)->sin_port)),
                            errno);
  }
  if (type == SOCK_STREAM && ::listen(s.get(), SOMAXCONN) != 0) return util::ErrnoError("listen", errno);
  return s;
}

util::Result<util::UniqueFd> DialTarget(const ProxyEndpoints& ep, int type) {
  util::UniqueFd s(::socket(ep.target.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return util::ErrnoError("failed to open socket", errno);
  // The source has port 0, so the kernel assigns a free port to each outgoing socket.
  if (ep.bind_source && ::bind(s.get(), ep.source.get(), ep.source.len) != 0) {
    return util::ErrnoError("failed to bind to the tunnel address", errno);
  }
  // A TCP connect normally reports EINPROGRESS here and its outcome is collected later. On a UDP
  // socket connect() just fixes the peer, so that send() needs no address and datagrams from
  // elsewhere are not delivered.
  if (::connect(s.get(), ep.target.get(), ep.target.len) != 0 && errno != EINPROGRESS) {
    return util::ErrnoError("failed to connect", errno);
  }
  return s;
}

void SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::string PeerIP(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, buf, sizeof buf);
  } else if (a.family() == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      ::inet_ntop(AF_INET, &in6.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &in6, buf, sizeof buf);
    }
  }
  return buf;
}

bool TransientAcceptError(int err) {
  // These concern a single incoming connection. Others, such as EMFILE, would repeat at once and
  // go through the back-off instead.
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM;
}

// Non-blocking, so DrainWake() returns even if no wake-up is pending.
ProxyBase::ProxyBase() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ProxyBase::~ProxyBase() {
  // Reached with a running thread only when an instance was dropped without Close.
  if (thread_.joinable()) {
    close_ = true;
    Wake();
    thread_.join();
  }
}

void ProxyBase::Run() {
  // done_ is set under the mutex after Loop() returns, which gives Close() something to wait on
  // with a time limit; a thread join has none.
  thread_ = std::thread([this] {
    Loop();
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  });
}

void ProxyBase::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void ProxyBase::DrainWake() {
  // One read resets the counter to zero, so several wake-ups collapse into one.
  uint64_t v;
  (void)!::read(wake_.get(), &v, sizeof v);
}

void ProxyBase::Cancel() {
  // The flag is set before the wake-up, so a loop woken by it finds the flag set. The reverse
  // order could put the loop back to sleep without seeing the request.
  cancel_ = true;
  Wake();
}

util::Status ProxyBase::Close() {
  // A repeated call returns at once, which lets the destructors of the proxies call Close() after
  // an explicit stop.
  if (closed_) return {};
  closed_ = true;
  close_ = true;
  Wake();
  if (!thread_.joinable()) return {};
  std::unique_lock lk(mu_);
  // The time limit leads to a warning, not to giving up: the thread uses this object, so Close()
  // must not return before it has ended.
  if (!cv_.wait_for(lk, kProxyStopTimeout, [this] { return done_; })) {
    logger::With({{"module", "dataplane"}, {"fn", "stopProxy"}})
        .Warn("Service proxy is slow to stop, still waiting");
    cv_.wait(lk, [this] { return done_; });
  }
  lk.unlock();
  thread_.join();
  return {};
}

proxyInstance MakeInstance(std::shared_ptr<ProxyBase> proxy) {
  // Shared by both callbacks, so its destructor runs when the last copy of them goes. It then does
  // whichever steps were not called, Cancel first, so that Close does not have to wait for open
  // connections to finish.
  struct Holder {
    std::shared_ptr<ProxyBase> p;
    bool cancelled = false;
    bool closed = false;
    ~Holder() {
      if (!cancelled) p->Cancel();
      if (!closed) (void)p->Close();
    }
  };
  auto h = std::make_shared<Holder>();
  h->p = std::move(proxy);
  return proxyInstance{
      .cancel = [h] { h->cancelled = true; h->p->Cancel(); },
      .close = [h] { h->closed = true; return h->p->Close(); },
  };
}

namespace {

constexpr util::MonoTime kNever = util::MonoTime::max();

// Poll time-out in milliseconds until `deadline` (-1 for kNever), at least 0.
int PollTimeout(util::MonoTime deadline, util::MonoTime now) {
  if (deadline == kNever) return -1;
  if (deadline <= now) return 0;
  // Rounding up keeps the loop from waking just short of the deadline with nothing due: 1.2 ms
  // left gives 2. The 60-second cap costs at most an extra pass, as the loops compute the time-out
  // anew.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return int(std::min<int64_t>(ms, 60'000));
}

// Limits the accepts or datagrams handled in one pass, so that a flood of new ones cannot starve
// those in progress. What is left keeps the socket readable and is taken in the next pass.
constexpr int kAcceptsPerRound = 64;

// ---- TCP ----------------------------------------------------------------------------

// One direction of a connection: bytes read from one side and not yet written to the
// other. After the source's end, the rest is written and the other side's writing
// half is shut, so a client that half-closes still receives its whole reply.
struct Pipe {
  // The unwritten bytes are buf[off, off + len). After reading 10 bytes and sending 4, off is 4
  // and len is 6; the buffer is refilled only when len is 0.
  std::array<char, 16 * 1024> buf;
  size_t off = 0;
  size_t len = 0;
  bool eof = false;
  bool shut = false;
};

struct Conn {
  util::UniqueFd client;
  util::UniqueFd target;
  // While set, only the target is polled and no bytes move; what the client sends waits in its
  // socket.
  bool connecting = true;
  util::MonoTime dial_deadline;
  Pipe up;    // client to target
  Pipe down;  // target to client
};

// Moves bytes from `from` to `to`; false when the connection failed.
bool Flow(int from, int to, Pipe& p) {
  // Reading only into an empty buffer makes a slow receiver hold back the sender, with at most 16
  // KiB held per direction.
  if (p.len == 0 && !p.eof) {
    ssize_t n = ::recv(from, p.buf.data(), p.buf.size(), 0);
    if (n > 0) {
      p.off = 0;
      p.len = size_t(n);
    } else if (n == 0) {
      // Not a failure: the other direction may still carry data.
      p.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  while (p.len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where the default SIGPIPE would end
    // the process.
    ssize_t n = ::send(to, p.buf.data() + p.off, p.len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return false;
    }
    p.off += size_t(n);
    p.len -= size_t(n);
  }
  // The end is passed on only after the last byte was written, and just once.
  if (p.eof && p.len == 0 && !p.shut) {
    ::shutdown(to, SHUT_WR);
    p.shut = true;
  }
  return true;
}

class TcpProxy final : public ProxyBase {
 public:
  TcpProxy(ProxyEndpoints ep, const ProxyLimits& limits, util::UniqueFd listener)
      : ep_(std::move(ep)), limits_(limits), listener_(std::move(listener)) {}
  // Must end the thread here: the loop uses members of this class, which are gone by the time the
  // base destructor runs.
  ~TcpProxy() override { (void)Close(); }

  // Kept out of the constructor because the new thread calls the virtual Loop(), which needs a
  // fully built object.
  void Start() { Run(); }

 private:
  void Loop() override {
    Backoff backoff;
    util::MonoTime accept_paused_until{};  // accepting resumes then
    std::vector<pollfd> fds;
    std::vector<Conn*> owner;  // per pollfd past the first two
    for (;;) {
      // Cancel alone leaves the listener open; later clients are accepted and closed at once.
      if (cancel_requested() && !conns_.empty()) conns_.clear();
      if (close_requested()) listener_.reset();
      // After Close without Cancel the loop runs on until the open connections have ended.
      if (!listener_ && conns_.empty()) return;

      util::MonoTime now = util::SystemClock().Now();
      bool paused = accept_paused_until > now;
      util::MonoTime wake_at = paused ? accept_paused_until : kNever;
      fds.clear();
      owner.clear();
      fds.push_back({wake_fd(), POLLIN, 0});
      // poll() ignores a negative descriptor, so a paused or closed listener keeps its slot and
      // the connections still start at index 2.
      fds.push_back({listener_ && !paused ? listener_.get() : -1, POLLIN, 0});
      for (auto& c : conns_) {
        if (c->connecting) {
          fds.push_back({c->target.get(), POLLOUT, 0});
          owner.push_back(c.get());
          wake_at = std::min(wake_at, c->dial_deadline);
          continue;
        }
        // Each side is polled for reading while its outgoing buffer is empty, and for writing
        // while bytes wait for it. With up.len 100 and down.len 0, the client is not read and the
        // target is polled for both. Asking for POLLOUT with nothing to send would make poll()
        // return at once, over and over.
        short ce = short((c->up.len == 0 && !c->up.eof ? POLLIN : 0) | (c->down.len ? POLLOUT : 0));
        short te = short((c->down.len == 0 && !c->down.eof ? POLLIN : 0) | (c->up.len ? POLLOUT : 0));
        fds.push_back({c->client.get(), ce, 0});
        owner.push_back(c.get());
        fds.push_back({c->target.get(), te, 0});
        owner.push_back(c.get());
      }
      int pr = ::poll(fds.data(), fds.size(), PollTimeout(wake_at, now));
      if (pr < 0 && errno != EINTR) return;
      // The time is read again because poll() may have slept past a dial deadline.
      now = util::SystemClock().Now();
      if (fds[0].revents) DrainWake();
      if (fds[1].revents) AcceptSome(now, backoff, accept_paused_until);

      std::vector<Conn*> dead;
      for (size_t i = 2; i < fds.size();) {
        Conn* c = owner[i - 2];
        short revents = 0;
        // Merges the events of neighbouring entries with the same owner: one entry while
        // connecting, two afterwards.
        for (; i < fds.size() && owner[i - 2] == c; ++i) revents |= fds[i].revents;
        // Idle connections are skipped, except one whose dial time has run out, which Service()
        // must see to end it.
        if (revents == 0 && !(c->connecting && now >= c->dial_deadline)) continue;
        // An error on either socket (a reset) ends the connection.
        if ((revents & POLLERR) || !Service(*c, now)) dead.push_back(c);
      }
      // Removal waits until the scan is over, since owner holds plain pointers to these
      // connections. Erasing closes both descriptors.
      std::erase_if(conns_, [&](const std::unique_ptr<Conn>& c) {
        return std::find(dead.begin(), dead.end(), c.get()) != dead.end();
      });
    }
  }

  void AcceptSome(util::MonoTime now, Backoff& backoff, util::MonoTime& paused) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (TransientAcceptError(err)) continue;
        paused = now + backoff.Next();  // e.g. out of descriptors: do not spin
        return;
      }
      backoff.Reset();
      // At the limit the client is still accepted, then closed as the descriptor leaves scope, so
      // it is not left waiting in the queue.
      if (cancel_requested() || conns_.size() >= limits_.max_connections) continue;  // closed
      auto target = DialTarget(ep_, SOCK_STREAM);
      if (!target.ok()) continue;
      auto c = std::make_unique<Conn>();
      c->client = std::move(client);
      c->target = std::move(target).value();
      c->dial_deadline = now + kProxyDialTimeout;
      conns_.push_back(std::move(c));
    }
  }

  // False when the connection is over.
  static bool Service(Conn& c, util::MonoTime now) {
    if (c.connecting) {
      pollfd p{c.target.get(), POLLOUT, 0};
      // Checked again without waiting, because the caller may have come here for the deadline
      // alone.
      if (::poll(&p, 1, 0) != 1) return now < c.dial_deadline;
      // SO_ERROR holds the result of the non-blocking connect; writability alone does not tell
      // success from failure.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.target.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (p.revents & (POLLERR | POLLHUP))) return false;
      c.connecting = false;
    }
    // Both directions are tried whichever socket was ready; one with nothing to do gets EAGAIN,
    // which Flow() accepts.
    if (!Flow(c.client.get(), c.target.get(), c.up)) return false;
    if (!Flow(c.target.get(), c.client.get(), c.down)) return false;
    return !(c.up.shut && c.down.shut);
  }

  const ProxyEndpoints ep_;
  const ProxyLimits limits_;
  util::UniqueFd listener_;
  // Held by pointer so that the addresses in the loop's owner list stay valid when AcceptSome()
  // grows this vector in the middle of a pass.
  std::vector<std::unique_ptr<Conn>> conns_;
};

// ---- UDP ----------------------------------------------------------------------------

struct Exchange {
  // Each datagram gets a socket of its own, so the socket a reply arrives on tells which client it
  // belongs to.
  util::UniqueFd socket;
  SockAddr client;
  util::MonoTime deadline;
};

class UdpProxy final : public ProxyBase {
 public:
  UdpProxy(ProxyEndpoints ep, const ProxyLimits& limits, util::UniqueFd socket)
      : ep_(std::move(ep)), limits_(limits), socket_(std::move(socket)), buf_(kUDPDatagramMax) {}
  ~UdpProxy() override { (void)Close(); }

  void Start() { Run(); }

 private:
  void Loop() override {
    Backoff backoff;
    util::MonoTime paused_until{};  // reading resumes then
    std::vector<pollfd> fds;
    for (;;) {
      // A cancelled proxy sends no more replies.
      if (cancel_requested()) exchanges_.clear();
      if (close_requested()) socket_.reset();
      if (!socket_ && exchanges_.empty()) return;

      util::MonoTime now = util::SystemClock().Now();
      bool paused = paused_until > now;
      util::MonoTime wake_at = paused ? paused_until : kNever;
      fds.clear();
      fds.push_back({wake_fd(), POLLIN, 0});
      fds.push_back({socket_ && !paused ? socket_.get() : -1, POLLIN, 0});
      for (auto& e : exchanges_) {
        fds.push_back({e->socket.get(), POLLIN, 0});
        wake_at = std::min(wake_at, e->deadline);
      }
      int pr = ::poll(fds.data(), fds.size(), PollTimeout(wake_at, now));
      if (pr < 0 && errno != EINTR) return;
      now = util::SystemClock().Now();
      if (fds[0].revents) DrainWake();

      // Replies first: the exchanges polled above are the first ones in the list.
      std::vector<Exchange*> done;
      for (size_t i = 2; i < fds.size(); ++i) {
        // The index holds only while the list is as it was when polled, so finished exchanges are
        // erased after this scan and new ones added after that.
        Exchange* e = exchanges_[i - 2].get();
        if (fds[i].revents) {
          ssize_t n = ::recv(e->socket.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
          // Replies leave from the listening socket, so the client sees them come from the address
          // it wrote to. An empty datagram is a valid reply, hence n >= 0.
          if (n >= 0 && socket_ && !cancel_requested()) {
            (void)::sendto(socket_.get(), buf_.data(), size_t(n), MSG_DONTWAIT, e->client.get(), e->client.len);
          }
          // One reply ends the exchange. So does an error such as ECONNREFUSED, which a closed
          // target port can cause, without waiting for the deadline.
          if (n >= 0 || (errno != EAGAIN && errno != EINTR)) done.push_back(e);
        } else if (now >= e->deadline) {
          done.push_back(e);  // no reply in time
        }
      }
      std::erase_if(exchanges_, [&](const std::unique_ptr<Exchange>& e) {
        return std::find(done.begin(), done.end(), e.get()) != done.end();
      });
      if (fds[1].revents) ReadSome(now, backoff, paused_until);
    }
  }

  void ReadSome(util::MonoTime now, Backoff& backoff, util::MonoTime& paused) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      SockAddr from;
      from.len = sizeof from.ss;
      ssize_t n = ::recvfrom(socket_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from.ss), &from.len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        paused = now + backoff.Next();
        return;
      }
      backoff.Reset();
      // The datagram has already been taken from the queue, so dropping it here does not leave the
      // socket readable.
      if (cancel_requested() || exchanges_.size() >= limits_.max_udp_exchanges) continue;  // dropped
      auto s = DialTarget(ep_, SOCK_DGRAM);
      if (!s.ok()) continue;
      if (::send(s->get(), buf_.data(), size_t(n), MSG_DONTWAIT) < 0) continue;
      auto e = std::make_unique<Exchange>();
      e->socket = std::move(s).value();
      e->client = from;
      e->deadline = now + limits_.udp_reply_timeout;
      exchanges_.push_back(std::move(e));
    }
  }

  const ProxyEndpoints ep_;
  const ProxyLimits limits_;
  util::UniqueFd socket_;
  // Serves both directions: only the loop thread uses it, and each datagram is sent on before the
  // next is read.
  std::vector<uint8_t> buf_;
  std::vector<std::unique_ptr<Exchange>> exchanges_;
};

}  // namespace
}  // namespace detail

util::Result<proxyInstance> startTCPProxy(std::string_view tunnelIP, std::string_view listenIP,
                                          std::string_view port, std::string_view proxyPort,
                                          const ProxyLimits& limits) {
  VTRY_ASSIGN(auto ep, detail::ResolveEndpoints(tunnelIP, listenIP, port, proxyPort));
  // Opened before the thread starts, so a port already in use is reported to the caller, and
  // clients can queue as soon as this returns.
  VTRY_ASSIGN(auto listener, detail::Listen(ep, SOCK_STREAM));
  auto proxy = std::make_shared<detail::TcpProxy>(std::move(ep), limits, std::move(listener));
  proxy->Start();
  return detail::MakeInstance(std::move(proxy));
}

util::Result<proxyInstance> startUDPProxy(std::string_view tunnelIP, std::string_view listenIP,
                                          std::string_view port, std::string_view proxyPort,
                                          const ProxyLimits& limits) {
  VTRY_ASSIGN(auto ep, detail::ResolveEndpoints(tunnelIP, listenIP, port, proxyPort));
  // For SOCK_DGRAM this only binds the socket, which then both receives requests and sends the
  // replies.
  VTRY_ASSIGN(auto socket, detail::Listen(ep, SOCK_DGRAM));
  auto proxy = std::make_shared<detail::UdpProxy>(std::move(ep), limits, std::move(socket));
  proxy->Start();
  return detail::MakeInstance(std::move(proxy));
}

}  // namespace vantle::dataplane::service
