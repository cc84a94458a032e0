#include "p2pstack/p2p/host/resource-manager/conn_limiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "util/result.h"
#include "p2pstack/p2p/host/resource-manager/log.h"

namespace p2p::rcmgr {

using vantle::platform::IPAddr;
using vantle::platform::IPNet;

namespace {

constexpr int64_t kUnlimitedConns = std::numeric_limits<int64_t>::max();
// Subnet limits per family: fixed when the limiter is made.
constexpr size_t kMaxSubnetLimits = 2;

// Big enough for an IPv6 text, a slash and three digits.
using SubnetText = std::array<char, INET6_ADDRSTRLEN + 4>;

// "a.b.c.d" of the first four bytes at p.
char* formatV4(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return p;
}

// The RFC 5952 text of an IPv6 address whose last four bytes are zero (so no dotted
// tail applies): lowercase hex groups without leading zeros, the first longest run of
// two or more zero groups as "::". The same text inet_ntop gives, without its cost.
char* formatV6(char* p, const uint8_t* b) {
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestAt = -1, bestLen = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && (bestAt < 0 || i != bestAt + bestLen)) *p++ = ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nib = (w[i] >> shift) & 0xf;
      if (lead && nib == 0 && shift > 0) continue;
      lead = false;
      *p++ = kHex[nib];
    }
  }
  return p;
}

// The text of `ip`'s subnet of `bits` ("192.0.2.7/32", "2001:db8:0:100::/56") into
// `buf`; fails for a length the family cannot have.
vantle::util::Result<std::string_view> subnetOf(const IPAddr& ip, int64_t bits, SubnetText& buf) {
  const int64_t most = static_cast<int64_t>(ip.size()) * 8;
  if (bits < 0 || bits > most) {
    return vantle::util::Errorf("prefix length {} out of range for {}", bits, ip.String());
  }
  const IPAddr net = ip.Masked(static_cast<int>(bits));
  char* p = buf.data();
  if (net.is4()) {
    p = formatV4(p, net.data());
  } else if (bits <= 96) {
    p = formatV6(p, net.data());
  } else {
    if (!::inet_ntop(AF_INET6, net.data(), p, INET6_ADDRSTRLEN)) return vantle::util::Error::New("inet_ntop failed");
    p += std::strlen(p);
  }
  *p++ = '/';
  if (bits >= 100) *p++ = static_cast<char>('0' + bits / 100);
  if (bits >= 10) *p++ = static_cast<char>('0' + bits / 10 % 10);
  *p++ = static_cast<char>('0' + bits % 10);
  return std::string_view(buf.data(), static_cast<size_t>(p - buf.data()));
}

