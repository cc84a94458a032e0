// The tunnel DNS switch of exit-node routing: the DNS servers follow the exit node
// while traffic goes through it and return to the system's when it stops. No state of
// its own; with a TUN its DNS value is guarded by the TUN, without one the resolver
// file's writes are serialised by the caller (the data plane).
#pragma once

#include <string_view>

#include "util/result.h"

namespace vantle::dataplane::tun {

class TUN;

// With `tun`: applies `dns` to the tunnel (TUN::SetDNS) when it differs from the
// value it holds; a failure is logged, never returned. Without: a non-empty `dns`
// (addresses, see ParseDNSServers) becomes the resolver file, whose system version
// is kept in the backup; an empty one restores the backup.
util::Status ModifyReslovConf(std::string_view dns, TUN* tun);

}  // namespace vantle::dataplane::tun
