/*
 * Picks the network interfaces for multicast DNS and wraps one UDP socket per address family for
 * them. ChooseLinks gathers the interfaces with their subnets, and Open binds a socket and joins
 * the group on each, keeping the ones where the join worked. Receive notes the arrival interface
 * and destination of each datagram, and FromLink uses these with the stored subnets to decide
 * whether the sender is local. Sends are best effort: their failures are not reported.
 */
#include "p2pstack/p2p/discovery/mdns/mdns_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/errno_text.h"
#include "platform/net_config.h"

namespace p2p::mdns {

namespace util = vantle::util;
namespace platform = vantle::platform;
using platform::IPAddr;

namespace {

constexpr int kHopLimit = 255;  // RFC 6762 section 11: receivers may check it
const in_addr kGroup4{htonl(0xE00000FB)};  // 224.0.0.251
const in6_addr kGroup6 = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}};

// Reads errno, so it must be called straight after the failed system call.
util::Error SocketError(std::string_view step) {
  return util::Error::New("mdns: " + std::string(step) + ": " + util::ErrnoText(errno));
}

// The kernel is given sizeof v, so the argument's type has to be the one the option expects: int
// for the flags, ip_mreqn or ipv6_mreq for the joins.
template <class T>
bool SetOpt(int fd, int level, int name, const T& v) {
  return ::setsockopt(fd, level, name, &v, sizeof v) == 0;
}

}  // namespace

util::Result<std::vector<LinkInfo>> ChooseLinks(const std::vector<std::string>& only) {
  VTRY_ASSIGN(auto ifaces, platform::ListInterfaces());
  VTRY_ASSIGN(auto addrs, platform::ListAllAddresses(AF_UNSPEC));
  std::vector<LinkInfo> out;
  for (const auto& i : ifaces) {
    if (!i.up) continue;
    // A name in the list overrides the multicast and loopback tests, so loopback can be chosen by
    // naming it. Names that match no interface are passed over, and an empty result is not an
    // error.
    if (only.empty() ? (!i.multicast || i.loopback)
                     : std::find(only.begin(), only.end(), i.name) == only.end()) {
      continue;
    }
    LinkInfo l{i.index, i.name, false, false, {}};
    for (const auto& a : addrs) {
      if (a.ifindex != i.index) continue;
      l.has4 |= a.addr.local.is4();
      l.has6 |= a.addr.local.is6();
      const IPAddr& ip = a.addr.local;
      l.nets.push_back(platform::IPNet{ip.Masked(a.addr.prefix), a.addr.prefix});
      if (a.addr.peer.valid()) {
        // The far end of a point-to-point address may lie outside the local prefix, so it gets a
        // subnet holding that single address.
        const int all = a.addr.peer.is4() ? 32 : 128;
        l.nets.push_back(platform::IPNet{a.addr.peer, all});
      }
    }
    // Link-local sources are on the link by definition.
    if (l.has6) l.nets.push_back(platform::IPNet{*platform::ParseIP("fe80::"), 64});
    out.push_back(std::move(l));
  }
  return out;
}

