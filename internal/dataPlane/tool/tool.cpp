/*
 * Reads addresses and ports out of raw IPv4 packets, turns names and multiaddresses into IP text,
 * and switches the DNS setting of either the tunnel or the system resolver file. The functions are
 * independent except that multiaddress resolution hands its DNS components to the plain name
 * look-up and wraps the error it returns. Packet parsing reports trouble through empty fields,
 * while the others return a util error.
 */
#include "internal/dataPlane/tool/tool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "internal/dataPlane/tun/tun.h"
#include "util/log_sink.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "platform/dns_config.h"
#include "platform/ip.h"
#include "platform/net_config.h"

namespace vantle::dataplane::tool {
namespace {

std::string Dotted(const uint8_t* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

}  // namespace

FiveTuple GetFiveTuple(std::span<const uint8_t> packet) {
  FiveTuple t;
  if (packet.size() < 20) return t;
  t.srcIP = Dotted(packet.data() + 12);
  t.dstIP = Dotted(packet.data() + 16);
  const uint8_t proto = packet[9];
  if (proto != 6 && proto != 17) return t;
  t.protocol = proto == 6 ? "TCP" : "UDP";
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, so the ports occupy bytes 20 to
  // 23 and 24 bytes are needed. A length below 20 would place the ports inside the fixed header.
  const size_t hl = size_t{packet[0] & 0x0fu} * 4;
  if (hl < 20 || packet.size() < hl + 4) return t;
  // Ports are big-endian: bytes 0x01 0xbb give 256 + 187 = 443.
  t.srcPort = std::to_string((packet[hl] << 8) | packet[hl + 1]);
  t.dstPort = std::to_string((packet[hl + 2] << 8) | packet[hl + 3]);
  return t;
}

util::Result<bool> InSubnet(std::string_view address, std::string_view cidr) {
  // The CIDR is parsed first, so its error wins when both arguments are bad.
  VTRY_ASSIGN(auto net, platform::ParseCIDR(cidr));
  auto ip = platform::ParseIP(address);
  if (!ip) return util::Error::New("invalid ip address");
  return net.net.Contains(*ip);
}

util::Result<std::string> ResolveDomainToIP(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  std::string host(name);
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return util::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  // Frees the whole list on every return below; the result is a separate string, so it outlives
  // the list.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  if (!res) return util::Error::New("no IP addresses found for domain");
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // sin_addr is already in network byte order, so its four bytes are passed on unswapped.
    return platform::IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4).String();
  }
  return util::Error::New("no valid IPv4 address found for domain");
}

util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr) {
  namespace ma = p2p::multiaddr;
  for (const auto& c : addr.Components()) {
    switch (c.Code()) {
      case ma::P_IP4:
      case ma::P_IP6:
        return c.Value();
      case ma::P_DNS:
      case ma::P_DNS4:
      case ma::P_DNS6: {
        std::string host = c.Value();
        auto ip = ResolveDomainToIP(host);
        // A failed look-up ends the walk; later components are not tried.
        if (!ip.ok()) return util::Errorf("failed to resolve domain {}: {}", host, ip.error());
        return ip;
      }
      default:
        break;
    }
  }
  return util::Error::New("no IP or DNS component found in multiaddr");
}

util::Status ModifyReslovConf(std::string_view dns, tun::TUN* tun) {
  if (tun) {
    if (dns == tun->DNS()) return {};
    if (auto st = tun->SetDNS(dns); !st.ok()) {
      util::LogField fields[] = {{"module", "dataplane"}, {"fn", "set_node"}};
      util::Log(util::LogLevel::Error, "dataplane",
                fmt::format("failed to update tunnel dns: {}", st.error()), fields);
    }
    return {};
  }
  if (!dns.empty()) {
    VTRY_ASSIGN(auto servers, platform::ParseDNSServers(dns));
    // Parsing can succeed with no servers, and this check keeps such a list from being written to
    // the resolver file.
    if (servers.empty()) return util::Errorf("invalid DNS server address {:?}", std::string(dns));
    return platform::WriteResolverFile(servers);
  }
  VTRY_ASSIGN(platform::RestoreOutcome outcome, platform::RestoreResolverFile());
  // A file changed by someone else is not an error: it is logged and the caller still gets
  // success.
  if (outcome == platform::RestoreOutcome::FileChanged) {
    util::LogField fields[] = {{"module", "dataplane"}, {"fn", "set_node"}};
    util::Log(util::LogLevel::Warn, "dataplane",
              "The resolver file changed since the tunnel DNS was written; leaving it as it is",
              fields);
  }
  return {};
}

util::Result<std::string> GetSubnetForInterface(std::string_view name) {
  auto idx = platform::LinkIndex(name);
  if (!idx.ok()) return util::Errorf("failed to get interface by name: {}", idx.error());
  auto addrs = platform::ListAddresses(*idx, AF_UNSPEC);
  if (!addrs.ok()) {
    return util::Errorf("failed to get addresses for interface {}: {}", name, addrs.error());
  }
  for (const auto& a : *addrs) {
    if (!a.local.is4()) continue;
    return platform::IPNet{a.local.Masked(a.prefix), a.prefix}.String();
  }
  return util::Errorf("no subnet found for interface {}", name);
}

}  // namespace vantle::dataplane::tool
