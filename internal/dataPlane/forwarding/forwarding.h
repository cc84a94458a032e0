// DataPlane: the one record that carries a running data plane: the "dp-tun0" device,
// the plane's overlay node, the tables that map tunnel addresses and LAN subnets to
// peers, the per-peer and per-flow packet queues, the stream and datagram state, link
// status, and the context and wait group every task of the plane is bound to. Every
// stage of the packet path is a function over this record or a task it starts.
//
// Life: NewDataPlane builds it from the stored configuration (no device, node or
// task); DataPlaneInit joins the stored peers, creates the device and the node, brings
// the device up and installs the overlay route; Run starts the tasks. Stopping is the
// lifecycle's (internal/dataPlane/dataPlane): it cancels Ctx, tears down what Init
// made and waits, bounded, for WG. A record is never restarted: each enable builds a
// new one. Tasks hold the record by shared_ptr, so it outlives them.
//
// Threads: long-lived tasks (the TUN reader, the scheduler, the link-status tasks) are
// util::Go threads counted in WG. A peer's work runs on its util::SerialQueue on the
// default executor and never blocks; blocking calls (a stream open, a batch write, an
// agent-to-agent request) are single jobs of the default blocking pool.
//
// Locks: each map is guarded by the lock declared with it, and nothing else; sharded
// maps guard themselves. Readers take reader/writer locks shared. Order: a flow shard
// before one of its queues; PktHandlerQueueMux before a peer ring's lock; no other two
// locks of this record are held at once, and none is held across network or TUN I/O.
// TunMTU, BatchSize and the pools are fixed at construction and read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/sharded_map.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/forwarding/constants.h"
#include "internal/dataPlane/forwarding/pools.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "internal/dataPlane/forwarding/switches.h"
#include "internal/overlay/holepunch.h"
#include "model/dataplane.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::network {
class Stream;
class Conn;
}  // namespace p2p::network

namespace vantle::dataplane::tun {
class TUN;
}

namespace vantle::dataplane::overlay {
class TunnelAddress;
}

namespace vantle::dataplane::service {
class Whitelist;
}

namespace vantle::dataplane::forwarding {

namespace md = vantle::model::dataplane;

struct Outbound;
class DropLog;
class RawFrameReorders;
class PacketWriter;

// The process-wide name of the data-plane interface: "dp-tun0" until a device exists,
// then the name the system gave it; never reset when a plane stops.
std::string DataPlaneTunName();
void SetDataPlaneTunName(std::string name);

// A traffic sample for the link-status accumulator.
struct LinkStatusData {
  std::string PeerId;
  int64_t Tx = 0;
  int64_t Rx = 0;
};

// A capacity-1 wake-up queue: offers never wait, so signals coalesce.
using WakeChan = util::Chan<bool>;

// What a peer was found to support; a peer without an entry is unknown.
enum class rawVNetStreamSupportState : uint8_t { kUnknown = 0, kProbing = 1, kUnsupported = 2, kSupported = 3 };
struct rawVNetStreamSupportEntry {
  rawVNetStreamSupportState state = rawVNetStreamSupportState::kUnknown;
  util::MonoTime checkedAt{};
  int failures = 0;
};

// What construction takes from outside the database.
struct BuildOptions {
  // Bytes of packet buffers out at once; 0: kDefaultPacketPoolBytes.
  std::size_t packetPoolBytes = 0;
  util::Clock* clock = nullptr;           // null: the system clock
  util::TimerService* timers = nullptr;   // null: the process-wide service
};

class DataPlane : public std::enable_shared_from_this<DataPlane> {
 public:
  DataPlane(int tunMTU, const BuildOptions& opts);
  ~DataPlane();
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;

  // ---- forwarding block (device authorisation) ----
  // Set while forwarding is forbidden: the TUN reader reads nothing and the receive
  // path delivers nothing; the plane stays up for management.
  std::atomic<bool> DeviceAuthBlock{false};

  // ---- constants of this record ----
  const int TunMTU;
  const int BatchSize = kBatchSize;
  util::Clock& clock;
  util::TimerService& timers;

  // ---- pools ----
  Pools pools;

