// NewNode: validation, the components in their build order, the start steps, AutoNAT,
// and the handle whose Close undoes it all in reverse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/log_sink.h"
#include "util/metrics/registry.h"
#include "p2pstack/config/config.h"
#include "p2pstack/config/seq_floor.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/autonat/autonat.h"
#include "p2pstack/p2p/host/autonat/dialer.h"
#include "p2pstack/p2p/host/autorelay/autorelay.h"
#include "p2pstack/p2p/host/autorelay/metrics.h"
#include "p2pstack/p2p/host/blank/blank_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"
#include "p2pstack/p2p/host/routed/routed_host.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2pstack/p2p/transport/tcpreuse/listener.h"
#include "p2pstack/p2p/transport/tcpreuse/reuseport.h"

namespace p2p::config {

namespace util = vantle::util;
using util::Error;
using util::Result;
using util::Status;

namespace {

const util::Logger& nodeLog() {
  static const util::Logger l("p2p-config");
  return l;
}

}  // namespace

// The node's recorded steps and the components they act on.
struct nodeApp {
  struct stopStep {
    std::string name;
    std::function<void()> run;
  };
  // Called with the name of each step; an error returned during construction fails the build at
  // that point. It may be empty.
  std::function<Status(std::string_view)> hook;
  std::vector<stopStep> stops;  // run in reverse
  // Owned here while transports and the listenUDP function borrow the raw pointer, so it must stay
  // alive until the swarm has closed.
  std::unique_ptr<quicreuse::ConnManager> quic;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<autorelay::AutoRelay> autoRelay;
  std::shared_ptr<circuitv2::client::Client> relayClient;
  ListenUDPFunc listenUDP;

  // Without a hook this only logs and succeeds. Construction stops on an error from it, while
  // teardown ignores the result so that a hook can't keep a component open.
  Status step(std::string_view name) const {
    nodeLog().Debugf("node construction: {}", name);
    return hook ? hook(name) : Status{};
  }
  // Each step is taken off the list before it runs, so a second call finds nothing left to do.
  // With QUIC reuse, swarm and autorelay recorded in that order, autorelay stops first, then the
  // swarm, then QUIC reuse.
  void stopAll() {
    while (!stops.empty()) {
      auto s = std::move(stops.back());
      stops.pop_back();
      (void)step(s.name);
      s.run();
    }
  }
};

namespace {

std::string sockaddrText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(v6.sin6_port));
}

Result<util::UniqueFd> openUDP(const sockaddr_storage& laddr) {
  // UniqueFd owns the descriptor from here, so the failed-bind return below closes it.
  util::UniqueFd fd(socket(laddr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::New(fmt::format("udp socket: {}", std::strerror(errno)));
  // bind is given the size of the real address structure for the family, not that of the larger
  // sockaddr_storage.
  const socklen_t len = laddr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&laddr), len) != 0) {
    return Error::New(fmt::format("udp bind {}: {}", sockaddrText(laddr), std::strerror(errno)));
  }
  return fd;
}

// A transport that opens its own UDP socket takes the shared QUIC socket when it asks
// for exactly the address of a QUIC listener.
ListenUDPFunc makeListenUDP(std::weak_ptr<swarm::Swarm> sw, quicreuse::ConnManager* cm) {
  // The swarm is held weakly because this function is handed to transports that the swarm itself
  // owns; a strong pointer kept there would form a cycle. cm is a plain pointer, so the function
  // must not be called once nodeApp has released the manager.
  return [sw, cm](const std::string& network, const sockaddr_storage& laddr) -> Result<UDPPacketConn> {
    std::vector<std::string> quicAddrs;
    bool convertible = true;
    if (auto s = sw.lock()) {
      for (const auto& m : s->ListenAddresses()) {
        if (!m.HasProtocol(multiaddr::P_QUIC_V1)) continue;
        auto sa = quicreuse::FromQuicMultiaddr(m);
        if (!sa) {
          // One QUIC address that can't be converted turns sharing off for this call, even if an
          // earlier address already matched, and the caller gets a socket of its own.
          convertible = false;
          break;
        }
        quicAddrs.push_back(fmt::format("{}_{}", quicreuse::NetworkOf(sa->first), sockaddrText(sa->first)));
      }
    }
    const std::string want = fmt::format("{}_{}", network, sockaddrText(laddr));
    if (convertible && std::find(quicAddrs.begin(), quicAddrs.end(), want) != quicAddrs.end()) {
      VTRY_ASSIGN(auto shared, cm->SharedNonQUICPacketConn(network, laddr));
      // Exactly one half of UDPPacketConn is filled: the shared connection here, or the newly
      // opened descriptor below.
      return UDPPacketConn{std::move(shared), {}};
    }
    VTRY_ASSIGN(auto fd, openUDP(laddr));
    return UDPPacketConn{nullptr, std::move(fd)};
  };
}

