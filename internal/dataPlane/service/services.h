// The local services list: the host's listening TCP and UDP sockets merged with the
// stored per-service settings (name, type, user name, whitelist mark, proxy), with the
// service proxies kept in line with those settings, cached for 30 seconds. Also the
// edit of one service and the node's service-whitelist switch.
//
// A service's key is "<protocol>:<port>" (protocol trimmed and lower-cased, port
// trimmed); one list has one service per key. When two listeners share a key, a real
// address beats the proxy's own listener on the tunnel IP and a specific address
// beats a wildcard. Whitelisted stored services stay listed while nothing listens.
//
// Thread safety: any thread. List runs one computation at a time under the cache lock
// (socket listing, database reads and proxy starts included), so concurrent callers
// usually get the freshly cached list. The returned list is a copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::service {

using model::dataplane::Service;
using model::dataplane::ServicesOutput;

// The list (`status` true). A cached one unless `refresh` is true or it is older than
// 30 s. Database and socket-listing failures are returned; the cache keeps its
// previous content. A proxy that cannot start is no failure of List: it shows in the
// service's proxy_error and proxy_running.
util::Result<ServicesOutput> List(std::optional<bool> refresh = std::nullopt);

// Stores the settings of one service (keyed by port and protocol; an empty proxy_port
// becomes the port) in one statement and starts or stops its proxy. Errors: "invalid
// service port", "unsupported service protocol", database failures, and the proxy's
// start failure (the stored settings then stay changed).
util::Status Edit(const Service& service);

// The node's whitelist switch; false when never set.
util::Result<bool> GetWhitelistEnabled();
util::Status SetWhitelistEnabled(bool enable);

// Forgets the cached list.
void invalidateServicesCache();

// "<protocol>:<port>" as described above.
std::string serviceMapKey(std::string_view protocol, std::string_view port);

// The tunnel IP the list and the proxies use: the node's tunnel address without its
// prefix length, "" when the node record cannot be read.
std::string TunnelIP();

}  // namespace vantle::dataplane::service
