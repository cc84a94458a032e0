// The peer store: what a node knows about other peers (and itself): their addresses
// with time-to-live, signed peer records, public keys and the node's private key, the
// protocols each speaks, free-form values per peer and a smoothed latency per peer.
//
// These are the contracts; pstoremem.h builds the in-memory store. Every operation of
// every interface here may be called from any thread. Operations that return an
// error answer peer::ErrEmptyPeerID for the empty ID; the others ignore it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::peerstore {

using vantle::util::Duration;

// Reserved time-to-live values: addresses with either never expire.
// For the node's lifetime.
inline constexpr Duration TTLPermanent{INT64_MAX};
// While the node is connected to the peer.
inline constexpr Duration TTLConnected{INT64_MAX - 1};

// Customary time-to-live values of the stack's address sources.
inline constexpr Duration TempAddrTTL = std::chrono::minutes(2);
inline constexpr Duration RecentlyConnectedAddrTTL = std::chrono::minutes(15);
inline constexpr Duration OwnObservedAddrTTL = std::chrono::minutes(30);
inline constexpr Duration AddressTTL = std::chrono::hours(1);

extern const vantle::util::Error& ErrItemNotFound;  // "item not found"

// A queue of addresses as AddrStream hands it out: the receiver reads until it is
// closed.
using AddrChan = vantle::util::Chan<multiaddr::Multiaddr>;

class AddrBook {
 public:
  virtual ~AddrBook() = default;
  virtual void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) = 0;
  // Adds addresses; a stored address's TTL and expiry are never lowered.
  virtual void AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                        Duration ttl) = 0;
  // The peer's known addresses, then each newly added one, until ctx ends (or the
  // subscriber falls too far behind); each address at most once.
  virtual std::shared_ptr<AddrChan> AddrStream(const vantle::util::ContextPtr& ctx,
                                               const peer::ID& p) = 0;
  // The peer's unexpired addresses, in no particular order.
  virtual std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) = 0;
  // Forgets every address and the signed record of the peer.
  virtual void ClearAddrs(const peer::ID& p) = 0;
  // Every peer with a stored address (expired ones included until collected).
  virtual std::vector<peer::ID> PeersWithAddrs() = 0;
  virtual void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) = 0;
  // Sets the TTL of the given addresses, whatever it was; 0 or less removes them.
  virtual void SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs,
                        Duration ttl) = 0;
  // Moves every address whose TTL is exactly oldTTL to newTTL; newTTL 0 removes them.
  virtual void UpdateAddrs(const peer::ID& p, Duration oldTTL, Duration newTTL) = 0;
};

class CertifiedAddrBook {
 public:
  virtual ~CertifiedAddrBook() = default;
  // Takes in a signed peer record and its addresses. The envelope's signature is
  // checked for the domain "libp2p-peer-record" here, whatever the caller did: an
  // envelope that does not verify returns (false, "failed to validate envelope: ...").
  // An outdated record returns (false, no error).
  virtual vantle::util::Result<bool> ConsumePeerRecord(const record::EnvelopePtr& envelope,
                                                       Duration ttl) = 0;
  // The stored record while the peer has an unexpired address; nullptr otherwise.
  virtual record::EnvelopePtr GetPeerRecord(const peer::ID& p) = 0;
};

class KeyBook {
 public:
  virtual ~KeyBook() = default;
  virtual vantle::util::Status AddPrivKey(const peer::ID& p, const crypto::PrivKeyPtr& key) = 0;
  virtual vantle::util::Status AddPubKey(const peer::ID& p, const crypto::PubKeyPtr& key) = 0;
  virtual std::vector<peer::ID> PeersWithKeys() = 0;
  virtual crypto::PrivKeyPtr PrivKey(const peer::ID& p) = 0;
  // The stored key, else the key embedded in the ID (then stored); nullptr otherwise.
  virtual crypto::PubKeyPtr PubKey(const peer::ID& p) = 0;
  virtual void RemovePeer(const peer::ID& p) = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  // The smoothed latency; zero without samples.
  virtual Duration LatencyEWMA(const peer::ID& p) = 0;
  virtual void RecordLatency(const peer::ID& p, Duration sample) = 0;
  virtual void RemovePeer(const peer::ID& p) = 0;
};

