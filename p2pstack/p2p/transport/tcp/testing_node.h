// Test support: one node's key, security (TLS or Noise), yamux upgrader and TCP
// transport.
#pragma once

#include <string>

#include "util/testing/test_deadline.h"

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/noise/noise.h"
#include "p2pstack/p2p/security/tls/transport.h"
#include "p2pstack/p2p/transport/tcp/transport.h"

namespace p2p::tcp::testing {

// Selects the one security transport a test node offers; two nodes need the same choice to
// complete a handshake.
enum class Security { TLS, Noise };

// Dereferences the parse result unchecked, so it is meant for addresses known to be well formed.
inline multiaddr::Multiaddr MA(const std::string& s) { return *multiaddr::Multiaddr::FromString(s); }
// Keeps the context and drops the cancel function, so the time limit is what ends an operation
// that hangs.
inline vantle::util::ContextPtr Ctx() {
  return vantle::util::WithTimeout(nullptr, vantle::util::testutil::kSoonAfter).first;
}

// The constructor builds the parts in dependency order: key, ID, security transport, upgrader, TCP
// transport. Results are dereferenced without a check, as a setup failure leaves nothing to test.
struct TestNode {
  crypto::KeyPair keys;
  peer::ID id;
  std::shared_ptr<transport::Upgrader> upgrader;
  std::shared_ptr<TcpTransport> tcp;

  explicit TestNode(Security sec = Security::Noise, std::vector<Option> opts = {}) {
    // A new key for each node, so two nodes in one test have different peer IDs.
    keys = *crypto::GenerateEd25519Key();
    id = *peer::IDFromPublicKey(*keys.pub);
    const std::vector<network::ProtocolID> muxers{std::string(muxer::yamux::ID)};
    // Held by the common base type, so the upgrader is built the same way for either choice.
    std::shared_ptr<sec::SecureTransport> s;
    if (sec == Security::TLS) s = *libp2ptls::Transport::New(std::string(libp2ptls::kID), keys.priv, muxers);
    else s = *noise::Transport::New(std::string(noise::ID), keys.priv, muxers);
    upgrader = *upgrader::New({s}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}}, std::nullopt,
                              nullptr, nullptr);
    // Options go straight to the transport; the metrics tests pass WithMetrics here to share one
    // collector between two nodes.
    tcp = *TcpTransport::New(upgrader, nullptr, nullptr, std::move(opts));
  }
};

}  // namespace p2p::tcp::testing

namespace p2p::tcp::testing {

// A connection that hides its socket.
class NoSocket final : public manet::Conn {
 public:
  // Takes shared ownership of a working connection and forwards each call to it. The class derives
  // from manet::Conn alone, so a dynamic_cast to manet::SyscallConn gives null even when the
  // wrapped connection has a socket; newTracingConn refuses it for that reason.
  explicit NoSocket(std::shared_ptr<manet::Conn> c) : c_(std::move(c)) {}
  vantle::util::Status Close() override { return c_->Close(); }
  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return c_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return c_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return c_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }

 private:
  std::shared_ptr<manet::Conn> c_;
};

}  // namespace p2p::tcp::testing
