// The swarm: the network of one node. It keeps every live connection in a table keyed
// by peer, opens outbound streams on the best connection, hands each inbound stream to
// the one stream handler, tells notifiees about connections and listeners, publishes
// connectedness changes on the event bus, keeps the transport registry and runs the
// listeners.
//
// Where things run: listener accepts and connection stream accepts are completion jobs
// (AcceptAsync, AcceptStreamAsync) on the default executor; registering an accepted
// connection, stream handlers and the Disconnected notifications run on the default
// BlockingPool (a full pool closes that connection or resets that stream); the
// connectedness emitter has its own thread; ClosePeer and Close wait on the caller's
// thread.
//
// Ordering: a connection's Connected notifications are delivered before the
// connection's streams are accepted and before its Disconnected ones. Lock order:
// conn.notifyLk -> directConnNotifs -> conns -> conn.streams; conn.notifyLk -> notifs
// (callbacks may then take conns); a stream's closeMx -> its conn's streams lock. Notifiees must not call Notify or StopNotify
// from a callback.
//
// Dialling (dial_worker.h): DialPeer waits on the caller's thread for the peer's
// shared dial worker, a SerialQueue whose timers run on the swarm's TimerService;
// address look-ups, address dials (through the dial limiter) and registering a dialled
// connection run on the default BlockingPool. Lock order: dialSync's mutex is a leaf.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/p2p/net/swarm/connectedness_emitter.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/net/swarm/dial_addrs.h"
#include "p2pstack/p2p/net/swarm/dial_backoff.h"
#include "p2pstack/p2p/net/swarm/dial_worker.h"
#include "p2pstack/p2p/net/swarm/limiter.h"
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

namespace p2p::swarm {

class Swarm;
class SwarmConn;

// "connection closed": a stream registered on a connection that is closing.
extern const vantle::util::Error& ErrConnClosed;

// Bandwidth accounting of stream reads and writes (counts, also of failed calls).
class BandwidthReporter {
 public:
  virtual ~BandwidthReporter() = default;
  virtual void LogSentMessage(int64_t size) = 0;
  virtual void LogRecvMessage(int64_t size) = 0;
  virtual void LogSentMessageStream(int64_t size, const network::ProtocolID& proto, const peer::ID& p) = 0;
  virtual void LogRecvMessageStream(int64_t size, const network::ProtocolID& proto, const peer::ID& p) = 0;
};

using Option = std::function<vantle::util::Status(Swarm&)>;
Option WithConnectionGater(std::shared_ptr<connmgr::ConnectionGater> gater);
Option WithMultiaddrResolver(std::shared_ptr<network::MultiaddrDNSResolver> resolver);
Option WithMetrics(std::shared_ptr<BandwidthReporter> reporter);
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer);
Option WithDialTimeout(vantle::util::Duration d);
Option WithResourceManager(std::shared_ptr<network::ResourceManager> rcmgr);
// A null ranker fails with "swarm: dial ranker cannot be nil".
Option WithDialRanker(network::DialRanker ranker);
// Either counter may be null, which turns that kind of black-hole detection off.
Option WithUDPBlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> counter);
Option WithIPv6BlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> counter);
Option WithReadOnlyBlackHoleDetector();
// The timers (and so the clock) of dial pacing, dial time-outs and back-off; tests
// pass one on a ManualClock. It must outlive the swarm.
Option WithTimerService(vantle::util::TimerService& timers);

class SwarmStream final : public network::Stream, public std::enable_shared_from_this<SwarmStream> {
 public:
  SwarmStream(uint64_t id, std::shared_ptr<network::MuxedStream> s, std::shared_ptr<SwarmConn> c,
              std::shared_ptr<network::StreamManagementScope> scope, network::Direction dir);

  std::shared_ptr<network::Conn> Conn() const override;
  std::string ID() const override;
  std::string String() const;
  network::ProtocolID Protocol() const override;
  std::shared_ptr<network::StreamScope> Scope() const override { return scope_; }
  vantle::util::Status SetProtocol(const network::ProtocolID& proto) override;
  network::Stats Stat() const override { return stat_; }

