// The subcommands of p2p-testnode; each takes the arguments after its name and returns
// the exit status.
#pragma once

namespace p2ptestnode {

// natmap PROTO PORT: discovers the gateway, maps PORT for PROTO ("tcp" or "udp"),
// prints "<external ip>:<external port>" on a line of its own, holds the mapping until
// SIGTERM or SIGINT, then deletes it. Fails (1) when no mapping was made.
int NatMap(int argc, char** argv);

// listen ADDR... [--connect ADDR]: runs a host over QUIC that serves ping, prints each
// of its full addresses (with "/p2p/<id>") on a line, keeps a connection to the
// --connect peer open, and closes the host on SIGTERM or SIGINT.
int Listen(int argc, char** argv);

// ping ADDR [-c N]: pings the peer N times (1 by default), printing each round trip
// ("0.123 ms"); exits 1 at the first failure.
int Ping(int argc, char** argv);

// --autorelay RELAY-ADDR... [--listen ADDR]: a node with the relay client that runs
// AutoRelay with these static relays (wanting all of them), tells itself it is
// private, prints "peer <id>", then each relayed address list it publishes as one
// line "relay-addrs: ADDR...", until SIGTERM or SIGINT.
int AutoRelay(int argc, char** argv);

// test-relay ADDR: a relay (reservations and circuits) on ADDR; prints its full
// addresses and serves until SIGTERM or SIGINT.
int TestRelay(int argc, char** argv);

// circuit-ping ADDR [-c N]: as ping, from a node that also dials through relays.
int CircuitPing(int argc, char** argv);

}  // namespace p2ptestnode
