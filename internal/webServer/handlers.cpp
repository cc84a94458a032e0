/*
 * Builds the JSON error replies and turns a set of hub callbacks into a WebSocket route. The
 * route's work moves between threads: the handshake callback submits a pool job that registers the
 * socket, and the end of reading submits another that removes it.
 */
#include "internal/webServer/handlers.h"

#include "internal/logger/logger.h"
#include "util/blocking_pool.h"

namespace vantle::webserver {

void ReplyError(Context& c, int status, const std::string& message) {
  model::ErrorMsg m;
  m.Error = message;
  c.Reply(status, std::string(util::kJSONContentType), model::ToJson(m));
}

void WriteReply(Context& c, const util::APIReply& reply) {
  c.Reply(reply.status_code, reply.content_type, reply.body);
}

// Takes no status, unlike ReplyError: the one sent is whatever APITemplate puts into the reply.
void ReplyFailure(Context& c, const util::Error& err, const std::string& err_code) {
  model::ErrorMsg e;
  e.Error = err.Message();
  e.ErrCode = err_code;
  WriteReply(c, util::APITemplate({}, model::ToJson(e)));
}

HandlerFunc HubWebSocket(system::WebSocketBroadcast& hub) {
  // Both callbacks hold `hub` by reference, so it must outlive the handler.
  return HubWebSocket(HubClients{[&hub](system::WebSocketConnPtr c) { return hub.OfferRegister(std::move(c)); },
                                 [&hub](system::WebSocketConnPtr c) { return hub.OfferUnregister(std::move(c)); }});
}

HandlerFunc HubWebSocket(HubClients clients) {
  // Shared, so that jobs and socket callbacks still running keep the callbacks alive.
  auto hub = std::make_shared<const HubClients>(std::move(clients));
  return [hub](Context& c) {
    c.Upgrade([hub](WebSocketPtr ws) {
      // The offers wait up to 100 ms each: never on a server thread.
      auto st = util::DefaultBlockingPool().Submit([hub, ws] {
        auto log = logger::With({{"module", "api"}, {"fn", hub->fn}});
        // A refused client is closed before reading starts, so `remove` is not called for it.
        if (!hub->add(ws->Conn())) {
          ws->Close();
          return;
        }
        log.Info("GUI WebSocket client connected: " + ws->Path());
        // Incoming messages are not used; reading only serves to notice when the connection ends.
        ws->ReadAsync(nullptr, [hub, ws](const util::Error&) {
          auto done = util::DefaultBlockingPool().Submit([hub, ws] {
            hub->remove(ws->Conn());
            ws->Close();
            logger::With({{"module", "api"}, {"fn", hub->fn}})
                .Info("GUI WebSocket client disconnected: " + ws->Path());
          });
          if (!done) ws->Close();
        });
      });
      if (!st) ws->Close();
    });
  };
}

}  // namespace vantle::webserver
