// The management engine's middlewares: the access log, CORS, and the token check of
// every route.
//
// - SelectiveAccessLogger writes one line per exchange unless it was a GET answered
//   below 400 within the threshold: "<start, RFC 3339 UTC with up to nine fractional
//   digits> status=%d latency=%s client=%q method=%s path=%q". A WebSocket is logged
//   when it closes, with its whole duration. Write errors are ignored.
// - CORSMiddleware sets the four Access-Control headers on every reply and answers
//   OPTIONS with 204.
// - AuthTokenRequired lets a request through when it came over the controller's socket
//   or carries a token that VerifyToken accepts (the query parameter "token" when not
//   empty, else the whole "Authorization" header); else 401 {"status":false,
//   "err_message":"Unauthorized"}. Loopback callers are not exempt: every caller on
//   127.0.0.1 is a local process, and only the tray's socket hands out tokens. Tokens
//   it accepted are remembered (VerifiedTokenCache) until their exp: a caller sends
//   the same token on every request, and the full check would cost more than the rest
//   of the request.
//
// Thread safety: the middlewares may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/middleware/token_cache.h"
#include "internal/logger/rotating_writer.h"
#include "internal/webServer/context.h"

namespace vantle::api::middleware {

inline constexpr std::chrono::seconds kAccessLogThreshold{1};
inline constexpr std::string_view kAPILogFile = "vantle-agent-api.log";

webserver::HandlerFunc SelectiveAccessLogger(std::shared_ptr<logger::Writer> writer,
                                             std::chrono::nanoseconds threshold);
webserver::HandlerFunc CORSMiddleware();
webserver::HandlerFunc AuthTokenRequired(std::vector<std::uint8_t> key);

// A token is accepted when it is a compact JWS signed with `key` by HS256, HS384 or
// HS512, its claims hold a text `user` and a numeric `exp` not earlier than `now` (in
// whole seconds), and a numeric `nbf`, when present, is not later than `now`.
bool VerifyToken(std::string_view token, std::span<const std::uint8_t> key,
                 std::chrono::system_clock::time_point now);
// The same answer, from `cache` when it holds the token, else checked in full and, when
// accepted, stored there until its exp.
bool VerifyToken(std::string_view token, std::span<const std::uint8_t> key,
                 std::chrono::system_clock::time_point now, VerifiedTokenCache& cache);

// The access-log line (with its line end) of one exchange.
std::string AccessLogLine(std::chrono::system_clock::time_point start, int status,
                          std::chrono::nanoseconds latency, std::string_view client,
                          std::string_view method, std::string_view path);

}  // namespace vantle::api::middleware
