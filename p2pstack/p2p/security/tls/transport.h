// TLS security ("/tls/1.0.0") of byte-stream connections (TCP, relayed links): TLS 1.3
// over the connection with the node's identity (identity.h), both sides presenting
// their certificate, and the stream multiplexer agreed inside the handshake by ALPN
// when both sides offer one (the client's preference wins among common ones).
//
// SecureOutbound always checks that the peer is the expected one (an empty expected
// peer is refused before any handshake); SecureInbound checks when given a peer and
// otherwise accepts any peer that proves its key. Every failure
// closes the raw connection before returning; inbound failures are also reported to the
// canonical peer-status log (sampled). The secured connection's ConnState carries the
// agreed multiplexer (empty, and no early negotiation, when the handshake agreed only
// on "libp2p"). It is a manet::PollableReader when the raw connection is one.
//
// A Transport is immutable: any number of handshakes may run at once. A secured
// connection allows one reader and one writer at a time (stream_session.h).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/sec/sec.h"
#include "p2pstack/p2p/security/tls/identity.h"

namespace p2p::libp2ptls {

inline constexpr std::string_view kID = "/tls/1.0.0";

class Transport final : public sec::SecureTransport {
 public:
  // `muxers` are the multiplexer identifiers in the node's order of preference.
  static vantle::util::Result<std::shared_ptr<Transport>> New(network::ProtocolID protocolID, crypto::PrivKeyPtr key,
                                                              std::vector<network::ProtocolID> muxers);

  network::ProtocolID ID() const override { return protocolID_; }
  peer::ID LocalPeer() const { return localPeer_; }
  const std::shared_ptr<Identity>& GetIdentity() const { return identity_; }

  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureInbound(const vantle::util::ContextPtr& ctx,
                                                                        std::shared_ptr<manet::NetConn> insecure,
                                                                        const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureOutbound(const vantle::util::ContextPtr& ctx,
                                                                         std::shared_ptr<manet::NetConn> insecure,
                                                                         const peer::ID& p) override;

 private:
  Transport(std::shared_ptr<Identity> identity, peer::ID localPeer, crypto::PrivKeyPtr key,
            std::vector<network::ProtocolID> muxers, network::ProtocolID protocolID)
      : identity_(std::move(identity)),
        localPeer_(std::move(localPeer)),
        privKey_(std::move(key)),
        muxers_(std::move(muxers)),
        protocolID_(std::move(protocolID)) {}

  vantle::util::Result<std::shared_ptr<sec::SecureConn>> Handshake(const vantle::util::ContextPtr& ctx,
                                                                    std::shared_ptr<manet::NetConn> raw,
                                                                    PeerConfig pc, bool client);
  // muxers_ followed by "libp2p".
  std::vector<std::string> Offered() const;

  const std::shared_ptr<Identity> identity_;
  const peer::ID localPeer_;
  const crypto::PrivKeyPtr privKey_;
  const std::vector<network::ProtocolID> muxers_;
  const network::ProtocolID protocolID_;
};

}  // namespace p2p::libp2ptls