// An early return closes the descriptor through the UniqueFd in s.
util::Result<McastSocket> McastSocket::Open(int af, uint16_t port, const std::vector<LinkInfo>& links) {
  McastSocket s;
  s.af_ = af;
  s.port_ = port;
  s.fd_.reset(::socket(af, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd_) return SocketError("socket");
  const int fd = s.fd_.get();
  const int one = 1;
  // Other responders on the machine hold the port too.
  if (!SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, one) || !SetOpt(fd, SOL_SOCKET, SO_REUSEPORT, one)) {
    return SocketError("set address reuse");
  }
  if (af == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SocketError("bind");
    // Packet info is what lets Receive fill in the interface and the destination. Loopback of
    // multicast stays on so that other programs on this machine hear what is sent.
    if (!SetOpt(fd, IPPROTO_IP, IP_PKTINFO, one) || !SetOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit) ||
        !SetOpt(fd, IPPROTO_IP, IP_TTL, kHopLimit) || !SetOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, one)) {
      return SocketError("set socket options");
    }
    for (const auto& l : links) {
      if (!l.has4) continue;
      ip_mreqn m{};
      m.imr_multiaddr = kGroup4;
      m.imr_ifindex = l.index;
      // A failed join leaves the link out instead of failing Open, so the socket may end up with
      // fewer links than were given, or none. links_ and nets_ are extended together and describe
      // the same interfaces.
      if (SetOpt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, m)) {
        s.links_.push_back(l.index);
        s.nets_.emplace_back(l.index, l.nets);
      }
    }
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    // Must precede bind, since Linux refuses the change afterwards. Without it the socket on [::]
    // could also claim IPv4 traffic on the port, which belongs to the other family's socket.
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, one)) return SocketError("set IPv6 only");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SocketError("bind");
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, one) ||
        !SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit) ||
        !SetOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit) ||
        !SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, one)) {
      return SocketError("set socket options");
    }
    for (const auto& l : links) {
      if (!l.has6) continue;
      ipv6_mreq m{};
      m.ipv6mr_multiaddr = kGroup6;
      m.ipv6mr_interface = static_cast<unsigned>(l.index);
      if (SetOpt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, m)) {
        s.links_.push_back(l.index);
        s.nets_.emplace_back(l.index, l.nets);
      }
    }
  }
  return s;
}

std::optional<Received> McastSocket::Receive(std::span<uint8_t> buf) {
  Received r;
  iovec iov{buf.data(), buf.size()};
  // Control messages are read in place as cmsghdr, so the buffer needs that type's alignment.
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_.get(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;  // EAGAIN, or an error the next readiness repeats
  // Returns a value rather than nullopt, so a caller that reads until nothing is waiting carries
  // on past an oversized datagram. The interface and port are still 0 here.
  if (msg.msg_flags & MSG_TRUNC) return r;
  r.size = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      // Copied out because the payload of a control message need not be aligned for the struct.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      r.ifindex = pi.ipi_ifindex;
      // ipi_addr is the destination in the packet's header, so a unicast query sent to this
      // machine leaves to_group false.
      r.to_group = pi.ipi_addr.s_addr == kGroup4.s_addr;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      r.ifindex = static_cast<int>(pi.ipi6_ifindex);
      r.to_group = std::memcmp(&pi.ipi6_addr, &kGroup6, sizeof kGroup6) == 0;
    }
  }
  if (r.from.ss_family == AF_INET) {
    r.from_port = ntohs(reinterpret_cast<const sockaddr_in*>(&r.from)->sin_port);
  } else if (r.from.ss_family == AF_INET6) {
    r.from_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&r.from)->sin6_port);
  }
  return r;
}

bool McastSocket::FromLink(const Received& r) const {
  if (r.to_group) return true;
  IPAddr src;
  if (r.from.ss_family == AF_INET) {
    src = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&r.from)->sin_addr), 4);
  } else if (r.from.ss_family == AF_INET6) {
    src = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&r.from)->sin6_addr), 16);
  }
  for (const auto& [index, nets] : nets_) {
    if (index != r.ifindex) continue;
    for (const auto& n : nets) {
      if (n.Contains(src)) return true;
    }
  }
  return false;
}

void McastSocket::SendGroup(int ifindex, std::span<const uint8_t> bytes) {
  const int fd = fd_.get();
  if (af_ == AF_INET) {
    ip_mreqn m{};
    m.imr_ifindex = ifindex;
    // The outgoing interface is a setting of the socket, not of the datagram, so it is set before
    // each send. If that fails nothing is sent, as the datagram would otherwise leave through the
    // interface chosen last.
    if (!SetOpt(fd, IPPROTO_IP, IP_MULTICAST_IF, m)) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr = kGroup4;
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    const unsigned idx = static_cast<unsigned>(ifindex);
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, idx)) return;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port_);
    to.sin6_addr = kGroup6;
    // The group address ff02::fb has link scope and means something only together with an
    // interface.
    to.sin6_scope_id = idx;
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void McastSocket::SendTo(const sockaddr_storage& to, std::span<const uint8_t> bytes) {
  // Any family other than AF_INET is taken for IPv6; the address should be of the socket's own
  // family, as one from Receive is.
  const socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  (void)::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
}

}  // namespace p2p::mdns
