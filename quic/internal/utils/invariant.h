// Invariant failures of the QUIC implementation: states that only a programming
// error (never peer input) can reach. `Fatal` prints "quic BUG in <component>: <msg>"
// and aborts; the component is the type or role whose invariant broke, so a crash
// report says where to look.
//
// Header-only, so that the lowest QUIC libraries (varints, protocol) use it without
// linking the utilities library that sits above them.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quic {

[[noreturn]] inline void Fatal(std::string_view component, std::string_view msg) {
  std::fprintf(stderr, "quic BUG in %.*s: %.*s\n", static_cast<int>(component.size()), component.data(),
               static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

template <class... Args>
[[noreturn]] void Fatalf(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  Fatal(component, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quic
