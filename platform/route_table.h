// The host's IPv4 routing table as /proc/net/route shows it (the main table): the
// stand-in for `netstat -rn -f inet`. Read from /proc/thread-self, so it is the table
// of the calling thread's network namespace. Thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "platform/ip.h"

namespace vantle::platform {

struct IPv4RouteLine {
  std::string iface;  // "*" for a route without interface (unreachable, blackhole)
  IPAddr destination;
  IPAddr gateway;     // 0.0.0.0 when the route has none
  IPAddr mask;
  uint32_t flags = 0;  // RTF_* bits
  uint32_t metric = 0;

  bool IsDefault() const { return destination.v4() == 0 && mask.v4() == 0; }
  bool Up() const { return flags & 0x0001; }          // RTF_UP
  bool HasGateway() const { return flags & 0x0002; }  // RTF_GATEWAY
  bool Reject() const { return flags & 0x0200; }      // RTF_REJECT
};

// Parses the text of /proc/net/route; lines that do not parse are passed over.
std::vector<IPv4RouteLine> ParseProcNetRoute(std::string_view text);

// The current table. Fails with the read error of the file.
util::Result<std::vector<IPv4RouteLine>> ReadIPv4RouteTable();

}  // namespace vantle::platform
