// Test helper: the exit node's namespace and an outside host behind it, joined by a
// veth pair (exit 203.0.113.1/24, outside host 203.0.113.10/24), with a UDP server and
// a raw ICMP socket on the outside host that the tests own.
#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/dataPlane/forwarding/exit_test_util.h"
#include "platform/testing/netns.h"
#include "util/fd.h"

namespace vantle::dataplane::forwarding::exittest {

namespace ptest = platform::testing;

inline constexpr uint32_t kExitAddr = 0xcb007101;  // 203.0.113.1
inline constexpr uint32_t kFarAddr = 0xcb00710a;   // 203.0.113.10
inline constexpr uint32_t kClientA = 0x0a000002;   // 10.0.0.2, peerA's tunnel address
inline constexpr uint32_t kClientB = 0x0a000003;   // 10.0.0.3, peerB's

struct ExitRig {
  ptest::NetNamespace exit_ns{"ex"};
  ptest::NetNamespace far{"fa"};
  bool ok = false;

  ExitRig() {
    if (!exit_ns.ok() || !far.ok()) return;
    const std::string v = ptest::UniqueName("exv");
    ok = exit_ns.Ip({"link", "add", v, "type", "veth", "peer", "name", v + "p", "netns", far.name()}).ok() &&
         exit_ns.Ip({"addr", "add", "203.0.113.1/24", "dev", v}).ok() &&
         exit_ns.Ip({"link", "set", v, "up"}).ok() &&
         far.Ip({"addr", "add", "203.0.113.10/24", "dev", v + "p"}).ok() &&
         far.Ip({"link", "set", v + "p", "up"}).ok() &&
         // Complete checksums on the wire, as a real NIC would send them: the outside
         // host quotes the exit's datagrams in its errors.
         exit_ns.Exec({"ethtool", "-K", v, "tx", "off"}).ok();
  }
};

// A TCP listener on the outside host at `port` (invalid when it cannot be made).
inline util::UniqueFd FarTcpListener(const ptest::NetNamespace& ns, uint16_t port, int backlog) {
  return ns.Run([port, backlog] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kFarAddr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0) fd.reset();
    return fd;
  });
}

// A UDP server on the outside host: answers every datagram with `reply_size` bytes of
// 'r' (0: echoes it) and records the time to live each datagram arrived with.
class FarUdpServer {
 public:
  FarUdpServer(const ptest::NetNamespace& ns, uint16_t port, std::size_t reply_size)
      : reply_size_(reply_size) {
    fd_ = ns.Run([port] {
      util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(kFarAddr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
      return fd;
    });
    thread_ = std::thread([this] { Serve(); });
  }
  ~FarUdpServer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return fd_.valid(); }
  std::vector<int> Ttls() const {
    std::lock_guard lk(mu_);
    return ttls_;
  }

 private:
  void Serve() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[64];
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_.get(), &m, 0);
      if (n < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
          int ttl;
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
          std::lock_guard lk(mu_);
          ttls_.push_back(ttl);
        }
      }
      std::vector<uint8_t> reply = reply_size_ ? std::vector<uint8_t>(reply_size_, 'r')
                                               : std::vector<uint8_t>(buf.begin(), buf.begin() + n);
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }

  std::size_t reply_size_;
  util::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> ttls_;
  std::thread thread_;
};

// A raw ICMP socket on the outside host: sees every ICMP message that arrives there
// and sends messages of the test's making.
class FarIcmp {
 public:
  struct Seen {
    uint8_t ttl = 0;
    uint32_t src = 0;
    std::vector<uint8_t> message;
  };
  explicit FarIcmp(const ptest::NetNamespace& ns) {
    fd_ = ns.Run([] { return util::UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)); });
  }
  bool ok() const { return fd_.valid(); }
  // The next message of `type`, waiting up to 10 s.
  std::optional<Seen> Next(uint8_t type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<uint8_t> buf(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 28) continue;
      const std::size_t h = std::size_t{buf[0] & 0x0fu} * 4;
      if (buf[h] != type) continue;
      return Seen{buf[8], Quad(buf, 12),
                  std::vector<uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(h), buf.begin() + n)};
    }
    return std::nullopt;
  }
  void Send(uint32_t dst, std::span<const uint8_t> message) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(dst);
    ::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  util::UniqueFd fd_;
};

}  // namespace vantle::dataplane::forwarding::exittest
