// Binding a plane's or a management server's configured port, with a new draw when
// a drawn port was taken in the meantime.
//
// Ports the configuration leaves at "0" are drawn free at start, but nothing holds
// them until the plane binds, so another program may take one first. BindWithRedraw
// binds the current port; when that fails because the address is in use and the
// configuration file says "0" for it, it draws another port, stores it in the
// current configuration, rewrites the runtime copy (so the tray application finds
// the new port) and binds again. A port the user set is never moved.
//
// Thread safety: may be called from any thread; the configuration has its own locks.
// Two callers redrawing the same port at once each draw (the later store wins).
#pragma once

#include <functional>

#include "util/result.h"

namespace vantle::network {

enum class PlanePort { ControlPlane, DataPlane, MgmtHttp, MgmtHttps };

inline constexpr int kMaxPortRedraws = 5;

// True when `err` (or a cause) is "address already in use" (EADDRINUSE, or a
// library's text for it).
bool IsAddrInUse(const util::Error& err);

// Calls bind(port) with the current configuration's port for `which`, redrawing as
// described above at most kMaxPortRedraws times. Returns the port bound, or the last
// bind error; "port %q of %s is not a number" when the current value cannot be bound
// at all ("none", an unresolved "0").
util::Result<int> BindWithRedraw(PlanePort which, const std::function<util::Status(int port)>& bind);

}  // namespace vantle::network
