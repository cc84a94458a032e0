// The QUIC transport's types: the transport, its connections and streams, and the
// listener of one local address (internal).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "util/chan.h"
#include "util/log_sink.h"
#include "p2pstack/p2p/security/tls/identity.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "quic/connection/connection.h"

namespace p2p::libp2pquic {

const vantle::util::Logger& Log();

class conn;
class listener;
class virtualListener;

// Dials, listens and keeps the bookkeeping for both. Each of its four changing states (pending
// hole punches, random generator, connections, listeners) has its own mutex just before it.
// Connections and listeners hold a shared_ptr to the transport, so it must itself live in a
// shared_ptr and stays alive while one of them is in use.
class quicTransport final : public transport::Transport,
                            public transport::ListenOrderer,
                            public std::enable_shared_from_this<quicTransport> {
 public:
  // `cm` is borrowed: the caller must keep the socket manager alive longer than the transport and
  // everything that holds the transport.
  quicTransport(crypto::PrivKeyPtr key, peer::ID self, std::shared_ptr<libp2ptls::Identity> identity,
                quicreuse::ConnManager* cm, std::shared_ptr<connmgr::ConnectionGater> gater,
                std::shared_ptr<network::ResourceManager> rcmgr, TransportConfig cfg);

  // Accepts an IP literal followed by udp and quic-v1 with nothing after it. For example
  // /ip6/::1/udp/4001/quic-v1 passes, while the same address with /webtransport added, a /dns name
  // or a tcp address does not.
  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  // `p` is the identity the remote must prove in the handshake; another key makes the dial fail. A
  // context marked for simultaneous connect in the non-client role leads to a hole punch, which
  // yields a connection the peer opened.
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Dial(const vantle::util::ContextPtr& ctx,
                                                                     const multiaddr::Multiaddr& raddr,
                                                                     const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<transport::Listener>> Listen(const multiaddr::Multiaddr& laddr) override;
  std::vector<int> Protocols() const override { return {static_cast<int>(multiaddr::P_QUIC_V1)}; }
  bool Proxy() const override { return false; }
  int ListenOrder() const override { return 1; }
  std::string String() const { return "QUIC"; }

  // ---- used by conn and listener ----
  bool datagramsSupported() const { return cfg_.enableDatagrams; }
  bool allowWindowIncrease(quic::Connection& qc, uint64_t n);
  // Files `c` until its QUIC connection ends; then the scope is released.
  void track(const std::shared_ptr<conn>& c);
  void untrack(const quic::Connection* qc);
  // Wraps an accepted connection (scope, peer ID from the chain).
  vantle::util::Result<std::shared_ptr<conn>> wrapAccepted(const std::shared_ptr<quic::Connection>& qc,
                                                           const multiaddr::Multiaddr& localMA);
  // Hands an accepted connection to a hole punch waiting for it; true when taken.
  bool handToHolePunch(const std::shared_ptr<conn>& c);
  void closeVirtualListener(const std::string& key, virtualListener* vl);
  // Borrowed pointer, valid only while the transport lives.
  connmgr::ConnectionGater* gater() const { return gater_.get(); }
  const peer::ID& localPeer() const { return localPeer_; }

 private:
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> dialWithScope(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      const std::shared_ptr<network::ConnManagementScope>& scope);
  // Sends packets to `raddr` and waits between them until handToHolePunch delivers a connection or
  // a time bound passes. The random wait after attempt n lies between 10 ms and 9 + min(10(n+1)²,
  // 200) ms: 10 to 19 for attempt 0, and 10 to 209 from attempt 4 on.
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> holePunch(const vantle::util::ContextPtr& ctx,
                                                                          const multiaddr::Multiaddr& raddr,
                                                                          const peer::ID& p);

  crypto::PrivKeyPtr privKey_;
  peer::ID localPeer_;
  std::shared_ptr<libp2ptls::Identity> identity_;
  quicreuse::ConnManager* connManager_;
  std::shared_ptr<connmgr::ConnectionGater> gater_;
  std::shared_ptr<network::ResourceManager> rcmgr_;
  TransportConfig cfg_;

  // One waiting punch. The channel is shared so that the waiter and the thread delivering a
  // connection can each hold it independently of the table entry.
  struct activeHolePunch {
    std::shared_ptr<vantle::util::Chan<std::shared_ptr<conn>>> connCh;
    bool fulfilled = false;
  };
  std::mutex holePunchingMx_;
  // A key can be filed once, so a second punch to the same address and peer is refused while the
  // first still waits.
  std::map<std::pair<std::string, std::string>, activeHolePunch> holePunching_;

  std::mutex rndMx_;
  // Drawing a number changes the generator's state, and punches may run at the same time, so take
  // rndMx_ around each use.
  std::mt19937_64 rnd_;

  std::mutex connMx_;
  // Weak on purpose: a strong reference here would keep ~conn from running when the last user lets
  // go, and the connection would stay open. A lookup must therefore cope with an expired entry.
  std::map<const quic::Connection*, std::weak_ptr<conn>> conns_;

  std::mutex listenersMu_;
  // Keyed by string, one listener per local address. An entry has to go when its listener closes,
  // or listening on that address again would be refused.
  std::map<std::string, std::shared_ptr<listener>> listeners_;
};

// One QUIC connection as a libp2p connection. References run one way: conn holds the transport
// strongly, while the transport's table and the streams hold conn weakly, so no cycle keeps a
// connection open.
class conn final : public transport::CapableConn,
                   public transport::DatagramCapableConn,
                   public std::enable_shared_from_this<conn> {
 public:
  conn(std::shared_ptr<quic::Connection> qc, std::shared_ptr<quicTransport> t, peer::ID localPeer,
       multiaddr::Multiaddr localMA, peer::ID remotePeer, multiaddr::Multiaddr remoteMA, crypto::PubKeyPtr remoteKey,
       std::shared_ptr<network::ConnManagementScope> scope);
  // Nobody can reach the connection any more: it is closed, which ends its streams'
  // waiting reads and writes.
  ~conn() override;

  // MuxedConn and Conn
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override;
  // Waits for the QUIC connection's own accept notification: no thread is held.
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override;
  // The peer does not learn of the stream until something is sent on it, so its AcceptStream keeps
  // waiting until the first write here.
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Status Close() override { return CloseWithError(0); }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override;
  // Reads the QUIC connection's own context, so an end caused by the peer shows here without a
  // local Close.
  bool IsClosed() const override { return quicConn_->Context()->Done(); }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx) override;
  // Always empty, as streams are not listed here; callers must keep the streams they need.
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override { return {}; }
  // Built from the two addresses alone, so a later connection between the same address pair gets
  // the same ID.
  std::string ID() const override { return localMA_.String() + "->" + remoteMA_.String(); }
  // Security, addresses, statistics, scope
  network::ConnectionState ConnState() const override;
  peer::ID LocalPeer() const override { return localPeer_; }
  peer::ID RemotePeer() const override { return remotePeer_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remoteKey_; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return localMA_; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remoteMA_; }
  network::ConnStats Stat() const override { return {}; }
  std::shared_ptr<network::ConnScope> Scope() const override { return scope_; }
  std::shared_ptr<transport::Transport> Transport() const override { return transport_; }
  // Datagrams
  intptr_t MaxDatagramSize() const override;
  vantle::util::Result<std::vector<uint8_t>> ReceiveDatagram(const vantle::util::ContextPtr& ctx) override;
  // Three outcomes: an error once the connection has ended, an empty buffer when nothing is
  // queued, or a datagram.
  vantle::util::Result<vantle::util::Buffer> TryReceiveDatagram() override;
  // Serves one wake-up per call. Drain with TryReceiveDatagram until it gives an empty buffer,
  // then register again.
  void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) override;
  vantle::util::Status SendDatagram(std::span<const uint8_t> datagram) override;
  vantle::util::Status TrySendDatagram(std::span<const uint8_t> datagram) override;
  // Does not bound a receive; the context passed to ReceiveDatagram does that. It fails when
  // datagrams are not enabled.
  vantle::util::Status SetDatagramReadDeadline(vantle::util::MonoTime t) override;

