// The control plane: the agent's private link to its controller. While it is enabled
// one ControlPlane record owns the control-plane node, the in-process stack "cp-tun0"
// and the tasks that carry the stack's IP packets to and from the controller as
// "/controlplane/v1" frames (frames.h).
//
// The record is made by NewControlPlane (stored records, runtime port), initialised by
// ControlPlaneInit (stack, HTTP client factory, context, node) and started by Run (the
// packet task and the proxies). SetStatus is the one entry for "enable" and "disable";
// a successful enable publishes the record as CurrentControlPlane, a failed one
// empties that slot, and Disable leaves the disabled record there with Status false.
// Whenever no plane runs, the HTTP client factory is empty, so controller requests
// fail at once with ErrControlPlaneDown instead of leaving on the host network.
//
// Thread safety: SetStatus calls run one at a time; CurrentControlPlane may be read
// from any thread. A record's fields are written before it is published and only read
// afterwards, except Status (atomic), Stream (guarded) and the queues (atomic slots).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "internal/overlay/holepunch.h"
#include "internal/overlay/switch_worker.h"
#include "internal/system/hub/service_status.h"
#include "model/controller.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/peer_id.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "util/sharded_map.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::dataplane::forwarding {
class DataPlane;
}
namespace vantle::database {
class TableMeta;
}

namespace vantle::controlplane {

inline constexpr std::string_view kLogModule = "controlplane";  // the module of the plane's lines
inline constexpr int kTunMTU = 1280;
inline constexpr std::string_view kTunName = "cp-tun0";
// Packet-limiter rate when no own relay is configured (or a stored rate is not
// positive): 1 Mbit/s in bytes per second.
inline constexpr int64_t kDefaultRelayRateLimit = 125000;
inline constexpr int64_t kBytesPerSecPerMbps = 125000;
inline constexpr std::size_t kLinkStatusQueue = 10000;
// Inbound "/controlplane/v1" streams served at once; more are reset.
inline constexpr std::size_t kInboundStreams = 8;
// A frame write that takes longer fails like any other write.
inline constexpr std::chrono::seconds kFrameWriteTimeout{10};
// Tries of NewControlPlane in one Enable (a random port is drawn again after each
// busy one).
inline constexpr int kCreateTries = 4;

// The bound of each waited teardown step of Disable.
struct DisableBounds {
  util::Duration closeConns = std::chrono::seconds(2);
  util::Duration tunTeardown = std::chrono::seconds(5);
  util::Duration streamClose = std::chrono::seconds(2);
  util::Duration hostClose = std::chrono::seconds(5);
  util::Duration tasks = std::chrono::seconds(5);
};

// The control-plane port is busy. Found by type (err.As<controlPlanePortUnavailableError>()).
struct controlPlanePortUnavailableError final : util::ErrorPayload {
  controlPlanePortUnavailableError(int port, std::string protocol, util::Error err)
      : Port(port), Protocol(std::move(protocol)), Err(std::move(err)), causes_{Err} {}
  std::string Message() const override;
  const std::vector<util::Error>* Causes() const override { return &causes_; }

  int Port;
  std::string Protocol;  // "udp"
  util::Error Err;       // the bind error

