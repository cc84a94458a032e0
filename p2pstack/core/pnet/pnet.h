// Private networks: nodes that share one 32-byte pre-shared key and encipher every
// byte-stream connection with it before anything else is said (the protector lives in
// p2p/net/pnet). This header holds what the rest of the stack needs to know about
// them: the key type, the error kind every private-network failure has, and whether
// the environment forces private networks.
//
// Immutable values; safe from any thread.
#pragma once

#include <string>

#include "util/error.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::pnet {

// A pre-shared key; only exactly 32 bytes are usable.
using PSK = Bytes;
inline constexpr size_t kPSKSize = 32;

// The kind of every private-network failure: a bare text beginning "privnet: ".
class PNetError final : public vantle::util::ErrorPayload {
 public:
  explicit PNetError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool IsPNetError() const { return true; }

 private:
  std::string text_;
};

// True when `err` is, or wraps, a private-network failure.
bool IsPNetError(const vantle::util::Error& err);

// "privnet: could not read full nonce": the peer's 24-byte nonce did not arrive.
extern const vantle::util::Error& ErrShortNonce;
// "privnet: insecure is nil": protection asked for over no connection.
extern const vantle::util::Error& ErrInsecureNil;
// "privnet: pre-shread key is nil": protection asked for without a key.
extern const vantle::util::Error& ErrPSKNil;
// "privnet: private network was not configured but is enforced by the environment".
extern const vantle::util::Error& ErrNotInPrivateNetwork;

// Whether LIBP2P_FORCE_PNET held exactly "1" when the process first asked; read once,
// never changes afterwards.
bool ForcePrivateNetwork();
// The rule applied to the variable's value (null: unset).
bool ForcePrivateNetworkValue(const char* value);

}  // namespace p2p::pnet
