// A node's TLS identity: one self-signed certificate (certificate.h) proving the node's
// libp2p key, and the TLS configuration every handshake of the node starts from, for
// connections over byte streams (transport.h) and for QUIC alike.
//
// The configuration is a quic::handshake::TLSConfig: TLS 1.3, the certificate in
// `Certificates`, `InsecureSkipVerify` (a client checks no chain of authorities),
// `ClientAuth` RequireAnyClientCert (a server demands a certificate and checks it only
// in `VerifyPeerCertificate`), session tickets off, ALPN ["libp2p"]. The template's
// `VerifyPeerCertificate` refuses every peer ("tls config not specialized for peer"):
// each handshake must run on a configuration from ConfigForPeer, whose check accepts
// exactly the chains that prove the expected peer (or any peer, when none is
// expected) and delivers the proven key on that configuration's own queue.
//
// An Identity is immutable once made: any number of threads may call ConfigForPeer at
// once. Each configuration ConfigForPeer returns serves one handshake.
#pragma once

#include <memory>

#include "util/chan.h"
#include "util/result.h"
#include "quic/internal/handshake/tls_config.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/security/tls/certificate.h"

namespace p2p::libp2ptls {

// The one application protocol a libp2p TLS handshake always offers.
inline constexpr std::string_view kALPN = "libp2p";

// The configuration for one handshake, and the queue (capacity 1) on which its check
// puts the peer's key. The queue is closed once the check ran: after the handshake it
// holds the key exactly when the check accepted the peer.
struct PeerConfig {
  std::shared_ptr<quic::handshake::TLSConfig> Config;
  std::shared_ptr<vantle::util::Chan<crypto::PubKeyPtr>> Keys;
};

class Identity {
 public:
  // A new certificate key and certificate for `key`.
  static vantle::util::Result<std::shared_ptr<Identity>> New(const crypto::PrivKey& key,
                                                             const CertificateOptions& opts = {});

  // The configuration for a handshake with `remote` (empty: with any peer).
  PeerConfig ConfigForPeer(const peer::ID& remote) const;

  // The template every PeerConfig copies; a handshake run on it always fails.
  const std::shared_ptr<const quic::handshake::TLSConfig>& Template() const { return template_; }
  // This identity's certificate (DER).
  const Bytes& Certificate() const { return certificate_; }

 private:
  Identity(std::shared_ptr<const quic::handshake::TLSConfig> t, Bytes cert)
      : template_(std::move(t)), certificate_(std::move(cert)) {}
  const std::shared_ptr<const quic::handshake::TLSConfig> template_;
  const Bytes certificate_;
};

inline vantle::util::Result<std::shared_ptr<Identity>> NewIdentity(const crypto::PrivKey& key) {
  return Identity::New(key);
}

}  // namespace p2p::libp2ptls