 private:
  std::vector<util::Error> causes_;
};

// Byte counts of one packet for the link-status accumulator.
struct LinkStatusData {
  std::string Peer;
  int64_t Tx = 0;
  int64_t Rx = 0;
};

// What the plane needs of its node. The real one is the control-plane libp2p node;
// tests hand in their own.
class PlaneNode {
 public:
  virtual ~PlaneNode() = default;
  virtual std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToPeer(const p2p::peer::ID& p) = 0;
  // A "/controlplane/v1" stream to `p`; on relayed (limited) connections only when
  // `allowLimited`.
  virtual util::Result<std::shared_ptr<p2p::network::Stream>> NewStream(const util::ContextPtr& ctx,
                                                                        const p2p::peer::ID& p,
                                                                        bool allowLimited) = 0;
  // Closes every connection of the node.
  virtual void CloseConns() = 0;
  virtual util::Status Close() = 0;
  // Closes every connection to `p`.
  virtual void ClosePeer(const p2p::peer::ID& p) = 0;
  // The libp2p node the switchable workers run on; null for a node that has none.
  virtual std::shared_ptr<p2p::host::Host> Libp2pHost() { return nullptr; }
  // The link check's needs: the first ping's round trip within ctx (zero when it
  // failed), the peer store's smoothed round trip (zero when unknown), and the
  // network's connection notifications.
  virtual util::Duration Ping(const util::ContextPtr& ctx, const p2p::peer::ID& p) = 0;
  virtual util::Duration LatencyEWMA(const p2p::peer::ID& p) = 0;
  virtual void Notify(std::shared_ptr<p2p::network::Notifiee> n) = 0;
  virtual void StopNotify(const std::shared_ptr<p2p::network::Notifiee>& n) = 0;
};

// Builds the plane's node: context, private key (protobuf form), UDP port, and the
// handlers of "/controlplane/v1" and "/controlplane/v1/leave".
using NodeMaker = std::function<util::Result<std::shared_ptr<PlaneNode>>(
    const util::ContextPtr& ctx, const std::string& key, int port, p2p::network::StreamHandler packet,
    p2p::network::StreamHandler leave)>;

// The control-plane libp2p node as the plane sees it.
std::shared_ptr<PlaneNode> HostPlaneNode(std::shared_ptr<p2p::host::Host> host);

// True when the connection is relayed ("/p2p-circuit" in its remote address).
bool IsRelayConn(const p2p::network::Conn& c);

// The current outbound stream, shared by the packet task (which replaces it) and
// Disable (which closes it after cancelling). Once closed for good, a stream set
// later is closed at once, so none outlives the plane.
class GuardedStream {
 public:
  std::shared_ptr<p2p::network::Stream> Get() const;
  void Set(std::shared_ptr<p2p::network::Stream> s);
  // Closes the current stream (kept, as the record keeps it) and refuses new ones.
  void CloseForGood();
  // Empties the slot when it still holds `s`.
  void ClearIf(const std::shared_ptr<p2p::network::Stream>& s);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<p2p::network::Stream> s_;
  bool closed_ = false;
};

class ControlPlane;
using SwitchWorkers = vantle::overlay::SwitchWorkersOf<ControlPlane>;
using Worker = vantle::overlay::Worker;
// The control-plane node's workers.
SwitchWorkers DefaultSwitchWorkers();

class ControlPlane : public std::enable_shared_from_this<ControlPlane> {
 public:
  std::atomic<bool> Status{false};
  std::shared_ptr<UserspaceTUN> UserspaceTunDev;
  int TunMTU = kTunMTU;
  std::shared_ptr<PlaneNode> Host;
  util::ContextPtr Ctx;
  util::CancelFunc Cancel;
  std::string ControllerIP;
  p2p::peer::ID ControllerID;
  p2p::peer::ID AgentID;
  std::string AgentIP;
  std::string AgentPrivateKey;
  bool DisableDHT = false;
  bool DisableRelayTransport = false;
  bool DisableUDPHolePunch = false;
  bool DisableMDNS = false;
  int UsedPort = 0;
  util::ShardedMap<std::string, model::controller::LinkStatus> LinkStatus;
  util::WaitGroup WG;
  GuardedStream Stream;
  std::string VersionType;
  std::atomic<std::shared_ptr<util::Chan<LinkStatusData>>> LinkStatusChan;
  std::atomic<std::shared_ptr<util::Chan<std::string>>> CheckLinkStatusChan;

  // ---- switchable workers ----
  // DHTMux guards DHT and DisableDHT, MDNSMux MDNS and DisableMDNS, RelayMux the relay
  // and hole-punch workers, the two relay lists and RelayRateLimit. Each is held only
  // to read and write its fields, never two at once, never while a worker starts,
  // stops or is waited for.
  std::mutex DHTMux;
  Worker DHT;  // cleared only by a switch-off
  std::mutex MDNSMux;
  Worker MDNS;
  std::mutex RelayMux;
  Worker Relay;
  Worker UDPHolePunch;
  std::vector<std::string> SelfOwnRelayAddrs;
  std::vector<std::string> IdentificationRelayAddrs;
  int64_t RelayRateLimit = kDefaultRelayRateLimit;
  SwitchWorkers Workers;  // what the switches start; set at construction
  vantle::overlay::HolePunchStages HolePunchStages;
  std::mutex SessionReporterMux;
  std::shared_ptr<billing::SessionReporter> SessionReporter;  // guarded by SessionReporterMux; null: none

