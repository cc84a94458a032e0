// The service routes under "/api/v1/service": the connection status, the toggle (set
// and read) and the tray's status WebSocket.
//
// POST "/service/toggle" stores the toggle and queues it (internal/service), answering
// at once with `pending` true; GET "/service/toggle" reads the stored flags with
// `pending` and the last error. GET "/service/status" answers {"status": connected}.
// The WebSocket "/service/status/ws" is a client of the service-status hub.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "internal/webServer/context.h"

namespace vantle::api::features::service {

webserver::HandlerFunc Status();     // GET /service/status/ws
webserver::HandlerFunc GetStatus();  // GET /service/status
webserver::HandlerFunc SetToggle();  // POST /service/toggle
webserver::HandlerFunc GetToggle();  // GET /service/toggle

}  // namespace vantle::api::features::service
