// Free TCP and UDP ports for the configuration's "0" ports.
//
// A port is free only at the moment of the probe: the probing socket is closed before
// the port is returned, so the caller that binds it later may still lose a race.
// Thread safe; no shared state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::network {

// Draws a port that the system reports free for `protocol` ("tcp" or "udp", any case)
// and whose decimal text is not in `excluded`. At most 10 draws. Errors: "failed to
// find random port" (a probe failed; no cause carried), "exceeded maximum retries to
// find a valid port". Callers that want the numeric fallback use value_or(0).
util::Result<int> VerifyRandomPort(std::string_view protocol,
                                   std::span<const std::string> excluded);

// One probe: binds an ephemeral port on all addresses, reads it and closes the socket.
// Errors: "unsupported protocol: %s", "failed to read TCP port", "failed to read UDP
// port", or the socket error.
util::Result<int> RandomPort(std::string_view protocol);

}  // namespace vantle::network
