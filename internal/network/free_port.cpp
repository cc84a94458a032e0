/*
 * Finds a free port by letting the kernel choose one: a socket is bound to port 0, the assigned
 * number is read back, and the socket closes when the probe returns. RandomPort turns the protocol
 * text into a socket type and makes one such probe. VerifyRandomPort repeats it until the number
 * is not excluded or the draws run out. Nothing is remembered between probes, so two draws may
 * give the same number and both count.
 */
#include "internal/network/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::network {
namespace {

constexpr int kMaxPortDraws = 10;

// Reads errno, so call it directly after the failing system call.
util::Error SysError(const char* what) { return util::ErrnoError(what, errno); }

// Binds an IPv6 dual-stack socket (falling back to IPv4) to port 0 on every address,
// as a listener on ":0" does, and returns the port the system chose.
util::Result<int> ProbePort(int type, const char* read_error) {
  util::UniqueFd owner(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  const bool v6 = owner.valid();
  if (!v6) owner.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!owner) return SysError("socket");
  const int fd = owner.get();

  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    // With this option off the IPv6 bind claims the port for IPv4 as well, whatever the system
    // default is.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(*a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return SysError("bind");
  // Datagram sockets cannot listen; for them the bind alone reserves the port.
  if (type == SOCK_STREAM && ::listen(fd, 1) != 0) return SysError("listen");

  sockaddr_storage got{};
  socklen_t got_len = sizeof(got);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) != 0) {
    return util::Error::New(read_error);
  }
  int port = 0;
  if (got.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  } else if (got.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  }
  // An address of another family leaves 0 here, which must not pass for a port.
  if (port == 0) return util::Error::New(read_error);
  return port;
}

}  // namespace

util::Result<int> RandomPort(std::string_view protocol) {
  std::string p(protocol);
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (p == "tcp") return ProbePort(SOCK_STREAM, "failed to read TCP port");
  if (p == "udp") return ProbePort(SOCK_DGRAM, "failed to read UDP port");
  return util::Errorf("unsupported protocol: {}", protocol);
}

util::Result<int> VerifyRandomPort(std::string_view protocol,
                                   std::span<const std::string> excluded) {
  for (int i = 0; i < kMaxPortDraws; ++i) {
    auto port = RandomPort(protocol);
    if (!port) return util::Error::New("failed to find random port");
    std::string text = std::to_string(*port);
    // Excluded ports are compared as text: "8080" excludes port 8080, "08080" does not.
    if (std::find(excluded.begin(), excluded.end(), text) == excluded.end()) return *port;
  }
  return util::Error::New("exceeded maximum retries to find a valid port");
}

}  // namespace vantle::network
