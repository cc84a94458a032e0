// Node construction: the configuration record every libp2p node is built from, the
// options that fill it, the fallback defaults, and New / NewWithoutDefaults / NewNode.
//
// A caller passes an ordered list of options to New, which appends FillDefaults and
// builds the node by direct calls in a fixed order (event bus, derived keys, QUIC socket
// manager, swarm, security, upgrader, transports, the AutoNAT v2 dialer node, basic host,
// relay client, AutoRelay, routed host),
// starts it (listen, AutoRelay, host) and attaches AutoNAT. Any failure releases what was
// built, in reverse order. The handle's Close runs the recorded stop steps in reverse
// (AutoRelay, swarm, QUIC socket manager) and then closes the host.
//
// Options are plain values, shareable between threads; applying a list to one record is
// single-threaded. New may be called from any thread, each call on its own record.
#pragma once

#include <sys/socket.h>

#include <any>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/fd.h"
#include "util/result.h"
#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/pnet/pnet.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/autorelay/options.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

namespace prometheus {
class Registry;
}
namespace p2p::sec {
class SecureTransport;
}
namespace p2p::swarm {
class BlackHoleSuccessCounter;
class Swarm;
class BandwidthReporter;
using Option = std::function<vantle::util::Status(Swarm&)>;
}
namespace p2p::quicreuse {
class ConnManager;
class NonQUICPacketConn;
}
namespace p2p::tcpreuse {
class ConnMgr;
}
namespace p2p::transport {
class Transport;
}
namespace p2p::network {
class MultiaddrDNSResolver;
}
namespace p2p::routing {
class PeerRouting;
}
namespace p2p::routedhost {
class RoutedHost;
}

namespace p2p::config {

struct Config;
using Option = std::function<vantle::util::Status(Config&)>;

// A UDP socket for a transport that shares the QUIC port: the shared one when the
// address is a QUIC listener's, else a socket of its own.
struct UDPPacketConn {
  std::unique_ptr<quicreuse::NonQUICPacketConn> shared;
  vantle::util::UniqueFd own;
};
using ListenUDPFunc =
    std::function<vantle::util::Result<UDPPacketConn>(const std::string& network, const sockaddr_storage& laddr)>;

// What a transport constructor may take; each is built once per node.
struct TransportDeps {
  crypto::PrivKeyPtr key;
  std::shared_ptr<transport::Upgrader> upgrader;
  std::shared_ptr<network::ResourceManager> rcmgr;
  std::shared_ptr<connmgr::ConnectionGater> gater;
  pnet::PSK psk;
  quicreuse::ConnManager* quicReuse = nullptr;
  std::shared_ptr<tcpreuse::ConnMgr> sharedTcp;
  ListenUDPFunc listenUDP;
};

// One option meant for one transport constructor, with the name of its type.
struct TransportOption {
  std::string type;
  std::any value;
};

// A transport constructor: its name, the type of the options it takes (empty: none),
// and the build itself, which gets only its own registration's options. A null
// transport means the constructor builds nothing in this build.
struct TransportConstructor {
  std::string name;
  std::string optionType;
  std::function<vantle::util::Result<std::shared_ptr<transport::Transport>>(const TransportDeps&,
                                                                           const std::vector<std::any>&)>
      build;
};

struct TransportRegistration {
  std::string group;  // "transportopt_<n>": the registration's own option group
  TransportConstructor constructor;
  std::vector<std::any> options;
};

using SecurityConstructor = std::function<vantle::util::Result<std::shared_ptr<sec::SecureTransport>>(
    const network::ProtocolID&, const crypto::PrivKeyPtr&, const std::vector<network::ProtocolID>& muxers)>;
struct Security {
  network::ProtocolID ID;
  SecurityConstructor Constructor;
};

using NATManagerC = std::function<std::unique_ptr<basichost::NATManager>(network::Network&)>;
// Makes the peer routing of a routed node from its host.
using RoutingC = std::function<vantle::util::Result<std::shared_ptr<routing::PeerRouting>>(host::Host&)>;
using QUICReuseC = std::function<vantle::util::Result<std::unique_ptr<quicreuse::ConnManager>>(
    const std::array<uint8_t, 32>& statelessResetKey, const std::array<uint8_t, 32>& tokenKey)>;

struct AutoNATConfig {
  std::optional<network::Reachability> ForceReachability;
  bool EnableService = false;
  int ThrottleGlobalLimit = 0;
  int ThrottlePeerLimit = 0;
  vantle::util::Duration ThrottleInterval{};
};

// The node configuration record. Every field starts empty; options fill it.
struct Config {
  std::string UserAgent;
  std::string ProtocolVersion;
  crypto::PrivKeyPtr PeerKey;
  std::vector<QUICReuseC> QUICReuse;
  std::vector<TransportRegistration> Transports;
  std::vector<upgrader::StreamMuxer> Muxers;
  std::vector<Security> SecurityTransports;
  bool Insecure = false;
  pnet::PSK PSK;
  vantle::util::Duration DialTimeout{};
  bool RelayCustom = false;
  bool Relay = false;
  std::vector<multiaddr::Multiaddr> ListenAddrs;
  // Set by the default listen set: there one address that listens suffices, while each
  // address a caller names must listen when a built transport takes it.
  bool listenAddrsDefaulted = false;
  basichost::AddrsFactory AddrsFactory;
  std::shared_ptr<connmgr::ConnectionGater> ConnectionGater;
  std::shared_ptr<connmgr::ConnManager> ConnManager;
  std::shared_ptr<network::ResourceManager> ResourceManager;
  NATManagerC NATManager;
  std::shared_ptr<peerstore::Peerstore> Peerstore;
  std::shared_ptr<swarm::BandwidthReporter> Reporter;
  std::shared_ptr<network::MultiaddrDNSResolver> MultiaddrResolver;
  bool DisablePing = false;
  // Set: the node is a routed host over the basic host, finding peers through it.
  RoutingC Routing;
  bool EnableAutoRelay = false;
  std::vector<autorelay::Option> AutoRelayOpts;
  p2p::config::AutoNATConfig AutoNATConfig;
  bool EnableHolePunching = false;
  std::vector<holepunch::Option> HolePunchingOptions;
  bool DisableMetrics = false;
  prometheus::Registry* PrometheusRegisterer = nullptr;
  network::DialRanker DialRanker;
  std::vector<swarm::Option> SwarmOpts;
  bool DisableIdentifyAddressDiscovery = false;
  // AutoNAT v2, dialing back from a node of its own that reads this node's black-hole
  // counters but never feeds them.
  bool EnableAutoNATv2 = false;
  std::shared_ptr<swarm::BlackHoleSuccessCounter> UDPBlackHoleSuccessCounter;
  bool CustomUDPBlackHoleSuccessCounter = false;
  std::shared_ptr<swarm::BlackHoleSuccessCounter> IPv6BlackHoleSuccessCounter;
  bool CustomIPv6BlackHoleSuccessCounter = false;
  bool ShareTCPListener = false;
  bool QUICDatagramsEnabled = false;
  // The file that keeps the floor of the signed peer record's sequence numbers (empty:
  // none), so that a restart with the clock set back still outnumbers old records.
  std::string SeqFloorFile;

