// The address computations of the basic host, as functions of their inputs so the
// host's address task, Addrs and AllAddrs share them and tests can drive each row:
// AllAddrs from the listen addresses, the interface lists, NAT mappings and observed
// addresses; the private-reachability swap to relay addresses; certificate hashes and
// their removal; the signed record's size budget; the change event between two lists.
//
// "Public" and "loopback" are identify's classes (identify/addr_selection.h). Pure
// functions, except that addCertHashes asks the network's transports; safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::basichost {

class NATManager;

// Sizes of the signed peer record: the limit, the headroom kept below it, and what the
// peer identifier takes.
inline constexpr size_t kSignedRecordSizeLimit = 8192;
inline constexpr size_t kSignedRecordHeadroom = 256;
inline constexpr size_t kPeerIDAllowance = 64;

// A udp, then a quic-v1, then a webtransport component (others may lie between); the
// certhash components after the webtransport one are its hashes.
bool IsWebTransportAddr(const multiaddr::Multiaddr& a, size_t* certHashes = nullptr);
// The component right after the first udp one is webrtc-direct; the certhash
// components that directly follow are its hashes.
bool IsWebRTCDirectAddr(const multiaddr::Multiaddr& a, size_t* certHashes = nullptr);
// The address without its trailing certificate hashes (WebTransport, WebRTC-direct);
// any other address unchanged.
multiaddr::Multiaddr NormalizeMultiaddr(const multiaddr::Multiaddr& a);

// First occurrences, in order.
std::vector<multiaddr::Multiaddr> uniqueAddrs(std::vector<multiaddr::Multiaddr> addrs);

struct AddrSources {
  std::vector<multiaddr::Multiaddr> listen;
  std::vector<multiaddr::Multiaddr> filteredInterfaceAddrs;  // expands unspecified listen IPs
  std::vector<multiaddr::Multiaddr> allInterfaceAddrs;       // expands them for observed addresses
  NATManager* natmgr = nullptr;
  // Identify's observed addresses: for one local address, and all of them (may be empty).
  std::function<std::vector<multiaddr::Multiaddr>(const multiaddr::Multiaddr&)> observedAddrsFor;
  std::function<std::vector<multiaddr::Multiaddr>()> ownObservedAddrs;
};

// Listen addresses with unspecified IPs expanded, then the NAT's external addresses
// (with observed public IPs joined to a mapped port behind a second NAT) or, without a
// NAT, the observed addresses; no duplicates and no bare "/p2p-circuit". Certificate
// hashes are not added here.
std::vector<multiaddr::Multiaddr> computeAllAddrs(const AddrSources& src);

// With the node found private and relay addresses known: the list without its public
// addresses, followed by the relay addresses. Otherwise the list unchanged.
std::vector<multiaddr::Multiaddr> applyRelayAddrs(std::vector<multiaddr::Multiaddr> addrs, bool private_,
                                                  std::span<const multiaddr::Multiaddr> relay);

// Each WebTransport or WebRTC-direct address without hashes replaced by what its
// listening transport gives (kept when it cannot); unchanged when the network cannot
// name its listening transports.
std::vector<multiaddr::Multiaddr> addCertHashes(network::Network& net, std::vector<multiaddr::Multiaddr> addrs);
// Whether addCertHashes would ask a transport about any of `addrs` (a WebTransport or
// WebRTC-direct address without hashes); when not, it returns them unchanged.
bool mayTakeCertHashes(std::span<const multiaddr::Multiaddr> addrs);

// What the addresses of the signed record may take: the limit less the headroom, the
// identifier's allowance and twice the raw private key (left out when unreadable).
size_t signedRecordBudget(const crypto::PrivKey& key);

// The change from `previous` to `current` (compared by binary form, order ignored):
// none when nothing was added or removed. The record is not filled in.
std::optional<event::EvtLocalAddressesUpdated> makeUpdatedAddrEvent(std::span<const multiaddr::Multiaddr> previous,
                                                                    std::span<const multiaddr::Multiaddr> current);

}  // namespace p2p::basichost
