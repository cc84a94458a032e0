// The host's TCP and UDP sockets, of every process, in the network namespace of the
// calling thread: the services list reads its listeners from here.
//
// Linux: asks the kernel through NETLINK_SOCK_DIAG (one dump per family and
// protocol; TCP restricted to listening sockets in the kernel, which is all the list
// keeps); a dump the kernel refuses (no diag module) falls back to /proc/net/<proto>.
// Each dump waits at most 5 s. Thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

inline constexpr int kSocketStream = 1;    // SOCK_STREAM
inline constexpr int kSocketDatagram = 2;  // SOCK_DGRAM

struct SocketEntry {
  int kind = 0;  // kSocketStream or kSocketDatagram
  std::string localIP;
  uint16_t localPort = 0;
  std::string remoteIP;  // "0.0.0.0" or "::" when not connected
  std::string state;     // "LISTEN", "ESTABLISHED", ... ("NONE" for UDP)
};

util::Result<std::vector<SocketEntry>> ListSockets();

// Parses the text of /proc/net/tcp, tcp6, udp or udp6 (`v6` for the *6 files).
std::vector<SocketEntry> ParseProcNet(std::string_view text, int kind, bool v6);

}  // namespace vantle::platform
