#include "util/random.h"

#include <sys/random.h>

#include <cerrno>

#include "util/errno_text.h"

namespace vantle::util {

Status RandomBytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Requests above 256 bytes may return short; signals may interrupt any request.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("failed to read random bytes", errno);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> NewUUIDv4() {
  std::uint8_t b[16];
  VTRY(RandomBytes(b));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace vantle::util