  network::IOResult Read(std::span<uint8_t> buf) override;
  network::IOResult Write(std::span<const uint8_t> buf) override;
  bool ReadsOnReadiness() const override { return stream_->ReadsOnReadiness(); }
  network::IOResult TryRead(std::span<uint8_t> buf) override;
  network::IOResult TryWrite(std::span<const uint8_t> buf) override;
  void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    stream_->NotifyReadable(target, std::move(job));
  }
  vantle::util::Status Close() override;
  vantle::util::Status CloseRead() override { return stream_->CloseRead(); }
  vantle::util::Status CloseWrite() override { return stream_->CloseWrite(); }
  vantle::util::Status Reset() override;
  vantle::util::Status ResetWithError(network::StreamErrorCode code) override;
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return stream_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return stream_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return stream_->SetWriteDeadline(t); }

 private:
  friend class SwarmConn;
  network::IOResult CountRead(network::IOResult r, bool polled);
  network::IOResult CountWrite(network::IOResult r);
  void CloseAndRemoveStream();
  void CompleteAcceptStreamTask();

  const uint64_t id_;
  const std::shared_ptr<network::MuxedStream> stream_;
  const std::shared_ptr<SwarmConn> conn_;
  const std::shared_ptr<network::StreamManagementScope> scope_;
  const network::Stats stat_;
  std::mutex closeMx_;
  bool isClosed_ = false;
  bool acceptStreamTaskCompleted_;
  mutable std::mutex protoMx_;
  network::ProtocolID protocol_;
};

class SwarmConn final : public transport::DatagramCapableConn, public std::enable_shared_from_this<SwarmConn> {
 public:
  SwarmConn(uint64_t id, std::shared_ptr<transport::CapableConn> conn, std::shared_ptr<Swarm> swarm,
            network::ConnStats stat);

  std::string ID() const override;
  std::string String() const;
  bool IsClosed() const override { return conn_->IsClosed(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return conn_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return conn_->RemoteMultiaddr(); }
  peer::ID LocalPeer() const override { return conn_->LocalPeer(); }
  peer::ID RemotePeer() const override { return conn_->RemotePeer(); }
  crypto::PubKeyPtr RemotePublicKey() const override { return conn_->RemotePublicKey(); }
  network::ConnectionState ConnState() const override { return conn_->ConnState(); }
  std::shared_ptr<network::ConnScope> Scope() const override { return conn_->Scope(); }
  network::ConnStats Stat() const override;
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override;
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Status Close() override { return DoCloseOnce(0); }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override { return DoCloseOnce(code); }

  // Straight through to the transport connection when it carries datagrams.
  intptr_t MaxDatagramSize() const override;
  vantle::util::Result<std::vector<uint8_t>> ReceiveDatagram(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<vantle::util::Buffer> TryReceiveDatagram() override;
  void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) override;
  vantle::util::Status SendDatagram(std::span<const uint8_t> datagram) override;
  vantle::util::Status TrySendDatagram(std::span<const uint8_t> datagram) override;
  vantle::util::Status SetDatagramReadDeadline(vantle::util::MonoTime t) override;

  const std::shared_ptr<transport::CapableConn>& transportConn() const { return conn_; }

 private:
  friend class Swarm;
  friend class SwarmStream;
  transport::DatagramCapableConn* Datagrams() const;
  void Start();
  void AcceptNext();
  void HandleInbound(std::shared_ptr<network::MuxedStream> ms);
  vantle::util::Result<std::shared_ptr<SwarmStream>> AddStream(std::shared_ptr<network::MuxedStream> ms,
                                                               network::Direction dir,
                                                               std::shared_ptr<network::StreamManagementScope> scope);
  void RemoveStream(const SwarmStream* s);
  vantle::util::Status DoCloseOnce(network::ConnErrorCode code);
  void DoClose(network::ConnErrorCode code);

  const uint64_t id_;
  const std::shared_ptr<transport::CapableConn> conn_;
  const std::shared_ptr<Swarm> swarm_;
  // The transport connection's datagrams, found once (through a metrics wrapper).
  transport::DatagramCapableConn* const dgram_;

  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closeStarted_ = false, closeDone_ = false;
  vantle::util::Error err_;

  std::mutex notifyLk_;

  mutable std::mutex streamsMu_;  // guards streams_ and stat_
  std::optional<std::map<const SwarmStream*, std::shared_ptr<SwarmStream>>> streams_;
  network::ConnStats stat_;
};

class Swarm final : public transport::TransportNetwork,
                    public transport::ListeningTransportFinder,
                    public std::enable_shared_from_this<Swarm> {
 public:
  // The swarm of `local`; the emitter of EvtPeerConnectednessChanged comes from `bus`.
  static vantle::util::Result<std::shared_ptr<Swarm>> New(peer::ID local,
                                                          std::shared_ptr<peerstore::Peerstore> peers,
                                                          std::shared_ptr<event::Bus> bus,
                                                          std::vector<Option> options = {});
  ~Swarm() override;

  // Network
  bool CanDial(const peer::ID& p, const multiaddr::Multiaddr& addr) override;
  vantle::util::Status Close() override;
  vantle::util::Status ClosePeer(const peer::ID& p) override;
  network::Connectedness Connectedness(const peer::ID& p) override;
  std::vector<std::shared_ptr<network::Conn>> Conns() override;
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<network::Conn>> DialPeer(const vantle::util::ContextPtr& ctx,
                                                                const peer::ID& p) override;
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() override;
  vantle::util::Status Listen(std::span<const multiaddr::Multiaddr> addrs) override;
  std::vector<multiaddr::Multiaddr> ListenAddresses() override;
  std::optional<uint64_t> ListenGeneration() override { return listenGen_.load(std::memory_order_acquire); }
  peer::ID LocalPeer() const override { return local_; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx,
                                                                   const peer::ID& p) override;
  void Notify(std::shared_ptr<network::Notifiee> n) override;
  std::vector<peer::ID> Peers() override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return peers_; }
  std::shared_ptr<network::ResourceManager> ResourceManager() override { return rcmgr_; }
  void SetStreamHandler(network::StreamHandler handler) override;
  // The handler runs on the executor job that accepted the stream.
  void SetNonBlockingStreamHandler(network::StreamHandler handler) override;
  void StopNotify(const std::shared_ptr<network::Notifiee>& n) override;
  vantle::util::Status AddTransport(std::shared_ptr<transport::Transport> t) override;

