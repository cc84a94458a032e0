// The overlay route guard's and the hole-punch hub's subcommands of p2p-testnode.
#pragma once

namespace p2ptestnode {

// guard [--register IFACE=PREFIX[,PREFIX...]]... ADDR...: registers the interfaces'
// prefixes with the process-wide guard (an invalid prefix is reported on standard
// error; the valid ones still count) and prints one line per address, in order:
// "blocked iface=NAME", "blocked: route unknown" or "allowed". Exits 2 on bad usage
// or an address that does not parse.
int Guard(int argc, char** argv);

// ws-tail URL: connects to a WebSocket (ws:// or wss://, the latter without checking
// the server's certificate: a test tool for the agent's own self-signed server) and
// prints each text message on a line until the server closes (exit 0) or the
// connection fails (exit 1).
int WsTail(int argc, char** argv);

}  // namespace p2ptestnode
