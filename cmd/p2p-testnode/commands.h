// The subcommands of p2p-testnode; each takes the arguments after its name and returns
// the exit status.
#pragma once

namespace p2ptestnode {

// natmap PROTO PORT: discovers the gateway, maps PORT for PROTO ("tcp" or "udp"),
// prints "<external ip>:<external port>" on a line of its own, holds the mapping until
// SIGTERM or SIGINT, then deletes it. Fails (1) when no mapping was made.
int NatMap(int argc, char** argv);

}  // namespace p2ptestnode
