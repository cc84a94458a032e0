// The process-wide port-reuse switch: on unless the environment variable
// LIBP2P_TCP_REUSEPORT, read once at the first call, says "false", "f" or "0" (in any
// case). Thread safe.
#pragma once

#include <optional>
#include <string_view>

namespace p2p::tcpreuse {

bool ReuseportIsAvailable();

// The switch for a value of LIBP2P_TCP_REUSEPORT (nullopt: not set); false only for
// "false", "f" and "0" in any case.
bool ReuseportSwitchFor(std::optional<std::string_view> value);

}  // namespace p2p::tcpreuse
