// The record: construction from the stored records, initialisation, Run, and the
// real node behind PlaneNode.
#include "internal/controller/controlPlane/controlPlane/control_plane.h"

#include <fmt/format.h>

#include <charconv>
#include <shared_mutex>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/controller/report/report.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/database/control_plane.h"
#include "internal/jumpToService/jump_to_service.h"
#include "internal/logger/logger.h"
#include "internal/network/web/http_client.h"
#include "internal/p2pguard/p2pguard.h"
#include "model/codec.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/ping/ping.h"
#include "platform/port_probe.h"
#include "util/go.h"

namespace vantle::controlplane {

// Names just the port. The protocol stays in its field, and the bind error reaches a caller
// through Causes().
std::string controlPlanePortUnavailableError::Message() const {
  return fmt::format("control plane tunnel port {} is already in use", Port);
}

// Searches the whole text, because a relayed address carries the relay's own part ahead of the
// marker. Each call builds that text, so packet paths should keep the answer per connection
// instead of asking again.
bool IsRelayConn(const p2p::network::Conn& c) {
  return c.RemoteMultiaddr().String().find("/p2p-circuit") != std::string::npos;
}

// Hands out a shared reference, so the caller's stream object stays alive even if another thread
// replaces or clears the slot right after the lock is released.
std::shared_ptr<p2p::network::Stream> GuardedStream::Get() const {
  std::lock_guard lk(mu_);
  return s_;
}

// A stream that arrives after CloseForGood is closed here and never stored. Before that it simply
// replaces the old one, which is not closed by this call. A null is stored in either state.
void GuardedStream::Set(std::shared_ptr<p2p::network::Stream> s) {
  std::unique_lock lk(mu_);
  if (closed_ && s) {
    // The lock is released first so that Close does not run under the mutex and hold up Get or
    // ClearIf.
    lk.unlock();
    (void)s->Close();
    return;
  }
  s_ = std::move(s);
}

// The comparison protects a newer stream: if A failed but B has been set meanwhile, ClearIf(A)
// leaves B in place.
void GuardedStream::ClearIf(const std::shared_ptr<p2p::network::Stream>& s) {
  std::lock_guard lk(mu_);
  if (s_ == s) s_.reset();
}

void GuardedStream::CloseForGood() {
  std::shared_ptr<p2p::network::Stream> s;
  {
    std::lock_guard lk(mu_);
    // The flag and the copy of the stream are taken under one lock. A concurrent Set therefore
    // either stored its stream before this point, and it is closed below, or sees the flag and
    // closes the stream itself.
    closed_ = true;
    s = s_;
  }
  if (s) (void)s->Close();
}

// ---- environment ----

namespace {

// Forwards PlaneNode calls to a libp2p host that it keeps alive by shared ownership. Close passes
// its status on, while CloseConns and ClosePeer drop theirs.
class HostNode final : public PlaneNode {
 public:
  explicit HostNode(std::shared_ptr<p2p::host::Host> node) : node_(std::move(node)) {}
  std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToPeer(const p2p::peer::ID& p) override {
    return node_->Network()->ConnsToPeer(p);
  }
  util::Result<std::shared_ptr<p2p::network::Stream>> NewStream(const util::ContextPtr& ctx, const p2p::peer::ID& p,
                                                                bool allowLimited) override {
    // libp2p refuses new streams on limited (relayed) connections unless the context carries this
    // permission; the protocol name is given as the reason.
    const auto c = allowLimited ? p2p::network::WithAllowLimitedConn(ctx, std::string(overlay::kPacketProtocol)) : ctx;
    // The span passed below points at this local, so it has to live until NewStream returns.
    const p2p::network::ProtocolID proto{std::string(overlay::kPacketProtocol)};
    return node_->NewStream(c, p, std::span<const p2p::network::ProtocolID>(&proto, 1));
  }
  void CloseConns() override {
    for (auto& c : node_->Network()->Conns()) (void)c->Close();
  }
  util::Status Close() override { return node_->Close(); }
  void ClosePeer(const p2p::peer::ID& p) override { (void)node_->Network()->ClosePeer(p); }
  std::shared_ptr<p2p::host::Host> Libp2pHost() override { return node_; }
  util::Duration Ping(const util::ContextPtr& ctx, const p2p::peer::ID& p) override {
    auto results = p2p::ping::Ping(ctx, *node_, p);
    // Takes just the first result. A channel that yields nothing before ctx ends and a failed ping
    // both come out as zero, so zero means "no measurement", not a fast link.
    auto first = results->Recv(ctx);
    if (!first || first->Error) return {};
    return first->RTT;
  }
  util::Duration LatencyEWMA(const p2p::peer::ID& p) override {
    auto ps = node_->Peerstore();
    return ps ? ps->LatencyEWMA(p) : util::Duration{};
  }
  void Notify(std::shared_ptr<p2p::network::Notifiee> n) override { node_->Network()->Notify(std::move(n)); }
  void StopNotify(const std::shared_ptr<p2p::network::Notifiee>& n) override { node_->Network()->StopNotify(n); }