class ProtoBook {
 public:
  virtual ~ProtoBook() = default;
  virtual vantle::util::Status AddProtocols(const peer::ID& p,
                                            std::span<const network::ProtocolID> protos) = 0;
  // The first given protocol the peer supports; "" when none.
  virtual vantle::util::Result<network::ProtocolID> FirstSupportedProtocol(
      const peer::ID& p, std::span<const network::ProtocolID> protos) = 0;
  virtual vantle::util::Result<std::vector<network::ProtocolID>> GetProtocols(const peer::ID& p) = 0;
  virtual vantle::util::Status RemoveProtocols(const peer::ID& p,
                                               std::span<const network::ProtocolID> protos) = 0;
  virtual void RemovePeer(const peer::ID& p) = 0;
  virtual vantle::util::Status SetProtocols(const peer::ID& p,
                                            std::span<const network::ProtocolID> protos) = 0;
  // The given protocols the peer supports, in the given order.
  virtual vantle::util::Result<std::vector<network::ProtocolID>> SupportsProtocols(
      const peer::ID& p, std::span<const network::ProtocolID> protos) = 0;
};

class PeerMetadata {
 public:
  virtual ~PeerMetadata() = default;
  // The value stored under key, or ErrItemNotFound.
  virtual vantle::util::Result<std::any> Get(const peer::ID& p, const std::string& key) = 0;
  virtual vantle::util::Status Put(const peer::ID& p, const std::string& key, std::any value) = 0;
  virtual void RemovePeer(const peer::ID& p) = 0;
};

// All of the above behind one object. RemovePeer clears the keys, protocols, metadata
// and latency of a peer; its addresses stay until they expire or are cleared.
class Peerstore : public virtual AddrBook, public virtual KeyBook, public virtual Metrics {
 public:
  // ProtoBook and PeerMetadata, under the names callers use.
  virtual vantle::util::Status AddProtocols(const peer::ID& p,
                                            std::span<const network::ProtocolID> protos) = 0;
  virtual vantle::util::Result<network::ProtocolID> FirstSupportedProtocol(
      const peer::ID& p, std::span<const network::ProtocolID> protos) = 0;
  virtual vantle::util::Result<std::any> Get(const peer::ID& p, const std::string& key) = 0;
  virtual vantle::util::Result<std::vector<network::ProtocolID>> GetProtocols(const peer::ID& p) = 0;
  virtual vantle::util::Status Put(const peer::ID& p, const std::string& key, std::any value) = 0;
  virtual vantle::util::Status RemoveProtocols(const peer::ID& p,
                                               std::span<const network::ProtocolID> protos) = 0;
  virtual vantle::util::Status SetProtocols(const peer::ID& p,
                                            std::span<const network::ProtocolID> protos) = 0;
  virtual vantle::util::Result<std::vector<network::ProtocolID>> SupportsProtocols(
      const peer::ID& p, std::span<const network::ProtocolID> protos) = 0;

  // Stops the address book's collection; the store stays usable.
  virtual vantle::util::Status Close() = 0;
  // The peer and its unexpired addresses.
  virtual peer::AddrInfo PeerInfo(const peer::ID& p) = 0;
  // Peers with a key or an address.
  virtual std::vector<peer::ID> Peers() = 0;
  void RemovePeer(const peer::ID& p) override = 0;
};

// The store's CertifiedAddrBook when it offers one.
std::shared_ptr<CertifiedAddrBook> GetCertifiedAddrBook(const std::shared_ptr<AddrBook>& book);
// PeerInfo of each peer, in the given order.
std::vector<peer::AddrInfo> PeerInfos(Peerstore& store, std::span<const peer::ID> peers);

}  // namespace p2p::peerstore
