// Whether a port is free on this host: the probe binds it on all addresses and lets it
// go at once. The answer may be stale by the time the caller binds. Thread safe; acts
// in the calling thread's network namespace.
#pragma once

#include <string_view>

#include "util/result.h"

namespace vantle::platform {

// Binds `port` on all addresses with `protocol` ("tcp" or "udp", any case) and
// releases it at once; the bind failure is returned as it is. Other protocols fail
// with "unsupported protocol: <protocol as given>".
util::Status CheckPortAvailable(int port, std::string_view protocol);

}  // namespace vantle::platform
