/*
 * Builds a separate network for dialling peers back, with its own identity, peerstore and event
 * bus, so its connections stay apart from the host's. NewDialBackDialer creates the swarm, adds
 * the QUIC transport if asked, then whatever the other transport factories make, and starts no
 * listener itself. The result is a dialBackNetwork, which forwards network calls to the swarm and
 * adds only an ordered shutdown. Any failing step ends construction and returns its error.
 */
#include "p2pstack/p2p/host/autonat/dialer.h"

#include "util/random.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/dial_ranker.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

namespace p2p::autonat {

namespace util = vantle::util;

namespace {

// The swarm, with the socket manager its QUIC transport runs on (which must outlive it).
class dialBackNetwork final : public network::Network {
 public:
  dialBackNetwork(std::shared_ptr<swarm::Swarm> s, std::unique_ptr<quicreuse::ConnManager> cm)
      : s_(std::move(s)), cm_(std::move(cm)) {}
  // Members are destroyed in reverse order, cm_ before s_, so the swarm has to be closed here
  // while its socket manager still exists.
  ~dialBackNetwork() override { (void)Close(); }

  util::Status Close() override {
    // Runs once even if an explicit Close is followed by the destructor; later callers get the
    // stored result. The swarm goes first because its QUIC transport uses the manager's sockets,
    // and only the swarm's status is kept.
    std::call_once(closed_, [this] {
      closeResult_ = s_->Close();
      if (cm_) (void)cm_->Close();
      (void)s_->Peerstore()->Close();
    });
    return closeResult_;
  }
  bool CanDial(const peer::ID& p, const multiaddr::Multiaddr& a) override { return s_->CanDial(p, a); }
  util::Status ClosePeer(const peer::ID& p) override { return s_->ClosePeer(p); }
  network::Connectedness Connectedness(const peer::ID& p) override { return s_->Connectedness(p); }
  std::vector<std::shared_ptr<network::Conn>> Conns() override { return s_->Conns(); }
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID& p) override { return s_->ConnsToPeer(p); }
  util::Result<std::shared_ptr<network::Conn>> DialPeer(const util::ContextPtr& ctx, const peer::ID& p) override {
    return s_->DialPeer(ctx, p);
  }
  util::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() override {
    return s_->InterfaceListenAddresses();
  }
  util::Status Listen(std::span<const multiaddr::Multiaddr> a) override { return s_->Listen(a); }
  std::vector<multiaddr::Multiaddr> ListenAddresses() override { return s_->ListenAddresses(); }
  peer::ID LocalPeer() const override { return s_->LocalPeer(); }
  util::Result<std::shared_ptr<network::Stream>> NewStream(const util::ContextPtr& ctx, const peer::ID& p) override {
    return s_->NewStream(ctx, p);
  }
  void Notify(std::shared_ptr<network::Notifiee> n) override { s_->Notify(std::move(n)); }
  std::vector<peer::ID> Peers() override { return s_->Peers(); }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return s_->Peerstore(); }
  std::shared_ptr<network::ResourceManager> ResourceManager() override { return s_->ResourceManager(); }
  void SetStreamHandler(network::StreamHandler h) override { s_->SetStreamHandler(std::move(h)); }
  void StopNotify(const std::shared_ptr<network::Notifiee>& n) override { s_->StopNotify(n); }

 private:
  std::shared_ptr<swarm::Swarm> s_;
  std::unique_ptr<quicreuse::ConnManager> cm_;
  std::once_flag closed_;
  util::Status closeResult_;
};

}  // namespace

util::Result<std::shared_ptr<network::Network>> NewDialBackDialer(DialBackDialerParams params) {
  // Each call generates a new key pair, so the dialer's peer ID differs from the host's.
  VTRY_ASSIGN(auto keys, crypto::GenerateEd25519Key());
  VTRY_ASSIGN(auto id, peer::IDFromPublicKey(*keys.pub));
  VTRY_ASSIGN(auto ps, peerstore::NewPeerstore());
  VTRY(ps->AddPrivKey(id, keys.priv));
  VTRY(ps->AddPubKey(id, keys.pub));
  std::vector<swarm::Option> opts = {
      swarm::WithDialRanker(swarm::NoDelayDialRanker),
      swarm::WithUDPBlackHoleSuccessCounter(params.readOnlyUDPBlackHole),
      swarm::WithIPv6BlackHoleSuccessCounter(params.readOnlyIPv6BlackHole),
  };
  // One supplied counter is enough: with a UDP counter and a null IPv6 one, the detector is still
  // read-only.
  if (params.readOnlyUDPBlackHole || params.readOnlyIPv6BlackHole) {
    opts.push_back(swarm::WithReadOnlyBlackHoleDetector());
  }
  if (params.gater) opts.push_back(swarm::WithConnectionGater(params.gater));
  if (params.rcmgr) opts.push_back(swarm::WithResourceManager(params.rcmgr));
  VTRY_ASSIGN(auto s, swarm::Swarm::New(id, ps, eventbus::NewBus(), std::move(opts)));

  std::unique_ptr<quicreuse::ConnManager> cm;
  if (params.quic) {
    quic::StatelessResetKey srk{};
    quic::handshake::TokenProtectorKey tk{};
    // Both keys are drawn anew for each dialer, and a failure here returns before a socket manager
    // is made.
    VTRY(util::RandomBytes(srk));
    VTRY(util::RandomBytes(tk));
    VTRY_ASSIGN(cm, quicreuse::ConnManager::New(srk, tk));
    // The transport gets a bare pointer. Moving cm into the wrapper below leaves the manager at
    // the same address, so the pointer stays valid.
    VTRY_ASSIGN(auto t, libp2pquic::NewTransport(keys.priv, cm.get(), params.psk, params.gater, params.rcmgr));
    VTRY(s->AddTransport(t));
  }
  // Each factory receives the same private key as the swarm, so these transports present the same
  // peer ID.
  for (auto& make : params.otherTransports) {
    VTRY_ASSIGN(auto t, make(keys.priv));
    VTRY(s->AddTransport(t));
  }
  return std::shared_ptr<network::Network>(std::make_shared<dialBackNetwork>(std::move(s), std::move(cm)));
}

}  // namespace p2p::autonat
