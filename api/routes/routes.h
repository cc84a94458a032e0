// The management API: its 77 routes under "/api/v1" as one table, and the engine the
// servers share (access log, CORS, then the token check on every route).
//
// A row whose handler has not been built answers 501 with ErrorMsg "not built yet:
// <handler>"; a handler is added by filling its row in routes.cpp.
//
// Thread safety: build the engine once at start; it is then read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/rotating_writer.h"
#include "internal/webServer/engine.h"

namespace vantle::api::routes {

inline constexpr std::string_view kAPIBase = "/api/v1";

struct RouteRow {
  std::string_view method;
  std::string_view path;     // under "/api/v1"
  std::string_view handler;  // the handler's name
  std::string_view tag;      // the area of the API description
  bool websocket = false;
  bool blocking = false;     // the handler may wait (a command, a controller call)
  webserver::HandlerFunc (*make)() = nullptr;  // null: not built yet
};

// The table, in registration order.
std::span<const RouteRow> Table();

// Registers every row on `engine` with the token check of `token_key`.
void Routes(webserver::Engine& engine, const std::vector<std::uint8_t>& token_key);

// The engine of the daemon: the access log into `access_log`, CORS, the routes; also
// registers the API description document.
std::shared_ptr<webserver::Engine> BuildEngine(std::shared_ptr<logger::Writer> access_log,
                                               const std::vector<std::uint8_t>& token_key);

}  // namespace vantle::api::routes
