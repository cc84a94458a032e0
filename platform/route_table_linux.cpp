/*
 * Turns the kernel's text route table into IPv4RouteLine values. ReadIPv4RouteTable loads the
 * whole file and hands its text to ParseProcNetRoute, which keeps a row only when all five numeric
 * fields it uses convert. Nothing is kept between calls.
 */
#include "platform/route_table.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/file.h"

#include "util/text.h"

namespace vantle::platform {
namespace {

// from_chars may stop early, so the end pointer is checked as well: "00FFFFFF" passes, "12G" and
// an empty field do not.
bool Hex32(std::string_view s, uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool Dec32(std::string_view s, uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The kernel prints a network-order address as a native 32-bit number.
IPAddr FromProcHex(uint32_t v) {
  // The bytes are copied without a swap: on a little-endian host 0101A8C0 lies in memory as C0 A8
  // 01 01, which is 192.168.1.1.
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return IPAddr::FromBytes(b, 4);
}

}  // namespace

std::vector<IPv4RouteLine> ParseProcNetRoute(std::string_view text) {
  std::vector<IPv4RouteLine> out;
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos
                                                                          : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Only the first line can be the titles; without them it is parsed as a route.
    if (header) {
      header = false;
      if (line.starts_with("Iface")) continue;
    }
    auto f = util::SplitFields(line);
    // The mask, field 7, is the last one used.
    if (f.size() < 8) continue;
    uint32_t dst, gw, flags, metric, mask;
    if (!Hex32(f[1], dst) || !Hex32(f[2], gw) || !Hex32(f[3], flags) || !Dec32(f[6], metric) ||
        !Hex32(f[7], mask))
      continue;
    IPv4RouteLine r;
    r.iface = std::string(f[0]);
    r.destination = FromProcHex(dst);
    r.gateway = FromProcHex(gw);
    r.mask = FromProcHex(mask);
    r.flags = flags;
    r.metric = metric;
    out.push_back(std::move(r));
  }
  return out;
}

util::Result<std::vector<IPv4RouteLine>> ReadIPv4RouteTable() {
  VTRY_ASSIGN(std::string text, util::ReadFile("/proc/thread-self/net/route"));
  return ParseProcNetRoute(text);
}

}  // namespace vantle::platform
