// Test support: figures of this process as the kernel reports them (/proc/self), for
// the tests and benchmarks that bound what connections cost in threads and memory.
// Thread safe.
#pragma once

#include <cstddef>

namespace vantle::platform::testing {

// The threads of this process; 0 when /proc cannot be read.
std::size_t ThreadCount();
// The resident set of this process, in bytes; 0 when /proc cannot be read.
std::size_t ResidentBytes();

}  // namespace vantle::platform::testing
