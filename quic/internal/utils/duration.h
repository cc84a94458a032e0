// Durations as text in the form log lines use ("0s", "800ns", "1.5µs", "26ms",
// "1m2.5s"): the toolkit's FormatDuration, under the name the QUIC code uses.
#pragma once

#include <chrono>
#include <string>

#include "util/duration.h"

namespace quic::utils {

inline std::string DurationString(std::chrono::nanoseconds d) { return vantle::util::FormatDuration(d); }

}  // namespace quic::utils
