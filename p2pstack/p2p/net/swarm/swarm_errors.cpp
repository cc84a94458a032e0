#include "p2pstack/p2p/net/swarm/swarm_errors.h"

#include <fmt/format.h>

namespace p2p::swarm {

using vantle::util::Error;

const Error& ErrDialToSelf = Error::Sentinel("dial to self attempted");
const Error& ErrDialBackoff = Error::Sentinel("dial backoff");
const Error& ErrNoTransport = Error::Sentinel("no transport for protocol");
const Error& ErrAllDialsFailed = Error::Sentinel("all dials failed");
const Error& ErrNoAddresses = Error::Sentinel("no addresses");
const Error& ErrNoGoodAddresses = Error::Sentinel("no good addresses");
const Error& ErrGaterDisallowedConnection = Error::Sentinel("gater disallows connection to peer");
const Error& ErrDialRefusedBlackHole = Error::Sentinel("dial refused because of black hole");
const Error& ErrSwarmClosed = Error::Sentinel("swarm closed");
const Error& ErrConcurrentDialSuccessful = Error::Sentinel("concurrent dial successful");
const Error& ErrQUICDraft29 = Error::Sentinel(Error::WithCauses(
    "QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1", {ErrNoTransport}));

TransportError::TransportError(multiaddr::Multiaddr address, Error cause)
    : Address(std::move(address)), Cause(std::move(cause)) {
  if (Cause) causes_.push_back(Cause);
}

std::string TransportError::Message() const {
  return fmt::format("failed to dial {}: {}", Address.String(), Cause.Message());
}

Error MakeTransportError(const multiaddr::Multiaddr& address, Error cause) {
  return vantle::util::MakeError<TransportError>(address, std::move(cause));
}

}  // namespace p2p::swarm