// For failures before a host exists; afterwards the host closes these three itself. Each may be
// null when the record was built without defaults.
void closeRecord(const Config& c) {
  if (c.ResourceManager) (void)c.ResourceManager->Close();
  if (c.ConnManager) (void)c.ConnManager->Close();
  if (c.Peerstore) (void)c.Peerstore->Close();
}

// Runs before anything is built, so a refusal here leaves only the components already in the
// record to close.
Status validate(const Config& c) {
  if (c.Insecure) {
    // A plaintext exchange neither encrypts nor authenticates: no node is built with it.
    nodeLog().Errorf("refusing to build a libp2p node with an insecure configuration");
    return Error::New("cannot build a node with an insecure libp2p configuration");
  }
  if (c.EnableAutoRelay && !c.Relay) return Error::New("cannot enable autorelay; relay is not enabled");
  // dynamic_cast gives null both for a missing resource manager and for one without the limiter
  // interface; either way the comparison is skipped.
  if (auto* limiter = dynamic_cast<const connmgr::GetConnLimiter*>(c.ResourceManager.get());
      limiter && c.ConnManager) {
    // A conflict between the two limits is only logged; the node is still built.
    if (auto st = c.ConnManager->CheckLimit(*limiter); !st.ok()) {
      nodeLog().Warnf("rcmgr limit conflicts with connmgr limit: {}", st.error().Message());
    }
  }
  if (!c.PSK.empty() && c.ShareTCPListener) return Error::New("cannot use shared TCP listener with PSK");
  return {};
}

Result<std::shared_ptr<swarm::Swarm>> buildSwarm(const Config& c, std::shared_ptr<event::Bus> bus, bool metrics) {
  // NewWithoutDefaults can get here with fields unset, so the required ones are checked instead of
  // assumed.
  if (!c.Peerstore) return Error::New("no peerstore specified");
  if (pnet::ForcePrivateNetwork() && c.PSK.empty()) {
    nodeLog().Errorf(
        "tried to create a libp2p node with no Private Network Protector but usage of Private Networks is forced "
        "by the environment");
    return pnet::ErrNotInPrivateNetwork;
  }
  if (!c.PeerKey) return Error::New("no peer key specified");
  auto pub = c.PeerKey->GetPublic();
  // The peer ID is derived from the public key, never configured separately, so ID and key can't
  // disagree. Both keys are stored under that ID before the swarm is created with the same
  // peerstore.
  VTRY_ASSIGN(auto id, peer::IDFromPublicKey(*pub));
  VTRY(c.Peerstore->AddPrivKey(id, c.PeerKey));
  VTRY(c.Peerstore->AddPubKey(id, pub));
  // A copy, because the record is const and stays in use after the swarm is built.
  std::vector<swarm::Option> opts = c.SwarmOpts;
  opts.push_back(swarm::WithUDPBlackHoleSuccessCounter(c.UDPBlackHoleSuccessCounter));
  opts.push_back(swarm::WithIPv6BlackHoleSuccessCounter(c.IPv6BlackHoleSuccessCounter));
  if (c.Reporter) opts.push_back(swarm::WithMetrics(c.Reporter));
  if (c.ConnectionGater) opts.push_back(swarm::WithConnectionGater(c.ConnectionGater));
  // Zero means the caller set no timeout; the option is then left out and the swarm keeps its own
  // value.
  if (c.DialTimeout != util::Duration::zero()) opts.push_back(swarm::WithDialTimeout(c.DialTimeout));
  if (c.ResourceManager) opts.push_back(swarm::WithResourceManager(c.ResourceManager));
  if (c.MultiaddrResolver) opts.push_back(swarm::WithMultiaddrResolver(c.MultiaddrResolver));
  if (c.DialRanker) opts.push_back(swarm::WithDialRanker(c.DialRanker));
  if (metrics && !c.DisableMetrics) {
    opts.push_back(swarm::WithMetricsTracer(swarm::NewMetricsTracer({swarm::WithRegisterer(c.PrometheusRegisterer)})));
  }
  return swarm::Swarm::New(id, c.Peerstore, std::move(bus), std::move(opts));
}

