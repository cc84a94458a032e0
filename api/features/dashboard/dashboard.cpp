/*
 * Builds a stateless handler that gathers the host figures on each request and answers them as
 * success.
 */
#include "api/features/dashboard/dashboard.h"

#include "internal/dashboard/dashboard.h"
#include "internal/webServer/handlers.h"

namespace vantle::api::features::dashboard {

webserver::HandlerFunc Info() {
  return [](webserver::Context& c) { webserver::Answer(c, {}, vantle::dashboard::DashboardInfo()); };
}

}  // namespace vantle::api::features::dashboard
