// Plaintext "security" ("/plaintext/2.0.0"): no encryption and no authentication. Each
// side sends one frame (uvarint length, then the protobuf Exchange with its peer
// identifier and public key) and checks that the peer's identifier matches the key the
// peer sent and, where one is expected, the peer it meant to reach. After that the
// bytes pass unchanged. The identity is a claim nobody proves: this exists for tests
// and tools, and no program under cmd/ links it.
//
// Each side writes its frame, then reads the peer's: neither waits for the other
// before sending. The exchange is bounded by the context: its deadline becomes the connection's
// deadline for the exchange, and ending the context ends the exchange with the
// context's error. No failure closes the connection (the caller does). The secured
// connection forwards manet::PollableReader when the raw one offers it, and is as
// thread-safe as the raw connection. A Transport is immutable.
#pragma once

#include <memory>
#include <string_view>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/sec/sec.h"

namespace p2p::insecure {

inline constexpr std::string_view kID = "/plaintext/2.0.0";
// The largest Exchange a peer may announce.
inline constexpr size_t kMaxMessageSize = 65536;

class Transport final : public sec::SecureTransport {
 public:
  // `id` must be the identifier of `key`.
  Transport(network::ProtocolID protocol_id, peer::ID id, crypto::PrivKeyPtr key);
  static vantle::util::Result<std::shared_ptr<Transport>> NewWithIdentity(
      network::ProtocolID protocol_id, peer::ID id, crypto::PrivKeyPtr key);

  network::ProtocolID ID() const override { return protocol_id_; }
  peer::ID LocalPeer() const { return id_; }
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureInbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureOutbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) override;

 private:
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> Secure(const vantle::util::ContextPtr& ctx,
                                                                std::shared_ptr<manet::NetConn> raw,
                                                                const peer::ID& expected, bool outbound);
  const network::ProtocolID protocol_id_;
  const peer::ID id_;
  const crypto::PrivKeyPtr key_;
};

// The peer's half of the exchange as read from `raw` (for the fuzzer and tests): reads
// one frame, decodes and checks it; returns the peer's identifier and key.
struct RemoteIdentity {
  peer::ID id;
  crypto::PubKeyPtr key;
};
vantle::util::Result<RemoteIdentity> ReadExchange(manet::ReadWriteCloser& raw);

}  // namespace p2p::insecure
