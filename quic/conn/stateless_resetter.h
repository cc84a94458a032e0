// statelessResetter: the stateless reset token (RFC 9000 section 10.3) of every
// connection ID this endpoint issues: the first 16 bytes of HMAC-SHA256 over the ID's
// bytes, keyed with the Transport's 32-byte StatelessResetKey, so the token can be
// computed again from the ID alone (and stays the same across restarts with the same
// key). Without a key a random one is drawn: tokens are then stable only for the life
// of this resetter. The key never leaves this object.
//
// Thread safety: GetStatelessResetToken may be called from any thread; one keyed HMAC
// state is reused under a mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

using StatelessResetKey = std::array<uint8_t, 32>;

class statelessResetter {
 public:
  explicit statelessResetter(const std::optional<StatelessResetKey>& key);
  ~statelessResetter();
  statelessResetter(const statelessResetter&) = delete;
  statelessResetter& operator=(const statelessResetter&) = delete;

  protocol::StatelessResetToken GetStatelessResetToken(const protocol::ConnectionID& id);

 private:
  struct hmacState;
  std::mutex mx_;
  std::unique_ptr<hmacState> h_;
};

std::shared_ptr<statelessResetter> newStatelessResetter(const std::optional<StatelessResetKey>& key);

}  // namespace quic
