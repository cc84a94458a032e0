// Test support: a TCP socket listening on 127.0.0.1 at a port the kernel picks, for
// tests that need something to hold a port or to show up in the host's socket list.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "util/fd.h"

namespace vantle::platform::testing {

struct LoopbackListener {
  util::UniqueFd fd;  // invalid when the socket could not be made
  uint16_t port = 0;
};

inline LoopbackListener ListenOnLoopback() {
  LoopbackListener l;
  l.fd = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd.get(), 1) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {};
  }
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace vantle::platform::testing