 private:
  std::shared_ptr<p2p::host::Host> node_;
};

// A function-local static is built on first use, so the mutex exists even for a caller that runs
// during static initialisation.
std::mutex& envMu() {
  static std::mutex mu;
  return mu;
}
// Call with envMu held. The first call runs DefaultEnvironment under that lock, so nothing
// executed while building the defaults may call CurrentEnvironment or CurrentClock: the mutex is
// not recursive and would deadlock.
Environment& envSlot() {
  static Environment env = DefaultEnvironment();
  return env;
}

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "controlplane"}, {"fn", std::string(fn)}}); }

}  // namespace

std::shared_ptr<PlaneNode> HostPlaneNode(std::shared_ptr<p2p::host::Host> host) {
  return std::make_shared<HostNode>(std::move(host));
}

// Fills in the functions without running the data-plane or overlay lookups: those happen inside
// the lambdas at each call, so they see the state of that moment. `bounds` keeps the defaults of
// DisableBounds.
Environment DefaultEnvironment() {
  Environment env;
  env.makeNode = [](const util::ContextPtr& ctx, const std::string& key, int port, p2p::network::StreamHandler packet,
                    p2p::network::StreamHandler leave) -> util::Result<std::shared_ptr<PlaneNode>> {
    auto node = overlay::CreateNode(ctx, key, port, std::move(packet), std::move(leave));
    if (!node) return node.error();
    return std::shared_ptr<PlaneNode>(std::make_shared<HostNode>(std::move(*node)));
  };
  env.workers = DefaultSwitchWorkers();
  env.clock = &util::SystemClock();
  env.timers = &util::DefaultTimerService();
  env.probePort = [](int port) { return platform::CheckPortAvailable(port, "udp"); };
  env.startLinkStatus = StartLinkStatusTasks;
  env.report = [] { return report::SaveToController().ok(); };
  env.dataPlaneStatus = [](std::string_view status) { return dataplane::dataplane::SetStatus(status, false); };
  env.currentDataPlane = [] { return dataplane::dataplane::Current(); };
  // True when an exit route exists, no subnet routes exist and the exit link is "direct". One exit
  // route plus one subnet route gives false, as does having no data plane.
  env.exitTakesAll = [] {
    const auto dp = dataplane::dataplane::Current();
    if (!dp) return false;
    // Declared after `dp`, so it is released before this reference to the data plane is dropped.
    std::lock_guard lk(dp->Routes.routeToExitMu);
    return !dp->Routes.routeToExit.empty() && dp->Routes.subnets.empty() && dp->RouteToExitConnStatus == "direct";
  };
  // Joins the relay peers' addresses and then the bootstrap peers' into one list. Duplicates are
  // kept.
  env.pinnedAddrs = [] {
    std::vector<p2p::multiaddr::Multiaddr> out;
    const auto add = [&out](const vantle::overlay::PeerTable& table) {
      for (const auto& [id, info] : table) out.insert(out.end(), info.Addrs.begin(), info.Addrs.end());
    };
    add(overlay::RelayPlane().RelayPeers());
    add(vantle::overlay::BootstrapNodeInfos());
    return out;
  };
  env.addEndPointRoute = [](ControlPlane& cp, std::string_view cidr) -> util::Status {
    // A plane whose stack is not built, or was reset by a failed init, gives an error here instead
    // of a null dereference.
    if (!cp.UserspaceTunDev) return util::Error::New("no user-space tunnel");
    return cp.UserspaceTunDev->AddEndPointRoute(cidr);
  };
  return env;
}

