/*
 * Splits a relay's addresses into public and private ones and thins out the public ones when a key
 * appears with several ports. cleanupAddressSet asks hasAddrsplosion first and returns the public
 * list untouched if nothing explodes; otherwise it passes both lists to sanitizeAddrsplodedSet.
 * Both steps rely on addrKeyAndPort, which alone decides when two addresses count as the same. No
 * state is kept between calls.
 */
#include "p2pstack/p2p/host/autorelay/addr_cleanup.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "p2pstack/multiaddr/addr_class.h"

namespace p2p::autorelay {

using multiaddr::Multiaddr;

namespace {

bool isRelayAddr(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_CIRCUIT); }

bool isDefaultKeptPort(uint16_t port) {
  return std::find(std::begin(kDefaultKeptPorts), std::end(kDefaultKeptPorts), port) !=
         std::end(kDefaultKeptPorts);
}

struct portAndAddr {
  Multiaddr addr;
  uint16_t port;
};

}  // namespace

std::pair<std::string, uint16_t> addrKeyAndPort(const Multiaddr& a) {
  std::string key;
  uint16_t port = 0;
  a.ForEach([&](const multiaddr::Component& c) {
    const auto code = c.Code();
    key += '/';
    if (code == multiaddr::P_TCP || code == multiaddr::P_UDP) {
      key += c.protocol().name;
      const auto raw = c.RawValue();
      // The port is stored high byte first: 0x0f 0xa1 gives 15 * 256 + 161 = 4001.
      if (raw.size() == 2) port = static_cast<uint16_t>((uint16_t(raw[0]) << 8) | uint16_t(raw[1]));
    } else {
      std::string v = c.Value();
      // A component without a value, such as quic-v1, adds its name, which keeps different
      // transports on one host under different keys.
      key += v.empty() ? std::string(c.protocol().name) : v;
    }
    return true;
  });
  return {std::move(key), port};
}

bool hasAddrsplosion(std::span<const Multiaddr> addrs) {
  std::unordered_map<std::string, uint16_t> lastPort;
  for (const auto& a : addrs) {
    auto [key, port] = addrKeyAndPort(a);
    auto [it, inserted] = lastPort.try_emplace(std::move(key), port);
    if (!inserted) {
      if (it->second != port) return true;
      it->second = port;
    }
  }
  return false;
}

std::vector<Multiaddr> sanitizeAddrsplodedSet(std::span<const Multiaddr> pub, std::span<const Multiaddr> priv) {
  std::set<uint16_t> privPorts;
  for (const auto& a : priv) privPorts.insert(addrKeyAndPort(a).second);

  // Groups in the order their keys first appear, so the result is deterministic.
  std::vector<std::vector<portAndAddr>> groups;
  std::map<std::string, size_t> groupOf;
  for (const auto& a : pub) {
    auto [key, port] = addrKeyAndPort(a);
    // groups.size() is the index a new group will get, so a group must be appended exactly when
    // the key was inserted.
    auto [it, inserted] = groupOf.try_emplace(std::move(key), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back({a, port});
  }

  // Output runs group by group: if all are kept, inputs A1, B1, A2 come out as A1, A2, B1.
  std::vector<Multiaddr> result;
  for (const auto& g : groups) {
    if (g.size() == 1) {
      result.push_back(g.front().addr);
      continue;
    }
    const size_t before = result.size();
    for (const auto& pa : g) {
      if (privPorts.contains(pa.port) || isDefaultKeptPort(pa.port)) result.push_back(pa.addr);
    }
    // No port of this group qualified, so all are kept rather than losing the host altogether.
    if (result.size() == before) {
      for (const auto& pa : g) result.push_back(pa.addr);
    }
  }
  return result;
}

std::vector<Multiaddr> cleanupAddressSet(std::span<const Multiaddr> addrs) {
  std::vector<Multiaddr> pub, priv;
  for (const auto& a : addrs) {
    // Must come before the public test, because a relayed address can begin with the public IP of
    // its relay.
    if (isRelayAddr(a)) continue;
    if (multiaddr::IsPublicAddr(a)) {
      pub.push_back(a);
    } else if (multiaddr::IsPrivateAddr(a)) {
      priv.push_back(a);
    }
  }
  if (!hasAddrsplosion(pub)) return pub;
  return sanitizeAddrsplodedSet(pub, priv);
}

}  // namespace p2p::autorelay
