// The byte counters of the host's network interfaces.
//
// Linux: /proc/thread-self/net/dev, the kernel's 64-bit counters of every interface
// in one read, of the calling thread's network namespace. Thread safe; nothing is
// kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

// One interface's byte counters since it was created.
struct InterfaceCounters {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
};

// Parses the text of /proc/net/dev. A line with too few counters fails
// ("malformed counters line for <name>").
util::Result<std::vector<InterfaceCounters>> ParseNetDev(std::string_view text);

// The counters of every interface of the calling thread's network namespace. A
// failure inside the reader comes back as an error carrying its cause.
util::Result<std::vector<InterfaceCounters>> ReadInterfaceCounters();

}  // namespace vantle::platform
