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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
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

namespace vantle::controlplane {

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

  std::mutex RelayMux;  // guards the two relay lists and RelayRateLimit
  std::vector<std::string> SelfOwnRelayAddrs;
  std::vector<std::string> IdentificationRelayAddrs;
  int64_t RelayRateLimit = kDefaultRelayRateLimit;

  std::mutex TrafficStatusMux;
  std::map<std::string, util::MonoTime> TrafficStatusLast;
  std::mutex PeerTrafficLastMux;
  std::map<std::string, util::MonoTime> PeerTrafficLast;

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

  // Inbound streams being served now.
  std::size_t InboundStreams() const { return inbound_.load(); }

 private:
  friend class InboundReader;
  std::atomic<std::size_t> inbound_{0};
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

// Non-blocking; survives a closed or absent queue.
void safeSendLinkStatus(ControlPlane& cp, LinkStatusData d);

// The service-status hub that the link check and Disable tell of the link's status.
using system::ServiceStatusHub;
using system::SetServiceStatusHub;

// What the plane builds on; the defaults are the real node, the system clock and the
// default timer service and port probe. Tests swap them before the first enable.
struct Environment {
  NodeMaker makeNode;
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
};
Environment DefaultEnvironment();
void SetEnvironment(Environment env);
Environment CurrentEnvironment();

}  // namespace vantle::controlplane