std::vector<network::ProtocolID> muxerIDs(const Config& c) {
  std::vector<network::ProtocolID> ids;
  for (const auto& m : c.Muxers) ids.push_back(m.ID);
  return ids;
}

// Called with the node's key for its own transports, and again with a dialer's key for each
// transport a dial-back dialer rebuilds. The key must be the one the resulting transports will
// present.
Result<std::shared_ptr<transport::Upgrader>> buildUpgrader(const Config& c, const crypto::PrivKeyPtr& key) {
  std::vector<std::shared_ptr<sec::SecureTransport>> secs;
  const auto ids = muxerIDs(c);
  for (const auto& s : c.SecurityTransports) {
    VTRY_ASSIGN(auto t, s.Constructor(s.ID, key, ids));
    secs.push_back(std::move(t));
  }
  if (secs.size() != c.SecurityTransports.size()) return Error::New("inconsistent length for security transports");
  std::optional<pnet::PSK> psk;
  // An empty PSK is passed on as no value at all, so the upgrader can tell a public network from a
  // private one.
  if (!c.PSK.empty()) psk = c.PSK;
  return upgrader::New(std::move(secs), c.Muxers, psk, c.ResourceManager, c.ConnectionGater);
}

std::vector<multiaddr::Multiaddr> publicOnly(std::vector<multiaddr::Multiaddr> addrs) {
  std::erase_if(addrs, [](const multiaddr::Multiaddr& m) { return !multiaddr::IsPublicAddr(m); });
  return addrs;
}

// Everything NewNode has built so far; a failure releases it in reverse order.
class nodeBuild {
 public:
  // Keeps a reference to the record, so the record must outlive this object; NewNode holds both
  // and destroys the builder first.
  explicit nodeBuild(Config& c) : c_(c), app_(std::make_unique<nodeApp>()) { app_->hook = c.StepHook; }
  ~nodeBuild() {
    // run() moves app_ into the finished node, so a null app_ means success and nothing may be
    // released here. After a failure app_ is still set and the teardown below runs.
    if (!app_) return;
    app_->stopAll();
    if (host_) {
      (void)app_->step("close host");
      (void)host_->Close();  // closes the record's components (and the AutoNAT v2 dialer) too
    } else {
      // Set only between creating the dialer and NewHost succeeding; a failure in between is
      // closed here.
      if (v2Dialer_) (void)v2Dialer_->Close();
      closeRecord(c_);
    }
  }

  Result<NodePtr> run();

 private:
  Status build();
  Status buildTransports();
  Status start();
  Status attachAutoNAT();
  autonat::DialBackDialerParams dialerParams() const;
  Result<std::shared_ptr<network::Network>> dialBackDialer();
  Result<std::shared_ptr<host::Host>> autoNATv2Dialer();
  Status listen();

  // The caller's record, not a copy: fallback components in it are closed through this reference
  // when the build fails.
  Config& c_;
  std::unique_ptr<nodeApp> app_;
  std::shared_ptr<event::Bus> bus_;
  std::array<uint8_t, 32> srk_{}, tokenKey_{};
  std::shared_ptr<transport::Upgrader> upgrader_;
  std::shared_ptr<basichost::BasicHost> host_;
  std::shared_ptr<routedhost::RoutedHost> routed_;
  std::shared_ptr<host::Host> v2Dialer_;  // until the host owns it
  // These point into c_.Transports, so that vector must not be changed while the builder exists.
  std::vector<const TransportRegistration*> builtOthers_;  // built transports other than QUIC
  bool quicBuilt_ = false;
};

