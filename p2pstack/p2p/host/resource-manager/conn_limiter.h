// Connections per remote address: however many the scopes would admit, at most so
// many connections may be open at once from one IP address or one subnet, whatever
// their direction.
//
// Two kinds of limit: prefix limits name a network with its own count (loopback,
// unlimited; allow-listed networks), and the first that holds an address is the only
// limit it meets. Every other address meets every subnet limit of its family: by
// default 8 per IPv4 address, 8 per IPv6 /56 and 64 per IPv6 /48. An IPv4-mapped IPv6
// address counts as its IPv4 address (IPAddr holds it so).
//
// Thread safety: one mutex guards everything and nothing else is locked inside; every
// operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ip.h"

namespace p2p::rcmgr {

struct NetworkPrefixLimit {
  vantle::platform::IPNet Network;
  int64_t ConnCount = 0;  // most connections at once from inside the network
};

struct ConnLimitPerSubnet {
  int64_t PrefixLength = 0;
  int64_t ConnCount = 0;  // most connections at once from one subnet of that length
};

// Most specific first; limits of equal length keep their order.
void sortNetworkPrefixes(std::vector<NetworkPrefixLimit>& limits);

class connLimiter {
 public:
  connLimiter();  // the defaults above

  // Counts one connection from `ip` when every limit it meets allows one more.
  bool addConn(const vantle::platform::IPAddr& ip);
  // Uncounts a connection counted by addConn; logs one that never was.
  void rmConn(const vantle::platform::IPAddr& ip);
  // Adds a prefix limit. Only while the resource manager is built, before the first
  // connection is counted: a later call aborts the process.
  void addNetworkPrefixLimit(bool isIPv6, NetworkPrefixLimit limit);

  // Open connections per subnet text of one subnet limit (tests and inspection).
  std::unordered_map<std::string, int64_t> SubnetCounts(bool isIPv6, size_t limitIndex) const;
  // Open connections per prefix limit, in the limits' order.
  std::vector<int64_t> PrefixCounts(bool isIPv6) const;
  std::vector<NetworkPrefixLimit> PrefixLimits(bool isIPv6) const;

 private:
  // XXH3: the subnet texts are short, and hashing them is most of a count's cost.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  using SubnetMap = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;

  struct family {
    std::vector<NetworkPrefixLimit> networkPrefixLimit;
    std::vector<int64_t> connsPerNetworkPrefix;  // created at the first count
    std::vector<ConnLimitPerSubnet> connLimitPerSubnet;
    std::vector<SubnetMap> connsPerLimit;  // created at the first count
    void ensureCounts();
  };

  family& familyOf(const vantle::platform::IPAddr& ip) { return ip.is6() ? v6 : v4; }

  mutable std::mutex mu;
  family v4, v6;
  bool counted = false;  // addConn or rmConn ran: the prefix lists are fixed
};

std::unique_ptr<connLimiter> newConnLimiter();

}  // namespace p2p::rcmgr
