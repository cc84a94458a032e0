// The default option values, the fallback table that FillDefaults walks, and the
// transport and security constructors the defaults name.
#include <atomic>

#include "util/log_sink.h"
#include "util/metrics/registry.h"
#include "p2pstack/config/config.h"
#include "p2pstack/config/service_limits.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/connmgr/connmgr.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/security/noise/noise.h"
#include "p2pstack/p2p/security/tls/transport.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "p2pstack/p2p/transport/tcp/transport.h"

namespace p2p::config {

namespace util = vantle::util;
using util::Result;
using util::Status;

namespace {

// The logger is built on the first call, and C++ makes that initialisation thread-safe, so code
// that runs early can log without depending on the initialisation order of source files.
const util::Logger& defaultsLog() {
  static const util::Logger l("p2p-config");
  return l;
}

// QUICTransport names this tag as its option type and QUICDatagrams stamps it on the option it
// returns, so both must use the one constant. A value stored under it must hold a
// libp2pquic::Option, because the QUIC builder casts it back to that type.
constexpr const char* kQUICOptionType = "libp2pquic.Option";

// The web transports come with later work: their entries build nothing and say so once.
TransportConstructor notBuiltYet(const char* name) {
  // The flag sits behind a shared_ptr because the constructor record is copied around while an
  // atomic can't be copied; every copy then shares one flag.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return TransportConstructor{
      name, "", [name, logged](const TransportDeps&, const std::vector<std::any>&)
                    -> Result<std::shared_ptr<transport::Transport>> {
        // exchange returns the previous value, so when several nodes build at once only one of
        // them sees false and logs.
        if (!logged->exchange(true)) defaultsLog().Debugf("{} transport is not part of this build; skipped", name);
        // A null transport without an error means there is nothing to add: buildTransports skips
        // it and carries on, where an error would fail the whole node.
        return std::shared_ptr<transport::Transport>();
      }};
}

}  // namespace

TransportConstructor TCPTransport() {
  return TransportConstructor{
      "tcp", "", [](const TransportDeps& d, const std::vector<std::any>&) -> Result<std::shared_ptr<transport::Transport>> {
        // buildTransports fills in d.sharedTcp only when ShareTCPListener is set. The dial-back
        // dialers leave it unset, so they don't touch the node's shared listener.
        VTRY_ASSIGN(auto t, tcp::TcpTransport::New(d.upgrader, d.rcmgr, d.sharedTcp));
        return std::shared_ptr<transport::Transport>(t);
      }};
}

TransportConstructor QUICTransport() {
  return TransportConstructor{
      "quic", kQUICOptionType,
      [](const TransportDeps& d, const std::vector<std::any>& opts) -> Result<std::shared_ptr<transport::Transport>> {
        std::vector<libp2pquic::Option> qo;
        // any_cast by value throws std::bad_any_cast on another type instead of returning an
        // error, so each option must hold exactly this type.
        for (const auto& o : opts) qo.push_back(std::any_cast<libp2pquic::Option>(o));
        // d.quicReuse is a borrowed pointer. nodeApp owns the manager and closes it after the
        // swarm that uses this transport.
        return libp2pquic::NewTransport(d.key, d.quicReuse, d.psk, d.gater, d.rcmgr, std::move(qo));
      }};
}

TransportConstructor WebSocketTransport() {
  // The static makes the log-once flag last for the whole process: each call returns a copy
  // sharing the same flag. Without it, every call would create a new flag and the message would
  // repeat for each node.
  static const TransportConstructor c = notBuiltYet("websocket");
  return c;
}
TransportConstructor WebTransportTransport() {
  static const TransportConstructor c = notBuiltYet("webtransport");
  return c;
}
TransportConstructor WebRTCDirectTransport() {
  static const TransportConstructor c = notBuiltYet("webrtc-direct");
  return c;
}

TransportOption QUICDatagrams() { return TransportOption{kQUICOptionType, libp2pquic::WithDatagrams()}; }

// Nothing is built here. The returned function runs in buildUpgrader with the key that upgrader is
// for, which is how a dial-back dialer gets security transports bound to its own key instead of
// the node's.
SecurityConstructor TLSSecurity() {
  return [](const network::ProtocolID& id, const crypto::PrivKeyPtr& key,
            const std::vector<network::ProtocolID>& muxers) -> Result<std::shared_ptr<sec::SecureTransport>> {
    VTRY_ASSIGN(auto t, libp2ptls::Transport::New(id, key, muxers));
    return std::shared_ptr<sec::SecureTransport>(t);
  };
}

