// A management token for tests: signed with `key`, valid for an hour from now.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/webServer/jwt.h"

namespace vantle::webserver::testing {

inline std::string HourToken(std::span<const std::uint8_t> key, int uid = 0) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  return jwt::SignHS256(nlohmann::json{{"user", "u"}, {"uid", uid}, {"exp", exp}}.dump(), key);
}

}  // namespace vantle::webserver::testing