// Each part needs earlier ones: the swarm takes the event bus, the transports take the QUIC
// manager and the swarm, and the host takes the swarm with its transports added. Any error returns
// at once and leaves the destructor to undo what was recorded, so a part with a stop step must
// record it as soon as it exists.
Status nodeBuild::build() {
  VTRY(app_->step("event bus"));
  // The registerer can be null when metrics are disabled or defaults weren't filled, so the
  // process-wide registry stands in before the reference is bound.
  prometheus::Registry& reg =
      c_.PrometheusRegisterer ? *c_.PrometheusRegisterer : util::DefaultMetricsRegistry();
  bus_ = eventbus::NewBus({eventbus::WithMetricsTracer(eventbus::NewMetricsTracer({eventbus::WithRegisterer(reg)}))});

  VTRY(app_->step("keys"));
  if (!c_.PeerKey) return Error::New("no peer key specified");
  VTRY_ASSIGN(srk_, PrivKeyToStatelessResetKey(*c_.PeerKey));
  VTRY_ASSIGN(tokenKey_, PrivKeyToTokenGeneratorKey(*c_.PeerKey));

  VTRY(app_->step("quic reuse"));
  if (!c_.QUICReuse.empty()) {
    // If several factories were registered, the last one wins and the others are never called.
    VTRY_ASSIGN(app_->quic, c_.QUICReuse.back()(srk_, tokenKey_));
  } else {
    quicreuse::ConnManagerOptions qo;
    qo.enableMetrics = !c_.DisableMetrics;
    qo.registerer = c_.PrometheusRegisterer;
    VTRY_ASSIGN(app_->quic, quicreuse::ConnManager::New(srk_, tokenKey_, std::move(qo)));
  }
  // The step captures the raw nodeApp pointer. That stays valid when ownership passes to the
  // finished node, since moving the unique_ptr doesn't move the object. Recording this step before
  // the swarm's makes the manager close after the swarm.
  app_->stops.push_back({"stop quic reuse", [a = app_.get()] { (void)a->quic->Close(); }});

  VTRY(app_->step("swarm"));
  VTRY_ASSIGN(app_->swarm, buildSwarm(c_, bus_, true));
  app_->stops.push_back({"stop swarm", [a = app_.get()] { (void)a->swarm->Close(); }});

  VTRY(buildTransports());

  VTRY(app_->step("host"));
  basichost::HostOpts ho;
  ho.EventBus = bus_;
  ho.ConnManager = c_.ConnManager;
  ho.AddrsFactory = c_.AddrsFactory;
  ho.NATManager = c_.NATManager;
  ho.EnablePing = !c_.DisablePing;
  ho.UserAgent = c_.UserAgent;
  ho.ProtocolVersion = c_.ProtocolVersion;
  ho.EnableHolePunching = c_.EnableHolePunching;
  ho.HolePunchingOptions = c_.HolePunchingOptions;
  ho.EnableMetrics = !c_.DisableMetrics;
  ho.PrometheusRegisterer = c_.PrometheusRegisterer;
  ho.DisableIdentifyAddressDiscovery = c_.DisableIdentifyAddressDiscovery;
  if (!c_.SeqFloorFile.empty()) {
    VTRY_ASSIGN(ho.RecordSeqFloor, OpenSeqFloorFile(c_.SeqFloorFile));
  }
  if (c_.EnableAutoNATv2) {
    VTRY(app_->step("autonat v2 dialer"));
    // Kept in a member, not a local, so that the destructor can close it if creating the host
    // fails.
    VTRY_ASSIGN(v2Dialer_, autoNATv2Dialer());
    ho.EnableAutoNATv2 = true;
    ho.AutoNATv2Dialer = v2Dialer_;
  }
  VTRY_ASSIGN(host_, basichost::BasicHost::NewHost(app_->swarm, &ho));
  v2Dialer_.reset();  // the host's now, whether AutoNAT v2 took it or its creation closed it

  if (c_.Relay) {
    VTRY(app_->step("relay client"));
    // Needs the upgrader that buildTransports made, so relay can't be added before the transports.
    VTRY_ASSIGN(app_->relayClient, circuitv2::client::AddTransport(*host_, upgrader_));
  }
  if (c_.EnableAutoRelay) {
    VTRY(app_->step("autorelay"));
    std::vector<autorelay::Option> ao;
    if (!c_.DisableMetrics) {
      ao.push_back(autorelay::WithMetricsTracer(
          autorelay::NewMetricsTracer({autorelay::WithRegisterer(c_.PrometheusRegisterer)})));
    }
    ao.insert(ao.end(), c_.AutoRelayOpts.begin(), c_.AutoRelayOpts.end());
    // Only created here. start() starts it after listening has succeeded, and its stop step,
    // recorded after the swarm's, closes it while the swarm is still open.
    VTRY_ASSIGN(app_->autoRelay, autorelay::NewAutoRelay(host_, std::move(ao)));
    app_->stops.push_back({"stop autorelay", [a = app_.get()] { (void)a->autoRelay->Close(); }});
  }
  if (c_.Routing) {
    VTRY(app_->step("routed host"));
    VTRY_ASSIGN(auto r, c_.Routing(*host_));
    // VTRY_ASSIGN handles a reported error; this catches a constructor that reports success but
    // returns null, before Wrap takes it.
    if (!r) return Error::New("routing constructor returned no peer routing");
    routed_ = routedhost::Wrap(host_, std::move(r));
  }
  return {};
}

