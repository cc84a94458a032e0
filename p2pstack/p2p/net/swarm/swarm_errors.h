// The swarm's dialling error values, each one value compared by identity (util::Is),
// and the error of one address that failed or was refused (TransportError).
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

extern const vantle::util::Error& ErrDialToSelf;                 // "dial to self attempted"
extern const vantle::util::Error& ErrDialBackoff;                // "dial backoff"
extern const vantle::util::Error& ErrNoTransport;                // "no transport for protocol"
extern const vantle::util::Error& ErrAllDialsFailed;             // "all dials failed"
extern const vantle::util::Error& ErrNoAddresses;                // "no addresses"
extern const vantle::util::Error& ErrNoGoodAddresses;            // "no good addresses"
extern const vantle::util::Error& ErrGaterDisallowedConnection;  // "gater disallows connection to peer"
extern const vantle::util::Error& ErrDialRefusedBlackHole;       // "dial refused because of black hole"
extern const vantle::util::Error& ErrSwarmClosed;                // "swarm closed"
extern const vantle::util::Error& ErrConcurrentDialSuccessful;   // "concurrent dial successful"

// An address that uses the removed QUIC draft-29; it matches ErrNoTransport too.
// Text: "QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1".
extern const vantle::util::Error& ErrQUICDraft29;

// "failed to dial <address>: <cause>"; matching looks through to the cause.
class TransportError final : public vantle::util::ErrorPayload {
 public:
  TransportError(multiaddr::Multiaddr address, vantle::util::Error cause);

  multiaddr::Multiaddr Address;
  vantle::util::Error Cause;

  std::string Message() const override;
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;
};

vantle::util::Error MakeTransportError(const multiaddr::Multiaddr& address, vantle::util::Error cause);

}  // namespace p2p::swarm
