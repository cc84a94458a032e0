/*
 * Turns one constant table of endpoints into a configured web engine and into the API document
 * that describes it. BuildEngine sets up the engine-wide middlewares, then calls Routes, which
 * puts the token check on the API group and registers each row, and finally walks the same table
 * again to produce the documentation. Since both passes read the same rows, a new endpoint needs
 * one new row and the served routes and the document stay in step. Rows hold factories, not
 * handlers: each is called during registration, and the handler it returns serves the requests.
 */
#include "api/routes/routes.h"

#include "api/docs/docs.h"
#include "api/features/auth/auth.h"
#include "api/features/config/config.h"
#include "api/features/controlplane/controlplane.h"
#include "api/features/dashboard/dashboard.h"
#include "api/features/dataplane/dataplane.h"
#include "api/features/develop/develop.h"
#include "api/features/deviceauth/deviceauth.h"
#include "api/features/jumptoservice/jumptoservice.h"
#include "api/features/network/network.h"
#include "api/features/profile/profile.h"
#include "api/features/service/service.h"
#include "api/features/system/system.h"
#include "api/middleware/middleware.h"
#include "internal/webServer/handlers.h"

namespace vantle::api::routes {
namespace {

// Every row, in the order the groups are registered. Handlers that may wait (files,
// the database, commands, the controller) are blocking; the WebSockets hold no thread.
const RouteRow kRoutes[] = {
    {"GET", "/develop/ws/terminal", "Terminal", "Develop", true, false, &features::develop::Terminal},
    {"GET", "/develop/debug/memory", "MemoryStats", "Develop", false, false, &features::develop::MemoryStats},
    {"POST", "/develop/debug/memory/free", "FreeOSMemory", "Develop", false, false,
     &features::develop::FreeOSMemory},
    {"GET", "/dashboards/get", "Info", "Dashboard", false, true, &features::dashboard::Info},
    {"POST", "/config/basic", "SaveBasicConfig", "Configuration", false, true, &features::config::SaveBasicConfig},
    {"POST", "/config/", "SaveConfig", "Configuration", false, true, &features::config::SaveConfig},
    {"GET", "/config/", "LoadConfig", "Configuration", false, true, &features::config::LoadConfig},
    {"GET", "/network/statistics/ws", "GetNetworkStatistics", "NetworkStatistics", true, false,
     &features::network::GetNetworkStatistics},
    {"GET", "/network/nat/type", "GetNATType", "Network", false, true, &features::network::GetNATType},
    {"POST", "/jumptoservice/config", "SaveJumpToServiceConfig", "JumpToService", false, true,
     &features::jumptoservice::SaveJumpToServiceConfig},
    {"GET", "/jumptoservice/config", "LoadJumpToServiceConfig", "JumpToService", false, true,
     &features::jumptoservice::LoadJumpToServiceConfig},
    {"DELETE", "/jumptoservice/config/:name", "DeleteJumpToServiceConfig", "JumpToService", false, true,
     &features::jumptoservice::DeleteJumpToServiceConfig},
    {"GET", "/dataplane/holepunchevent/ws", "GetHolePunchEvent", "DataPlane", true, false,
     &features::dataplane::GetHolePunchEvent},
    {"GET", "/dataplane/node", "GetNode", "DataPlane", false, true, &features::dataplane::GetNode},
    {"POST", "/dataplane/node", "SetNode", "DataPlane", false, true, &features::dataplane::SetNode},
    {"POST", "/dataplane/neighbor/add", "AddNeighbor", "DataPlane", false, true, &features::dataplane::AddNeighbor},
    {"POST", "/dataplane/neighbor/edit/:id", "EditNeighbor", "DataPlane", false, true,
     &features::dataplane::EditNeighbor},
    {"POST", "/dataplane/neighbor/delete/:id", "DeleteNeighbor", "DataPlane", false, true,
     &features::dataplane::DeleteNeighbor},
    {"POST", "/dataplane/start", "Start", "DataPlane", false, true, &features::dataplane::Start},
    {"POST", "/dataplane/stop", "Stop", "DataPlane", false, true, &features::dataplane::Stop},
    {"POST", "/dataplane/restart", "Restart", "DataPlane", false, true, &features::dataplane::Restart},
    {"GET", "/dataplane/status", "GetStatus", "DataPlane", false, true, &features::dataplane::GetStatus},
    {"POST", "/dataplane/status/:status", "SetStatus", "DataPlane", false, true, &features::dataplane::SetStatus},
    {"GET", "/dataplane/relayaddrs", "GetSelfOwnRelayAddrs", "DataPlane", false, true,
     &features::dataplane::GetSelfOwnRelayAddrs},
    {"POST", "/dataplane/relayaddrs", "SetSelfOwnRelayAddrs", "DataPlane", false, true,
     &features::dataplane::SetSelfOwnRelayAddrs},
    {"GET", "/dataplane/services/list", "ServiceList", "DataPlane", false, true, &features::dataplane::ServiceList},
    {"GET", "/dataplane/services/list/:id", "ServiceListByID", "DataPlane", false, true,
     &features::dataplane::ServiceListByID},
    {"POST", "/dataplane/services/edit", "ServiceEdit", "DataPlane", false, true, &features::dataplane::ServiceEdit},
    {"POST", "/dataplane/services/edit/:id", "ServiceEditByID", "DataPlane", false, true,
     &features::dataplane::ServiceEditByID},
    {"GET", "/dataplane/services/whitelist/:id", "GetServiceWhitelist", "DataPlane", false, true,
     &features::dataplane::GetServiceWhitelist},
    {"POST", "/dataplane/services/whitelist/:id", "SetServiceWhitelist", "DataPlane", false, true,
     &features::dataplane::SetServiceWhitelist},
    {"GET", "/dataplane/mtu", "GetMTU", "DataPlane", false, true, &features::dataplane::GetMTU},
    {"POST", "/dataplane/mtu", "SetMTU", "DataPlane", false, true, &features::dataplane::SetMTU},
    {"GET", "/dataplane/tunnelmode/:id", "GetTunnelMode", "DataPlane", false, true,
     &features::dataplane::GetTunnelMode},
    {"POST", "/dataplane/tunnelmode/:id", "SetTunnelMode", "DataPlane", false, true,
     &features::dataplane::SetTunnelMode},
    {"GET", "/dataplane/dht/:id", "GetDHTConfig", "DataPlane", false, true, &features::dataplane::GetDHTConfig},
    {"POST", "/dataplane/dht/:id", "SetDHTConfig", "DataPlane", false, true, &features::dataplane::SetDHTConfig},
    {"POST", "/dataplane/routesubnettoexit", "SetRouteSubnetToExit", "DataPlane", false, true,
     &features::dataplane::SetRouteSubnetToExit},
    {"GET", "/dataplane/routesubnettoexit", "GetRouteSubnetToExit", "DataPlane", false, true,
     &features::dataplane::GetRouteSubnetToExit},
    {"GET", "/controlplane/dht", "GetDHTConfig", "ControlPlane", false, true,
     &features::controlplane::GetDHTConfig},
    {"POST", "/controlplane/dht", "SetDHTConfig", "ControlPlane", false, true,
     &features::controlplane::SetDHTConfig},
    {"GET", "/controlplane/relayaddrs", "GetSelfOwnRelayAddrs", "ControlPlane", false, true,
     &features::controlplane::GetSelfOwnRelayAddrs},
    {"POST", "/controlplane/relayaddrs", "SetSelfOwnRelayAddrs", "ControlPlane", false, true,
     &features::controlplane::SetSelfOwnRelayAddrs},
    {"GET", "/controlplane/status", "GetStatus", "ControlPlane", false, true,
     &features::controlplane::GetStatus},
    {"POST", "/controlplane/report/trigger", "TriggerReport", "ControlPlane", false, true,
     &features::controlplane::TriggerReport},
    {"GET", "/system/update/ws", "UpdateSystem", "System", true, false, &features::system::UpdateSystem},
    {"GET", "/system/info", "GetSystemInfo", "System", false, true, &features::system::GetSystemInfo},
    {"GET", "/system/update/check", "CheckUpdate", "System", false, true, &features::system::CheckUpdate},
    {"POST", "/system/update/install", "InstallUpdate", "System", false, true, &features::system::InstallUpdate},
    {"GET", "/system/update/progress", "GetUpdateProgress", "System", false, true,
     &features::system::GetUpdateProgress},
    {"GET", "/auth/login/status", "LoginStatus", "Authentication", false, true, &features::auth::LoginStatus},
    {"POST", "/auth/login", "Login", "Authentication", false, true, &features::auth::Login},
    {"POST", "/auth/logout", "Logout", "Authentication", false, true, &features::auth::Logout},
    {"POST", "/auth/account/edit", "EditAccount", "Authentication", false, true, &features::auth::EditAccount},
    {"POST", "/auth/account/resetpassword", "ResetPassword", "Authentication", false, true,
     &features::auth::ResetPassword},
    {"POST", "/auth/account/create", "CreateAccount", "Authentication", false, true,
     &features::auth::CreateAccount},
    {"GET", "/service/status/ws", "Status", "Service", true, false, &features::service::Status},
    {"GET", "/service/status", "GetStatus", "Service", false, false, &features::service::GetStatus},
    {"POST", "/service/toggle", "SetToggle", "Service", false, true, &features::service::SetToggle},
    {"GET", "/service/toggle", "GetToggle", "Service", false, true, &features::service::GetToggle},
    {"GET", "/dataplane/status/ws", "GetStatusWebSocket", "DataPlane", true, false,
     &features::dataplane::GetStatusWebSocket},
    {"GET", "/dataplane/exitnode/config/:id", "GetExitNodeConfig", "DataPlane", false, true,
     &features::dataplane::GetExitNodeConfig},
    {"POST", "/dataplane/exitnode/config/:id", "SetExitNodeConfig", "DataPlane", false, true,
     &features::dataplane::SetExitNodeConfig},
    {"GET", "/dataplane/lan/subnetsharing/config/:id", "GetLANSubnetSharingConfig", "DataPlane", false, true,
     &features::dataplane::GetLANSubnetSharingConfig},
    {"POST", "/dataplane/lan/subnetsharing/config/:id", "SetLANSubnetSharingConfig", "DataPlane", false, true,
     &features::dataplane::SetLANSubnetSharingConfig},
    {"GET", "/dataplane/routetoexit/config/:id", "GetRouteToExitConfig", "DataPlane", false, true,
     &features::dataplane::GetRouteToExitConfig},
    {"POST", "/dataplane/routetoexit/config/:id", "SetRouteToExitConfig", "DataPlane", false, true,
     &features::dataplane::SetRouteToExitConfig},
    {"GET", "/dataplane/nat/type/:id", "GetNATType", "DataPlane", false, true, &features::dataplane::GetNATType},
    {"GET", "/dataplane/exitnode/list", "GetExitNodeList", "DataPlane", false, true,
     &features::dataplane::GetExitNodeList},
    {"POST", "/dataplane/config/rename/:id", "RenameConfig", "DataPlane", false, true,
     &features::dataplane::RenameConfig},
    {"GET", "/deviceauth/status", "GetStatus", "DeviceAuth", false, true, &features::deviceauth::GetStatus},
    {"POST", "/deviceauth/send", "Resend", "DeviceAuth", false, true, &features::deviceauth::Resend},
    {"POST", "/deviceauth/resend", "Resend", "DeviceAuth", false, true, &features::deviceauth::Resend},
    {"POST", "/profile/", "CreateProfile", "Profile", false, true, &features::profile::CreateProfile},
    {"GET", "/profile/", "GetProfiles", "Profile", false, true, &features::profile::GetProfiles},
    {"DELETE", "/profile/", "DeleteProfile", "Profile", false, true, &features::profile::DeleteProfile},
    {"POST", "/profile/use", "UsedProfile", "Profile", false, true, &features::profile::UsedProfile},
};

webserver::HandlerFunc NotBuilt(std::string_view handler) {
  std::string message = "not built yet: " + std::string(handler);
  return [message](webserver::Context& c) { webserver::ReplyError(c, 501, message); };
}

}  // namespace

// The span covers an array with static storage, so callers may keep it for the life of the
// program, and its size follows the table without a separate count to maintain.
std::span<const RouteRow> Table() { return kRoutes; }

// Registers the whole table under kAPIBase. The group gets one AuthTokenRequired handler, and with
// it one cache of verified tokens, so a token accepted on one route is found again when the same
// caller turns to another. The handler takes its own copy of the key, so a different key requires
// building the routes again. The token check is added before the rows, and that order should be
// kept when routes are added, so that no route is registered ahead of its check.
void Routes(webserver::Engine& engine, const std::vector<std::uint8_t>& token_key) {
  webserver::RouterGroup api = engine.Group(kAPIBase);
  // Every route asks for a token, the WebSockets included: on 127.0.0.1 any local
  // process is a caller, and only the tray's socket hands out tokens.
  api.Use(middleware::AuthTokenRequired(token_key));
  // Gives the develop feature the same key that the token check uses. It comes before the loop
  // because the loop calls the develop factories, so the key is already set when they run.
  features::develop::SetTokenKey(token_key);
  // Rows are registered in table order. The method and path together identify a route: /config/
  // appears once for POST and once for GET, and the Resend factory is used for both
  // /deviceauth/send and /deviceauth/resend, being called once for each.
  for (const RouteRow& r : kRoutes) {
    // The factory runs here, once per row, so whatever it does at creation happens at startup and
    // not per request. A null pointer must be tested before the call, and the same test is
    // repeated below for the blocking flag because a placeholder ignores what its row says about
    // blocking.
    webserver::HandlerFunc h = r.make ? r.make() : NotBuilt(r.handler);
    // A handler not built answers at once, so it needs no pool thread.
    api.Handle(r.method, r.path, std::move(h), r.make != nullptr && r.blocking);
  }
}

// Assembles a complete engine. The order of the steps matters: the logger goes on first so that it
// encloses the rest, CORS comes next so that it acts before the token check, and the routes follow
// once both are in place. Besides returning the engine, the function registers the API document as
// a side effect, under the same instance name on every call, so building a second engine registers
// that name again.
std::shared_ptr<webserver::Engine> BuildEngine(std::shared_ptr<logger::Writer> access_log,
                                               const std::vector<std::uint8_t>& token_key) {
  auto engine = std::make_shared<webserver::Engine>();
  // Being first, the logger's latency covers the later middlewares as well as the handler, and it
  // sees the final status. Requests refused with 401 are therefore logged however fast they were,
  // and so is an OPTIONS answered with 204, because only GETs can be left out.
  engine->Use(middleware::SelectiveAccessLogger(std::move(access_log), middleware::kAccessLogThreshold));
  // Browsers send a CORS preflight without the Authorization header, so it has to be answered
  // before the token check could turn it into a 401. Acting early also puts the CORS headers on
  // the 401 replies themselves, without which a page from another origin could not read the error.
  engine->Use(middleware::CORSMiddleware());
  // The key is passed by reference and copied where the token check is created, so that check does
  // not need the caller's vector afterwards.
  Routes(*engine, token_key);
  std::vector<docs::Operation> ops;
  // No test of the factory pointer here: a row without one is still documented, just as it is
  // still routed to its 501 reply.
  for (const RouteRow& r : kRoutes) {
    // The base is joined to the path exactly as Routes groups it, so the document shows full
    // paths. The row for /dataplane/node gives GET, kAPIBase followed by /dataplane/node, the name
    // GetNode and the tag DataPlane. Placeholders such as :id are handed over as they are written
    // in the table. The strings are copies, so the operations do not refer back to the rows.
    ops.push_back({std::string(r.method), std::string(kAPIBase) + std::string(r.path), std::string(r.handler),
                    std::string(r.tag)});
  }
  // Runs after the loop because the document is built from the finished list.
  docs::Register(std::string(docs::kInstanceName), docs::BuildAPIDocument(ops, "/"));
  return engine;
}

}  // namespace vantle::api::routes
