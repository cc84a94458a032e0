/*
 * Opens real sockets on loopback and looks for them in ListSockets and in the parsed /proc text,
 * then checks IPv6 parsing on fixed rows. BoundSocket keeps each socket open for the length of the
 * test, which both readings need, and Has does the search. Other sockets of the host may be listed
 * too, so the live checks ask for presence and not for counts.
 */
#include "platform/socket_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vantle::platform {
namespace {

// A socket bound to `ip` on a free port (listening when a stream socket), closed at
// the end of the scope.
class BoundSocket {
 public:
  BoundSocket(int type, const char* ip) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    // The port stays 0, so the kernel picks a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // Each step runs only if the one before succeeded; a datagram socket is done after bind.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 8) == 0);
    socklen_t len = sizeof a;
    // Replaces the 0 in `a` with the port the kernel chose.
    if (ok_) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// All four values must match in one entry; the remote address is not compared.
bool Has(const std::vector<SocketEntry>& v, int kind, const char* ip, uint16_t port, const char* state) {
  for (const auto& e : v) {
    if (e.kind == kind && e.localIP == ip && e.localPort == port && e.state == state) return true;
  }
  return false;
}

std::string ReadAll(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The kernel's socket dump and the /proc fallback agree on a real listener.
TEST(SocketList, NetlinkAndProcAgree) {
  BoundSocket tcp(SOCK_STREAM, "127.0.0.5");
  BoundSocket udp(SOCK_DGRAM, "127.0.0.6");
  ASSERT_TRUE(tcp.ok() && udp.ok());
  auto listed = ListSockets();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_TRUE(Has(*listed, kSocketStream, "127.0.0.5", tcp.port(), "LISTEN"));
  EXPECT_TRUE(Has(*listed, kSocketDatagram, "127.0.0.6", udp.port(), "NONE"));

  EXPECT_TRUE(Has(ParseProcNet(ReadAll("/proc/net/tcp"), kSocketStream, false), kSocketStream, "127.0.0.5",
                  tcp.port(), "LISTEN"));
  EXPECT_TRUE(Has(ParseProcNet(ReadAll("/proc/net/udp"), kSocketDatagram, false), kSocketDatagram,
                  "127.0.0.6", udp.port(), "NONE"));
  // On a little-endian host the last word, 01000000, is stored as 00 00 00 01, which makes ::1.
  // Port 0016 is 22 and state 0A is LISTEN. The second row has too few fields and is passed over.
  auto v6 = ParseProcNet(
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 0\n"
      "   1: garbage\n",
      kSocketStream, true);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].localIP, "::1");
  EXPECT_EQ(v6[0].localPort, 22);
  EXPECT_EQ(v6[0].remoteIP, "::");
}

}  // namespace
}  // namespace vantle::platform
