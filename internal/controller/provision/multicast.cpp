// The LAN side of discovery: the multicast listeners with their answers, and the TCP
// 9131 listener that takes the profile.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "internal/controller/provision/discover.h"
#include "internal/controller/provision/profile.h"
#include "internal/controller/provision/tlv.h"
#include "internal/controller/provision/provision_log.h"
#include "internal/controller/provision/routine_parts.h"
#include "model/controller_flags.h"
#include "platform/net_config.h"
#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::provision {

namespace ctl = model::controller;

namespace {

// A wait in poll, short enough that a routine notices its end within a second.
constexpr int kPollMillis = 1000;
constexpr int kListenBacklog = 16;
constexpr auto kBadDatagramLogGap = std::chrono::seconds(1);

struct Group {
  const char* name;
  const char* address;
};
constexpr Group kGroups[] = {{"MulticastAddress", "239.0.0.1"}, {"MulticastAddressDomain", "224.0.0.1"}};

bool Connected() { return ControllerConnected(); }

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

util::Status SetOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return util::ErrnoError(what, errno);
  return {};
}

// A socket on the group's port that hears the group on one interface only: the
// membership names the interface, and IP_MULTICAST_ALL off keeps the other sockets'
// memberships from delivering here too.
util::Result<util::UniqueFd> OpenGroupSocket(in_addr group, int ifindex) {
  // Nonblocking, because Drain reads until the socket has nothing left and must then get EAGAIN
  // instead of hanging the poll loop.
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return util::ErrnoError("socket", errno);
  // The sockets for one group on different interfaces bind the same address and port; without this
  // option the second bind would fail.
  VTRY(SetOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"));
  sockaddr_in bind{};
  bind.sin_family = AF_INET;
  bind.sin_port = htons(kDiscoverPort);
  // Binding to the group instead of the wildcard address keeps out datagrams sent to the port
  // under another destination, such as the agent's own unicast address.
  bind.sin_addr = group;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind), sizeof(bind)) != 0) {
    return util::ErrnoError("bind", errno);
  }
  ip_mreqn mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_ifindex = ifindex;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
    return util::ErrnoError("setsockopt IP_ADD_MEMBERSHIP", errno);
  }
  VTRY(SetOption(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0, "setsockopt IP_MULTICAST_ALL"));
  VTRY(SetOption(fd.get(), SOL_SOCKET, SO_RCVBUF, static_cast<int>(kMaxDatagram), "setsockopt SO_RCVBUF"));
  return fd;
}

struct Listener {
  util::UniqueFd fd;
  std::string group;
  std::string iface;
  util::MonoTime lastBadLog{};
};

struct AnswerJob {
  std::string sender;
  std::string iface;
};

// The answers of one run: one at a time, each sender at most once per kAnswerHold.
class Answerer {
 public:
  Answerer() : queue_(kAnswerQueue) {}
  // Drops the request when the queue is full: the sender asks again.
  void Offer(AnswerJob job) { (void)queue_.TrySend(std::move(job)); }
  void Close() { queue_.Close(); }
  void Run(const util::ContextPtr& ctx) {
    for (;;) {
      auto job = queue_.Recv(ctx);
      if (!job) return;
      Answer(*job);
    }
  }

 private:
  // Expired entries are cleared only when the table is full, so smaller tables skip the scan. If
  // it is still full afterwards, a new sender is not recorded and false is returned, while one
  // already in the table just gets a later end time.
  bool Remember(const std::string& sender, std::int64_t now) {
    if (answeredSenders_.size() >= kMaxAnsweredSenders) {
      std::erase_if(answeredSenders_, [&](const auto& e) { return e.second <= now; });
    }
    if (answeredSenders_.size() >= kMaxAnsweredSenders && !answeredSenders_.contains(sender)) return false;
    answeredSenders_[sender] = now + kAnswerHold.count();
    return true;
  }

