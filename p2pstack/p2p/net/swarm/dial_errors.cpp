/*
 * Binds each of the swarm's shared dial errors to one sentinel, so that callers can match by
 * identity.
 */
#include "p2pstack/p2p/net/swarm/dial_errors.h"

namespace p2p::swarm {

using vantle::util::Error;

const Error& ErrDialBackoff = Error::Sentinel("dial backoff");
const Error& ErrDialRefusedBlackHole = Error::Sentinel("dial refused because of black hole");
const Error& ErrConcurrentDialSuccessful = Error::Sentinel("concurrent dial successful");

}  // namespace p2p::swarm
