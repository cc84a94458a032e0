// Invariant failures of the handshake package: conditions that only a programming
// error (never peer input) can produce. They print a message naming the package and
// the word BUG, then abort.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quic::handshake {

[[noreturn]] void Bug(std::string_view msg);

template <class... Args>
[[noreturn]] void Bugf(fmt::format_string<Args...> f, Args&&... args) {
  Bug(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quic::handshake
