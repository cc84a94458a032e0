// What every management handler shares: decoding a JSON body into its input record,
// writing an APITemplate reply, and the WebSocket endpoint of a hub.
//
// Thread safety: the functions act on the Context they are given, on its own thread.
#pragma once

#include <functional>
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

// The reply of an operation through APITemplate: `ok` on success, else ErrorMsg with
// the error's text (and `err_code` when given), so a failed operation is a 200.
// A failed operation's reply: ErrorMsg with the error's text (and `err_code`).
void ReplyFailure(Context& c, const util::Error& err, const std::string& err_code = {});

template <class Record>
void Answer(Context& c, const util::Status& st, const Record& ok, const std::string& err_code = {}) {
  if (!st) return ReplyFailure(c, st.error(), err_code);
  WriteReply(c, util::APITemplate({}, model::ToJson(ok)));
}

// The same for an operation that returns its record.
template <class Record>
void Answer(Context& c, const util::Result<Record>& r) {
  if (!r) return ReplyFailure(c, r.error());
  WriteReply(c, util::APITemplate({}, model::ToJson(*r)));
}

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

// The same over a hub's register and unregister steps (each bounded by 100 ms), for a
// hub that does more on a register (the data-plane status hub offers its signal).
// `fn` is the log lines' fn field.
struct HubClients {
  std::function<bool(system::WebSocketConnPtr)> add;
  std::function<bool(system::WebSocketConnPtr)> remove;
  std::string fn = "websocket";
};
HandlerFunc HubWebSocket(HubClients clients);

}  // namespace vantle::webserver
