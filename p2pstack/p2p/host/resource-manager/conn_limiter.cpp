#include "p2pstack/p2p/host/resource-manager/conn_limiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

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

// The text of `ip`'s subnet of `bits` ("192.0.2.7/32", "2001:db8:0:100::/56") into
// `buf`; fails for a length the family cannot have.
vantle::util::Result<std::string_view> subnetOf(const IPAddr& ip, int64_t bits, SubnetText& buf) {
  const int64_t most = static_cast<int64_t>(ip.size()) * 8;
  if (bits < 0 || bits > most) {
    return vantle::util::Errorf("prefix length {} out of range for {}", bits, ip.String());
  }
  const IPAddr net = ip.Masked(static_cast<int>(bits));
  char* p = buf.data();
  char* end = buf.data() + buf.size();
  if (net.is4()) {
    p = fmt::format_to_n(p, end - p, "{}.{}.{}.{}", net.data()[0], net.data()[1], net.data()[2], net.data()[3]).out;
  } else {
    if (!::inet_ntop(AF_INET6, net.data(), p, INET6_ADDRSTRLEN)) return vantle::util::Error::New("inet_ntop failed");
    p += std::strlen(p);
  }
  p = fmt::format_to_n(p, end - p, "/{}", bits).out;
  return std::string_view(buf.data(), static_cast<size_t>(p - buf.data()));
}

// The first prefix limit holding `ip`, or -1.
int prefixIndex(const std::vector<NetworkPrefixLimit>& limits, const IPAddr& ip) {
  for (size_t i = 0; i < limits.size(); ++i)
    if (limits[i].Network.Contains(ip)) return static_cast<int>(i);
  return -1;
}

}  // namespace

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
  // Check every subnet limit before counting any, so a refusal changes nothing.
  std::array<SubnetText, kMaxSubnetLimits> texts;
  std::array<std::string_view, kMaxSubnetLimits> keys;
  const size_t limits = f.connLimitPerSubnet.size();
  for (size_t i = 0; i < limits; ++i) {
    const auto& l = f.connLimitPerSubnet[i];
    auto key = subnetOf(ip, l.PrefixLength, texts[i]);
    if (!key) return false;
    keys[i] = *key;
    auto it = f.connsPerLimit[i].find(keys[i]);
    const int64_t n = it == f.connsPerLimit[i].end() ? 0 : it->second;
    if (n + 1 > l.ConnCount) return false;
  }
  for (size_t i = 0; i < limits; ++i) {
    auto& m = f.connsPerLimit[i];
    if (auto it = m.find(keys[i]); it != m.end()) {
      ++it->second;
    } else {
      m.emplace(std::string(keys[i]), 1);
    }
  }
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