  std::shared_ptr<network::StreamHandler> StreamHandler() const;
  // Fires when shutdown begins.
  const vantle::util::ContextPtr& Done() const { return ctx_; }
  DialBackoff& Backoff() { return *backf_; }
  std::string String() const;
  vantle::util::Duration dialTimeout() const { return dialTimeout_; }
  vantle::util::TimerService& timers() const { return *timers_; }
  // Peers with a shared dial in progress, and the callers inside a peer's (for tests).
  size_t activeDials() const { return dsync_->activeDials(); }
  int dialCallers(const peer::ID& p) const { return dsync_->callers(p); }

  vantle::util::Status AddListenAddr(const multiaddr::Multiaddr& addr);
  void ListenClose(std::span<const multiaddr::Multiaddr> addrs);
  std::shared_ptr<transport::Transport> TransportForDialing(const multiaddr::Multiaddr& addr);
  std::shared_ptr<transport::Transport> TransportForListening(const multiaddr::Multiaddr& addr) override;

  // Registers an upgraded connection (the dialler's and the listeners' way in).
  vantle::util::Result<std::shared_ptr<SwarmConn>> AddConn(std::shared_ptr<transport::CapableConn> tc,
                                                           network::Direction dir);
  std::shared_ptr<SwarmConn> BestConnToPeer(const peer::ID& p);
  std::shared_ptr<SwarmConn> BestAcceptableConnToPeer(const vantle::util::ContextPtr& ctx, const peer::ID& p);
  static bool IsDirectConn(const SwarmConn* c);
  // Streams waiting for a non-limited connection to the peer (for tests and metrics).
  size_t directConnWaiters(const peer::ID& p);

