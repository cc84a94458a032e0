#include "util/errno_text.h"

#include <cctype>
#include <cstring>

#include "util/error.h"

namespace vantle::util {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); both
// are thread safe, unlike strerror.
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }

}  // namespace

std::string ErrnoText(int errno_value) {
  char buf[256] = {};
  const char* text = StrerrorResult(::strerror_r(errno_value, buf, sizeof buf), buf);
  std::string s = text != nullptr && *text != '\0' ? text : fmt::format("unknown error {}", errno_value);
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error ErrnoError(std::string_view what, int errno_value) {
  return Error::New(fmt::format("{}: {}", what, ErrnoText(errno_value)));
}

}  // namespace vantle::util
