// Admission counts of relay reservations: all together, per remote IP address and per
// autonomous system of an IPv6 address. Each admitted reservation is kept with its
// expiry, so the caps count only live ones; a peer holds at most one entry per list.
//
// Reserve takes the constraints' own mutex; CleanupPeer takes none: its callers hold
// the relay's mutex, which the relay holds around every call in here (lock order: the
// relay's mutex, then this one).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/result.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::circuitv2::relay {

struct Resources;

extern const vantle::util::Error& ErrTooManyReservations;  // "too many reservations"
extern const vantle::util::Error& ErrNoIP;                 // "no IP address associated with peer"
extern const vantle::util::Error& ErrTooManyPeersInIP;     // "too many peers for IP address"
extern const vantle::util::Error& ErrTooManyPeersInASN;    // "too many peers for ASN"

// The AS number of an IPv6 address (16 bytes) from a small built-in prefix table; 0
// when unknown.
uint32_t ASNForIPv6(const uint8_t (&addr)[16]);

class constraints {
 public:
  // `rc` is read at each check, so later changes to the relay's record count.
  explicit constraints(const Resources& rc) : rc_(rc) {}

  // Admits p's reservation from `addr` until `expiry`, replacing p's earlier entries.
  // A refusal changes nothing but the removal of expired entries: a refused renewal
  // keeps p's entries, as its reservation stays with the relay.
  vantle::util::Status Reserve(const peer::ID& p, const multiaddr::Multiaddr& addr,
                               vantle::util::WallTime expiry, vantle::util::WallTime now);
  void CleanupPeer(const peer::ID& p);

  // Entries counted now (tests).
  size_t Total() const { return total_.size(); }

 private:
  struct peerWithExpiry {
    vantle::util::WallTime Expiry;
    peer::ID Peer;
  };
  void cleanup(vantle::util::WallTime now);

  const Resources& rc_;
  std::mutex mu_;
  std::vector<peerWithExpiry> total_;
  std::map<std::string, std::vector<peerWithExpiry>> ips_;
  std::map<uint32_t, std::vector<peerWithExpiry>> asns_;
};

}  // namespace p2p::circuitv2::relay