// Whether the leading `net.bits` bits of `ip` are those of `net`, both of one family.
bool holds(const IPNet& net, const IPAddr& ip) {
  if (net.ip.family() != ip.family()) return false;
  const int full = net.bits / 8, rest = net.bits % 8;
  if (std::memcmp(net.ip.data(), ip.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (net.ip.data()[full] & mask) == (ip.data()[full] & mask);
}

// The first prefix limit holding `ip`, or -1.
int prefixIndex(const std::vector<NetworkPrefixLimit>& limits, const IPAddr& ip) {
  for (size_t i = 0; i < limits.size(); ++i)
    if (holds(limits[i].Network, ip)) return static_cast<int>(i);
  return -1;
}

}  // namespace

size_t connLimiter::TextHash::operator()(std::string_view s) const {
  return static_cast<size_t>(XXH3_64bits(s.data(), s.size()));
}

void sortNetworkPrefixes(std::vector<NetworkPrefixLimit>& limits) {
  std::stable_sort(limits.begin(), limits.end(), [](const NetworkPrefixLimit& a, const NetworkPrefixLimit& b) {
    return a.Network.bits > b.Network.bits;
  });
}

connLimiter::connLimiter() {
  v4.networkPrefixLimit = {{IPNet{IPAddr::V4(127, 0, 0, 0), 8}, kUnlimitedConns}};
  v4.connLimitPerSubnet = {{32, 8}};
  v6.networkPrefixLimit = {{IPNet{*vantle::platform::ParseIP("::1"), 128}, kUnlimitedConns}};
  v6.connLimitPerSubnet = {{56, 8}, {48, 64}};
  static_assert(kMaxSubnetLimits >= 2);
}

std::unique_ptr<connLimiter> newConnLimiter() { return std::make_unique<connLimiter>(); }

void connLimiter::family::ensureCounts() {
  if (connsPerNetworkPrefix.empty() && !networkPrefixLimit.empty()) {
    connsPerNetworkPrefix.assign(networkPrefixLimit.size(), 0);
  }
  if (connsPerLimit.empty() && !connLimitPerSubnet.empty()) connsPerLimit.resize(connLimitPerSubnet.size());
}

void connLimiter::addNetworkPrefixLimit(bool isIPv6, NetworkPrefixLimit limit) {
  std::lock_guard lk(mu);
  if (counted) {
    std::fprintf(stderr, "BUG: connLimiter: addNetworkPrefixLimit after connections were counted\n");
    std::abort();
  }
  auto& f = isIPv6 ? v6 : v4;
  f.networkPrefixLimit.push_back(std::move(limit));
  sortNetworkPrefixes(f.networkPrefixLimit);
}

bool connLimiter::addConn(const IPAddr& ip) {
  if (!ip.valid()) return false;
  std::lock_guard lk(mu);
  counted = true;
  family& f = familyOf(ip);
  f.ensureCounts();
  if (int i = prefixIndex(f.networkPrefixLimit, ip); i >= 0) {
    int64_t& n = f.connsPerNetworkPrefix[static_cast<size_t>(i)];
    if (n + 1 > f.networkPrefixLimit[static_cast<size_t>(i)].ConnCount) return false;
    ++n;
    return true;
  }
  // Enter every subnet first (most connections come from an address not yet seen, and
  // one insertion costs less than a look-up followed by one), then count them all, or
  // on a refusal take out what was entered so that nothing changes.
  std::array<SubnetMap::iterator, kMaxSubnetLimits> entries;
  std::array<bool, kMaxSubnetLimits> entered{};
  const size_t limits = f.connLimitPerSubnet.size();
  auto undo = [&](size_t upto) {
    for (size_t k = 0; k < upto; ++k)
      if (entered[k]) f.connsPerLimit[k].erase(entries[k]);
  };
  for (size_t i = 0; i < limits; ++i) {
    const auto& l = f.connLimitPerSubnet[i];
    SubnetText text;
    auto key = subnetOf(ip, l.PrefixLength, text);
    if (!key) {
      undo(i);
      return false;
    }
    std::tie(entries[i], entered[i]) = f.connsPerLimit[i].try_emplace(std::string(*key), 0);
    if (entries[i]->second + 1 > l.ConnCount) {
      undo(i + 1);
      return false;
    }
  }
  // Each map changed at most once above, so every iterator is still valid.
  for (size_t i = 0; i < limits; ++i) ++entries[i]->second;
  return true;
}

void connLimiter::rmConn(const IPAddr& ip) {
  if (!ip.valid()) return;
  std::lock_guard lk(mu);
  counted = true;
  family& f = familyOf(ip);
  f.ensureCounts();
  if (int i = prefixIndex(f.networkPrefixLimit, ip); i >= 0) {
    int64_t& n = f.connsPerNetworkPrefix[static_cast<size_t>(i)];
    if (n <= 0) {
      rcmgrLog().Errorf("unexpected conn count for ip {}. Was this not added with addConn first?", ip.String());
      return;
    }
    --n;
    return;
  }
  for (size_t i = 0; i < f.connLimitPerSubnet.size(); ++i) {
    SubnetText buf;
    auto key = subnetOf(ip, f.connLimitPerSubnet[i].PrefixLength, buf);
    if (!key) {
      rcmgrLog().Errorf("unexpected error getting prefix: {}", key.error().Message());
      continue;
    }
    auto& m = f.connsPerLimit[i];
    auto it = m.find(*key);
    if (it == m.end() || it->second == 0) {
      rcmgrLog().Errorf("unexpected conn count for {} ok={} count={}", *key, it != m.end(),
                        it == m.end() ? 0 : it->second);
      continue;
    }
    if (--it->second <= 0) m.erase(it);
  }
}

std::unordered_map<std::string, int64_t> connLimiter::SubnetCounts(bool isIPv6, size_t limitIndex) const {
  std::lock_guard lk(mu);
  const auto& f = isIPv6 ? v6 : v4;
  if (limitIndex >= f.connsPerLimit.size()) return {};
  return {f.connsPerLimit[limitIndex].begin(), f.connsPerLimit[limitIndex].end()};
}

std::vector<int64_t> connLimiter::PrefixCounts(bool isIPv6) const {
  std::lock_guard lk(mu);
  return (isIPv6 ? v6 : v4).connsPerNetworkPrefix;
}

std::vector<NetworkPrefixLimit> connLimiter::PrefixLimits(bool isIPv6) const {
  std::lock_guard lk(mu);
  return (isIPv6 ? v6 : v4).networkPrefixLimit;
}

}  // namespace p2p::rcmgr