  // ---- configuration copies ----
  mutable std::shared_mutex CfgMux;  // guards Cfg and Peers: events change them
  md::Cfg Cfg;
  std::vector<md::PeerCfg> Peers;
  md::SecureOption SecureOption;
  std::vector<std::string> SelfOwnRelayAddrs;
  std::vector<std::string> IdentificationRelayAddrs;
  std::atomic<int64_t> RelayRateLimit{kDefaultRelayRateLimit};  // bytes per second
  std::vector<std::string> MasqueradeSubnet;  // own shared LAN subnets
  std::atomic<bool> ExitNode{false};
  // Route to the exit node, its DNS and subnets, with their two locks (the route
  // managers and the agent-to-agent protocol share them).
  agenttoagent::RouteState Routes;
  std::string RouteToExitConnStatus;  // guarded by Routes.routeToExitMu

  // Forwarding rules, highest priority first; replaced whole, read shared.
  mutable std::shared_mutex RuleTableMux;
  std::vector<md::ForwardingRule> RuleTable;

  // ---- device and node ----
  std::shared_ptr<tun::TUN> TunDev;   // absent until DataPlaneInit
  // Absent until DataPlaneInit. The plane uses only the host's interface, so tests
  // may give it a host over a fake network.
  std::shared_ptr<p2p::host::Host> Host;
  // The tunnel address the node reads to leave it out of its announced addresses.
  std::shared_ptr<overlay::TunnelAddress> TunnelAddr;
  util::ContextPtr Ctx;
  util::CancelFunc Cancel;
  util::WaitGroup WG;

  // ---- peers and classification ----
  util::ShardedMap<std::string, std::string> RevLookup;      // peer ID -> tunnel IPv4
  util::ShardedMap<std::string, p2p::peer::ID> PeerTable;    // address or subnet -> peer
  util::ShardedMap<std::string, util::CancelFunc> DatagramPeerCancelTable;
  mutable std::shared_mutex PktHdlPeerTableMux;
  std::unordered_map<std::string, std::string> PktHdlPeerTable;  // address/subnet -> peer ID

  // ---- per-peer rings and wake queues ----
  mutable std::shared_mutex PktHandlerQueueMux;
  std::unordered_map<std::string, std::unique_ptr<FlowQueue>> PktHandlerQueue;
  mutable std::shared_mutex PktHandlerChansMux;
  // Closed when its peer leaves; all closed, and the map emptied, at shutdown.
  std::unordered_map<std::string, std::shared_ptr<WakeChan>> PktHandlerChans;
  bool PktHandlerChansClosed = false;  // guarded by PktHandlerChansMux

  // ---- flows and scheduling ----
  forwarding::FlowShards FlowShards;
  std::shared_ptr<WakeChan> FairScheduleChan;
  mutable std::mutex PktBatchesMux;
  std::unordered_map<std::string, std::vector<PktPtr>> PktBatches;
  std::unordered_map<std::string, util::Timer> PktBatchTimers;
  mutable std::shared_mutex TunnelModeMux;
  std::string TunnelMode;

  // ---- streams ----
  using StreamPtr = std::shared_ptr<p2p::network::Stream>;
  mutable std::shared_mutex ActiveStreamsMux;
  std::unordered_map<std::string, std::vector<StreamPtr>> ActiveStreams;
  std::unordered_map<std::string, std::size_t> ActiveStreamNext;
  std::unordered_map<const p2p::network::Stream*, util::MonoTime> ActiveStreamLastUsed;
  std::mutex StreamWriteLocksMux;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> StreamWriteLocks;
  std::mutex RawFrameSeqMux;
  std::unordered_map<std::string, uint64_t> RawFrameSeq;

  // ---- datagrams ----
  using ConnPtr = std::shared_ptr<p2p::network::Conn>;
  // The connection each peer's datagrams go on, and when it was chosen.
  mutable std::shared_mutex ActiveConnsMux;
  std::unordered_map<std::string, ConnPtr> ActiveConns;
  std::unordered_map<std::string, util::MonoTime> ActiveConnsCheckedAt;

