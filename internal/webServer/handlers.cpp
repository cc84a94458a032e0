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

HandlerFunc HubWebSocket(system::WebSocketBroadcast& hub) {
  return [&hub](Context& c) {
    c.Upgrade([&hub](WebSocketPtr ws) {
      // The offers wait up to 100 ms each: never on a server thread.
      auto st = util::DefaultBlockingPool().Submit([&hub, ws] {
        auto log = logger::With({{"module", "api"}, {"fn", "websocket"}});
        if (!hub.OfferRegister(ws->Conn())) {
          ws->Close();
          return;
        }
        log.Info("GUI WebSocket client connected: " + ws->Path());
        ws->ReadAsync(nullptr, [&hub, ws](const util::Error&) {
          auto done = util::DefaultBlockingPool().Submit([&hub, ws] {
            hub.OfferUnregister(ws->Conn());
            ws->Close();
            logger::With({{"module", "api"}, {"fn", "websocket"}})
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
