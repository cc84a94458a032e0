// For the WAN watcher tests of both planes: one tick's WAN reading, a few of them, and
// a WAN source that reads the current one.
#pragma once

#include <string>

#include "internal/network/wan/wan_watcher.h"

namespace vantle::network::testing {

// One tick's reading: "!" in a field makes that read fail.
struct Reading {
  std::string name;
  std::string addr;
};
inline const Reading kEth0{"eth0", "192.0.2.10"};
inline const Reading kEth0New{"eth0", "192.0.2.11"};
inline const Reading kEth1{"eth1", "198.51.100.7"};
inline const Reading kNoRoute{"!", ""};
inline const Reading kNoAddr{"eth0", "!"};
inline const Reading kEmpty{"", ""};

// Reads `*current` (which outlives the source) at each call.
inline WanSource ScriptedWAN(const Reading* current) {
  WanSource s;
  s.highestPriorityWAN = [current]() -> util::Result<std::string> {
    if (current->name == "!") return util::Error::New("no default route found");
    return current->name;
  };
  s.interfaceIpv4 = [current](std::string_view) -> util::Result<std::string> {
    if (current->addr == "!") return util::Error::New("interface eth0 don't have an ipv4 address");
    return current->addr;
  };
  return s;
}

}  // namespace vantle::network::testing
