/*
 * Tests a port by really taking it: CheckPortAvailable normalises and checks the protocol, then
 * BindAll opens a socket, binds it and, for TCP, listens. The socket's owner closes it on return,
 * which frees the port again.
 */
#include "platform/port_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>

#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::platform {
namespace {

constexpr int kMaxPort = 65535;

util::Status BindAll(int port, const std::string& proto) {
  const bool tcp = proto == "tcp";
  const std::string where = fmt::format("listen {} :{}", proto, port);
  // Checked before the cast to 16 bits below, which would turn 70000 into 4464 and probe the wrong
  // port.
  if (port < 0 || port > kMaxPort) return util::Errorf("listen {}: address {}: invalid port", proto, port);

  // Dual-stack [::] first, as a wildcard listener is; IPv4 alone when IPv6 is missing.
  const int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  util::UniqueFd fd(::socket(AF_INET6, type, 0));
  const bool v6 = fd.valid();
  if (!v6) fd.reset(::socket(AF_INET, type, 0));
  if (!fd) return util::ErrnoError(where + ": socket", errno);
  const int one = 1, zero = 0;
  // Without this, a TCP port with old connections in TIME_WAIT would be reported as taken.
  if (tcp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return util::ErrnoError(where + ": bind", errno);
  // On Linux two sockets with SO_REUSEADDR may both bind a port while neither listens, so listen
  // can reveal a conflict that bind let pass.
  if (tcp && ::listen(fd.get(), 1) != 0) return util::ErrnoError(where + ": listen", errno);
  return {};
}

}  // namespace

util::Status CheckPortAvailable(int port, std::string_view protocol) {
  std::string proto(protocol);
  // The cast keeps tolower's argument in range for bytes above 127.
  for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (proto != "tcp" && proto != "udp") return util::Errorf("unsupported protocol: {}", protocol);
  return BindAll(port, proto);
}

}  // namespace vantle::platform