  // ---- stream sending and peer transport capabilities ----
  // What each peer is known to read, as the capability checks found it; every
  // connection event forgets it. One lock over the three maps and the read-mode time.
  mutable std::shared_mutex RawVNetStreamSupportMux;
  std::unordered_map<std::string, rawVNetStreamSupportEntry> RawVNetStreamSupport;
  std::unordered_map<std::string, rawVNetStreamSupportEntry> IPBatchStreamSupport;
  std::unordered_map<std::string, rawVNetStreamSupportEntry> IPDatagramSupport;
  util::MonoTime RawVNetReadModeUntil{};
  // The largest datagram payload a peer's connection took, and until when larger
  // packets skip the datagram attempt.
  struct datagramPayloadLimitEntry {
    std::size_t maxPayload = 0;
    util::MonoTime retryAt{};
  };
  mutable std::shared_mutex DatagramPayloadLimitsMux;
  std::unordered_map<std::string, datagramPayloadLimitEntry> DatagramPayloadLimits;
  // Asks a peer which transports it reads (tests script it); null: the agent-to-agent
  // request over Host.
  std::function<util::Result<md::TransportCapabilityOutput>(const std::string& peer)> AskTransportCapability;
  // The outbound path's stages and the peers' senders; made with the record, started
  // by Run.
  std::unique_ptr<Outbound> Out;

  // ---- traffic by transport ----
  // Bytes of packets sent and received on streams and as datagrams, for tests and
  // benchmarks that tell the two paths apart.
  struct TransportCounters {
    std::atomic<int64_t> streamTx{0}, streamRx{0}, datagramTx{0}, datagramRx{0};
  };
  TransportCounters Counters;

  // ---- link status ----
  agenttoagent::LinkTable LinkStatus;  // peer ID -> link record
  vantle::overlay::HolePunchStages HolePunchStages;  // one per joined peer, filled by the runtime
  std::shared_ptr<util::Chan<LinkStatusData>> LinkStatusChan;  // closed and dropped at shutdown
  std::shared_ptr<util::Chan<std::string>> CheckLinkStatusChan;
  std::mutex TrafficStatusMux;
  std::unordered_map<std::string, util::MonoTime> TrafficStatusLast;
  util::ShardedMap<std::string, util::MonoTime> TrafficStatusAttemptLast;
  std::mutex PeerTrafficLastMux;
  std::unordered_map<std::string, util::MonoTime> PeerTrafficLast;

  // ---- switchable workers ----
  // DHTMux guards DHT and SecureOption.DisableDHT, MDNSMux MDNS and
  // SecureOption.DisableMDNSDiscover, RelayMux the relay workers and the relay
  // settings. Each is held only to read and write its fields, never two at once, never
  // while a worker starts, stops or is waited for.
  std::mutex DHTMux;
  Worker DHT;  // cleared only by a switch-off
  std::mutex MDNSMux;
  Worker MDNS;
  std::mutex RelayMux;  // guards Relay, UDPHolePunch, SelfOwnRelayAddrs, IdentificationRelayAddrs
  Worker Relay;
  Worker UDPHolePunch;
  SwitchWorkers Workers;  // what the switches start; set at construction
  std::mutex SessionReporterMux;
  std::shared_ptr<billing::SessionReporter> SessionReporter;  // guarded by SessionReporterMux; null: none

  // Switches; each may be called from any thread that may block (a switch-off waits
  // for its workers), never from an executor job.
  //
  // Stores the mode; leaving "high_throughput" hands the fast path's pending batches
  // on first, then the datagram handlers follow the new mode. The text is not checked.
  void SetTunnelMode(const std::string& mode);
  // Records the wanted state; starts the workers when the plane has its node, or stops
  // them, waiting kWorkerStopWait at most. Off also closes the bootstrap peers'
  // connections and the peers only the DHT brought.
  void SetDHTEnabled(bool enable);
  void SetMDNSEnabled(bool enable);
  // Each does nothing while its worker runs, the plane lacks its node, or the secure
  // options forbid it.
  void startRelayConnector();
  void startUDPHolePunchRuntime();
  // Steps of Run: the session reporter from the own relays, the DHT and mDNS workers
  // as the secure options want them, the relay connector and the hole-punch runtime.
  void startSwitchableWorkers();
  // The new relay lists (`identification` nullopt: keep the current one) and rate in
  // Mbit/s (an empty relay list: 1 Mbit/s whatever the rate). Unchanged settings do
  // nothing; otherwise the relay workers restart on the new lists, connections to
  // relays no longer listed are closed in the background and the session reporter is
  // made anew.
  void SetRelayConfig(const std::vector<std::string>& relays,
                      const std::optional<std::vector<std::string>>& identification, int64_t rateMbps);
  // The hole-punch runtime's success: the session reporter's stability check.
  void holePunchSuccessCallback(const std::string& peer, const std::string& device, const std::string& relay);
  void refreshSessionReporter(const std::vector<std::string>& relays);
  void stopSessionReporter();
  void disconnectRelayPeers(const std::vector<std::string>& oldRelays, const std::vector<std::string>& newRelays);

