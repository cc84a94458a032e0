// Error values of the swarm's dial policy that several files of the swarm name:
// the back-off refusal, the black-hole refusal and the cause with which a shared dial
// ends once one of its dials has connected. Each is one process-wide value compared
// by identity (util::Is), also through wrapping.
#pragma once

#include "util/error.h"

namespace p2p::swarm {

// "dial backoff": the address failed recently and is still backed off.
extern const vantle::util::Error& ErrDialBackoff;
// "dial refused because of black hole": black-hole detection refused the address.
extern const vantle::util::Error& ErrDialRefusedBlackHole;
// "concurrent dial successful": the cancellation cause of a shared dial that connected,
// which its other address dials then see.
extern const vantle::util::Error& ErrConcurrentDialSuccessful;

}  // namespace p2p::swarm
