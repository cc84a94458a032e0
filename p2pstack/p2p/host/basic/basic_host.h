// BasicHost: the node object behind every Host handle. Over a network (the swarm) it
// owns the protocol switch (inbound streams are negotiated with multistream-select and
// handed to the handler of the agreed protocol), opens negotiated outbound streams,
// connects to peers and waits for identify on new connections, keeps the node's
// advertised addresses with its signed peer record, and owns the node's services:
// identify, ping, the peerstore manager and, when enabled, hole punching, the relay
// manager and AutoNAT v2. Services this build does not have (NAT
// port mapping is only built when a constructor is given) stay absent.
//
// Where things run: the inbound negotiation of a stream that reads on readiness runs
// on a serial queue as the peer's bytes arrive, holding no thread while the peer is
// silent (its time-out a timer); other streams negotiate on the host's BlockingPool.
// Writes of the negotiation and the chosen handlers run on that pool within the peer's
// fair share (at most 16 jobs of one peer at once; more wait in the peer's own bounded
// queue, and a stream refused there is reset). NewStream's negotiation without a
// known protocol runs on the host's BlockingPool and never outlives the call; the address task is a thread of the
// host; ping loops run on the ping service's pool. Time-outs and timers read the
// host's TimerService (its clock), so a ManualClock drives them in tests.
//
// Lifecycle: NewHost (handlers may be registered at once) → Start (once) → Close (once;
// later and concurrent calls return when the teardown is done). A NewHost that fails
// part-way undoes, in reverse order, what it had built. Every operation may be called
// from any thread; Connect and NewStream block.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/context.h"
#include "util/fair_share.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/host/autonat.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/p2p/host/basic/backoff.h"
#include "p2pstack/p2p/host/pstoremanager/pstoremanager.h"
#include "p2pstack/p2p/protocol/holepunch/svc.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2p::peerstore {
class CertifiedAddrBook;
}

namespace prometheus {
class Registry;
}

namespace p2p::relaysvc {
class RelayManager;
}
namespace p2p::autonatv2 {
class AutoNAT;
}

namespace p2p::basichost {

inline constexpr vantle::util::Duration kDefaultNegotiationTimeout = std::chrono::seconds(10);
// An inbound end of stream after longer than this is logged as a warning.
inline constexpr vantle::util::Duration kSlowEOFWarning = std::chrono::seconds(10);
// The address task recomputes the addresses at least this often.
inline constexpr vantle::util::Duration kAddrUpdatePeriod = std::chrono::seconds(5);

using AddrsFactory = std::function<std::vector<multiaddr::Multiaddr>(std::vector<multiaddr::Multiaddr>)>;

// The port-mapping manager's contract.
class NATManager {
 public:
  virtual ~NATManager() = default;
  virtual vantle::util::Status Close() = 0;
  // The external address mapped for a local one, if any.
  virtual std::optional<multiaddr::Multiaddr> GetMapping(const multiaddr::Multiaddr& addr) = 0;
  virtual bool HasDiscoveredNAT() = 0;
  // Grows after every change of what GetMapping or HasDiscoveredNAT answer, so the host
  // may keep what it derived from them. None when the manager cannot tell: the host
  // then asks it every time.
  virtual std::optional<uint64_t> Generation() { return std::nullopt; }
};

struct HostOpts {
  std::shared_ptr<event::Bus> EventBus;                   // empty: a new bus
  std::shared_ptr<host::ProtocolSwitch> MultistreamMuxer;  // empty: a new switch
  vantle::util::Duration NegotiationTimeout{};            // zero: 10 s
  basichost::AddrsFactory AddrsFactory;                   // empty: identity
  std::function<std::unique_ptr<basichost::NATManager>(network::Network&)> NATManager;
  std::shared_ptr<connmgr::ConnManager> ConnManager;  // empty: the null manager
  bool EnablePing = false;
  std::string UserAgent;
  std::string ProtocolVersion;
  bool DisableSignedPeerRecord = false;
  bool DisableIdentifyAddressDiscovery = false;
  // The hole-punching service, with these options after the metrics tracer's.
  bool EnableHolePunching = false;
  std::vector<holepunch::Option> HolePunchingOptions;
  // The circuit relay service while the host is public, with these options after the
  // metrics tracer's.
  bool EnableRelayService = false;
  std::vector<circuitv2::relay::Option> RelayServiceOpts;
  // Metrics of the host's services (identify, hole punching); their registry, null: the process-wide one.
  bool EnableMetrics = false;
  prometheus::Registry* PrometheusRegisterer = nullptr;
  // AutoNAT v2, dialing back from AutoNATv2Dialer (a separate node: its own identity
  // and sockets), which the host owns from NewHost on and closes with AutoNAT v2.
  bool EnableAutoNATv2 = false;
  std::shared_ptr<host::Host> AutoNATv2Dialer;

