/*
 * Wraps a UDP socket so that many threads can use it while another closes it. Each call first
 * registers in Impl::state and deregisters at its end; Close sets a flag there, wakes sleepers
 * through an eventfd and closes the descriptor once the count is zero. Reads try the socket and
 * sleep in ppoll when it is empty. Writes do not wait: a full socket is reported to the caller,
 * who can then block in WaitWritable or leave a callback with NotifyWritable, served by one shared
 * polling thread.
 */
#include "quic/sys/packet_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "util/errno_text.h"
#include "util/fd.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"

namespace quic {

using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

const Error& errIOTimeout = Error::Sentinel("i/o timeout", /*temporary=*/true, /*timeout=*/true);

std::string syscallError::Message() const {
  return Op + ": " + vantle::util::ErrnoText(Errno);
}

// Conditions that can pass by themselves. A write to a full socket buffer ends in EAGAIN, so
// callers can tell "try later" from a real failure.
bool syscallError::Temporary() const { return Errno == EAGAIN || Errno == EINTR || Errno == ENOBUFS; }

Error makeSyscallError(std::string op, int err) { return vantle::util::MakeError<syscallError>(std::move(op), err); }

// Returns 0 for an error that carries no syscallError.
int errnoOf(const Error& err) {
  const auto* e = err.As<syscallError>();
  return e ? e->Errno : 0;
}

namespace {

// Time left until deadline for ppoll; nullptr (wait without limit) for the zero time.
const timespec* timeoutUntil(MonoTime deadline, timespec& ts) {
  if (deadline == MonoTime{}) return nullptr;
  auto left = deadline - std::chrono::steady_clock::now();
  // ppoll rejects a negative timeout with EINVAL; zero makes it look once and return.
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // For example, 1.5 s left becomes tv_sec 1 and tv_nsec 500,000,000.
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &ts;
}

bool deadlinePassed(MonoTime deadline) {
  return deadline != MonoTime{} && std::chrono::steady_clock::now() >= deadline;
}

// efd must be non-blocking: a read resets the counter to 0, and the following read then fails with
// EAGAIN and ends the loop.
void drainEventfd(int efd) {
  uint64_t v;
  while (::read(efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

// Pokes add up in the counter, so several before a drain cause a single wake-up.
void pokeEventfd(int efd) {
  uint64_t one = 1;
  // Only fails when the counter is saturated, which still leaves it readable.
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

}  // namespace

struct packetSocket::Impl {
  vantle::util::UniqueFd fd;
  vantle::util::UniqueFd closeEfd;     // readable for good once Close has begun
  vantle::util::UniqueFd deadlineEfd;  // poked when the read deadline changes; drained by the reader

  // Every read and write enters and leaves: kept lock-free. state counts the calls
  // currently using fd (and registered writability waits), with kClosed set once Close
  // has begun; Close waits on idle (under mu) for the count to reach 0.
  static constexpr uint64_t kClosed = uint64_t{1} << 62;
  // With two calls in progress, Close turns 2 into kClosed + 2, and the second leave brings it to
  // kClosed, the value Close waits for.
  std::atomic<uint64_t> state{0};
  std::mutex mu;
  std::condition_variable idle;
  std::atomic<MonoTime::rep> readDeadline{0};  // ticks of the steady clock; 0 = none
  bool lastBatchFull = true;  // the reader's: the last batch read filled its batch

  // Counts first and looks at the flag afterwards. Checking first would leave a gap in which Close
  // could see a count of 0 and close fd under a call about to use it.
  bool enter() {
    if (state.fetch_add(1, std::memory_order_acquire) & kClosed) {
      leave();
      return false;
    }
    return true;
  }
  void leave() {
    // fetch_sub returns the old value, so the 1 is taken off again to get the new one. Before
    // Close the flag is missing and the comparison fails, which keeps the usual path free of the
    // mutex.
    if (state.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosed) {
      std::lock_guard<std::mutex> lk(mu);  // orders the wake after Close's check
      idle.notify_all();
    }
  }
  bool closed() const { return (state.load(std::memory_order_acquire) & kClosed) != 0; }
  MonoTime deadline() const { return MonoTime(MonoTime::duration(readDeadline.load(std::memory_order_acquire))); }
};

namespace {

// Registers a call for the length of a scope. A refused enter has already undone its own count, so
// the destructor must not leave a second time.
struct opGuard {
  packetSocket::Impl* impl;
  bool ok;
  explicit opGuard(packetSocket::Impl* i) : impl(i), ok(i->enter()) {}
  ~opGuard() {
    if (ok) impl->leave();
  }
};

// Waits for writability of registered sockets for NotifyWritable. Its thread runs only
// while a wait is registered and ends when the last one completes.
class writablePoller {
 public:
  struct waiter {
    packetSocket::Impl* impl;  // kept usable: the wait counts as a call in progress
    MonoTime deadline;
    std::function<void(Status)> cb;
  };

  static writablePoller& get() {
    static auto* p = new writablePoller();  // never destroyed: a detached thread may use it
    return *p;
  }

  // The waiter must already be counted by enter(), because loop() calls leave() for it.
  void add(waiter w) {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back(std::move(w));
    if (!running_) {
      // Set under mu_ before the thread exists, so that a second add cannot start another one.
      running_ = true;
      std::thread([this] {
        pthread_setname_np(pthread_self(), "quic-wpoll");
        loop();
      }).detach();
    } else {
      // The thread may be asleep in ppoll with an older set of sockets; the poke makes it rebuild
      // the set.
      pokeEventfd(wakeEfd_);
    }
  }

 private:
  writablePoller() : wakeEfd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void loop() {
    std::vector<waiter> active;
    std::vector<pollfd> pfds;
    std::vector<std::pair<std::function<void(Status)>, Status>> done;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& w : waiters_) active.push_back(std::move(w));
        waiters_.clear();
        // Deciding to end under the same lock as add closes the gap between them: a new waiter is
        // either found here or sees running_ false and starts a new thread.
        if (active.empty()) {
          running_ = false;
          return;
        }
      }
      pfds.clear();
      // Slot 0 is the wake-up descriptor. Waiter i then has its socket at 1 + 2i and its close
      // signal at 2 + 2i, the indexes read back below.
      pfds.push_back({wakeEfd_, POLLIN, 0});
      MonoTime earliest{};
      for (const auto& w : active) {
        pfds.push_back({w.impl->fd.get(), POLLOUT, 0});
        pfds.push_back({w.impl->closeEfd.get(), POLLIN, 0});
        // Waiters without a deadline are left out. If none has one, earliest stays zero and ppoll
        // sleeps without limit.
        if (w.deadline != MonoTime{} && (earliest == MonoTime{} || w.deadline < earliest)) earliest = w.deadline;
      }
      timespec ts;
      int n = ::ppoll(pfds.data(), pfds.size(), timeoutUntil(earliest, ts), nullptr);
      if (n < 0 && errno != EINTR) n = 0;  // treat as a timeout round; deadlines still apply
      // Drained before the queue is read again at the top. A waiter is queued before its poke, so
      // one whose poke is swallowed here is still found there.
      if (pfds[0].revents) drainEventfd(wakeEfd_);
      std::vector<waiter> still;
      for (size_t i = 0; i < active.size(); ++i) {
        auto& w = active[i];
        short out = pfds[1 + 2 * i].revents;
        short closing = pfds[2 + 2 * i].revents;
        Status st;
        // Close comes before writability, and writability before the deadline, so a socket that is
        // ready at the last moment counts as success. A socket error counts as ready too; the next
        // send reports it.
        if (closing) {
          st = qerr::ErrNetClosed;
        } else if (out & (POLLOUT | POLLERR | POLLHUP)) {
          st = Status();
        } else if (deadlinePassed(w.deadline)) {
          st = errIOTimeout;
        } else {
          still.push_back(std::move(w));
          continue;
        }
        // Done before the callback runs, since a callback that closes the socket would otherwise
        // wait for its own registration. impl must not be touched after this.
        w.impl->leave();
        done.emplace_back(std::move(w.cb), std::move(st));
      }
      active = std::move(still);
      // Runs without mu_, so a callback may call NotifyWritable again. Callbacks share this
      // thread, and a slow one holds up the other waits.
      for (auto& [cb, st] : done) cb(st);
      done.clear();
    }
  }

  std::mutex mu_;
  std::vector<waiter> waiters_;  // guarded by mu_
  bool running_ = false;         // guarded by mu_
  const int wakeEfd_;
};

}  // namespace

packetSocket::packetSocket(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd.reset(fd); }

// Harmless after an explicit Close, which makes this call return at once.
packetSocket::~packetSocket() {
  (void)Close();
}

Result<std::shared_ptr<packetSocket>> packetSocket::Adopt(int fd) {
  // Takes ownership right away: fd is closed on failure too, so the caller must not close it after
  // calling Adopt.
  vantle::util::UniqueFd owned(fd);
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return makeSyscallError("getsockopt", errno);
  if (type != SOCK_DGRAM) return Error::New("not a datagram socket");
  std::shared_ptr<packetSocket> s(new packetSocket(owned.release()));
  socklen_t alen = sizeof s->local_;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s->local_), &alen) != 0) {
    return makeSyscallError("getsockname", errno);  // s closes fd
  }
  s->impl_->closeEfd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s->impl_->deadlineEfd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->impl_->closeEfd || !s->impl_->deadlineEfd) return makeSyscallError("eventfd", errno);
  return s;
}

