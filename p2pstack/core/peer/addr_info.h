// AddrInfo: a peer and its transport addresses, and the moves between address
// records and multiaddresses ending in a "/p2p/<id>" component.
//
// Values; safe to read from any number of threads.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/log_sink.h"
#include "util/result.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::peer {

extern const vantle::util::Error& ErrInvalidAddr;  // "invalid p2p multiaddr"

struct AddrInfo {
  peer::ID ID;
  // Transport addresses, without a trailing "p2p" component, in the order given.
  std::vector<multiaddr::Multiaddr> Addrs;

  // "{<id>: [<addr> <addr>]}".
  std::string String() const;
  // {"peerID": text, "addrs": "[...]"}.
  std::vector<vantle::util::LogField> Loggable() const;
  // {"ID":"<text>","Addrs":["<addr>",...]}.
  vantle::util::Result<std::string> MarshalJSON() const;
  // The JSON form; the record is untouched on failure. A missing or empty "ID" is
  // refused with ErrEmptyPeerID: a record names a peer.
  vantle::util::Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const AddrInfo& a, const AddrInfo& b) = default;
};

// (transport part, ID) of an address ending in "p2p"; (the address, empty ID)
// otherwise; the transport part is empty when the address is only the "p2p" component.
std::pair<multiaddr::Multiaddr, ID> SplitAddr(const multiaddr::Multiaddr& m);
// The ID of the last component, which must be "p2p" (else ErrInvalidAddr).
vantle::util::Result<ID> IDFromP2PAddr(const multiaddr::Multiaddr& m);
// The record of one "<transport>/p2p/<id>" address (no address for a bare "/p2p/<id>").
vantle::util::Result<AddrInfo> AddrInfoFromP2pAddr(const multiaddr::Multiaddr& m);
// AddrInfoFromP2pAddr of the parsed text.
vantle::util::Result<AddrInfo> AddrInfoFromString(std::string_view text);
// One record per distinct peer, in order of first appearance, each with its
// transport parts in input order (duplicates kept). Any address without a "p2p"
// suffix fails the whole call.
vantle::util::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const multiaddr::Multiaddr> addrs);
// Each address followed by "/p2p/<id>", or the bare "/p2p/<id>" for a record without
// addresses.
vantle::util::Result<std::vector<multiaddr::Multiaddr>> AddrInfoToP2pAddrs(const AddrInfo& info);

}  // namespace p2p::peer
