// Version texts come from the update server. Whatever is accepted must be shell-safe
// (it reaches the installer as an argument) and compare consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/system/update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vantle::system;
  if (auto v = AcceptedVersion(text)) {
    for (unsigned char c : *v) {
      bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '-' || c == '+';
      if (!safe) std::abort();
    }
    if (IsNewerVersion(*v, *v)) std::abort();  // never newer than itself
  }
  size_t half = size / 2;
  std::string_view a = text.substr(0, half), b = text.substr(half);
  if (IsNewerVersion(a, b) && IsNewerVersion(b, a)) std::abort();
  (void)canonicalSemver(text);
  (void)compareNumericVersions(a, b);
  return 0;
}