Status nodeBuild::buildTransports() {
  VTRY(app_->step("upgrader"));
  VTRY_ASSIGN(upgrader_, buildUpgrader(c_, c_.PeerKey));
  TransportDeps deps;
  deps.key = c_.PeerKey;
  deps.upgrader = upgrader_;
  deps.rcmgr = c_.ResourceManager;
  deps.gater = c_.ConnectionGater;
  deps.psk = c_.PSK;
  deps.quicReuse = app_->quic.get();
  if (c_.ShareTCPListener) {
    // When the record has no resource manager, the null-object manager is passed, so the shared
    // listener always receives one.
    deps.sharedTcp = tcpreuse::ConnMgr::New(tcpreuse::ReuseportIsAvailable(), c_.ConnectionGater,
                                            c_.ResourceManager ? c_.ResourceManager
                                                               : network::NullResourceManager::Get());
  }
  app_->listenUDP = makeListenUDP(app_->swarm, app_->quic.get());
  deps.listenUDP = app_->listenUDP;
  for (const auto& reg : c_.Transports) {
    VTRY(app_->step("transport " + reg.constructor.name));
    VTRY_ASSIGN(auto t, reg.constructor.build(deps, reg.options));
    // A null transport is neither added to the swarm nor remembered, so dial-back dialers won't
    // try to rebuild it.
    if (!t) continue;
    VTRY(app_->swarm->AddTransport(t));
    // This text must equal the name QUICTransport gives itself. Otherwise QUIC would land in
    // builtOthers_, and a dial-back dialer would build it through dependencies that carry no QUIC
    // manager.
    if (reg.constructor.name == "quic") {
      quicBuilt_ = true;
    } else {
      builtOthers_.push_back(&reg);
    }
  }
  return {};
}

// The caller's own addresses must each listen when a built transport takes them; the
// default set listens when any one of them does.
Status nodeBuild::listen() {
  if (c_.ListenAddrs.empty()) return {};
  if (c_.listenAddrsDefaulted) return app_->swarm->Listen(c_.ListenAddrs);
  // Counts the addresses that listen. Given one TCP and one webrtc-direct address on a node with
  // the default transports, TCP listens, the other is logged, and the count of 1 means success.
  // With only the webrtc-direct address it stays 0 and the swarm's answer is returned.
  size_t listening = 0;
  for (const auto& a : c_.ListenAddrs) {
    if (!app_->swarm->TransportForListening(a)) {
      nodeLog().Warnf("no transport of this node listens on {}", a.String());
      continue;
    }
    // Listening one address at a time lets the error name the address that failed, and stops at
    // the first failure.
    const multiaddr::Multiaddr one[] = {a};
    if (auto st = app_->swarm->Listen(one); !st.ok()) {
      return Error::Wrap(fmt::format("failed to listen on {}", a.String()), st.error());
    }
    ++listening;
  }
  // None taken at all: the swarm's own refusal.
  return listening > 0 ? Status{} : app_->swarm->Listen(c_.ListenAddrs);
}