  // Closes with a reason (gating), leaving the table first.
  vantle::util::Status closeWith(quic::qerr::ApplicationErrorCode code, const std::string& reason);
  const std::shared_ptr<quic::Connection>& quicConn() const { return quicConn_; }
  const std::shared_ptr<network::ConnManagementScope>& managementScope() const { return scope_; }

 private:
  std::shared_ptr<quic::Connection> quicConn_;
  std::shared_ptr<quicTransport> transport_;
  // The getters copy these fields without a lock, so they must not change after construction.
  peer::ID localPeer_;
  multiaddr::Multiaddr localMA_;
  peer::ID remotePeer_;
  multiaddr::Multiaddr remoteMA_;
  crypto::PubKeyPtr remoteKey_;
  std::shared_ptr<network::ConnManagementScope> scope_;
};

// One QUIC stream as a libp2p stream. ID() is "quic-stream" for all.
class stream final : public network::Stream {
 public:
  // Keeps the QUIC stream alive but not the connection. Dropping the last conn reference closes
  // the connection even while streams are held, which ends a blocked Read with an error.
  stream(std::shared_ptr<quic::Stream> s, std::weak_ptr<conn> c) : s_(std::move(s)), conn_(std::move(c)) {}
  network::IOResult Read(std::span<uint8_t> buf) override;
  network::IOResult Write(std::span<const uint8_t> data) override;
  bool ReadsOnReadiness() const override { return true; }
  network::IOResult TryRead(std::span<uint8_t> buf) override;
  network::IOResult TryWrite(std::span<const uint8_t> data) override;
  void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    s_->NotifyReadable(target, std::move(job));
  }
  vantle::util::Status Close() override;
  vantle::util::Status CloseRead() override;
  vantle::util::Status CloseWrite() override;
  vantle::util::Status Reset() override { return ResetWithError(0); }
  vantle::util::Status ResetWithError(network::StreamErrorCode code) override;
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return s_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return s_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return s_->SetWriteDeadline(t); }
  // Null once the connection object is gone, so check the result.
  std::shared_ptr<network::Conn> Conn() const override { return conn_.lock(); }
  std::string ID() const override { return "quic-stream"; }
  network::ProtocolID Protocol() const override { return {}; }
  std::shared_ptr<network::StreamScope> Scope() const override { return nullptr; }
  // Reports success but stores nothing: Protocol() stays empty.
  vantle::util::Status SetProtocol(const network::ProtocolID&) override { return {}; }
  network::Stats Stat() const override { return {}; }

 private:
  std::shared_ptr<quic::Stream> s_;
  std::weak_ptr<conn> conn_;
};

