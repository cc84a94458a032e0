// Invariant failures of the QUIC building blocks: states that only a
// programming error (never peer input) can reach. They print the message and abort.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quic {

[[noreturn]] void Fatal(std::string_view msg);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quic
