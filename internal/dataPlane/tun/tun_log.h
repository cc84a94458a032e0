// Internal to this module: its log lines (subsystem "tun" with the fields module=tun
// and fn) and address text helpers.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/log_sink.h"

namespace vantle::dataplane::tun::detail {

inline void Log(util::LogLevel level, std::string_view fn, std::string message,
                std::vector<util::LogField> extra = {}) {
  std::vector<util::LogField> fields{{"module", "tun"}, {"fn", std::string(fn)}};
  for (auto& f : extra) fields.push_back(std::move(f));
  util::Log(level, "tun", message, fields);
}

// "10.0.0.1/24" -> "10.0.0.1"; an address without a prefix stays as it is.
inline std::string CutPrefix(std::string_view address) {
  return std::string(address.substr(0, address.find('/')));
}

}  // namespace vantle::dataplane::tun::detail
