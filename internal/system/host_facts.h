// Internal to internal/system: how system.h turns the host statistics into its facts
// (units, rounding, the disk of a path, the names of systems and machines), split from
// the readers so that tests feed them fixtures. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_stats.h"

namespace vantle::system::detail {

// (value, unit) of GetUpTime for an uptime of `seconds`.
std::pair<uint64_t, std::string> SplitUpTime(uint64_t seconds);

// Busy share between two samples in percent; nullopt when no time passed.
std::optional<double> CpuBusyPercent(const platform::CpuTimes& before, const platform::CpuTimes& after);

// Lexical clean-up of a path: repeated and trailing slashes, "." and ".." resolved.
std::string CleanPath(std::string_view path);
// The device name without its trailing partition number and an optional "p" before it
// (/dev/sda1 -> /dev/sda, /dev/nvme0n1p2 -> /dev/nvme0n1); unchanged without digits.
std::string TrimPartitionNumber(std::string_view device);
// The base device of the partition with the longest mount point that is a text prefix
// of the cleaned path (the first one on a tie); "" when none is.
std::string BaseDevice(std::string_view path, const std::vector<platform::Partition>& partitions);

// Bytes as GiB with two decimals; a percentage with its fraction cut off.
std::string FormatGiB(uint64_t bytes);
std::string TruncPercent(double percent);

// The operating-system name for a host's os ("linux", "darwin", ...) and platform.
std::string MapOS(std::string_view os, std::string_view platform);
// ID of an os-release text, quotes removed ("" when absent).
std::string OsReleaseID(std::string_view os_release);
// The architecture name of a uname machine. `os_release_head` gives the first 512
// bytes of /etc/os-release, or nullopt when it does not exist or cannot be read; it is
// asked only for "armhf".
std::string MapArchitecture(std::string_view machine,
                            const std::function<std::optional<std::string>()>& os_release_head);

}  // namespace vantle::system::detail
