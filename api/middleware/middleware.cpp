/*
 * Builds the access-log, CORS and token-check handlers, and holds the token rules they rest on. A
 * handler that returns without replying or aborting lets the chain go on, while the logger calls
 * Next itself so that it can measure what runs after it. Both VerifyToken overloads go through
 * AcceptedUntil, which returns the expiry second rather than a plain yes, because the cached
 * overload must store that second. The state shared between requests is the token cache and the
 * log writer.
 */
#include "api/middleware/middleware.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ctime>

#include "internal/network/web/api_template.h"
#include "internal/webServer/jwt.h"
#include "model/json.h"
#include "model/management.h"
#include "util/duration.h"

namespace vantle::api::middleware {
namespace {

using webserver::Context;

// RFC 3339 in UTC with the fraction's trailing zeros dropped.
std::string UTCTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. At -1 ns,
  // secs is 0 and frac is -1; borrowing a second gives secs -1 and frac 999999999, which prints as
  // 23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Adds half a microsecond before the integer division: 1234567 ns becomes 1235067 / 1000 = 1235
// µs, so 1235000 ns. The half-up result holds for non-negative durations, which is what the steady
// clock yields.
std::chrono::nanoseconds RoundToMicros(std::chrono::nanoseconds d) {
  auto us = (d.count() + 500) / 1000;
  return std::chrono::nanoseconds(us * 1000);
}

std::optional<double> NumberClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::string AccessLogLine(std::chrono::system_clock::time_point start, int status, std::chrono::nanoseconds latency,
                          std::string_view client, std::string_view method, std::string_view path) {
  return fmt::format("{} status={} latency={} client={:?} method={} path={:?}\n", UTCTimestamp(start), status,
                     util::FormatDuration(RoundToMicros(latency)), client, method, path);
}

webserver::HandlerFunc SelectiveAccessLogger(std::shared_ptr<logger::Writer> writer, std::chrono::nanoseconds threshold) {
  return [writer, threshold](Context& c) {
    const auto start_wall = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    std::string method = c.req.method, path = c.req.path;
    // Everything the line needs is captured by value, because for a WebSocket this closure runs
    // after the handler has returned. Wall time supplies the printed start; the steady clock
    // supplies the latency, so a clock adjustment cannot distort it.
    auto write = [writer, threshold, start_wall, start, method, path, client = c.ClientIP()](int status) {
      auto latency = std::chrono::steady_clock::now() - start;
      if (method == "GET" && status < 400 && latency <= threshold) return;
      (void)writer->Write(AccessLogLine(start_wall, status, latency, client, method, path));
    };
    c.Next();
    if (c.upgrade()) {
      // A WebSocket lasts until it closes: log it then.
      c.OnEnd(std::move(write));
      return;
    }
    write(c.resp.status);
  };
}

webserver::HandlerFunc CORSMiddleware() {
  return [](Context& c) {
    c.resp.SetHeader("Access-Control-Allow-Origin", "*");
    c.resp.SetHeader("Access-Control-Allow-Credentials", "false");
    c.resp.SetHeader("Access-Control-Allow-Headers",
                     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
                     "origin, Cache-Control, X-Requested-With");
    c.resp.SetHeader("Access-Control-Allow-Methods", "POST,HEAD,PATCH, OPTIONS, GET, PUT,DELETE");
    // The headers are set first, so the 204 carries them too.
    if (c.req.method == "OPTIONS") c.AbortWithStatus(204);
  };
}

namespace {

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The last Unix second through which an accepted token stays valid (its `exp`), or
// nothing when VerifyToken refuses it.
std::optional<std::int64_t> AcceptedUntil(std::string_view token, std::span<const std::uint8_t> key,
                                          std::int64_t now_s) {
  auto v = webserver::jwt::VerifyHMAC(token, key);
  if (!v) return std::nullopt;
  try {
    auto claims = nlohmann::json::parse(v->claims_json);
    if (!claims.is_object()) return std::nullopt;
    const double now_d = static_cast<double>(now_s);
    auto exp = NumberClaim(claims, "exp");
    // Flooring keeps a fractional exp valid through its whole second: with now 1800000000, an exp
    // of 1800000000.5 floors to now and passes, while 1799999999 fails. NaN would make the
    // comparison false, hence the explicit finite test. A later nbf is compared without flooring.
    if (!exp || !std::isfinite(*exp) || std::floor(*exp) < now_d) return std::nullopt;
    if (claims.contains("nbf")) {
      auto nbf = NumberClaim(claims, "nbf");
      if (!nbf || !std::isfinite(*nbf) || *nbf > now_d) return std::nullopt;
    }
    auto user = claims.find("user");
    if (user == claims.end() || !user->is_string()) return std::nullopt;
    // Far-future exps stay far in the future without overflowing.
    constexpr double kFar = 4e18;
    // Casting a double beyond the int64 range is undefined; 4e18 lies below the limit of about
    // 9.22e18.
    return static_cast<std::int64_t>(std::min(std::floor(*exp), kFar));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool VerifyToken(std::string_view token, std::span<const std::uint8_t> key, std::chrono::system_clock::time_point now) {
  return AcceptedUntil(token, key, UnixSeconds(now)).has_value();
}

bool VerifyToken(std::string_view token, std::span<const std::uint8_t> key, std::chrono::system_clock::time_point now,
                 VerifiedTokenCache& cache) {
  const std::int64_t now_s = UnixSeconds(now);
  // The lock is not held between Contains and Insert, so two threads may both miss and both do the
  // full check. That costs time only, since Insert reuses the entry of an equal token.
  if (cache.Contains(token, key, now_s)) return true;
  auto until = AcceptedUntil(token, key, now_s);
  if (!until) return false;
  cache.Insert(token, key, *until);
  return true;
}

webserver::HandlerFunc AuthTokenRequired(std::vector<std::uint8_t> key) {
  // The cache cannot be copied, so a shared pointer lets every copy of this handler use the same
  // one.
  return [key = std::move(key), cache = std::make_shared<VerifiedTokenCache>()](Context& c) {
    if (c.req.controller) return;
    std::string from_query = c.req.QueryValue("token");
    std::string_view token = from_query.empty() ? c.req.HeaderValue("Authorization") : std::string_view(from_query);
    if (!token.empty() && VerifyToken(token, key, std::chrono::system_clock::now(), *cache)) return;
    model::ErrorMsg m;
    m.Error = "Unauthorized";
    c.Reply(401, std::string(util::kJSONContentType), model::ToJson(m));
  };
}

}  // namespace vantle::api::middleware
