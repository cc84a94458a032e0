// The JSON form of a hole-punching event's payload: one object with the payload
// record's field names in order ("Success", "EllapsedTime", "Error"; "RemoteAddrs",
// "RTT"; "Attempt"), durations as nanosecond counts, an empty "Error" of the
// dial outcomes left out. Consumers that look at members by name (the overlay's
// tracers) decode this text.
#pragma once

#include <string>

#include "p2pstack/p2p/protocol/holepunch/tracer.h"

namespace p2p::holepunch {

std::string EvtJSON(const decltype(Event::Evt)& evt);

}  // namespace p2p::holepunch