void SetEnvironment(Environment env) {
  std::lock_guard lk(envMu());
  envSlot() = std::move(env);
}

// Returns a copy, so callers run its functions without holding envMu. A function from the
// environment may then read the environment again without deadlock.
Environment CurrentEnvironment() {
  std::lock_guard lk(envMu());
  return envSlot();
}

// The text is computed once and kept; a later change of ControllerID would not show up in it.
// call_once makes concurrent first calls wait for the same result.
const std::string& ControlPlane::ControllerKey() const {
  std::call_once(controllerKeyOnce_, [this] { controllerKey_ = ControllerID.String(); });
  return controllerKey_;
}

// The reference is to the clock object, not to the environment, so a clock that was swapped in
// must outlive its users. `clock` must not be null, as it is dereferenced unchecked.
util::Clock& CurrentClock() {
  std::lock_guard lk(envMu());
  return *envSlot().clock;
}

// ---- construction ----

util::Result<ControlPlanePtr> NewControlPlane() {
  namespace db = database::controlplane;
  auto node = db::GetNodeCfg();
  if (!node) return node.error();
  auto peer = db::GetPeerCfg();
  if (!peer) return peer.error();
  const auto secure = db::GetSecureOption();
  const auto relays = db::GetRelayAddrs();

  auto cp = std::make_shared<ControlPlane>();
  // The record keeps its own copy, so a later SetEnvironment does not change the workers of this
  // plane.
  cp->Workers = CurrentEnvironment().workers;
  auto agentID = p2p::peer::Decode(node->Id);
  if (!agentID) return util::Errorf("error decoding agent ID: {}", agentID.error());
  cp->AgentID = *agentID;
  cp->AgentIP = node->IpAddr;

  model::Bytes key;
  if (!model::codec::DecodeBase64(node->PrivateKey, key)) {
    return util::Errorf("failed to decode private key: {}", util::Error::New("illegal base64 data"));
  }
  // Holds the decoded key bytes, not the base64 text; ControlPlaneInit passes them to the node
  // maker unchanged.
  cp->AgentPrivateKey.assign(key.begin(), key.end());

  const std::string portText = config::VANTLEAGENTCFG().ControlPlaneTunPort;
  int port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The number must fill the whole text: "4500" passes, while "4500x" stops before the end and "
  // 4500" fails on the space.
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return util::Errorf("invalid control plane tunnel port: {}", portText);
  }
  cp->UsedPort = port;
  // Probing here, before any stack or node exists, means a busy port fails with nothing to undo.
  if (auto st = CurrentEnvironment().probePort(port); !st) {
    return util::MakeError<controlPlanePortUnavailableError>(port, "udp", st.error());
  }

  auto ctlID = p2p::peer::Decode(peer->Id);
  if (!ctlID) return util::Errorf("error decoding control plane ID: {}", ctlID.error());
  cp->ControllerID = *ctlID;
  cp->ControllerIP = peer->IpAddr;

  cp->DisableDHT = secure.DisableDHT;
  cp->DisableUDPHolePunch = secure.DisableUDPHolePunch;
  cp->DisableMDNS = secure.DisableMDNS;
  cp->DisableRelayTransport = secure.DisableRelayTransport;

  // For example, a stored 8 Mbit/s becomes 8 * 125000 = 1000000 bytes per second. With no own
  // relays the stored rate is ignored and the record keeps its initial default.
  if (!relays.MultiAddrs.empty()) {
    // A stored rate of 0 or less would drop every relayed packet: it means the default.
    cp->RelayRateLimit =
        relays.RateLimitMbps > 0 ? relays.RateLimitMbps * kBytesPerSecPerMbps : kDefaultRelayRateLimit;
    cp->SelfOwnRelayAddrs = relays.MultiAddrs;
  }
  cp->IdentificationRelayAddrs = relays.IdentificationMultiAddrs;
  cp->VersionType = node->VersionType;

  // Seeds the controller's entry, so ControllerID must already be decoded at this point.
  cp->LinkStatus.Store(cp->ControllerID.String(), model::controller::LinkStatus{});
  cp->TunMTU = kTunMTU;
  cp->LinkStatusChan.store(std::make_shared<util::Chan<LinkStatusData>>(kLinkStatusQueue));
  cp->CheckLinkStatusChan.store(std::make_shared<util::Chan<std::string>>(1));
  return cp;
}