  void Answer(const AnswerJob& job) {
    auto log = ProvisionLog("multicast_discover");
    const std::int64_t now = UnixNow();
    // The stored value is the end of the hold: a sender answered at 1000 is stored with 1030,
    // ignored at 1029 and answered again at 1030. Testing this first also spares the lookups
    // behind the description.
    if (auto it = answeredSenders_.find(job.sender); it != answeredSenders_.end() && now < it->second) return;
    auto bytes = EncodeDiscoverResponse(getDiscoverResponse(""));
    if (!bytes) {
      log.Debug("tlv encode discover response failed");
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnswerPort);
    const std::string target = job.sender + ":" + std::to_string(kAnswerPort);
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Connecting a UDP socket sends nothing; it fixes the destination, so that send needs no
    // address. The fresh socket gets a port of its own rather than the listeners' 9998.
    if (!fd || ::inet_pton(AF_INET, job.sender.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      log.Debugf("failed to dial {}: {}", target, util::ErrnoError("dial", errno).Message());
      return;
    }
    if (::send(fd.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes->size())) {
      log.Debugf("write discover response to {} failed: {}", target, util::ErrnoError("write", errno).Message());
      return;
    }
    // Recorded only after a successful send, so a sender whose answer failed can be answered on
    // its next request instead of waiting out the hold.
    if (!Remember(job.sender, now)) log.Debug("too many discovery senders to remember");
    log.Debugf("discovered control plane from {} ({}) and sent response", job.sender, job.iface);
  }

  util::Chan<AnswerJob> queue_;
  std::map<std::string, std::int64_t> answeredSenders_;  // the answer task's only
};

std::vector<Listener> OpenListeners(const std::vector<platform::Interface>& ifaces) {
  std::vector<Listener> out;
  for (const auto& i : ifaces) {
    for (const auto& g : kGroups) {
      in_addr group{};
      ::inet_pton(AF_INET, g.address, &group);
      auto fd = OpenGroupSocket(group, i.index);
      if (!fd) {
        ProvisionLog("multicast_discover").Debugf("failed to listen on {} ({}): {}", g.name, i.name, fd.error().Message());
        continue;
      }
      out.push_back({std::move(*fd), g.name, i.name, {}});
    }
  }
  return out;
}

// Reads what one listener has; undecodable datagrams are logged at most once a second.
void Drain(Listener& l, Answerer& answers) {
  std::array<std::uint8_t, kMaxDatagram> buf{};
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(l.fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // EAGAIN means the socket is empty. After EINTR the function returns too, since waiting data
    // makes the next poll report the socket again.
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ProvisionLog("multicast_discover").Debugf("read from {} ({}) failed: {}", l.group, l.iface,
                                         util::ErrnoError("read", errno).Message());
      }
      return;
    }
    auto request = DecodeControllerDiscover(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!request) {
      const auto now = util::SystemClock().Now();
      // The time is kept per listener, so noise on one group or interface does not silence the
      // first message from another. Suppressed datagrams leave it unchanged: with bad ones at 5.0,
      // 5.4 and 6.1 s, the first and third are logged.
      if (now - l.lastBadLog >= kBadDatagramLogGap) {
        l.lastBadLog = now;
        ProvisionLog("multicast_discover").Debugf("unmarshal discover data from {} ({}) failed: {}", l.group, l.iface,
                                         request.error().Message());
      }
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    // The sender's port is dropped: answers go to kAnswerPort and the hold counts by address, so
    // one host asking through both groups gets one answer.
    answers.Offer({text, l.iface});
  }
}

std::atomic<bool>& MulticastRunning() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& HandlerRunning() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The zeroed address means all local interfaces. SO_REUSEADDR matters because the listener closes
// when a controller connects and may be opened again later, while old connections still linger in
// TIME_WAIT.
util::Result<util::UniqueFd> ListenTCP(int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return util::ErrnoError("socket", errno);
  VTRY(SetOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return util::ErrnoError("bind", errno);
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return util::ErrnoError("listen", errno);
  return fd;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
util::Status WaitReady(int fd, short events, util::MonoTime deadline) {
  // Waits in slices of at most kPollMillis, so 2500 ms left become about 1000, 1000 and 500. A
  // slice that runs out or a signal leads back to the deadline check, where less than one
  // millisecond left counts as a timeout.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - util::SystemClock().Now());
    if (left.count() <= 0) return util::Error::New("i/o timeout");
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kPollMillis)));
    // An error or hang-up counts as ready too; the caller's next recv or send then reports it.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return util::ErrnoError("poll", errno);
  }
}

bool WriteAll(int fd, std::string_view text, util::MonoTime deadline) {
  while (!text.empty()) {
    if (!WaitReady(fd, POLLOUT, deadline)) return false;
    // Sends what fits and loops for the rest. The accepted socket is blocking, so MSG_DONTWAIT
    // keeps a peer that stops reading from holding the thread past the deadline; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs on a pool thread and owns the socket, which closes when it returns on whichever path.
// Reading and answering share one deadline, so time spent on the profile is taken from the answer.
void ServeConnection(util::UniqueFd conn, platform::IPAddr from) {
  const util::MonoTime deadline = util::SystemClock().Now() + kProfileReadTime;
  auto bytes = ReadProfile(
      [&](std::span<std::uint8_t> buf, util::MonoTime until) -> util::Result<std::size_t> {
        for (;;) {
          VTRY(WaitReady(conn.get(), POLLIN, until));
          const ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), MSG_DONTWAIT);
          // Zero is passed on: it tells ReadProfile that the peer has finished sending.
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EAGAIN && errno != EINTR) return util::ErrnoError("read", errno);
        }
      },
      deadline);
  const auto answer = [&](std::string_view text) { return WriteAll(conn.get(), text, deadline); };
  if (!bytes) {
    (void)answer("read receive profile error: " + bytes.error().Message());
    return;
  }
  ServeProfile(*bytes, {ProfilePath::kTcp, from, {}}, answer);
}

}  // namespace

