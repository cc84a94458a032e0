// The hole-punching output of `p2p-testnode listen`: traced events as lines
// ("event <type> <remote id> key=value..."), the "p2p-holepunch" log lines as
// "log <text> key=value...", and pings on a new stream each ("ping <ms> ms via <addr>").
#pragma once

#include <memory>

#include "util/clock.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/protocol/holepunch/tracer.h"

namespace p2ptestnode {

// The tracer that prints events; installs the log sink that prints the log lines.
std::shared_ptr<p2p::holepunch::EventTracer> HolePunchPrinter();
// One ping round trip on a new stream (a relayed connection allowed), printed with the
// remote address of the connection it ran on; false (and a line on stderr) on failure.
bool PingOnNewStream(p2p::host::Host& h, const p2p::peer::ID& p, vantle::util::Duration timeout);

}  // namespace p2ptestnode
