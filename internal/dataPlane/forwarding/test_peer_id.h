// A fresh peer identity for the data plane's tests.
#pragma once

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"

namespace vantle::dataplane::forwarding::testing {

inline p2p::peer::ID NewPeerID() { return *p2p::peer::IDFromPublicKey(*p2p::crypto::GenerateEd25519Key()->pub); }

}  // namespace vantle::dataplane::forwarding::testing