// Listening comes first, so a failure there leaves both autorelay and the host unstarted.
Status nodeBuild::start() {
  VTRY(app_->step("listen"));
  VTRY(listen());
  if (app_->autoRelay) {
    VTRY(app_->step("autorelay start"));
    app_->autoRelay->Start();
  }
  VTRY(app_->step("host start"));
  host_->Start();
  return {};
}

// Describes the node's transports so that a dialer can build its own set. QUIC is passed as a
// flag, the others as factories that build again from their registrations.
autonat::DialBackDialerParams nodeBuild::dialerParams() const {
  autonat::DialBackDialerParams p;
  p.quic = quicBuilt_;
  p.psk = c_.PSK;
  p.gater = c_.ConnectionGater;
  p.rcmgr = c_.ResourceManager;
  const Config* c = &c_;
  for (const TransportRegistration* reg : builtOthers_) {
    // The factory captures plain pointers to the record and one of its registrations, so it must
    // run while the record exists. It leaves quicReuse, listenUDP and sharedTcp unset, which keeps
    // the dialer off the node's own sockets.
    p.otherTransports.push_back([c, reg](const crypto::PrivKeyPtr& key) -> Result<std::shared_ptr<transport::Transport>> {
      VTRY_ASSIGN(auto up, buildUpgrader(*c, key));
      TransportDeps d;
      d.key = key;
      d.upgrader = up;
      d.rcmgr = c->ResourceManager;
      d.gater = c->ConnectionGater;
      d.psk = c->PSK;
      return reg->constructor.build(d, reg->options);
    });
  }
  return p;
}

Result<std::shared_ptr<network::Network>> nodeBuild::dialBackDialer() { return autonat::NewDialBackDialer(dialerParams()); }

// Dial backs run on the dialer's own swarm and sockets; they are checked against this
// node's black-hole counters, but their outcomes (chosen by whoever asked) never count.
Result<std::shared_ptr<host::Host>> nodeBuild::autoNATv2Dialer() {
  auto p = dialerParams();
  p.readOnlyUDPBlackHole = c_.UDPBlackHoleSuccessCounter;
  p.readOnlyIPv6BlackHole = c_.IPv6BlackHoleSuccessCounter;
  VTRY_ASSIGN(auto net, autonat::NewDialBackDialer(std::move(p)));
  auto h = blankhost::NewBlankHost(net);
  // The new network has no other owner yet, so it must be closed here before the error returns.
  if (!h) {
    (void)net->Close();
    return Error::New("failed to create the autonat v2 dialer host");
  }
  return std::shared_ptr<host::Host>(std::move(h));
}

// Runs after the host has started. The dialer for the service is separate from the AutoNAT v2 one
// and gets no black-hole counters.
Status nodeBuild::attachAutoNAT() {
  const auto& ac = c_.AutoNATConfig;
  std::vector<autonat::Option> opts;
  // The host is captured as a raw pointer because it will own the AutoNAT object holding this
  // function; a shared pointer would keep the two alive forever.
  opts.push_back(autonat::UsingAddresses([h = host_.get(), f = c_.AddrsFactory] {
    auto all = h->AllAddrs();
    // The filter runs after the address factory, so a non-public address the factory adds is
    // dropped as well.
    return publicOnly(f ? f(all) : std::move(all));
  }));
  if (!c_.DisableMetrics) {
    opts.push_back(autonat::WithMetricsTracer(autonat::NewMetricsTracer({autonat::WithRegisterer(c_.PrometheusRegisterer)})));
  }
  // A zero interval leaves out both throttling options, so a per-peer limit set without an
  // interval isn't passed on.
  if (ac.ThrottleInterval != util::Duration::zero()) {
    opts.push_back(autonat::WithThrottling(ac.ThrottleGlobalLimit, ac.ThrottleInterval));
    opts.push_back(autonat::WithPeerThrottling(ac.ThrottlePeerLimit));
  }
  std::shared_ptr<network::Network> dialer;
  if (ac.EnableService) {
    VTRY(app_->step("autonat dialer"));
    VTRY_ASSIGN(dialer, dialBackDialer());
    opts.push_back(autonat::EnableService(dialer));
  }
  if (ac.ForceReachability) opts.push_back(autonat::WithReachability(*ac.ForceReachability));
  // Not wrapped in VTRY, because returning here would leave the dialer open. A hook error instead
  // goes through the same failure path as an AutoNAT error.
  Status hooked = app_->step("autonat");
  auto an = hooked.ok() ? autonat::New(*host_, std::move(opts)) : Result<std::unique_ptr<autonat::AutoNAT>>(hooked.error());
  if (!an) {
    // A dialer that AutoNAT never took is closed here: nothing else would.
    if (dialer) (void)dialer->Close();
    return Error::Wrap("autonat init failed", an.error());
  }
  host_->SetAutoNat(std::shared_ptr<host::AutoNAT>(std::move(*an)));
  return {};
}