  // Tests only: called with each build, start and AutoNAT step's name before it runs
  // (an error fails that step), and with each stop step's name ("stop ...").
  std::function<vantle::util::Status(std::string_view step)> StepHook;

  // Applies the options in order, skipping absent ones; stops at the first error.
  vantle::util::Status Apply(const std::vector<Option>& opts);
};

// ---- option constructors ----
Option ChainOptions(std::vector<Option> opts);
Option ListenAddrStrings(std::vector<std::string> addrs);
Option ListenAddrs(std::vector<multiaddr::Multiaddr> addrs);
Option Identity(crypto::PrivKeyPtr key);
Option SecurityOption(network::ProtocolID id, SecurityConstructor c);
Option Muxer(network::ProtocolID id, std::shared_ptr<network::Multiplexer> m);
Option Transport(TransportConstructor c, std::vector<TransportOption> opts = {});
Option EnableQUICDatagrams();
Option NATPortMap();
Option NATManager(NATManagerC c);
Option EnableNATService();
Option EnableHolePunching(std::vector<holepunch::Option> opts = {});
Option WithDialTimeout(vantle::util::Duration d);
Option EnableRelay();
Option ConnectionGater(std::shared_ptr<connmgr::ConnectionGater> g);
Option UDPBlackHoleSuccessCounter(std::shared_ptr<swarm::BlackHoleSuccessCounter> c);
Option IPv6BlackHoleSuccessCounter(std::shared_ptr<swarm::BlackHoleSuccessCounter> c);
Option AddrsFactory(basichost::AddrsFactory f);
Option ResourceManager(std::shared_ptr<network::ResourceManager> rm);
Option ConnectionManager(std::shared_ptr<connmgr::ConnManager> cm);
Option Peerstore(std::shared_ptr<peerstore::Peerstore> ps);
Option PrometheusRegisterer(prometheus::Registry* reg);
Option SeqFloorFile(std::string path);
Option FillDefaults();
// The fallback rows (1 to 13) FillDefaults would apply to a copy of `c`.
std::vector<int> FallbackRowsFor(const Config& c);

// ---- the transports and security transports of this build ----
TransportConstructor TCPTransport();
TransportConstructor QUICTransport();
// Not built yet: each builds nothing (logged once per process).
TransportConstructor WebSocketTransport();
TransportConstructor WebTransportTransport();
TransportConstructor WebRTCDirectTransport();
// Transport options, tagged with their types.
TransportOption QUICDatagrams();
SecurityConstructor TLSSecurity();
SecurityConstructor NoiseSecurity();

// ---- default option values (shared, read-only) ----
const Option& DefaultSecurityChain();
const Option& DefaultMuxerOption();
const Option& DefaultTransportChain();
const Option& QUICTransportOption();
const Option& PrivateTransportChain();
const Option& DefaultListenAddrSet();
const Option& RandomIdentityOption();
const Option& DefaultPeerstoreOption();
const Option& DefaultRelayOption();
const Option& DefaultResourceManagerOption();
const Option& DefaultConnManagerOption();
const Option& DefaultMetricsRegistryOption();
const Option& DefaultUDPBlackHoleOption();
const Option& DefaultIPv6BlackHoleOption();

// ---- the node handle ----
struct nodeApp;

// The node: every Host operation goes to its front host (the basic host, or the routed
// host over it); Close stops the recorded steps in reverse order, then closes the host.
class closableNode : public host::Host {
 public:
  ~closableNode() override;