// The socket manager's listener of one local address.
class listener {
 public:
  listener(std::shared_ptr<quicreuse::Listener> l, std::shared_ptr<quicTransport> t, multiaddr::Multiaddr localMA)
      : reuseListener_(std::move(l)), transport_(std::move(t)), localMA_(std::move(localMA)) {}
  // The next connection for the transport's listeners (not for a hole punch).
  vantle::util::Result<std::shared_ptr<conn>> Accept();
  const multiaddr::Multiaddr& localMultiaddr() const { return localMA_; }
  sockaddr_storage addr() const { return reuseListener_->Addr(); }
  vantle::util::Status Close() { return reuseListener_->Close(); }

 private:
  std::shared_ptr<quicreuse::Listener> reuseListener_;
  std::shared_ptr<quicTransport> transport_;
  multiaddr::Multiaddr localMA_;
};

// The listener handed to callers. It shares the per-address listener and holds the transport, so
// both outlive it.
class virtualListener final : public transport::Listener {
 public:
  virtualListener(std::shared_ptr<listener> l, std::string key, std::shared_ptr<quicTransport> t)
      : listener_(std::move(l)), key_(std::move(key)), t_(std::move(t)) {}
  // Dropping the last reference stops the listening, even when the owner never called Close.
  ~virtualListener() override { (void)Close(); }
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Accept() override;
  manet::NetAddr Addr() const override;
  vantle::util::Status Close() override;
  // The address in use: after a request for port 0 it carries the port the system chose.
  multiaddr::Multiaddr Multiaddr() const override { return listener_->localMultiaddr(); }

 private:
  std::shared_ptr<listener> listener_;
  std::string key_;
  std::shared_ptr<quicTransport> t_;
  // Close can run twice, once by the owner and once from the destructor; the flag lets the closing
  // work happen a single time.
  std::once_flag closeOnce_;
};

}  // namespace p2p::libp2pquic