// ---- initialisation and run ----

util::Status ControlPlane::ControlPlaneInit() {
  auto tun = UserspaceTUN::New(kTunName, AgentIP, TunMTU);
  if (!tun) return util::Errorf("error creating TUN Device: {}", tun.error());
  UserspaceTunDev = std::shared_ptr<UserspaceTUN>(std::move(*tun));
  // The factory is process-wide and may outlive this plane, so it holds the stack weakly; a strong
  // reference would keep a closed stack alive.
  std::weak_ptr<UserspaceTUN> weakTun = UserspaceTunDev;
  util::HTTPClientFactory.Store([weakTun](std::chrono::nanoseconds timeout) -> std::shared_ptr<util::HTTPClient> {
    if (auto t = weakTun.lock()) return t->HTTPClient(timeout);
    // The stack is gone: no client, so NewHTTPClient gives one that fails at once (calling
    // it from here would find this factory again).
    return std::shared_ptr<util::HTTPClient>();
  });

  auto [ctx, cancel] = util::WithCancel(util::Background());
  Ctx = ctx;
  Cancel = cancel;

  // A failed registration is only logged and the plane still comes up. The result is remembered so
  // that the undo path unregisters just what this call registered.
  const bool registered = [&] {
    if (auto st = p2pguard::RegisterOverlay(kTunName, {AgentIP}); !st) {
      Log("control_plane_init")
          .WithField({"agent_ip", AgentIP})
          .WithError(st.error())
          .Warn("Failed to register overlay CIDR; P2P dials into the tunnel stay unguarded");
      return false;
    }
    return true;
  }();

  // The record owns the node and the node holds these handlers, so a strong capture would form a
  // cycle that never frees either. Once the record is gone, incoming streams are reset. This needs
  // a record owned by a shared_ptr.
  std::weak_ptr<ControlPlane> weak = weak_from_this();
  auto node = CurrentEnvironment().makeNode(
      Ctx, AgentPrivateKey, UsedPort,
      [weak](std::shared_ptr<p2p::network::Stream> s) {
        if (auto cp = weak.lock()) return cp->streamHandler(std::move(s));
        (void)s->Reset();
      },
      [weak](std::shared_ptr<p2p::network::Stream> s) {
        if (auto cp = weak.lock()) return cp->leaveHandler(std::move(s));
        (void)s->Reset();
      });
  if (!node) {
    // Undo this call's work, so no controller request waits on a dead stack.
    util::HTTPClientFactory.Clear();
    if (registered) p2pguard::UnregisterOverlay(kTunName);
    Cancel();
    UserspaceTunDev->Close();
    UserspaceTunDev.reset();
    return util::Errorf("error creating host: {}", node.error());
  }
  Host = std::move(*node);
  // Set after Host: the atomic store guarantees that a thread which reads true also sees the node
  // written before it.
  Status = true;
  return {};
}

// Needs a successful ControlPlaneInit, since it uses Ctx, the stack and the node.
void ControlPlane::Run() {
  startSwitchableWorkers();
  // The aliased pointer refers to WG but shares ownership of the whole record, so the wait group
  // cannot be destroyed while the proxies still hold it. A failure here is logged and the steps
  // below still run.
  if (auto st = jumptoservice::EnableJumpToService(Ctx, UserspaceTunDev,
                                                   std::shared_ptr<util::WaitGroup>(shared_from_this(), &WG));
      !st) {
    Log("run").WithError(st.error()).Warn("Failed to enable jump to service proxies");
  }
  const auto cfg = config::VANTLEAGENTCFG();
  jumptoservice::StartProxy(cfg.MgmtPortHttp);
  jumptoservice::StartProxy(cfg.MgmtPortHttps);
  // An environment may leave this function empty, in which case no link-status tasks are started.
  if (const auto start = CurrentEnvironment().startLinkStatus) start(shared_from_this());
  util::Go(Ctx, WG,
           util::TaskExit("Exiting packet handler", util::LogLevel::Debug, "controlplane",
                          {{"module", "controlplane"}, {"fn", "packet_handler"}}),
           [self = shared_from_this()](const util::ContextPtr& ctx) { self->PktHandler(ctx); });
}

}  // namespace vantle::controlplane