Result<std::shared_ptr<packetSocket>> packetSocket::ListenUDP(const sockaddr_storage& addr, bool v6only) {
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) {
    return Error::New("listen udp: address is neither IPv4 nor IPv6");
  }
  vantle::util::UniqueFd fd(::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return makeSyscallError("socket", errno);
  if (addr.ss_family == AF_INET6) {
    // Set in both cases because the default is a system setting, and before bind, after which
    // Linux refuses the change.
    int v = v6only ? 1 : 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) != 0) {
      return makeSyscallError("setsockopt", errno);
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen(addr)) != 0) {
    return vantle::util::Errorf("listen udp {}: {}", addrString(addr), makeSyscallError("bind", errno));
  }
  return Adopt(fd.release());
}

// The descriptor stays open while fn runs. fn must not call Close, which would wait for this very
// call to end.
Status packetSocket::Control(const std::function<Status(int fd)>& fn) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  return fn(impl_->fd.get());
}

namespace {

// The one read loop: read(), a non-blocking receive call returning the datagrams taken
// or -1 with errno, is tried first unless pollFirst; when the socket is empty the
// reader sleeps in ppoll until a datagram, Close or a change of the deadline.
template <class Read>
Result<size_t> readBlocking(packetSocket::Impl& im, bool pollFirst, const char* op, Read read) {
  for (;;) {
    // Loaded anew in each round, as SetReadDeadline may have changed it during the sleep.
    MonoTime deadline = im.deadline();
    // Checked before reading, so a passed deadline wins even over a datagram that is already
    // there. A ppoll that times out also ends here, in the next round.
    if (deadlinePassed(deadline)) return errIOTimeout;
    if (!pollFirst) {
      ssize_t n = read();
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return makeSyscallError(op, errno);
    }
    // Skips the read in the first round only; after a sleep the socket has to be tried.
    pollFirst = false;
    if (im.state.load(std::memory_order_acquire) & packetSocket::Impl::kClosed) return qerr::ErrNetClosed;
    pollfd pfds[3] = {
        {im.fd.get(), POLLIN, 0}, {im.closeEfd.get(), POLLIN, 0}, {im.deadlineEfd.get(), POLLIN, 0}};
    timespec ts;
    if (::ppoll(pfds, 3, timeoutUntil(deadline, ts), nullptr) < 0 && errno != EINTR) {
      return makeSyscallError("ppoll", errno);
    }
    if (pfds[1].revents) return qerr::ErrNetClosed;
    // Drains first and loads the deadline in the next round. SetReadDeadline stores before it
    // pokes, so the new value is visible by then.
    if (pfds[2].revents) drainEventfd(im.deadlineEfd.get());
  }
}

}  // namespace

