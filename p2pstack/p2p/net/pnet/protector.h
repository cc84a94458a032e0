// Private-network protection of a byte-stream connection: each direction starts with
// the writer's 24-byte random nonce in clear, and every byte after it is XORed with
// the XSalsa20 keystream of (pre-shared key, nonce), with no framing and no tag. A
// peer without the key reads noise, so the multistream-select that follows fails.
//
// The keystream of a direction moves by exactly the bytes that reached the wire: a
// write cut short (a deadline, an error) leaves both ends in step, and the caller may
// write the rest later. Only a nonce cut short breaks the direction for good: the
// connection is then closed and every later write fails.
//
// The protected connection forwards manet::PollableReader when the wrapped one offers
// it. One reader and one writer may work at the same time; two concurrent reads or two
// concurrent writes are not allowed. Close, the addresses and the deadlines forward.
#pragma once

#include <memory>

#include "util/result.h"
#include "p2pstack/core/pnet/pnet.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::pnet {

// "expected 32 byte PSK" for a key of another length; ErrInsecureNil for no
// connection. The key is copied.
vantle::util::Result<std::shared_ptr<manet::NetConn>> NewProtectedConn(
    const PSK& psk, std::shared_ptr<manet::NetConn> conn);

}  // namespace p2p::pnet