SecurityConstructor NoiseSecurity() {
  return [](const network::ProtocolID& id, const crypto::PrivKeyPtr& key,
            const std::vector<network::ProtocolID>& muxers) -> Result<std::shared_ptr<sec::SecureTransport>> {
    VTRY_ASSIGN(auto t, noise::Transport::New(id, key, muxers));
    return std::shared_ptr<sec::SecureTransport>(t);
  };
}

// TLS is listed before Noise, and buildUpgrader hands security transports on in the order the
// record holds them, so reordering this list can change what is offered first.
const Option& DefaultSecurityChain() {
  static const Option o = ChainOptions({SecurityOption(std::string(libp2ptls::kID), TLSSecurity()),
                                        SecurityOption(std::string(noise::ID), NoiseSecurity())});
  return o;
}

const Option& DefaultMuxerOption() {
  static const Option o = Muxer(std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport());
  return o;
}

// The datagram setting is read when the option is applied, not when this static is built. One
// shared option can therefore serve nodes with different settings, but the setting must already be
// in the record by then.
const Option& QUICTransportOption() {
  static const Option o = [](Config& c) -> Status {
    if (c.QUICDatagramsEnabled) return Transport(QUICTransport(), {QUICDatagrams()})(c);
    return Transport(QUICTransport())(c);
  };
  return o;
}

// buildTransports goes through the record in list order. Of these entries only TCP and QUIC yield
// a transport; the other three return null.
const Option& DefaultTransportChain() {
  static const Option o = ChainOptions({Transport(TCPTransport()), QUICTransportOption(),
                                        Transport(WebSocketTransport()), Transport(WebTransportTransport()),
                                        Transport(WebRTCDirectTransport())});
  return o;
}

// Chosen when a PSK is set. QUIC, WebTransport and WebRTC are left out, and the WebSocket entry
// yields null, so TCP is the only transport such a node gets from this chain.
const Option& PrivateTransportChain() {
  static const Option o = ChainOptions({Transport(TCPTransport()), Transport(WebSocketTransport())});
  return o;
}

// Port 0 lets the system pick a free port for each address. The list also names protocols whose
// transports yield null here, so it can't be held to the rule that each address must listen.
const Option& DefaultListenAddrSet() {
  static const Option parse = ListenAddrStrings({
      "/ip4/0.0.0.0/tcp/0",
      "/ip4/0.0.0.0/udp/0/quic-v1",
      "/ip4/0.0.0.0/udp/0/quic-v1/webtransport",
      "/ip4/0.0.0.0/udp/0/webrtc-direct",
      "/ip6/::/tcp/0",
      "/ip6/::/udp/0/quic-v1",
      "/ip6/::/udp/0/quic-v1/webtransport",
      "/ip6/::/udp/0/webrtc-direct",
  });
  static const Option o = [](Config& c) -> Status {
    VTRY(parse(c));
    // Set only once the addresses are in the record. listen() reads it to hand the whole set to
    // the swarm in one call instead of failing on a single address.
    c.listenAddrsDefaulted = true;
    return {};
  };
  return o;
}

// The key is generated when the option is applied, so nodes sharing this static option still get
// different identities. Nothing here saves the key, so a node relying on it has a new peer ID on
// each run.
const Option& RandomIdentityOption() {
  static const Option o = [](Config& c) -> Status {
    VTRY_ASSIGN(auto keys, crypto::GenerateEd25519Key());
    return Identity(keys.priv)(c);
  };
  return o;
}

const Option& DefaultPeerstoreOption() {
  static const Option o = [](Config& c) -> Status {
    VTRY_ASSIGN(auto ps, peerstore::NewPeerstore());
    return Peerstore(ps)(c);
  };
  return o;
}

// Its table row tests RelayCustom rather than Relay, so a record that has Relay false on purpose,
// with RelayCustom set, isn't switched back on.
const Option& DefaultRelayOption() {
  static const Option o = EnableRelay();
  return o;
}

// A new manager per node, over the default table with the service limits, scaled to
// this machine.
const Option& DefaultResourceManagerOption() {
  static const Option o = [](Config& c) -> Status {
    VTRY_ASSIGN(auto rm, NewDefaultResourceManager());
    return ResourceManager(std::move(rm))(c);
  };
  return o;
}

const Option& DefaultConnManagerOption() {
  static const Option o = [](Config& c) -> Status {
    VTRY_ASSIGN(auto cm, connmgr::NewConnManager(160, 192));
    return ConnectionManager(cm)(c);
  };
  return o;
}

