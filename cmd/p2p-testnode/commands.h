// The subcommands of p2p-testnode; each takes the arguments after its name and returns
// the exit status.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "util/wait_group.h"
#include "cmd/p2p-testnode/node.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"

namespace p2p::circuitv2::client {
class ReservationHolder;
}

namespace p2ptestnode {

// natmap PROTO PORT: discovers the gateway, maps PORT for PROTO ("tcp" or "udp"),
// prints "<external ip>:<external port>" on a line of its own, holds the mapping until
// SIGTERM or SIGINT, then deletes it. Fails (1) when no mapping was made.
int NatMap(int argc, char** argv);

// listen ADDR... [--connect ADDR [--ping-every D]] [--mdns SERVICE] [--holepunch
// [--announce ADDR...]] [--reserve RELAY-ADDR]: runs a host over QUIC and TCP that
// serves ping, prints each of its full addresses (with "/p2p/<id>") on a line, keeps a
// connection to the --connect peer open (a circuit address kept as a relayed one), with
// --ping-every pings it on a new stream every D ("ping <ms> ms via <remote addr>"), with
// --mdns announces itself and browses that service type (printing "found <id>
// <addr>..." for each peer reported), with --holepunch runs hole punching and prints
// each traced event ("event <type> <remote id> key=value...") and its log lines ("log
// ..."), announcing the --announce addresses in place of its own, with --reserve
// reserves on the relay (printed as reserve --hold prints it), with --autonatv2 serves
// AutoNAT v2 from its own dialer node, with --udp-blackhole N MIN uses that UDP
// black-hole counter, with --key FILE has the identity of the overlay key file (made if
// missing), and closes the host on SIGTERM or SIGINT. On the way out it prints
// "blackhole UDP <state> <success fraction>" with --udp-blackhole and, with --autonatv2,
// "closed sockets <n>" once the node is closed.
int Listen(int argc, char** argv);

// ping ADDR [-c N]: pings the peer N times (1 by default), printing each round trip
// ("0.123 ms"); exits 1 at the first failure.
int Ping(int argc, char** argv);

// relay ADDR... [--limit SECONDS BYTES] [--key FILE] [--ident ok|error|garbage] [--exchange]
// [--sessions accept|reject|silent]: runs a
// test relay (reservations with vouchers, circuits spliced, the given limit announced),
// prints its full addresses, serves until SIGTERM or SIGINT. With --key it has the
// identity of the key file (made if missing) and prints "peer <id>" first; with
// --ident it answers "/identification/1.0.0" with the asker's address as its
// connection shows it, with an error reply, or with text that is not JSON, printing
// each request as "ident-request <text> conn <connection id>". With --sessions it receives
// billing records on "/holepunch-session/1.0.0", printing "session: RECORD" for each
// (or "session-error: TEXT" for one that does not decode) and answering
// {"status":true}, {"status":false} or nothing (the stream closed without an answer).
int Relay(int argc, char** argv);
// Serves "/holepunch-session/1.0.0" as `relay --sessions MODE` does; false for an
// unknown mode.
bool ServeSessions(p2p::host::Host& host, std::string_view mode);

// overlay --plane dp|cp --key FILE --port N [--tunnel-addr CIDR] [--relay ADDR]...
// [--ident ADDR]... [--neighbor ID[=TUNNEL-IP][,DEVICE]]... [--bootstrap] [--public-addr]
// [--hub-listen HOST:PORT] [--print-id]: a stand-in plane node
// built by the plane's CreateNode under VANTLE_AGENT_ROOT (the key file made 0600 if
// missing; "dp-tun0" registered with the tunnel address when that interface exists).
// Prints "peer <id>", then "listen <addr>" and "addr <addr>" lines; holds a
// reservation on each --relay, with --public-addr prints "public <addr>" (or
// "public-error <text>") from the --ident servers, with --bootstrap keeps connected to
// the configuration's bootstrap peers; keeps a link-status and a stage record per
// --neighbor (DEVICE: its stored device name), printing "link <id> <status>" (offline,
// relay, relay limited, direct) as its connections change; serves the hole-punch hub at
// ws://HOST:PORT/ ("hub <url>"); prints "stream <proto> from <id>" for each inbound
// plane stream; --print-id prints the identity and exits.
int Overlay(int argc, char** argv);

// overlay --a2a [--nat-type N] [--nat-wait-ms MS] [--a2a-announce-ms MS]: the node takes the profile's identity
// (VANTLE_AGENT_ROOT; --key not needed), stores each --neighbor (ID=TUNNEL-IP) and
// --tunnel-addr in the profile, and runs the agent-to-agent protocol with a recording
// route manager ("route <action> <prefix>" lines) and N (default 0) as its NAT type,
// each detection taking MS (default 0) as a slow one would. Logs at debug level on
// standard output. With announceMs > 0 an extra announcement pass is triggered every MS,
// so that tests in real time need not wait out the 10 s period.
struct A2ARunner;
vantle::util::Result<std::string> A2AProfileKey();
std::shared_ptr<A2ARunner> StartA2A(const vantle::util::ContextPtr& ctx, vantle::util::WaitGroup& wg,
                                   p2p::host::Host& host, const std::vector<std::string>& neighbours,
                                   const std::string& tunnel, int natType, int natWaitMs, int announceMs = 0);
void StopA2A(std::shared_ptr<A2ARunner>& runner);

// a2a --key FILE --to ADDR TYPE [JSON]: connects to ADDR, sends one agent-to-agent
// message (JSON its payload) and prints "reply <message>" or "error <text>".
int A2A(int argc, char** argv);

// The overlay key file's bytes (a libp2p private-key protobuf), made 0600 if missing.
// overlay --relay-loop: starts the plane's relay loop with `relays` as its own list
// (adding one to `wg`), and a thread that takes the restart request back every 10 s,
// printing "restart requested"; the control plane reaches `controller` and prints
// "controller reached" after each relayed connect. The result's destruction joins the
// thread: destroy it after ctx has ended.
class OverlayRelayLoop;
using OverlayLinkStatus = std::function<std::optional<std::string>(const std::string& id)>;
std::shared_ptr<OverlayRelayLoop> StartOverlayRelayLoop(bool dataPlane, const vantle::util::ContextPtr& ctx,
                                                        p2p::host::Host& host, vantle::util::WaitGroup& wg,
                                                        const std::vector<std::string>& relays,
                                                        const std::vector<std::string>& neighbours,
                                                        const std::string& controller, OverlayLinkStatus status);

// overlay --holepunch [--exit-direct PEER] [--ping-relayed N] [--ping-direct N]: the
// data plane's relay-assisted hole punching with the --relay and --ident lists, a stage
// per --neighbor (the callback gets the neighbour's device name, `deviceNames`); prints
// "direct PEER via RELAY" from the success callback and
// "punch-ended PEER" as each task ends. --exit-direct routes all traffic to PEER, a
// directly connected exit (its public addresses get host routes past the tunnel while
// the runtime runs). --ping-relayed pings each neighbour N times through the first relay
// circuit that connects, before the punch; --ping-direct pings N times once the punch
// succeeded: "pings relayed|direct <n> median-us <us> failures <f> via <remote addr>".
// With --report [--device NAME] the plane's session reporter is fed by the success
// callback (`onDirect`), told of each neighbour whose link goes offline, and stopped on
// exit; SIGUSR1 closes the connections to the neighbours ("closed neighbour
// connections"), so that a test can have the pair punched again.
// Adds one to `wg`; destroy the result after ctx has ended and `wg` is done.
struct HolePunchFlags {
  std::vector<std::string> relays, idents, neighbours;
  std::map<std::string, std::string> deviceNames;  // neighbour ID -> its device name
  std::string tunnelAddr, exitDirect;
  int pingRelayed = 0, pingDirect = 0;
  int punchPauseSec = 0, punchDialLimitSec = 0;  // 0: the runtime's own
  std::function<void(const std::string& peer, const std::string& device, const std::string& relay)> onDirect;
};
class OverlayHolePunch;
std::shared_ptr<OverlayHolePunch> StartOverlayHolePunch(const vantle::util::ContextPtr& ctx, p2p::host::Host& host,
                                                        vantle::util::WaitGroup& wg, const HolePunchFlags& flags);
// relay --exchange: keeps each agent's last "/address-exchange/1.0.1" message, printing
// "exchange from ID: MESSAGE"; when two agents name each other, sends each the other's
// addresses (each followed by "/p2p/<id>"), printing "exchange to ID: MESSAGE".
void ServeExchange(p2p::host::Host& host);

vantle::util::Result<std::string> LoadOrMakeKey(const std::string& path);
vantle::util::Result<p2p::crypto::PrivKeyPtr> DecodeKey(const std::string& bytes);
// Serves "/identification/1.0.0" as `relay --ident MODE` does; false for an unknown mode.
bool ServeIdentification(p2p::host::Host& host, std::string_view mode);

// reserve RELAY-ADDR... [--listen ADDR] [--hold]: reserves on each relay and prints
// "<relay id> expiration <local time>"; with --hold also prints this node's circuit
// address through each relay and serves ping through them until SIGTERM or SIGINT.
int Reserve(int argc, char** argv);

// circuit-info ADDR: connects (relayed connections allowed) and prints each
// connection's "remote <addr>", "limited true|false" and, under a limit,
// "limit-duration <seconds>" and "limit-data <bytes>".
int CircuitInfo(int argc, char** argv);

// Reserves on the relay and prints "<relay id> expiration <local time>", then, with
// `printCircuits`, the node's circuit address through each of the relay's addresses.
bool ReserveOn(TestNode& n, const p2p::peer::AddrInfo& relay, bool printCircuits);
// ReserveOn, then keeps the reservation renewed, printing each new expiration; null
// when the first reservation failed.
std::shared_ptr<p2p::circuitv2::client::ReservationHolder> HoldReservation(TestNode& n,
                                                                           const p2p::peer::AddrInfo& relay);
// True for an address with a "/p2p-circuit" component.
bool IsCircuitAddr(const p2p::multiaddr::Multiaddr& m);
// Adds the TCP transport (TLS or Noise, yamux) to a test host's swarm (the hostile
// client's, which needs its raw transports).
vantle::util::Status AddTCPTransport(p2p::basichost::testing::Node& n);

// autonat ADDR [--connect ADDR]... [--service] [--dial-timeout S]: runs the AutoNAT
// tracker (and with --service the dial-back service) on a QUIC node; prints its
// addresses, inbound connections, reachability changes and "autonat" log lines.
int AutoNAT(int argc, char** argv);

// autonatv2 SERVER-ADDR ADDR... [--listen ADDR...]: a node with AutoNAT v2 (listening
// on the --listen addresses) connects to the server and asks it about each ADDR in
// turn, offering dial data; prints "result <addr> <reachability> <dial status>" or
// "error <addr> <text>" per address, its inbound connections and "autonatv2" log lines.
int AutoNATv2(int argc, char** argv);
// An option that turns AutoNAT v2 on.
p2p::config::Option WithAutoNATv2();

// --autorelay RELAY-ADDR... [--listen ADDR]: a node with the relay client that runs
// AutoRelay with these static relays (wanting all of them), tells itself it is
// private, prints "peer <id>", then each relayed address list it publishes as one
// line "relay-addrs: ADDR...", until SIGTERM or SIGINT.
int AutoRelay(int argc, char** argv);

// hostile identify|identify-flood|streams|silent-tcp ADDR N: opens N upgraded
// connections that never answer identify, N streams on one connection that stop inside
// their first message, or N TCP connections that never send a byte; prints
// "ready <opened>" and holds them until SIGTERM or SIGINT. identify-flood dials its N
// connections many at once and prints "ready 1" after the first, "made K" every 100
// and "done K" at the end, so that the target can be watched during the handshakes.
int Hostile(int argc, char** argv);

// cp-store --root DIR --controller ID [--ip A]: under VANTLE_AGENT_ROOT=DIR stores a
// provisioned agent's control-plane records (a new key; tunnel address A, by default
// 100.64.0.7/10; the controller ID at 100.64.0.1) and prints "agent <id>". Test only.
int CpStore(int argc, char** argv);

// cp-agent --root DIR --controller-addr ADDR: runs the control plane on those records,
// the controller's address (ADDR ends in /p2p/<id>) in its node's peer store; prints
// "mgmt-port <port>" and "cp enabled|disabled", then takes lines on standard input:
// "http METHOD URL [BODY]" (a controller request: "http <status> <body>" or
// "http-error <text>"), "cp enable|disable" and "resend" (ResendAnswer); for the
// bench, "bench-http N URL", "bench-dial N" (TCP connects to 100.64.0.1:8080 through
// the stack) and "bench-ping N"
// (the controller pinged on the plane's node) print "<verb> N <median us> <failures>";
// "toggle on|off" stands in for the service toggle (its counters, the pending wake
// restart dropped, then the plane), "cp-relays ADDR..." sets the plane's own relays
// ("cp-relays ok" or "cp-relays error <text>"), "conns ID" prints "conns <n>", the
// plane node's connections to that peer. It runs the plane's WAN watcher and
// wake restart ("wan tick" after each tick); SIGUSR2 records a wake ("wake
// recorded|ignored"), and each plane that
// comes up prints "cp up <n>". Also reached as "agent --cp".
int CpAgent(int argc, char** argv);
// The control plane of cp-agent, for cp-agent and agent --controller-addr: on the
// records cp-store left under the current root, its node given the controller's
// address (ADDR/p2p/ID; no discovery), the service-status hub printed ("service status
// TEXT") and the reporting task; enables the plane. The slot holds the plane's node of
// the moment.
using PlaneNodeSlot = std::shared_ptr<std::atomic<std::shared_ptr<p2p::host::Host>>>;
PlaneNodeSlot StartControllerLink(const p2p::peer::AddrInfo& controller);
// One magic-link resend through the controller: {"record": <the controller's reply,
// empty on failure>, "error": <the failure's text, "" without>}, one JSON line.
std::string ResendAnswer();
// agent --root DIR --port N --tun ADDR/LEN [--mtu N]: one agent's data plane under its
// own VANTLE_AGENT_ROOT (DIR): stores the tunnel port, the node record with the tunnel
// address (empty: none) and the MTU, enables the plane through the lifecycle, prints
// "peer <id>", "listen <addr>" lines and "ready"; on SIGTERM or SIGINT disables it,
// prints "disabled in <n> ms" and exits 0. An enable that fails prints "error <text>"
// and exits 1. Each --peer stores a neighbour (link started) whose connection the
// agent keeps to the given address, and every change of its link prints
// "link <short ID> <status> <endpoint>". The neighbour-left check runs as in the
// daemon; after each of its ticks the agent prints "neighbors" and the stored
// neighbours' IDs. --controller-addr ADDR/p2p/ID also runs the control plane on the
// records cp-store left in DIR (StartControllerLink).
int Agent(int argc, char** argv);
// agent-id --root DIR: prints the agent's peer ID alone on a line, creating the
// identity when there is none.
int AgentID(int argc, char** argv);
// The agent's event socket on the daemon's table with the "DP-" events, and a thread
// that runs one management command per line of standard input ("add-neighbor JSON",
// "edit-neighbor ID JSON", "delete-neighbor ID", "set-node JSON", "status", "resend"),
// answering each with one JSON line ({"status": true}, {"status": false, "error": text},
// the status record, or ResendAnswer's line).
vantle::util::Status ServeManagement();
// event --root DIR NAME [DATA]: sends one event to the agent of DIR and prints the
// reply as a JSON line; a failure adds "error <text>" and exits 1.
int Event(int argc, char** argv);

// ---- the DHT (relay --kad; overlay --dht, --mdns, --find-peer) ----

// relay --kad [--kad-peer ADDR]...: a server-mode DHT on the relay's host that answers
// FIND_NODE with the closest peers it knows, connected clients included; connects to
// each --kad-peer (the other servers) and prints "kad server". Destroy it before the
// host closes.
class KadServer;
std::shared_ptr<KadServer> StartKadServer(p2p::host::Host& host, const std::vector<std::string>& peers);
// overlay --find-peer ID: a DHT client on the node bootstraps from the connected
// servers (trying again for up to 30 s) and looks the peer up, printing "found <id>
// <addr>..." or "find-error <text>".
void FindPeerOnce(const vantle::util::ContextPtr& ctx, p2p::host::Host& host, const std::string& target);
// overlay --dht and --mdns: the plane's loops (each adds one to `wg`) over a peer
// table holding each --neighbor ID=TUNNEL-IP under its tunnel address and each --share
// SUBNET=ID under its subnet (the control plane: the --controller alone). Destroy the
// result after ctx has ended (it joins the loops' threads).
class DiscoveryRun;
std::shared_ptr<DiscoveryRun> StartDiscovery(bool dataPlane, const vantle::util::ContextPtr& ctx,
                                             p2p::host::Host& host, vantle::util::WaitGroup& wg, bool dht, bool mdns,
                                             const std::vector<std::string>& neighbours,
                                             const std::vector<std::string>& shares, const std::string& controller);

}  // namespace p2ptestnode