Result<size_t> packetSocket::ReadMsg(msghdr& msg) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  const int fd = impl_->fd.get();
  return readBlocking(*impl_, false, "recvmsg", [&] { return ::recvmsg(fd, &msg, MSG_DONTWAIT); });
}

Result<size_t> packetSocket::ReadMsgs(mmsghdr* msgs, size_t n) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  Impl& im = *impl_;
  const int fd = im.fd.get();
  // A short batch suggests that the socket was emptied: after 3 datagrams out of 8, the next call
  // polls first and saves a receive that would likely find nothing. After a full batch more may be
  // queued, so it reads at once.
  auto r = readBlocking(im, !im.lastBatchFull, "recvmmsg", [&]() -> ssize_t {
    return ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  });
  // A plain bool without a lock, so ReadMsgs allows one caller at a time.
  im.lastBatchFull = r.ok() && *r == n;
  return r;
}

Result<size_t> packetSocket::WriteMsg(const msghdr& msg) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  for (;;) {
    ssize_t n = ::sendmsg(impl_->fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return makeSyscallError("sendmsg", errno);
  }
}

// May send fewer than n; the caller goes on from the returned count. An error means that the first
// message failed and nothing was sent.
Result<size_t> packetSocket::WriteMsgs(mmsghdr* msgs, size_t n) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  for (;;) {
    int sent = ::sendmmsg(impl_->fd.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) return static_cast<size_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    // A return of 0 does not set errno, so EAGAIN is reported in its place.
    return makeSyscallError("sendmmsg", sent == 0 ? EAGAIN : errno);
  }
}