// The record gets only the address of the process-wide registry, so nodes that fall back to it
// share one registry and none of them owns it.
const Option& DefaultMetricsRegistryOption() {
  static const Option o = [](Config& c) { return PrometheusRegisterer(&util::DefaultMetricsRegistry())(c); };
  return o;
}

// Each application creates a new counter, so nodes don't share dial results. The AutoNAT v2 dialer
// later receives this same counter, but for reading only.
const Option& DefaultUDPBlackHoleOption() {
  static const Option o = [](Config& c) -> Status {
    VTRY_ASSIGN(auto counter, swarm::BlackHoleSuccessCounter::New(100, 5, "UDP"));
    return UDPBlackHoleSuccessCounter(counter)(c);
  };
  return o;
}

const Option& DefaultIPv6BlackHoleOption() {
  static const Option o = [](Config& c) -> Status {
    VTRY_ASSIGN(auto counter, swarm::BlackHoleSuccessCounter::New(100, 5, "IPv6"));
    return IPv6BlackHoleSuccessCounter(counter)(c);
  };
  return o;
}

namespace {

// Both members are plain function pointers, which captureless lambdas convert to. Holding a
// function instead of an Option means a default is built only when its row is used.
struct fallback {
  bool (*applies)(const Config&);
  const Option& (*option)();
};

// The fallback table, rows 1 to 13 in order; each test sees the record as the caller's
// options and the earlier rows left it.
const fallback kFallbackTable[] = {
    {[](const Config& c) { return c.Transports.empty() && c.ListenAddrs.empty(); }, DefaultListenAddrSet},
    {[](const Config& c) { return c.Transports.empty() && c.PSK.empty(); }, DefaultTransportChain},
    {[](const Config& c) { return c.Transports.empty() && !c.PSK.empty(); }, PrivateTransportChain},
    {[](const Config& c) { return c.Muxers.empty(); }, DefaultMuxerOption},
    {[](const Config& c) { return !c.Insecure && c.SecurityTransports.empty(); }, DefaultSecurityChain},
    {[](const Config& c) { return !c.PeerKey; }, RandomIdentityOption},
    {[](const Config& c) { return !c.Peerstore; }, DefaultPeerstoreOption},
    {[](const Config& c) { return !c.RelayCustom; }, DefaultRelayOption},
    {[](const Config& c) { return !c.ResourceManager; }, DefaultResourceManagerOption},
    {[](const Config& c) { return !c.ConnManager; }, DefaultConnManagerOption},
    {[](const Config& c) { return !c.DisableMetrics && !c.PrometheusRegisterer; }, DefaultMetricsRegistryOption},
    {[](const Config& c) { return !c.CustomUDPBlackHoleSuccessCounter && !c.UDPBlackHoleSuccessCounter; },
     DefaultUDPBlackHoleOption},
    {[](const Config& c) { return !c.CustomIPv6BlackHoleSuccessCounter && !c.IPv6BlackHoleSuccessCounter; },
     DefaultIPv6BlackHoleOption},
};

}  // namespace

// Dry run of FillDefaults on a copy, returning 1-based row numbers. With no transports, listen
// addresses or PSK, rows 1 and 2 apply and row 3 is skipped; with a PSK set, rows 1 and 3 apply
// and row 2 is skipped.
std::vector<int> FallbackRowsFor(const Config& start) {
  std::vector<int> rows;
  Config c = start;
  int row = 0;
  for (const auto& f : kFallbackTable) {
    ++row;
    if (!f.applies(c)) continue;
    rows.push_back(row);
    // The row is recorded before it is applied, so a row whose option fails is still reported, as
    // the last one.
    if (!c.Apply({f.option()}).ok()) break;
  }
  // Components the copy made are released here; the caller's stay untouched.
  if (c.ResourceManager && c.ResourceManager != start.ResourceManager) (void)c.ResourceManager->Close();
  if (c.ConnManager && c.ConnManager != start.ConnManager) (void)c.ConnManager->Close();
  if (c.Peerstore && c.Peerstore != start.Peerstore) (void)c.Peerstore->Close();
  return rows;
}

// Must be applied after the caller's options, as New does, or it would fill fields they were about
// to set. Row order matters too: rows 2 and 3 fill Transports, so running them before row 1 would
// make its test false and leave the node without default listen addresses.
Option FillDefaults() {
  return [](Config& c) -> Status {
    for (const auto& f : kFallbackTable) {
      if (!f.applies(c)) continue;
      if (Status st = c.Apply({f.option()}); !st.ok()) return st;
    }
    return {};
  };
}

}  // namespace p2p::config
