// The module's debug lines ("p2p-holepunch"), with fields, and the address-list text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/log_sink.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::holepunch {

inline constexpr std::string_view kLogSubsystemName = "p2p-holepunch";

// Fields are optional; the level and the subsystem name are fixed here.
inline void debugw(std::string_view msg, std::vector<vantle::util::LogField> fields = {}) {
  vantle::util::Log(vantle::util::LogLevel::Debug, kLogSubsystemName, msg, fields);
}

inline const vantle::util::Logger& holepunchLog() {
  // Built on first use, which C++ guarantees to happen once even with several threads.
  static const vantle::util::Logger l{std::string(kLogSubsystemName)};
  return l;
}

inline std::string joinedAddrs(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    // The space goes before each address except the first, so an empty list gives an empty string
    // and nothing trails.
    if (!out.empty()) out += ' ';
    out += a.String();
  }
  return out;
}

}  // namespace p2p::holepunch
