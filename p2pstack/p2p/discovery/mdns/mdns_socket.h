// The multicast DNS sockets of one responder: one per address family, bound to the
// mDNS port on every address with the port shared (SO_REUSEADDR, SO_REUSEPORT), joined
// to the group on each chosen interface, sending on one interface at a time with hop
// limit 255. Non-blocking; used from one serial queue at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/result.h"
#include "platform/ip.h"

namespace p2p::mdns {

// One interface, whether it carries an address of each family, and the subnets on it
// (its addresses' prefixes, the peers of point-to-point addresses, and fe80::/64).
struct LinkInfo {
  int index = 0;
  std::string name;
  bool has4 = false;
  bool has6 = false;
  std::vector<vantle::platform::IPNet> nets;
};

// The interfaces a responder joins: up, and either named in `only` or (when `only` is
// empty) multicast-capable and not loopback.
vantle::util::Result<std::vector<LinkInfo>> ChooseLinks(const std::vector<std::string>& only);

struct Received {
  std::size_t size = 0;
  int ifindex = 0;        // the interface it came in on, 0 when unknown
  bool to_group = false;  // the IP header's destination was the mDNS group
  sockaddr_storage from{};
  uint16_t from_port = 0;
};

class McastSocket {
 public:
  // Binds [::]:port or 0.0.0.0:port and joins the group on every link of the family.
  static vantle::util::Result<McastSocket> Open(int af, uint16_t port, const std::vector<LinkInfo>& links);

  int fd() const { return fd_.get(); }
  int af() const { return af_; }
  const std::vector<int>& links() const { return links_; }

  // One datagram into `buf`; nullopt when none is waiting. Datagrams longer than `buf`
  // are dropped (size 0).
  std::optional<Received> Receive(std::span<uint8_t> buf);
  // Whether a datagram came from the local link (RFC 6762 section 11): sent to the
  // group, or from an address on a subnet of the joined interface it came in on. The
  // subnets are those of the interfaces when the socket opened.
  bool FromLink(const Received& r) const;
  // To the group on one interface.
  void SendGroup(int ifindex, std::span<const uint8_t> bytes);
  // To one address (legacy unicast answers).
  void SendTo(const sockaddr_storage& to, std::span<const uint8_t> bytes);

 private:
  vantle::util::UniqueFd fd_;
  int af_ = AF_INET;
  uint16_t port_ = 0;
  std::vector<int> links_;
  std::vector<std::pair<int, std::vector<vantle::platform::IPNet>>> nets_;  // per joined link
};

}  // namespace p2p::mdns
