// p2p-testnode: a test program of the libp2p stack, built with the tests and never
// installed. Each subcommand exercises one part of the stack against real peers or
// gateways in the tests' network namespaces.
//
//   p2p-testnode natmap PROTO PORT   map one port on the gateway, print its external
//                                    address, hold the mapping until SIGTERM
//   p2p-testnode listen ADDR... [--connect ADDR [--ping-every D]] [--natmap] [--mdns SERVICE]
//                      [--holepunch [--announce ADDR...]] [--reserve RELAY-ADDR]
//                      [--autonatv2] [--udp-blackhole N MIN] [--limits FILE] [--rcmgr-trace FILE]
//                      [--rcmgr-collect-every D]
//     (--natmap maps the listen ports on the home gateway; every address change
//     prints "addrs: ADDR..."; --holepunch prints each traced hole-punching event)
//                                    serve ping over QUIC and TCP until SIGTERM
//     (--limits: a limits file over the default limits, read again on SIGHUP;
//     --rcmgr-trace: the manager's trace file; --rcmgr-collect-every: its collection
//     period in place of a minute; SIGUSR1 prints what the manager holds;
//     "/vantle-test/sink/1.0.0" holds each stream unread; listen and agent let their
//     idle pool threads go on SIGRTMIN+1)
//   p2p-testnode flood ADDR [--key FILE] [--identities N] [--conns N] [--streams N]
//                     [--no-negotiate] [--write BYTES]
//                                    N identities (or FILE's key) with N connections
//                                    each, N sink streams (or raw ones) on each,
//                                    BYTES written on each; prints what was admitted
//                                    and refused, holds it all until SIGTERM
//   p2p-testnode ping ADDR [-c N]    ping a peer, one round trip per line
//   p2p-testnode autonat ADDR [--connect ADDR]... [--service] [--dial-timeout S]
//                                    run AutoNAT, report reachability changes
//   p2p-testnode autonatv2 SERVER-ADDR ADDR... [--listen ADDR...]
//                                    ask an AutoNAT v2 server about each address
//   p2p-testnode relay ADDR... [--limit SECONDS BYTES] [--key FILE] [--ident ok|error|garbage]
//                     [--reservation-ttl DURATION]   prints "reservation granted|renewed|lapsed ID"
//                                    run a test relay until SIGTERM
//   p2p-testnode overlay --plane dp|cp --key FILE --port N [...]
//                                    a stand-in plane's overlay node
//   p2p-testnode a2a --key FILE --to ADDR TYPE [JSON]
//                                    send one agent-to-agent message, print the reply
//   p2p-testnode reserve RELAY-ADDR... [--listen ADDR] [--hold]
//                                    reserve on relays, print each expiration
//   p2p-testnode circuit-info ADDR   what a (relayed) connection reports
//   p2p-testnode --autorelay RELAY-ADDR... [--listen ADDR]
//                                    a private node that keeps reservations with
//                                    these relays and prints its relayed addresses
//   p2p-testnode hostile identify|identify-flood|streams|silent-tcp ADDR N
//                                    open N silent connections or streams to a node
//                                    and hold them until SIGTERM
//   p2p-testnode guard [--register IFACE=PREFIX[,PREFIX...]]... ADDR...
//                                    what the overlay route guard says of each address
//   p2p-testnode ws-tail URL         print each WebSocket text message on a line
//   p2p-testnode cp-store --root DIR --controller ID [--ip A] [--dht]
//                                    a provisioned agent's control-plane records
//   p2p-testnode cp-agent --root DIR --controller-addr ADDR
//                                    the control plane on those records, commands on stdin
//   p2p-testnode agent --root DIR --port N --tun ADDR/LEN [--mtu N] [--peer ID=IP/LEN@ADDR]...
//                                    one agent's data plane, enabled until SIGTERM
//   p2p-testnode agent-id --root DIR  the agent's peer ID (made when there is none)
//   p2p-testnode event --root DIR NAME [DATA]  one event to that agent's socket
#include <cstdio>
#include <string_view>

#include "cmd/p2p-testnode/commands.h"
#include "cmd/p2p-testnode/guard_commands.h"
#include "cmd/p2p-testnode/rcmgr_commands.h"

