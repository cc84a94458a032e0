// Small utilities the whole daemon shares: identifiers shortened for log lines, two
// path operations, a port probe and the time left until the next local midnight.
// All are reentrant and may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::util {

// A text of fewer than 8 bytes unchanged; otherwise its first 4 bytes, "..." and its
// last 4 bytes (11 bytes). Counts bytes, not characters.
std::string ShortString(std::string_view s);

// True when the file status of `path` can be read (the target of a link).
bool PathExists(const std::string& path);

// Creates a directory and its missing parents (mode 0755 before the umask). When the
// last element of `path` (after the final "/") contains a ".", `path` is taken as a
// file and its parent directory is created instead; a path ending in "/" is a
// directory. Fails with "failed to create directory <dir>: <cause>".
Status EnsureDirExists(const std::string& path);

// Binds `port` on all addresses with `protocol` ("tcp" or "udp", any case) and
// releases it at once; the bind failure is returned as it is. Other protocols fail
// with "unsupported protocol: <protocol as given>".
Status CheckPortAvailable(int port, std::string_view protocol);

// The time from now until 00:00 of the next calendar day in the local time zone,
// right on days of 23 and 25 hours.
std::chrono::nanoseconds GetTimeUntilNextMidnight();
// The same from `now` (for tests and callers with their own clock).
std::chrono::nanoseconds TimeUntilNextMidnight(std::chrono::system_clock::time_point now);

}  // namespace vantle::util
