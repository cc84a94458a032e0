// The key record as protobuf messages, for codecs that embed it in their own
// messages (plaintext security's exchange, signed envelopes). Includes the generated
// protobuf header; include it only where the messages are needed.
#pragma once

#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/crypto/pb/crypto.pb.h"

namespace p2p::crypto {

// The generated messages, also reachable as p2p::crypto::pb::PublicKey.
namespace pb = ::crypto::pb;

// Builds a key from a decoded record.
vantle::util::Result<PubKeyPtr> PublicKeyFromProto(const ::crypto::pb::PublicKey& msg);
// Type from the key's Type, Data from its Raw; fails only when Raw fails.
vantle::util::Result<::crypto::pb::PublicKey> PublicKeyToProto(const PubKey& key);

}  // namespace p2p::crypto
