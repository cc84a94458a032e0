// What every management handler shares: decoding a JSON body into its input record,
// writing an APITemplate reply, and the WebSocket endpoint of a hub.
//
// Thread safety: the functions act on the Context they are given, on its own thread.
#pragma once

#include <string>

#include "internal/network/web/api_template.h"
#include "internal/system/hub/hub.h"
#include "internal/webServer/context.h"
#include "model/json.h"
#include "model/management.h"

namespace vantle::webserver {

// An ErrorMsg reply with this status.
void ReplyError(Context& c, int status, const std::string& message);

// Writes the reply as APITemplate built it.
void WriteReply(Context& c, const util::APIReply& reply);

// Decodes the request body into `out`; a body that cannot be decoded is answered at
// once with 503 and ErrorMsg carrying the decoder's text, and false is returned (the
// handler then returns without running its operation).
template <class T>
bool BindJSON(Context& c, T& out) {
  if (auto st = model::FromJson(c.req.body, out); !st) {
    ReplyError(c, 503, st.error().Message());
    return false;
  }
  return true;
}

// The WebSocket endpoint of a hub: upgrades (any origin), registers the socket with
// the hub (offered for at most 100 ms; closed when not taken), reads and discards what
// the client sends until the read fails, then unregisters and closes it. Logs "GUI
// WebSocket client connected: " and "GUI WebSocket client disconnected: " with the
// route's path. Holds no thread while the socket is open.
HandlerFunc HubWebSocket(system::WebSocketBroadcast& hub);

}  // namespace vantle::webserver
