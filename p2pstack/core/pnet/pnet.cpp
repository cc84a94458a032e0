/*
 * Defines the private-network errors and the environment switch. The errors share one payload
 * type, which is how IsPNetError tells them from others.
 */
#include "p2pstack/core/pnet/pnet.h"

#include <cstdlib>
#include <cstring>

namespace p2p::pnet {

using vantle::util::Error;
using vantle::util::MakeError;

namespace {
const Error& Kind(const char* text) { return Error::Sentinel(MakeError<PNetError>(text)); }
}  // namespace

const Error& ErrShortNonce = Kind("privnet: could not read full nonce");
const Error& ErrInsecureNil = Kind("privnet: insecure is nil");
const Error& ErrPSKNil = Kind("privnet: pre-shread key is nil");
const Error& ErrNotInPrivateNetwork =
    Kind("privnet: private network was not configured but is enforced by the environment");

bool IsPNetError(const Error& err) { return err.As<PNetError>() != nullptr; }

bool ForcePrivateNetworkValue(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool ForcePrivateNetwork() {
  // The static is initialised once, even when several threads ask first together, so later changes
  // to the environment have no effect.
  static const bool forced = ForcePrivateNetworkValue(std::getenv("LIBP2P_FORCE_PNET"));
  return forced;
}

}  // namespace p2p::pnet
