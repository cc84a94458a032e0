// The service toggle's counters. Every user toggle increments UserToggleCount, then
// ToggleGeneration, before it is queued. A plane's enable captures ToggleGeneration
// when it starts and gives up once it changed; a background restart compares a value
// read before its disable with the current one, so a user's toggle always wins.
// Read and written only atomically, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantle::model {

inline std::atomic<uint64_t> UserToggleCount{0};
inline std::atomic<uint64_t> ToggleGeneration{0};

}  // namespace vantle::model
