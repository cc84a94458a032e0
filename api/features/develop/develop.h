// The developer routes under "/api/v1/develop": the terminal (a WebSocket bridged to a
// program on a pseudo-terminal) and the daemon's memory figures.
//
// The terminal runs a root login, so it is off unless the configuration's
// develop.terminal is set ("developer terminal is disabled" otherwise), and besides
// the group's token check it needs the query parameter "token" holding a token that
// VerifyToken accepts and whose "uid" claim is 0, on every socket the controller's
// included ("token is missing", "unauthorized"; 503 with ErrorMsg). At most
// kMaxTerminalSessions run at once.
//
// Thread safety: SetTokenKey at start, before the first request; the handlers may then
// run on any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/webServer/context.h"

namespace vantle::api::features::develop {

inline constexpr int kMaxTerminalSessions = 4;

// The management token key, which the terminal's own token check uses.
void SetTokenKey(std::vector<std::uint8_t> key);

webserver::HandlerFunc Terminal();      // GET /develop/ws/terminal
webserver::HandlerFunc MemoryStats();   // GET /develop/debug/memory
webserver::HandlerFunc FreeOSMemory();  // POST /develop/debug/memory/free

}  // namespace vantle::api::features::develop
