// The swarm's dialling error values, each one value compared by identity (util::Is),
// and the error of one address that failed or was refused (TransportError).
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "p2pstack/core/peer/peer_id.h"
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

// A failed dial to a peer: the overall cause and one TransportError per address that
// failed or was filtered out. Built up by the dial worker, then frozen into an Error
// (ToError). At most kMaxRecordedDialErrors address errors are recorded; later ones are
// only counted, but errors the DialError started with are always kept whole.
//
// Text: "failed to dial <peer>:" [" <cause>"], then "\n  * [<addr>] <cause>" per
// address error, then "\n    ... skipping <n> errors ..." when some were skipped.
// Matching (util::Is) looks through the cause and every address error.
class DialError final : public vantle::util::ErrorPayload {
 public:
  static constexpr size_t kMaxRecordedDialErrors = 16;

  DialError() = default;
  explicit DialError(peer::ID p, std::vector<vantle::util::Error> addrErrs = {}, vantle::util::Error cause = {});

  peer::ID Peer;
  std::vector<vantle::util::Error> DialErrors;  // TransportError values
  vantle::util::Error Cause;
  int Skipped = 0;

  void recordErr(const multiaddr::Multiaddr& addr, vantle::util::Error err);
  // The error value carrying a copy of this DialError.
  vantle::util::Error ToError() const;

  std::string Message() const override;
  bool Timeout() const override { return Cause && Cause.Timeout(); }
  const std::vector<vantle::util::Error>* Causes() const override { return &causes_; }

 private:
  std::vector<vantle::util::Error> causes_;  // filled by ToError: Cause, then DialErrors
};

}  // namespace p2p::swarm
