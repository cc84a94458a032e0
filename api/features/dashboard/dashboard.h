// The dashboard route "/api/v1/dashboards/get": the host's figures (internal/dashboard),
// each reading that fails shown as "0". A blocking route: it takes a one-second
// processor sample.
#pragma once

#include "internal/webServer/context.h"

namespace vantle::api::features::dashboard {

webserver::HandlerFunc Info();  // GET /dashboards/get

}  // namespace vantle::api::features::dashboard
