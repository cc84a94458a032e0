// The control-plane routes under "/api/v1/controlplane": the plane's status and its
// link to the controller, its DHT switch, its own relay addresses, and an inventory
// report started at once.
//
// The status reports the controller link's `tx` and `rx` in bytes per second, as the
// data plane's status does (the control plane measures bits per second).
//
// The writes bind their body (503 with ErrorMsg and nothing changed when it does not
// decode); a relay body without `identification_multi_addrs` or `rate_limit_mbps`
// keeps the stored list or rate. The trigger answers {"status":true} at once: at most
// one triggered report runs, and its outcome is only logged.
//
// Thread safety: the handlers may run on any number of threads; all are blocking
// routes (the database, a switch that waits for the plane's workers).
#pragma once

#include "internal/webServer/context.h"
#include "model/controller.h"

namespace vantle::api::features::controlplane {

webserver::HandlerFunc GetStatus();             // GET /controlplane/status
webserver::HandlerFunc GetDHTConfig();          // GET /controlplane/dht
webserver::HandlerFunc SetDHTConfig();          // POST /controlplane/dht
webserver::HandlerFunc GetSelfOwnRelayAddrs();  // GET /controlplane/relayaddrs
webserver::HandlerFunc SetSelfOwnRelayAddrs();  // POST /controlplane/relayaddrs
webserver::HandlerFunc TriggerReport();         // POST /controlplane/report/trigger

// The status as the route answers it: the link rates in bytes per second.
model::controller::StatusOutput StatusInBytes(model::controller::StatusOutput status);

}  // namespace vantle::api::features::controlplane
