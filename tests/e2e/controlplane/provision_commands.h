// The test controller's discovery and provisioning commands, one stdin line each:
//   discover GROUP             sends a discover request to GROUP:9998 and prints
//                              "answer FROM TAG=VALUE ..." for each answer within 3 s
//   profile IP NAME            prints a profile (one JSON line) for tunnel address IP and
//                              device name NAME, with a fresh agent key and this
//                              controller's own id
//   provision-tcp IP FILE      sends FILE to IP:9131 and prints "provisioned ANSWER"
//   provision-stream PEER FILE sends FILE on a "/controlplane-discover/v1" stream to
//                              PEER and prints "provisioned ANSWER"
#pragma once

#include <memory>
#include <string>

#include "p2pstack/core/host/host.h"

namespace vantle::e2e {

// False when the line is none of these commands.
bool RunProvisionCommand(const std::string& line, const std::shared_ptr<p2p::host::Host>& host);

// Serves "/controlplane-discover/v1" streams: prints "description FROM TAG=VALUE ..." for
// the description each carries (FROM the sender's peer ID).
void ServeDescriptions(const std::shared_ptr<p2p::host::Host>& host);

}  // namespace vantle::e2e
