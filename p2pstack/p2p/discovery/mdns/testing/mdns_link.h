// Test support (GoogleTest tests only): a link of two network namespaces joined by a
// veth pair, with the multicast range routed onto the veth so that mDNS traffic never
// leaves them, and plain UDP sockets on it that capture or send mDNS datagrams the way
// another host's stack would. Safe from one test thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/fd.h"
#include "platform/testing/netns.h"
#include "p2pstack/p2p/discovery/mdns/dns_message.h"

namespace p2p::mdns::testing {

// Namespaces a ("10.54.0.1" on "m54a") and b ("10.54.0.2" on "m54b").
struct Link {
  vantle::platform::testing::NetNamespace a{"i54a"}, b{"i54b"};
  bool ok = false;

  Link() {
    if (!a.ok() || !b.ok()) return;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "m54a", "type", "veth", "peer", "name", "m54b", "netns", b.name()},
             {"addr", "add", "10.54.0.1/24", "dev", "m54a"},
             {"link", "set", "m54a", "up"},
             {"route", "add", "224.0.0.0/4", "dev", "m54a"}}) {
      if (auto r = a.Ip(args); !r) {
        ADD_FAILURE() << r.error().Message();
        return;
      }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.54.0.2/24", "dev", "m54b"},
                                                                   {"link", "set", "m54b", "up"},
                                                                   {"route", "add", "224.0.0.0/4", "dev", "m54b"}}) {
      if (auto r = b.Ip(args); !r) {
        ADD_FAILURE() << r.error().Message();
        return;
      }
    }
    ok = true;
  }
};

struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
};

// An IPv4 UDP socket in `ns`: bound to `port` (shared with the responders there) on
// `ip` (empty: every address) and, when `join` names an interface, a member of
// 224.0.0.251 on it.
class Socket {
 public:
  Socket(const vantle::platform::testing::NetNamespace& ns, uint16_t port, const std::string& join = "",
         const std::string& ip = "") {
    ns.Run([&] {
      fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      if (!ip.empty()) {
        EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr), 1) << ip;
      }
      EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      if (!join.empty()) {
        ifindex_ = static_cast<int>(::if_nametoindex(join.c_str()));
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(0xE00000FB);
        m.imr_ifindex = ifindex_;
        EXPECT_EQ(::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        EXPECT_EQ(::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m), 0);
      }
    });
  }

  // To 224.0.0.251:5353 on the joined interface.
  void SendGroup(std::span<const uint8_t> bytes) { SendTo("224.0.0.251", 5353, bytes); }
  void SendTo(const std::string& ip, uint16_t port, std::span<const uint8_t> bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    EXPECT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram within `within`.
  std::optional<Datagram> Receive(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(9000);
    socklen_t len = sizeof d.from;
    const ssize_t n = ::recvfrom(fd_.get(), d.bytes.data(), d.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }

  // The next datagram that decodes and satisfies `pred`, within `within` in all.
  template <class Pred>
  std::optional<Message> ReceiveMatching(Pred&& pred, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = Receive(left);
      if (!d) return std::nullopt;
      auto m = DecodeMessage(d->bytes);
      if (m && pred(*m, *d)) return std::move(*m);
    }
  }

  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

 private:
  vantle::util::UniqueFd fd_;
  int ifindex_ = 0;
};

// Whether a record of `type` named `name` (any section but questions) is in `m`.
inline const Record* FindRecord(const Message& m, RRType type, const std::string& name) {
  for (const auto* v : {&m.answers, &m.additionals}) {
    for (const auto& r : *v) {
      if (r.type == type && SameName(r.name, ParseName(name))) return &r;
    }
  }
  return nullptr;
}

// The bytes of a hex datagram file: bytes as hex pairs, "#" to the end of a line a comment.
inline std::vector<uint8_t> ReadHex(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  std::vector<uint8_t> out;
  std::string line, byte;
  while (std::getline(file, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    while (words >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

}  // namespace p2p::mdns::testing
