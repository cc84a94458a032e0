// Texts of system call failures, shared by this module's .cpp files.
#pragma once

#include <cctype>
#include <string>
#include <system_error>

namespace vantle::util::detail {

// The C library's message for `errno_value`, starting in lower case ("connection refused").
inline std::string ErrnoText(int errno_value) {
  std::string s = std::error_code(errno_value, std::generic_category()).message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vantle::util::detail