  // The controller link's bytes not yet in its LinkStatus entry: the packet paths add
  // to them without a lock; the accumulator and the per-second sampler take them.
  std::atomic<int64_t> PendingTx{0};
  std::atomic<int64_t> PendingRx{0};

  // TrafficStatusMux guards the transport refresh's last time per kind of the
  // controller's link (kind index: direct 0, relay 1) and the connection whose kind it
  // read last, so that a packet reads neither a multiaddress nor the entry's key.
  std::mutex TrafficStatusMux;
  std::array<util::MonoTime, 2> TrafficStatusLast{};
  std::weak_ptr<p2p::network::Conn> TrafficStatusConn;
  bool TrafficStatusConnRelay = false;
  std::mutex PeerTrafficLastMux;
  std::map<std::string, util::MonoTime> PeerTrafficLast;

  // ControllerID's text, the key of the one LinkStatus entry; computed on the first
  // call, so ControllerID must be set before it.
  const std::string& ControllerKey() const;

  // Creates the stack, fills the HTTP client factory, makes the context and the node.
  // A failure undoes what this call did (stack, overlay registration, context) and
  // leaves the factory empty.
  util::Status ControlPlaneInit();
  // Starts the proxies and the packet task; returns at once.
  void Run();

  // The task bodies.
  void PktHandler(const util::ContextPtr& ctx);
  void streamHandler(std::shared_ptr<p2p::network::Stream> s);
  void leaveHandler(std::shared_ptr<p2p::network::Stream> s);

  // The switches; each may be called from any thread that may block (a switch-off
  // waits for its workers), never from an executor job.
  //
  // Records the wanted state; starts the workers when the plane has its context and
  // node, or stops them, waiting kWorkerStopWait at most. DHT off also closes the
  // bootstrap peers' connections and the peers only the DHT brought.
  void SetDHTEnabled(bool enabled);
  void SetMDNSEnabled(bool enabled);
  // Each does nothing while its worker runs, the plane lacks its context or node, or
  // its switch is off.
  void startRelayConnector();
  void startUDPHolePunchRuntime();
  // Run's first step: the session reporter from the own relays, then every worker the
  // switches allow.
  void startSwitchableWorkers();
  // The relay worker's callback after a relayed connect to the controller: one report
  // unless the controller is connected already, up to 3 tries 2 s apart. False when
  // the plane ended or every try failed.
  bool saveToControllerWhenReachable();
  void holePunchSuccessCallback(const std::string& peerA, const std::string& peerB, const std::string& relay);
  void refreshSessionReporter(const std::vector<std::string>& relays);
  void stopSessionReporter();
  void disconnectRelayPeers(const std::vector<std::string>& oldRelays, const std::vector<std::string>& newRelays);
  // The new relay lists (`identificationRelays` nullopt: keep the current one) and rate
  // in Mbit/s (an empty relay list, or a rate not above 0: 1 Mbit/s). Unchanged
  // settings do nothing; otherwise the relay workers restart on the new lists and
  // connections to relays no longer listed are closed in the background.
  void SetRelayConfig(const std::vector<std::string>& relays,
                      const std::optional<std::vector<std::string>>& identificationRelays, int64_t rateLimitMbps);

  // Inbound streams being served now.
  std::size_t InboundStreams() const { return inbound_.load(); }

