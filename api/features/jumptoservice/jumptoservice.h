// The jump-to-service routes under "/api/v1/jumptoservice": save an entry (name,
// service type, TCP port), list the entries, delete one by name.
//
// The save runs every check of CheckEntry and answers the last failure's text; an
// entry that passes is stored with its port canonical ("022" is port "22"), so it
// compares with the management ports as the proxies do.
//
// Thread safety: the handlers may run on any number of threads; all three are blocking
// routes (the database).
#pragma once

#include <vector>

#include "api/features/config/checks.h"
#include "internal/webServer/context.h"
#include "model/management.h"

namespace vantle::api::features::jumptoservice {

using EntryFailure = features::config::CheckFailure;
// The checks of a save, in order; empty when the entry may be stored. Pure.
std::vector<EntryFailure> CheckEntry(const model::jump_to_service::JumpToServiceInput& in);

webserver::HandlerFunc SaveJumpToServiceConfig();    // POST /jumptoservice/config
webserver::HandlerFunc LoadJumpToServiceConfig();    // GET /jumptoservice/config
webserver::HandlerFunc DeleteJumpToServiceConfig();  // DELETE /jumptoservice/config/:name

}  // namespace vantle::api::features::jumptoservice
