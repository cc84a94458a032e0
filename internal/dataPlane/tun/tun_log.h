// Log lines of this module: subsystem "tun" with the fields module=tun and fn.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/util/log_sink.h"

namespace vantle::dataplane::tun::detail {

inline void Log(util::LogLevel level, std::string_view fn, std::string message,
                std::vector<util::LogField> extra = {}) {
  std::vector<util::LogField> fields{{"module", "tun"}, {"fn", std::string(fn)}};
  for (auto& f : extra) fields.push_back(std::move(f));
  util::Log(level, "tun", message, fields);
}

}  // namespace vantle::dataplane::tun::detail
