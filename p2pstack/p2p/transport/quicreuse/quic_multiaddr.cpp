/*
 * Converts between socket addresses and UDP or QUIC multiaddresses. Towards text, ToQuicMultiaddr
 * has FromUDPAddr write the address and then appends the QUIC component; the other way,
 * FromQuicMultiaddr cuts the address at that component and passes the front part to the strict
 * ToUDPAddr. IPv4-mapped IPv6 addresses are treated as IPv4, both in the text and in the network
 * name.
 */
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "quic/sys/addr.h"

namespace p2p::quicreuse {

using vantle::util::Error;
using vantle::util::Result;

const Error& ErrUnknownQUICVersion = Error::Sentinel("unknown QUIC version");
const Error& ErrNoAddrBeforeQUIC = Error::Sentinel("no addr before QUIC component");

Result<multiaddr::Multiaddr> FromUDPAddr(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  const char* proto = nullptr;
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
    proto = "ip4";
  } else if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      ::inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], host, sizeof host);
      proto = "ip4";
    } else {
      ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
      proto = "ip6";
    }
  } else {
    return Error::New(fmt::format("cannot express address of family {} as a multiaddress", addr.ss_family));
  }
  return multiaddr::Multiaddr::FromString(fmt::format("/{}/{}/udp/{}", proto, host, quic::addrPort(addr)));
}

Result<sockaddr_storage> ToUDPAddr(const multiaddr::Multiaddr& addr) {
  const auto comps = addr.Components();
  // The length must match exactly, so an address that still ends in "/quic-v1" is refused here.
  if (comps.size() != 2 || comps[1].Code() != multiaddr::P_UDP ||
      (comps[0].Code() != multiaddr::P_IP4 && comps[0].Code() != multiaddr::P_IP6)) {
    return Error::New(fmt::format("not a UDP address: {}", addr.String()));
  }
  // The port is two bytes, high byte first: 0x0f 0xa1 gives 15 * 256 + 161 = 4001. Each byte is
  // made unsigned before the shift, since 0xa1 in a signed char would be negative and spoil the
  // result.
  const auto port = comps[1].RawValue();
  const auto ip = comps[0].RawValue();
  return quic::makeAddr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ip.data()), ip.size()),
                        static_cast<uint16_t>(static_cast<uint8_t>(port[0]) << 8 | static_cast<uint8_t>(port[1])));
}

Result<multiaddr::Multiaddr> ToQuicMultiaddr(const sockaddr_storage& addr, quic::protocol::Version version) {
  VTRY_ASSIGN(auto udp, FromUDPAddr(addr));
  if (version != quic::protocol::Version1) return ErrUnknownQUICVersion;
  VTRY_ASSIGN(auto q, multiaddr::Multiaddr::FromString("/quic-v1"));
  return udp.Encapsulate(q);
}

Result<std::pair<sockaddr_storage, quic::protocol::Version>> FromQuicMultiaddr(const multiaddr::Multiaddr& addr) {
  std::vector<multiaddr::Multiaddr> before;
  bool found = false;
  for (const auto& c : addr.Components()) {
    if (c.Code() == multiaddr::P_QUIC_V1) {
      found = true;
      break;
    }
    before.emplace_back(c);
  }
  if (!found) return ErrUnknownQUICVersion;
  if (before.empty()) return ErrNoAddrBeforeQUIC;
  VTRY_ASSIGN(auto sa, ToUDPAddr(multiaddr::Multiaddr::Join(before)));
  return std::pair<sockaddr_storage, quic::protocol::Version>{sa, quic::protocol::Version1};
}

const char* NetworkOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr) ? "udp4" : "udp6";
  }
  // A family other than IPv6 ends up here too, so the result is never null.
  return "udp4";
}

}  // namespace p2p::quicreuse