namespace {

constexpr const char* kUsage =
    "usage: p2p-testnode natmap PROTO PORT\n"
    "       p2p-testnode listen ADDR... [--connect ADDR [--ping-every D]] [--natmap] [--mdns SERVICE]\n"
    "                           [--holepunch [--announce ADDR...]] [--reserve RELAY-ADDR]\n"
    "                           [--autonatv2] [--udp-blackhole N MIN] [--key FILE] [--limits FILE] [--rcmgr-trace FILE]\n"
    "                           [--rcmgr-collect-every D]\n"
    "       p2p-testnode flood ADDR [--key FILE] [--identities N] [--conns N] [--streams N]\n"
    "                          [--no-negotiate] [--write BYTES]\n"
    "       p2p-testnode ping ADDR [-c N]\n"
    "       p2p-testnode autonat ADDR [--connect ADDR]... [--service] [--dial-timeout S]\n"
    "       p2p-testnode autonatv2 SERVER-ADDR ADDR... [--listen ADDR...]\n"
    "       p2p-testnode relay ADDR... [--limit SECONDS BYTES] [--key FILE] [--ident ok|error|garbage]\n"
    "                          [--reservation-ttl DURATION]\n"
    "       p2p-testnode overlay --plane dp|cp --key FILE --port N [--tunnel-addr CIDR] [--relay ADDR]...\n"
    "                            [--ident ADDR]... [--neighbor ID[=TUNNEL-IP]]... [--bootstrap] [--public-addr]\n"
    "                            [--hub-listen HOST:PORT] [--print-id] [--relay-loop [--controller ID]]\n"
    "                            [--a2a [--nat-type N] [--nat-wait-ms MS] [--a2a-announce-ms MS]]\n"
    "       p2p-testnode a2a --key FILE --to ADDR TYPE [JSON]\n"
    "       p2p-testnode reserve RELAY-ADDR... [--listen ADDR] [--hold]\n"
    "       p2p-testnode circuit-info ADDR\n"
    "       p2p-testnode --autorelay RELAY-ADDR... [--listen ADDR]\n"
    "       p2p-testnode hostile identify|identify-flood|streams|silent-tcp ADDR N\n"
    "       p2p-testnode guard [--register IFACE=PREFIX[,PREFIX...]]... ADDR...\n"
    "       p2p-testnode ws-tail URL\n"
    "       p2p-testnode cp-store --root DIR --controller ID [--ip A] [--dht]\n"
    "       p2p-testnode cp-agent --root DIR --controller-addr ADDR\n"
    "       p2p-testnode agent --root DIR --port N --tun ADDR/LEN [--mtu N] [--peer ID=IP/LEN@ADDR]...\n"
    "       p2p-testnode agent-id --root DIR\n"
    "       p2p-testnode event --root DIR NAME [DATA]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "natmap") return p2ptestnode::NatMap(argc - 2, argv + 2);
  if (cmd == "listen") return p2ptestnode::Listen(argc - 2, argv + 2);
  if (cmd == "flood") return p2ptestnode::Flood(argc - 2, argv + 2);
  if (cmd == "ping") return p2ptestnode::Ping(argc - 2, argv + 2);
  if (cmd == "autonat") return p2ptestnode::AutoNAT(argc - 2, argv + 2);
  if (cmd == "autonatv2") return p2ptestnode::AutoNATv2(argc - 2, argv + 2);
  if (cmd == "relay") return p2ptestnode::Relay(argc - 2, argv + 2);
  if (cmd == "overlay") return p2ptestnode::Overlay(argc - 2, argv + 2);
  if (cmd == "a2a") return p2ptestnode::A2A(argc - 2, argv + 2);
  if (cmd == "reserve") return p2ptestnode::Reserve(argc - 2, argv + 2);
  if (cmd == "circuit-info") return p2ptestnode::CircuitInfo(argc - 2, argv + 2);
  if (cmd == "--autorelay") return p2ptestnode::AutoRelay(argc - 2, argv + 2);
  if (cmd == "hostile") return p2ptestnode::Hostile(argc - 2, argv + 2);
  if (cmd == "guard") return p2ptestnode::Guard(argc - 2, argv + 2);
  if (cmd == "ws-tail") return p2ptestnode::WsTail(argc - 2, argv + 2);
  if (cmd == "cp-store") return p2ptestnode::CpStore(argc - 2, argv + 2);
  if (cmd == "cp-agent") return p2ptestnode::CpAgent(argc - 2, argv + 2);
  if (cmd == "agent") return p2ptestnode::Agent(argc - 2, argv + 2);
  if (cmd == "agent-id") return p2ptestnode::AgentID(argc - 2, argv + 2);
  if (cmd == "event") return p2ptestnode::Event(argc - 2, argv + 2);
  std::fprintf(stderr, "p2p-testnode: unknown command %s\n", argv[1]);
  return Usage();
}