 private:
  friend class SwarmConn;
  friend class SwarmStream;
  friend class dialWorker;
  friend Option WithConnectionGater(std::shared_ptr<connmgr::ConnectionGater>);
  friend Option WithMultiaddrResolver(std::shared_ptr<network::MultiaddrDNSResolver>);
  friend Option WithMetrics(std::shared_ptr<BandwidthReporter>);
  friend Option WithMetricsTracer(std::shared_ptr<MetricsTracer>);
  friend Option WithDialTimeout(vantle::util::Duration);
  friend Option WithResourceManager(std::shared_ptr<network::ResourceManager>);
  friend Option WithDialRanker(network::DialRanker);
  friend Option WithUDPBlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter>);
  friend Option WithIPv6BlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter>);
  friend Option WithReadOnlyBlackHoleDetector();
  friend Option WithTimerService(vantle::util::TimerService&);

  Swarm() = default;
  void RemoveConn(const SwarmConn* c);
  template <class F>
  void NotifyAll(F&& f);
  network::Connectedness ConnectednessUnlocked(const peer::ID& p);
  vantle::util::Result<std::shared_ptr<SwarmConn>> WaitForDirectConn(const vantle::util::ContextPtr& ctx,
                                                                     const peer::ID& p);
  void AcceptNext(std::shared_ptr<transport::Listener> l, multiaddr::Multiaddr given, multiaddr::Multiaddr bound);
  void AcceptLoopEnded(const std::shared_ptr<transport::Listener>& l, const multiaddr::Multiaddr& bound);
  void Shutdown();

  // Dialling (swarm_dial.cpp).
  vantle::util::Result<std::shared_ptr<SwarmConn>> dialPeer(const vantle::util::ContextPtr& ctx,
                                                            const peer::ID& p);
  vantle::util::Error dialNextAddr(const vantle::util::ContextPtr& ctx, const peer::ID& p,
                                   const multiaddr::Multiaddr& addr, swarm::dialResponse resp);
  void limitedDial(const vantle::util::ContextPtr& ctx, const peer::ID& p, const multiaddr::Multiaddr& addr,
                   swarm::dialResponse resp);
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> dialAddr(const vantle::util::ContextPtr& ctx,
                                                                         const peer::ID& p,
                                                                         const multiaddr::Multiaddr& addr,
                                                                         transport::DialUpdateQueue* updates);
  DialAddrSources DialSources();
  DialAddrs addrsForDial(const vantle::util::ContextPtr& ctx, const peer::ID& p);

  std::atomic<uint64_t> nextConnID_{0};
  std::atomic<uint64_t> nextStreamID_{0};
  vantle::util::WaitGroup refs_;
  std::unique_ptr<event::Emitter> emitter_;
  std::shared_ptr<network::ResourceManager> rcmgr_;
  peer::ID local_;
  std::shared_ptr<peerstore::Peerstore> peers_;
  vantle::util::Duration dialTimeout_ = std::chrono::seconds(15);
  vantle::util::Duration dialTimeoutLocal_ = std::chrono::seconds(5);

  std::shared_mutex connsMu_;
  std::optional<std::unordered_map<peer::ID, std::vector<std::shared_ptr<SwarmConn>>>> conns_{std::in_place};

  std::shared_mutex listenersMu_;
  std::vector<multiaddr::Multiaddr> ifaceListenAddrs_;
  vantle::util::MonoTime cacheEOL_{};
  std::optional<std::set<std::shared_ptr<transport::Listener>>> listeners_{std::in_place};
  // Raised under listenersMu_ after every change of listeners_ or ifaceListenAddrs_.
  std::atomic<uint64_t> listenGen_{0};

  std::shared_mutex notifsMu_;
  std::set<std::shared_ptr<network::Notifiee>> notifs_;

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::mutex directConnNotifsMu_;
  std::unordered_map<peer::ID, std::vector<std::shared_ptr<Waiter>>> directConnNotifs_;

  std::shared_mutex transportsMu_;
  std::optional<std::map<int, std::shared_ptr<transport::Transport>>> transports_{std::in_place};

  mutable std::mutex streamhMu_;
  std::shared_ptr<network::StreamHandler> streamh_;
  bool streamhInline_ = false;

  vantle::util::TimerService* timers_ = &vantle::util::DefaultTimerService();
  std::shared_ptr<network::MultiaddrDNSResolver> multiaddrResolver_;
  std::unique_ptr<dialSync> dsync_;
  std::unique_ptr<DialBackoff> backf_;
  std::shared_ptr<dialLimiter> limiter_;
  std::shared_ptr<connmgr::ConnectionGater> gater_;
  std::shared_ptr<BandwidthReporter> bwc_;
  std::shared_ptr<MetricsTracer> metricsTracer_;
  network::DialRanker dialRanker_;
  std::shared_ptr<BlackHoleSuccessCounter> udpBHF_;
  std::shared_ptr<BlackHoleSuccessCounter> ipv6BHF_;
  std::unique_ptr<blackHoleDetector> bhd_;
  bool readOnlyBHD_ = false;

  std::mutex closeMu_;
  bool closing_ = false, closed_ = false;
  std::condition_variable closeCv_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;

  std::unique_ptr<ConnectednessEmitter> connectednessEventEmitter_;
};

}  // namespace p2p::swarm