  std::vector<multiaddr::Multiaddr> Addrs() override { return front_->Addrs(); }
  vantle::util::Status Close() override;
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return front_->ConnManager(); }
  vantle::util::Status Connect(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi) override {
    return front_->Connect(ctx, pi);
  }
  std::shared_ptr<event::Bus> EventBus() override { return front_->EventBus(); }
  peer::ID ID() const override { return front_->ID(); }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return front_->Mux(); }
  std::shared_ptr<network::Network> Network() override { return front_->Network(); }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(
      const vantle::util::ContextPtr& ctx, const peer::ID& p, std::span<const host::ProtocolID> protos) override {
    return front_->NewStream(ctx, p, protos);
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return front_->Peerstore(); }
  void RemoveStreamHandler(const host::ProtocolID& proto) override { front_->RemoveStreamHandler(proto); }
  void SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) override {
    front_->SetStreamHandler(proto, std::move(handler));
  }
  void SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override {
    front_->SetStreamHandlerMatch(proto, std::move(match), std::move(handler));
  }
  // The basic host's further operations (AllAddrs, IDService, GetAutoNat, ...).
  const std::shared_ptr<basichost::BasicHost>& BasicHost() const { return h_; }
  // The UDP listen function of this node (shares the QUIC socket of a QUIC listener).
  const ListenUDPFunc& ListenUDP() const;

 protected:
  closableNode(std::unique_ptr<nodeApp> app, std::shared_ptr<basichost::BasicHost> h,
               std::shared_ptr<host::Host> front);

 private:
  std::unique_ptr<nodeApp> app_;
  std::shared_ptr<basichost::BasicHost> h_;
  std::shared_ptr<host::Host> front_;
  std::once_flag closed_;
  vantle::util::Status closeResult_;
};

// The handle of a node without routing.
class closableBasicHost final : public closableNode {
 public:
  closableBasicHost(std::unique_ptr<nodeApp> app, std::shared_ptr<basichost::BasicHost> h);
};

// The handle of a node built with Routing: Connect and NewStream find peers through it.
class closableRoutedHost final : public closableNode {
 public:
  closableRoutedHost(std::unique_ptr<nodeApp> app, std::shared_ptr<basichost::BasicHost> h,
                     std::shared_ptr<routedhost::RoutedHost> r);
  const std::shared_ptr<routedhost::RoutedHost>& RoutedHost() const { return r_; }

 private:
  std::shared_ptr<routedhost::RoutedHost> r_;
};

using NodePtr = std::shared_ptr<closableNode>;

// Appends FillDefaults to the options and builds the node.
vantle::util::Result<NodePtr> New(std::vector<Option> opts = {});
// Applies the options to an empty record and builds the node; an option's error is
// returned unchanged and nothing is built.
vantle::util::Result<NodePtr> NewWithoutDefaults(std::vector<Option> opts);
// Validates, builds, starts and attaches AutoNAT; see the file comment.
vantle::util::Result<NodePtr> NewNode(Config cfg);

// The QUIC keys derived from the node key (HKDF-SHA256, no salt, a fixed label each).
vantle::util::Result<std::array<uint8_t, 32>> PrivKeyToStatelessResetKey(const crypto::PrivKey& key);
vantle::util::Result<std::array<uint8_t, 32>> PrivKeyToTokenGeneratorKey(const crypto::PrivKey& key);

}  // namespace p2p::config