Result<NodePtr> nodeBuild::run() {
  VTRY(build());
  VTRY(start());
  VTRY(attachAutoNAT());
  // Moving app_ out is what disarms the destructor, so it happens only in these returns, after
  // each step has succeeded.
  if (routed_) return NodePtr(std::make_shared<closableRoutedHost>(std::move(app_), host_, routed_));
  return NodePtr(std::make_shared<closableBasicHost>(std::move(app_), host_));
}

}  // namespace

closableNode::closableNode(std::unique_ptr<nodeApp> app, std::shared_ptr<basichost::BasicHost> h,
                           std::shared_ptr<host::Host> front)
    : app_(std::move(app)), h_(std::move(h)), front_(std::move(front)) {}

// Dropping the last handle closes the node; after an explicit Close this does nothing more.
closableNode::~closableNode() { (void)Close(); }

Status closableNode::Close() {
  // Concurrent callers wait until the first has finished, and later ones skip the body, so they
  // all return the same stored result.
  std::call_once(closed_, [this] {
    app_->stopAll();
    (void)app_->step("close host");
    closeResult_ = front_->Close();  // a routed host closes the basic host it wraps
  });
  return closeResult_;
}

// The reference points into the node's own state, so it is valid only as long as the node is; copy
// the function to keep it longer.
const ListenUDPFunc& closableNode::ListenUDP() const { return app_->listenUDP; }

// The same host serves as the inner host and as the front that Close closes; the routed variant
// passes its wrapper as the front.
closableBasicHost::closableBasicHost(std::unique_ptr<nodeApp> app, std::shared_ptr<basichost::BasicHost> h)
    : closableNode(std::move(app), h, h) {}

closableRoutedHost::closableRoutedHost(std::unique_ptr<nodeApp> app, std::shared_ptr<basichost::BasicHost> h,
                                       std::shared_ptr<routedhost::RoutedHost> r)
    : closableNode(std::move(app), std::move(h), r), r_(r) {}

// Takes the record by value and is responsible for its components even on failure. Before the
// builder exists they are closed here; from then on its destructor does it.
Result<NodePtr> NewNode(Config cfg) {
  if (Status st = validate(cfg); !st.ok()) {
    closeRecord(cfg);
    return st.error();
  }
  // One set of collectors serves every node of the process, whichever manager it runs:
  // a second registration changes nothing.
  if (!cfg.DisableMetrics) {
    rcmgr::MustRegisterWith(cfg.PrometheusRegisterer ? *cfg.PrometheusRegisterer : util::DefaultMetricsRegistry());
  }
  nodeBuild b(cfg);
  return b.run();
}

// Applies only the given options. Fields that are still missing surface as errors during the
// build, for example "no peer key specified" from the keys step.
Result<NodePtr> NewWithoutDefaults(std::vector<Option> opts) {
  Config cfg;
  VTRY(cfg.Apply(opts));
  return NewNode(std::move(cfg));
}

// FillDefaults goes at the end so that its tests see everything the caller set.
Result<NodePtr> New(std::vector<Option> opts) {
  opts.push_back(FillDefaults());
  return NewWithoutDefaults(std::move(opts));
}

}  // namespace p2p::config
