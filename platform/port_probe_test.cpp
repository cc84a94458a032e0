/*
 * Checks the probe against ports that are really in use. Two HeldPort objects keep a TCP and a UDP
 * port busy for the whole test, and a table runs CheckPortAvailable over them, over port 0 and
 * over bad input.
 */
#include "platform/port_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "util/fd.h"

namespace vantle::platform {
namespace {

// Holds a port of the given socket type on all addresses until destroyed.
struct HeldPort {
  explicit HeldPort(int type) : fd(::socket(AF_INET6, type, 0)) {
    const int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // sin6_port stays 0, so the kernel picks a free port and the test depends on no fixed number.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    // Reads back the port the kernel chose, in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  util::UniqueFd fd;
  int port = 0;
};

TEST(CheckPortAvailableTest, ProbesAndErrors) {
  HeldPort tcp(SOCK_STREAM);
  HeldPort udp(SOCK_DGRAM);
  struct Case {
    int port;
    const char* proto;
    const char* want_error;  // "" for success
  };
  // Port 0 succeeds because the kernel then picks a free port. The unsupported protocols are given
  // a busy port to show that the protocol is refused before any bind.
  const Case cases[] = {
      {tcp.port, "tcp", "bind: address already in use"},
      {tcp.port, "TCP", "bind: address already in use"},
      {udp.port, "udp", "bind: address already in use"},
      {udp.port, "Udp", "bind: address already in use"},
      {0, "tcp", ""},
      {0, "udp", ""},
      {70000, "tcp", "listen tcp: address 70000: invalid port"},
      {tcp.port, "sctp", "unsupported protocol: sctp"},
      {tcp.port, "SCTP", "unsupported protocol: SCTP"},
  };
  for (const auto& c : cases) {
    const auto st = CheckPortAvailable(c.port, c.proto);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(st.ok()) << c.port << " " << c.proto << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.port << " " << c.proto;
      EXPECT_NE(st.error().Message().find(c.want_error), std::string::npos) << st.error().Message();
    }
  }
  // The table looks for a part of the message; this pins the whole text, prefix and port included.
  EXPECT_EQ(CheckPortAvailable(tcp.port, "tcp").error().Message(),
            fmt::format("listen tcp :{}: bind: address already in use", tcp.port));
}

}  // namespace
}  // namespace vantle::platform