// This thread polls and decodes; a second one builds and sends the answers, so a slow lookup or
// send does not keep the listeners from being read. Requests pass between them through Answerer's
// queue.
void multicastDiscover(const util::ContextPtr& parent) {
  RunningFlag running(MulticastRunning());
  if (!running.mine() || Connected()) return;
  auto log = ProvisionLog("multicast_discover");
  auto [ctx, cancel] = util::WithCancel(parent);
  auto ifaces = platform::ListInterfaces();
  if (!ifaces) {
    log.Debugf("get network interfaces error: {}", ifaces.error().Message());
    return;
  }
  log.Debugf("listening for multicast discovery on {}:{} and {}:{}", kGroups[0].address, kDiscoverPort,
             kGroups[1].address, kDiscoverPort);
  std::vector<Listener> listeners = OpenListeners(*ifaces);
  Answerer answers;
  std::thread answering([&, c = ctx] { answers.Run(c); });
  std::vector<pollfd> fds;
  // Built in the order of `listeners`, because one index serves both below; neither vector may
  // change while the loop runs.
  for (const auto& l : listeners) fds.push_back({l.fd.get(), POLLIN, 0});
  while (!ctx->Done()) {
    if (Connected()) {
      log.Debug("control plane connected, stopping discover");
      break;
    }
    // With no listener open this is a plain one-second sleep, so the loop still notices its end.
    if (::poll(fds.data(), fds.size(), kPollMillis) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) != 0) Drain(listeners[i], answers);
    }
  }
  log.Debug("multicast discovery stopped by context done");
  // The thread refers to `answers` on this stack, so it must be told to stop and joined before the
  // function returns. Cancelling also frees it when it is waiting in Recv.
  cancel();
  answers.Close();
  answering.join();
}

void multicastDiscoverResponseHandler(const util::ContextPtr& ctx) {
  RunningFlag running(HandlerRunning());
  if (!running.mine() || Connected()) return;
  auto log = ProvisionLog("multicast_discover_response_handler");
  auto listener = ListenTCP(kProfilePort);
  if (!listener) {
    ProvisionLog("multicast_discover_response_handler").WithError(listener.error()).Debug("TCP listener setup failed");
    return;
  }
  log.Debugf("Discovery handler listening for TCP connections on port {}", kProfilePort);
  // Shared with the jobs, since a connection may still be served on the pool after this function
  // has returned.
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  while (!ctx->Done()) {
    if (Connected()) {
      log.Debug("Control plane connection established, stopping discovery handler");
      break;
    }
    pollfd p{listener->get(), POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // The listener is nonblocking, so a client that gave up between poll and accept cannot leave
    // the loop stuck here.
    util::UniqueFd conn(::accept4(listener->get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
    if (!conn) {
      if (errno != EAGAIN && errno != EINTR) log.Debug("TCP connection accept failed");
      continue;
    }
    log.Debug("new TCP connection accepted from multicast response handler");
    // fetch_add returns the count before this connection: 3 admits the fourth, 4 turns the fifth
    // away. The add is then undone, and `conn` closes at the end of this pass.
    if (active->fetch_add(1) >= kProfileConnections) {
      active->fetch_sub(1);
      log.Debug("too many profile connections, closing the new one");
      continue;
    }
    const auto source = platform::IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&from.sin_addr), 4);
    // The shared_ptr keeps the job copyable although it owns a socket. That socket is closed by
    // the time ServeConnection is done, before the place is freed.
    auto job = [active, source, fd = std::make_shared<util::UniqueFd>(std::move(conn))]() mutable {
      ServeConnection(std::move(*fd), source);
      active->fetch_sub(1);
    };
    // If the pool refuses the job, its own decrement does not run, so the place is freed here; the
    // socket closes with the job.
    if (!util::DefaultBlockingPool().Submit(std::move(job))) active->fetch_sub(1);
  }
  log.Debug("Discovery handler stopped by context cancellation");
}

}  // namespace vantle::provision