  // How the host runs (the defaults are the process-wide ones).
  vantle::util::TimerService* Timers = nullptr;
  vantle::util::BlockingPool* Pool = nullptr;
  // Ping's limits; its timers and pool default to the host's.
  ping::Options PingOptions;
  std::vector<pstoremanager::Option> PeerstoreManagerOptions;

  // Addresses: the address task's period (zero: 5 s); the floor of the signed record's
  // sequence numbers (empty: none).
  vantle::util::Duration AddrUpdatePeriod{};
  peer::SeqFloor RecordSeqFloor;
  // Tests only: runs on the address task after each pass, with what started it
  // ("start", "tick", "signal" or "relay").
  std::function<void(std::string_view)> AddrPassHook;
};

class BasicHost final : public host::Host, public std::enable_shared_from_this<BasicHost> {
 public:
  // `opts` may be absent (all empty).
  static vantle::util::Result<std::shared_ptr<BasicHost>> NewHost(std::shared_ptr<network::Network> net,
                                                                  const HostOpts* opts = nullptr);
  ~BasicHost() override;

  void Start();
  // Always succeeds; tears down once.
  vantle::util::Status Close() override;

  peer::ID ID() const override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() override;
  std::shared_ptr<network::Network> Network() override { return network_; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return mux_; }
  std::shared_ptr<identify::IDService> IDService() { return ids_; }
  std::shared_ptr<event::Bus> EventBus() override { return eventbus_; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return cmgr_; }
  ping::PingService* PingService() { return pings_.get(); }
  // Null unless hole punching is enabled.
  std::shared_ptr<holepunch::Service> HolePunchService() { return hps_; }
  // Null unless AutoNAT v2 is enabled.
  autonatv2::AutoNAT* AutoNATv2() { return autonatv2_.get(); }

  void SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override;
  void RemoveStreamHandler(const host::ProtocolID& proto) override;

  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(
      const vantle::util::ContextPtr& ctx, const peer::ID& p, std::span<const host::ProtocolID> protos) override;
  vantle::util::Status Connect(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi) override;

  // The advertised addresses: AllAddrs, swapped to the relay addresses while AutoNAT
  // finds the node private, through the address factory, with certificate hashes.
  std::vector<multiaddr::Multiaddr> Addrs() override;
  // Listen addresses (wildcards expanded to the interface addresses), NAT mappings and
  // observed addresses, before the address factory.
  std::vector<multiaddr::Multiaddr> AllAddrs();
  // The address without its certificate hashes.
  multiaddr::Multiaddr NormalizeMultiaddr(const multiaddr::Multiaddr& a) const;
  // Asks the address task to recompute the addresses; merged while one is pending.
  void SignalAddressChange();
  // AutoNAT v1, kept (and closed with the host) when none is set yet.
  void SetAutoNat(std::shared_ptr<host::AutoNAT> a);
  std::shared_ptr<host::AutoNAT> GetAutoNat() const;
  // The node's own signed peer record as last sealed (null when records are off).
  record::VerifiedEnvelopePtr SignedPeerRecord() const;

  // Called by the network for every inbound stream; never blocks.
  void newStreamHandler(std::shared_ptr<network::Stream> s);

 private:
  friend class inboundNegotiation;
  // The blocking negotiation (a pool job), and the two ends of either kind.
  void negotiateBlocking(const std::shared_ptr<network::Stream>& s, vantle::util::MonoTime start);
  void negotiationFailed(network::Stream& s, const vantle::util::Error& err, vantle::util::MonoTime start);
  void negotiated(const std::shared_ptr<network::Stream>& s, const std::string& proto,
                  const host::HandlerFunc& handler, vantle::util::MonoTime start);
  BasicHost() = default;
  vantle::util::Status build(std::shared_ptr<network::Network> net, const HostOpts& o,
                             std::vector<std::function<void()>>& undo);
  // Addresses (host_addrs.cpp beside the pure computations).
  //
  // Addrs and AllAddrs keep their last result while none of its sources changed: each
  // source raises a number after it changes (the network's listen addresses, the
  // interface lists, the NAT manager, identify's observations), the key is read before
  // the sources, so a result is never kept under a newer key than what it was computed
  // from. A source without such a number is read every time.
  struct AddrSourcesKey {
    uint64_t listen = 0, ifaces = 0, nat = 0, observed = 0;
    friend bool operator==(const AddrSourcesKey&, const AddrSourcesKey&) = default;
  };
  std::optional<AddrSourcesKey> addrSourcesKey() const;
  // AllAddrs before its certificate hashes, and whether any address may take some.
  std::vector<multiaddr::Multiaddr> allAddrsWithoutCertHashes(bool& certHashes);
  void updateLocalIpAddr();
  vantle::util::Status sealInitialRecord();
  vantle::util::Result<record::VerifiedEnvelopePtr> makeSignedPeerRecord(std::vector<multiaddr::Multiaddr> addrs);
  void announce(const std::vector<multiaddr::Multiaddr>& previous, const std::vector<multiaddr::Multiaddr>& current);
  // The hole-punching service's addresses: the public ones (by identify's classes) of
  // AllAddrs through the address factory, and identify's observations.
  std::vector<multiaddr::Multiaddr> holePunchAddrs(const basichost::AddrsFactory& factory);
  vantle::util::Status dialPeer(const vantle::util::ContextPtr& ctx, const peer::ID& p);
  vantle::util::Status waitIdentify(const vantle::util::ContextPtr& ctx, const std::shared_ptr<network::Conn>& c);
  void emitProtocols(std::vector<std::string> added, std::vector<std::string> removed);
  void addressTask(const vantle::util::ContextPtr& ctx);
  void teardown();

  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  std::once_flag closeSync_;
  vantle::util::WaitGroup refCount_;