 private:
  friend class InboundReader;
  std::atomic<std::size_t> inbound_{0};
  mutable std::once_flag controllerKeyOnce_;
  mutable std::string controllerKey_;
};

using ControlPlanePtr = std::shared_ptr<ControlPlane>;

// Reads the stored records and the runtime port and probes the port; starts nothing.
util::Result<ControlPlanePtr> NewControlPlane();

// The lifecycle.
void SetStatus(std::string_view status);
void Enable();
void Disable();
// The latest control plane (read side of CurrentControlPlaneLock); null when none.
ControlPlanePtr CurrentControlPlane();
// Draws a new runtime control-plane port into the current configuration.
void materializeRandomControlPlaneRuntimePort();

// ---- run-time settings (the management API, the report's relay hook) ----

// Stores the DHT switch (the other switches kept) and applies it to the current plane
// if it is enabled. Always true.
bool SetDHTConfig(bool enable);
// The stored relay settings, status true; before any store: empty lists and 1024.
util::Result<model::controller::SelfOwnRelayAddrsOutput> GetSelfOwnRelayAddrs();
// Stores the settings (`identificationRelays` nullopt: the stored list kept), then
// applies them to the current plane if it is enabled. A store error is returned and
// changes nothing.
util::Result<bool> SetSelfOwnRelayAddrs(const std::vector<std::string>& relays,
                                        const std::optional<std::vector<std::string>>& identificationRelays,
                                        int64_t rateLimitMbps);

// The inventory report as the plane uses it: one report now, and the report's slot
// for the hook through which a report reply hands over the controller's relay
// settings (filled with SetSelfOwnRelayAddrs).
using RelayHook = std::function<util::Result<bool>(const std::vector<std::string>& relays,
                                                   const std::optional<std::vector<std::string>>& identification,
                                                   int64_t rateLimitMbps)>;
struct ReportLink {
  std::function<util::Status()> saveToController;
  std::function<void(RelayHook)> setRelayHook;
};
// Called by the daemon's start (and the test node) before the plane is enabled.
void InitReportLink(ReportLink link);
// Links the plane to the inventory report of internal/controller/report (the daemon's
// start and the test agent).
void LinkInventoryReport();

// ---- the leave order ----

// What a leave stream may carry: more is not an order, and a controller that is still
// writing after kLeaveReadTimeout has said what it says.
inline constexpr std::size_t kLeaveMessageMax = 16;
inline constexpr std::chrono::seconds kLeaveReadTimeout{10};
inline constexpr std::string_view kLeaveMessage = "leave";

// The 20 controller-given tables the order drops, in the order it drops them.
std::span<const database::TableMeta* const> LeaveTables();
// Forgets everything the controller gave: both planes off, the tables dropped, the
// report's cache and the connected and provisioned flags cleared, both planes on
// again, the user interface told "offline". Blocks; call from a thread that may.
void RunLeaveOrder();
// Tests: waits until the orders started by leave streams so far have ended.
void WaitLeaveOrders();

// ---- restarts when the network changes ----

// Starts the WAN watcher task on the first call (later calls do nothing); it lives as
// long as the process. `afterTick` (the test node) is told when each tick has ended.
void CheckHighestPriorityWANChange(std::function<void()> afterTick = {});
// Registers the wake hook with the process-wide wake record on the first call.
void RegisterWakeRestart();
// The service toggle's call on every user toggle: a pending wake restart is dropped.
void CancelScheduledWakeRestart();

// The service-status hub that the link check and Disable tell of the link's status.
using system::ServiceStatusHub;
using system::SetServiceStatusHub;

// What the plane builds on; the defaults are the real node, the system clock and the
// default timer service and port probe. Tests swap them before the first enable.
struct Environment {
  NodeMaker makeNode;
  SwitchWorkers workers;
  util::Clock* clock = nullptr;
  util::TimerService* timers = nullptr;
  std::function<util::Status(int port)> probePort;
  DisableBounds bounds;
  // Starts the link-status tasks of a plane that runs (StartLinkStatusTasks).
  std::function<void(const std::shared_ptr<ControlPlane>& cp)> startLinkStatus;
  // The link check's inventory report (report::SaveToController); true when accepted.
  std::function<bool()> report;
  // True while the data plane sends every destination without a peer to an exit node
  // over a direct link; the check then pins host routes to the relay and bootstrap
  // peers' addresses (`pinnedAddrs`) through `addEndPointRoute`.
  std::function<bool()> exitTakesAll;
  std::function<std::vector<p2p::multiaddr::Multiaddr>()> pinnedAddrs;
  std::function<util::Status(ControlPlane& cp, std::string_view cidr)> addEndPointRoute;
  // The leave order's reach into the data plane: its SetStatus ("enable", "disable")
  // and its current plane (null when none).
  std::function<util::Status(std::string_view status)> dataPlaneStatus;
  std::function<std::shared_ptr<dataplane::forwarding::DataPlane>()> currentDataPlane;
};
Environment DefaultEnvironment();
void SetEnvironment(Environment env);
Environment CurrentEnvironment();
// The current environment's clock, without copying the environment (the packet paths).
util::Clock& CurrentClock();

}  // namespace vantle::controlplane
