// The data-plane routes under "/api/v1/dataplane": the node and its neighbours,
// starting and stopping links and the plane itself, its status (also as a WebSocket),
// the own relay addresses, the subnets routed to the exit node, the services with their
// whitelist, the MTU, the hole-punch WebSocket, and every agent's settings by peer
// identifier (exit node, LAN sharing, route to exit, tunnel mode, DHT, name, NAT type).
//
// Each handler binds its input, checks the values that reach routes and the resolver,
// calls one operation and answers through APITemplate: an undecodable body (and a
// rename without a name, an edit or delete without an id) is 503 with ErrorMsg and
// runs nothing; a failed operation is 200 with ErrorMsg; a write that waits for an
// unreachable neighbour answers {"status": true, "pending": true}. The per-agent
// operations get the current plane's agent-to-agent view (node, route state under its
// lock, tunnel routes), or none before the first enable: peers then count as
// unreachable and the own settings are read and written in storage.
//
// Thread safety: the handlers may run on any number of threads; all but the two
// WebSockets are blocking routes (the database, events, a peer's 10 s exchange).
#pragma once

#include "internal/webServer/context.h"

namespace vantle::api::features::dataplane {

webserver::HandlerFunc GetHolePunchEvent();     // GET /dataplane/holepunchevent/ws
webserver::HandlerFunc GetStatusWebSocket();    // GET /dataplane/status/ws
webserver::HandlerFunc GetNode();               // GET /dataplane/node
webserver::HandlerFunc SetNode();               // POST /dataplane/node
webserver::HandlerFunc AddNeighbor();           // POST /dataplane/neighbor/add
webserver::HandlerFunc EditNeighbor();          // POST /dataplane/neighbor/edit/:id
webserver::HandlerFunc DeleteNeighbor();        // POST /dataplane/neighbor/delete/:id
webserver::HandlerFunc Start();                 // POST /dataplane/start
webserver::HandlerFunc Stop();                  // POST /dataplane/stop
webserver::HandlerFunc Restart();               // POST /dataplane/restart
webserver::HandlerFunc GetStatus();             // GET /dataplane/status
webserver::HandlerFunc SetStatus();             // POST /dataplane/status/:status
webserver::HandlerFunc GetSelfOwnRelayAddrs();  // GET /dataplane/relayaddrs
webserver::HandlerFunc SetSelfOwnRelayAddrs();  // POST /dataplane/relayaddrs
webserver::HandlerFunc ServiceList();           // GET /dataplane/services/list
webserver::HandlerFunc ServiceListByID();       // GET /dataplane/services/list/:id
webserver::HandlerFunc ServiceEdit();           // POST /dataplane/services/edit
webserver::HandlerFunc ServiceEditByID();       // POST /dataplane/services/edit/:id
webserver::HandlerFunc GetServiceWhitelist();   // GET /dataplane/services/whitelist/:id
webserver::HandlerFunc SetServiceWhitelist();   // POST /dataplane/services/whitelist/:id
webserver::HandlerFunc GetMTU();                // GET /dataplane/mtu
webserver::HandlerFunc SetMTU();                // POST /dataplane/mtu
webserver::HandlerFunc SetRouteSubnetToExit();  // POST /dataplane/routesubnettoexit
webserver::HandlerFunc GetRouteSubnetToExit();  // GET /dataplane/routesubnettoexit

webserver::HandlerFunc GetExitNodeConfig();          // GET /dataplane/exitnode/config/:id
webserver::HandlerFunc SetExitNodeConfig();          // POST /dataplane/exitnode/config/:id
webserver::HandlerFunc GetLANSubnetSharingConfig();  // GET /dataplane/lan/subnetsharing/config/:id
webserver::HandlerFunc SetLANSubnetSharingConfig();  // POST /dataplane/lan/subnetsharing/config/:id
webserver::HandlerFunc GetRouteToExitConfig();       // GET /dataplane/routetoexit/config/:id
webserver::HandlerFunc SetRouteToExitConfig();       // POST /dataplane/routetoexit/config/:id
webserver::HandlerFunc GetTunnelMode();              // GET /dataplane/tunnelmode/:id
webserver::HandlerFunc SetTunnelMode();              // POST /dataplane/tunnelmode/:id
webserver::HandlerFunc GetDHTConfig();               // GET /dataplane/dht/:id
webserver::HandlerFunc SetDHTConfig();               // POST /dataplane/dht/:id
webserver::HandlerFunc RenameConfig();               // POST /dataplane/config/rename/:id
webserver::HandlerFunc GetNATType();                 // GET /dataplane/nat/type/:id
webserver::HandlerFunc GetExitNodeList();            // GET /dataplane/exitnode/list

}  // namespace vantle::api::features::dataplane