  std::shared_ptr<network::Network> network_;
  std::unique_ptr<pstoremanager::PeerstoreManager> psManager_;
  std::shared_ptr<host::ProtocolSwitch> mux_;
  std::shared_ptr<identify::IDService> ids_;
  std::shared_ptr<holepunch::Service> hps_;
  std::unique_ptr<relaysvc::RelayManager> relayManager_;
  std::unique_ptr<autonatv2::AutoNAT> autonatv2_;
  std::unique_ptr<ping::PingService> pings_;
  std::unique_ptr<basichost::NATManager> natmgr_;
  std::shared_ptr<connmgr::ConnManager> cmgr_;
  std::shared_ptr<network::Notifiee> cmgrNotifiee_;
  std::shared_ptr<network::Notifiee> listenNotifiee_;
  std::shared_ptr<event::Bus> eventbus_;
  basichost::AddrsFactory addrsFactory_;
  vantle::util::Duration negtimeout_ = kDefaultNegotiationTimeout;
  vantle::util::TimerService* timers_ = nullptr;
  vantle::util::BlockingPool* pool_ = nullptr;
  std::shared_ptr<vantle::util::FairShare> shares_;  // per-peer shares of pool_

  struct {
    std::unique_ptr<event::Emitter> evtLocalProtocolsUpdated;
    std::unique_ptr<event::Emitter> evtLocalAddrsUpdated;
  } emitters_;
  std::mutex protoEmitMu_;  // keeps protocol events in the order of the registrations

  vantle::util::Chan<std::monostate> addrChangeChan_{1};
  vantle::util::Duration addrUpdatePeriod_ = kAddrUpdatePeriod;
  peer::SeqFloor seqFloor_;
  std::function<void(std::string_view)> addrPassHook_;
  // Only the address task (and construction, before it starts) refreshes these.
  ExpBackoff updateLocalIPv4Backoff_, updateLocalIPv6Backoff_;
  mutable std::shared_mutex addrMu_;  // guards the fields below
  std::vector<multiaddr::Multiaddr> filteredInterfaceAddrs_;
  std::vector<multiaddr::Multiaddr> allInterfaceAddrs_;
  std::shared_ptr<host::AutoNAT> autoNat_;
  record::VerifiedEnvelopePtr selfRecord_;
  // Replaced as a whole by the address task.
  mutable std::mutex relayMu_;
  std::shared_ptr<const std::vector<multiaddr::Multiaddr>> relayAddrs_ =
      std::make_shared<const std::vector<multiaddr::Multiaddr>>();

  // The kept results. ifaceGen_ is raised under addrMu_ after the interface lists
  // change; relayGen_ after the relay list or the AutoNAT service is replaced. Nothing
  // is kept until construction has set every source.
  std::atomic<bool> keepAddrs_{false};
  std::atomic<uint64_t> ifaceGen_{0}, relayGen_{0};
  std::atomic<host::AutoNAT*> autoNatRaw_{nullptr};  // autoNat_, which lives as long as the host
  mutable std::mutex keptMu_;
  struct {
    std::optional<AddrSourcesKey> key;
    std::vector<multiaddr::Multiaddr> addrs;  // without certificate hashes
    bool certHashes = false;                  // some address may take them
  } keptAll_;
  struct {  // Addrs without an address factory, before its certificate hashes
    std::optional<AddrSourcesKey> key;
    uint64_t relayGen = 0;
    network::Reachability reach{};
    std::vector<multiaddr::Multiaddr> addrs;
    bool certHashes = false;
  } keptAdvertised_;

  bool disableSignedPeerRecord_ = false;
  crypto::PrivKeyPtr signKey_;
  std::shared_ptr<peerstore::CertifiedAddrBook> caBook_;
};

}  // namespace p2p::basichost
