// The system routes under "/api/v1/system": what the agent is, the check for a newer
// version, starting its installation, the installation's progress, and the WebSocket
// that pushes update notices to the tray application.
//
// Every reply is JSON with its keys in alphabetical order. The check answers 503 with
// ErrorMsg when the metadata could not be had; an installation asked for while one
// runs answers 409 "update already in progress (status: <status>)". The WebSocket
// registers with the system hub, then runs the check with its notice (each newer
// version and address is announced once, to every client then connected; a failure
// is silent) and reads until the client leaves.
//
// Thread safety: the handlers and UseUpdater may be called from any thread.
#pragma once

#include "internal/webServer/context.h"

namespace vantle::system {
class Updater;
}

namespace vantle::api::features::system {

webserver::HandlerFunc GetSystemInfo();      // GET /system/info
webserver::HandlerFunc CheckUpdate();        // GET /system/update/check
webserver::HandlerFunc InstallUpdate();      // POST /system/update/install
webserver::HandlerFunc GetUpdateProgress();  // GET /system/update/progress
webserver::HandlerFunc UpdateSystem();       // GET /system/update/ws

// The updater the routes use; null (the default): the process-wide one. It must
// outlive the requests that use it.
void UseUpdater(vantle::system::Updater* updater);

}  // namespace vantle::api::features::system
