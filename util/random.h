// Secure random bytes from the kernel's random source (getrandom(2), which waits only
// while the source is unseeded early at boot), and version-4 UUIDs made from them.
// Thread safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace vantle::util {

// Fills `out` completely; fails with "failed to read random bytes: <errno text>".
Status RandomBytes(std::span<std::uint8_t> out);

// A random version-4 UUID in its 36-character lower-case form
// ("xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx", N one of 8, 9, a, b).
Result<std::string> NewUUIDv4();

}  // namespace vantle::util
