/*
 * Converts socket addresses between text, raw bytes and sockaddr_storage. ss_family decides which
 * concrete struct the storage is read as, and each function branches on it. parseAddr splits and
 * checks the text, then leaves the building to makeAddr. Ports are in host order at the interface
 * and in network order inside the struct, while IP bytes stay in network order throughout.
 */
#include "quic/sys/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>

namespace quic {

using vantle::util::Errorf;

socklen_t addrLen(const sockaddr_storage& a) {
  switch (a.ss_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_UNIX: return sizeof(sockaddr_un);
    default: return sizeof(sockaddr_storage);
  }
}

std::string addrString(const sockaddr_storage& a) {
  // Large enough for IPv4 text as well.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6.sin6_port));
  }
  if (a.ss_family == AF_UNSPEC) return "<nil>";
  return fmt::format("<address family {}>", a.ss_family);
}

vantle::util::Result<sockaddr_storage> parseAddr(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("missing port in address {}", text);
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit: "8x" yields 8 with end short of
  // the text, hence the comparison. 65536 fits an unsigned and needs the range check.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 || portText.empty()) {
    return Errorf("invalid port in address {}", text);
  }
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // "::1:443" was split into "::1" and 443, but could as well be one address without a port, so
    // IPv6 needs brackets.
    return Errorf("too many colons in address {}", text);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  uint8_t ip[16];
  if (!bracketed && !h.empty() && inet_pton(AF_INET, h.c_str(), ip) == 1) {
    return makeAddr(std::span<const uint8_t>(ip, 4), static_cast<uint16_t>(port));
  }
  if (h.empty()) return makeAddr(std::span<const uint8_t>(in6addr_any.s6_addr, 16), static_cast<uint16_t>(port));
  if (inet_pton(AF_INET6, h.c_str(), ip) == 1) {
    return makeAddr(std::span<const uint8_t>(ip, 16), static_cast<uint16_t>(port));
  }
  // Host names end here too, as neither inet_pton call accepts them.
  return Errorf("invalid IP address in {}", text);
}

sockaddr_storage makeAddr(std::span<const uint8_t> ip, uint16_t port) {
  // Zeroed, so a length other than 4 or 16 returns AF_UNSPEC, the "no address" value.
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.data(), 16);
  }
  return ss;
}

uint16_t addrPort(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  // Also the answer for families without a port, so 0 does not prove that an IP address is held.
  return 0;
}

bool addrIsUnspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  }
  return false;
}

}  // namespace quic
