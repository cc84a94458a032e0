// The identity secures QUIC too: two QUIC transports on loopback handshake with the
// identity's configurations, each learns the other's peer ID from the certificates the
// handshake reports, and a dial to the wrong peer is refused.
#include <gtest/gtest.h>

#include <future>

#include "util/testing/test_deadline.h"
#include "quic/sys/addr.h"
#include "quic/transport/transport.h"
#include "p2pstack/p2p/security/tls/identity.h"

namespace p2p::libp2ptls {
namespace {

using quic::handshake::TLSConfig;

// One end of a connection. `id` and `identity` both derive from `kp`, so a peer's view of this
// node can be compared with either. Members are destroyed in reverse order, so the transport goes
// before the identity.
struct QUICNode {
  crypto::KeyPair kp;
  peer::ID id;
  std::shared_ptr<Identity> identity;
  std::unique_ptr<quic::Transport> transport;
};

QUICNode NewQUICNode() {
  QUICNode n;
  n.kp = *crypto::GenerateEd25519Key();
  n.id = *peer::IDFromPublicKey(*n.kp.pub);
  n.identity = *NewIdentity(*n.kp.priv);
  n.transport = std::make_unique<quic::Transport>();
  // Port 0 lets the system pick a free port, so several nodes can coexist; a dialer reads the real
  // one from LocalAddr().
  n.transport->Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
  return n;
}

// What a listener serves: every ClientHello gets its own configuration for any peer.
std::shared_ptr<const TLSConfig> ListenConfig(const std::shared_ptr<Identity>& id) {
  // A copy, because the template is shared and const. Its own check refuses every peer, so a
  // handshake succeeds only through the configuration chosen below.
  auto conf = std::make_shared<TLSConfig>(*id->Template());
  conf->GetConfigForClient = [id](const quic::handshake::ClientHelloInfo&) {
    // Only `Config` is handed on. Its check holds a reference to the key queue, so dropping `Keys`
    // here is harmless, but the server side must learn the peer from the connection state.
    return vantle::util::Result<std::shared_ptr<const TLSConfig>>(id->ConfigForPeer({}).Config);
  };
  return conf;
}

vantle::util::ContextPtr QUICCtx() {
  return vantle::util::WithDeadline(nullptr, vantle::util::testutil::Soon()).first;
}

// Proves the key again from the reported certificates. On failure it records the error and returns
// an empty ID, so the test runs on.
peer::ID ProvenPeer(const std::vector<std::vector<uint8_t>>& certs) {
  auto key = PubKeyFromCertChain(certs);
  EXPECT_TRUE(key) << key.error().Message();
  return key ? *peer::IDFromPublicKey(**key) : peer::ID();
}

TEST(TLSIdentityOverQUIC, BothSidesLearnTheOthersPeerID) {
  QUICNode a = NewQUICNode(), b = NewQUICNode();
  auto l = b.transport->Listen(ListenConfig(b.identity), nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  // Accept needs its own thread because this one blocks in Dial. On an early return the future's
  // destructor waits for the task, which still uses `l` by reference.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(QUICCtx()); });

  PeerConfig pc = a.identity->ConfigForPeer(b.id);
  auto conn = a.transport->Dial(QUICCtx(), b.transport->Conn->LocalAddr(), pc.Config, nullptr);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto in = accepted.get();
  ASSERT_TRUE(in) << in.error().Message();

  EXPECT_EQ(ProvenPeer((*conn)->ConnectionState().TLS.PeerCertificates), b.id);
  EXPECT_EQ(ProvenPeer((*in)->ConnectionState().TLS.PeerCertificates), a.id);
  EXPECT_EQ((*conn)->ConnectionState().TLS.NegotiatedProtocol, kALPN);
  // The check ran during the handshake, so the key is already queued and no waiting is needed.
  auto key = pc.Keys->TryRecv();
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE((*key)->Equals(*b.kp.pub));
  EXPECT_TRUE(pc.Keys->Closed());
  (void)(*conn)->CloseWithError(0, "");
}

TEST(TLSIdentityOverQUIC, ADialToTheWrongPeerIsRefused) {
  QUICNode a = NewQUICNode(), b = NewQUICNode(), c = NewQUICNode();
  auto l = b.transport->Listen(ListenConfig(b.identity), nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  PeerConfig pc = a.identity->ConfigForPeer(c.id);
  auto conn = a.transport->Dial(QUICCtx(), b.transport->Conn->LocalAddr(), pc.Config, nullptr);
  ASSERT_FALSE(conn);
  // Searched for as a substring, which allows the transport to add text around the check's
  // message.
  const std::string want = "peer id mismatch: expected " + c.id.String() + ", but remote key matches " + b.id.String();
  EXPECT_NE(conn.error().Message().find(want), std::string::npos) << conn.error().Message();
  // CheckPeer returns on a mismatch before it sends the key, so the queue is closed empty.
  EXPECT_FALSE(pc.Keys->TryRecv());
}

}  // namespace
}  // namespace p2p::libp2ptls