Status packetSocket::SetReadDeadline(MonoTime t) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  // Stored before the poke, so a reader woken by it finds the new deadline.
  impl_->readDeadline.store(t.time_since_epoch().count(), std::memory_order_release);
  pokeEventfd(impl_->deadlineEfd.get());
  return {};
}

Status packetSocket::WaitWritable(MonoTime deadline) {
  opGuard g(impl_.get());
  if (!g.ok) return qerr::ErrNetClosed;
  for (;;) {
    pollfd pfds[2] = {{impl_->fd.get(), POLLOUT, 0}, {impl_->closeEfd.get(), POLLIN, 0}};
    timespec ts;
    int n = ::ppoll(pfds, 2, timeoutUntil(deadline, ts), nullptr);
    if (n < 0 && errno != EINTR) return makeSyscallError("ppoll", errno);
    if (pfds[1].revents) return qerr::ErrNetClosed;
    if (pfds[0].revents) return {};
    // Checked after the poll, so even a deadline in the past gets one look at the socket and
    // succeeds if it is writable.
    if (deadlinePassed(deadline)) return errIOTimeout;
  }
}

void packetSocket::NotifyWritable(MonoTime deadline, std::function<void(Status)> cb) {
  // No opGuard here: the registration has to outlive this call and is given back by the poller's
  // thread. On a closed socket cb runs at once on the caller's thread, otherwise on the poller's.
  if (!impl_->enter()) {
    cb(qerr::ErrNetClosed);
    return;
  }
  writablePoller::get().add({impl_.get(), deadline, std::move(cb)});
}

namespace {
Status setBuffer(int fd, int forceOpt, int opt, int bytes) {
  // The forcing option may exceed the system-wide maximum but needs CAP_NET_ADMIN. Without it, the
  // ordinary option is tried, which the kernel caps without an error.
  if (::setsockopt(fd, SOL_SOCKET, forceOpt, &bytes, sizeof bytes) == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes) == 0) return {};
  return makeSyscallError("setsockopt", errno);
}
}  // namespace

Status packetSocket::SetReadBuffer(int bytes) {
  return Control([&](int fd) { return setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes); });
}

Status packetSocket::SetWriteBuffer(int bytes) {
  return Control([&](int fd) { return setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes); });
}

Status packetSocket::Close() {
  Impl& im = *impl_;
  std::unique_lock<std::mutex> lk(im.mu);
  // The old value tells whether somebody closed before. A second caller gets ErrNetClosed at once,
  // perhaps while the first is still waiting below.
  if (im.state.fetch_or(Impl::kClosed, std::memory_order_acq_rel) & Impl::kClosed) return qerr::ErrNetClosed;
  // Missing when Adopt failed before it created the eventfds. It is not drained, so one poke wakes
  // all sleepers.
  if (im.closeEfd) pokeEventfd(im.closeEfd.get());
  // Every call in progress is woken by closeEfd and leaves promptly.
  im.idle.wait(lk, [&] { return im.state.load(std::memory_order_acquire) == Impl::kClosed; });
  Status st;
  // No counted call is left by now, so nobody can hit a descriptor number that the kernel has
  // handed out again.
  if (im.fd.close() != 0) st = makeSyscallError("close", errno);
  im.closeEfd.reset();
  im.deadlineEfd.reset();
  return st;
}

bool packetSocket::Closed() const {
  return impl_->closed();
}

}  // namespace quic
