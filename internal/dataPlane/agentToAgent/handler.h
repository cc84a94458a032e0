// Internal to the agent-to-agent module: the answering side without its stream, so
// that it can be driven from a test.
#pragma once

#include <string>
#include <string_view>

#include "internal/dataPlane/agentToAgent/agent.h"

namespace vantle::dataplane::agenttoagent {

struct Answer {
  bool reset = false;  // nothing answered: the stream is reset
  std::string reply;   // empty for an announcement that was stored
};

// Whether `peer` is a stored neighbour; false when the list cannot be read.
bool IsNeighbour(const std::string& peer);

// Acts on one inbound message from the stored neighbour `remote`.
Answer Serve(std::string_view bytes, const std::string& remote, Plane& plane);

// The networks of this host's IPv4 interfaces.
std::vector<platform::IPNet> HostNetworks();

}  // namespace vantle::dataplane::agenttoagent