  // ---- agent-to-agent ----
  // What the agent-to-agent protocol sees of this plane; filled by Run.
  agenttoagent::Plane A2A;

  // ---- link expiry ----
  // Guarded by CfgMux, the lock of Peers too: joins and expiry timers replace both.
  std::unordered_map<std::string, util::Timer> PeerToTimer;

  // ---- receive path ----
  // Where delivered packets go: the TUN device once DataPlaneInit made it (tests set
  // their own). Set before any stream or datagram is received, then only read.
  std::shared_ptr<PacketWriter> TunWriter;
  // The whitelist the receive paths consult; null: the process-wide one.
  service::Whitelist* ReceiveWhitelist = nullptr;
  // Rate-limited log of packets and frames the receive paths pass over.
  std::unique_ptr<DropLog> ReceiveDrops;
  // Reorder state of each peer's sequenced frames.
  std::unique_ptr<RawFrameReorders> RawFrameReorderStates;
  // Each joined peer's serial queue, on which its inbound streams are read; made by
  // the peer's first stream, dropped with the peer's run-time state.
  std::mutex ReceiveQueuesMux;
  std::unordered_map<std::string, std::shared_ptr<util::SerialQueue>> ReceiveQueues;

  // Started and enabled: written by the lifecycle under its lock of the current plane.
  std::atomic<bool> NodeStatus{false};

  // ---- packet-path clean-up ----
  // Releases every packet of a queue whose lock the caller holds and resets it.
  static void drainFlowQueue(FlowQueue& q);
  // The peer's direct fast-path batch.
  void cleanupPeerBatches(const std::string& peer);
  // The peer's packets in every flow queue; other peers' packets keep their order.
  void cleanupPeerFlowShards(const std::string& peer);
  void cleanupRawFrameState(const std::string& peer);
  void resetRawFrameReorder(const std::string& peer);
  // All the peer's packet-path state; its ring was drained and removed before.
  void cleanupPeerRuntimeState(const std::string& peer);

  // The tunnel address with prefix ("" until one is set), under CfgMux.
  std::string TunnelAddress() const;
};

using DataPlanePtr = std::shared_ptr<DataPlane>;

// The network of a tunnel address in CIDR text with the host bits cleared
// ("10.0.0.5/24" gives "10.0.0.0/24"). Empty text: nullopt (no route yet). A text that
// is not an address with a prefix length: "invalid tunnel address %q: %v".
util::Result<std::optional<std::string>> overlayRouteSubnet(std::string_view address);

// Builds a record from the stored configuration, in this order, the first failure
// returned unchanged: the node record (a new identity only when none exists), the
// peers, the forwarding rules, the secure options, the relay settings, the subnets
// routed to the exit node. Makes no device, node or task.
util::Result<DataPlanePtr> NewDataPlane(const BuildOptions& opts = {});

// Joins the stored peers, creates the device, the node and the overlay route; each
// failure is returned as its step's error, and leaves a partly made record for the
// lifecycle's clean-up (TunDev and Host are set even when their creation failed
// halfway).
util::Status DataPlaneInit(DataPlane& plane);

// Starts the plane's tasks (each counted in WG) and returns once they started.
void Run(DataPlane& plane);

}  // namespace vantle::dataplane::forwarding
