// Secure random bytes from the kernel's random source (getrandom(2), which waits only
// while the source is unseeded early at boot), and version-4 UUIDs made from them.
// Requests of up to 64 bytes are served from a per-thread block of kernel random bytes
// (one getrandom call per 512 bytes; bytes are handed out once and wiped, and a forked
// child never reuses its parent's block); larger ones go to the kernel directly.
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
