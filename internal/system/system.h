// Host facts for the dashboard, the controller report, the discovery reply and the
// update check: boot time, uptime, CPU, memory, disk, operating system and
// architecture, each as text ready to be shown or sent.
//
// Every reader that can fail answers its fallback text together with the error;
// callers usually show the fallback and ignore the error. The figures come from the
// platform's host statistics (platform/host_stats.h).
//
// Thread safety: every function may be called from any thread; none keeps state.
// GetCpuPercent blocks its caller for its one-second measurement window.
#pragma once

#include <string>

#include "util/error.h"

namespace vantle::system {

// A fact as text and, when reading it failed, the error (value is then the fallback).
struct Fact {
  std::string value;
  util::Error error;
};

// Uptime as a whole number and its singular unit ("day", "hour", "minute", "second").
struct UpTime {
  std::string value;
  std::string unit;
  util::Error error;
};

// Milliseconds since 1970-01-01 UTC, decimal; "0" on failure.
Fact GetBootTime();
// The largest non-zero unit of the uptime; "0", "second" on failure.
UpTime GetUpTime();
// Physical CPU cores (not logical CPUs); "0" on failure.
Fact NumCPU();
// Whole-system CPU use over one second, percent with the fraction cut off; "0" on
// failure, and "0" without error when the window measured nothing.
Fact GetCpuPercent();
// Not offered by the host statistics: "null" with the error "not implemented yet".
Fact GetCpuTemp();
// Total physical memory in GiB with two decimals; "0" on failure.
Fact GetMemTotal();
// Memory in use, percent with the fraction cut off; "0" on failure.
Fact GetMemPercent();
// Size of the file system holding `path` in GiB with two decimals; "0" on failure.
Fact GetDiskTotal(const std::string& path);
// Space in use on the disk holding `path` (all partitions of its base device), percent
// with the fraction cut off; "0" on failure.
Fact GetDiskPercent(const std::string& path);
// "macOS", "Linux", "OpenWrt", "Windows" or "unknown"; "unknown" with the error when
// the host cannot be described.
Fact GetOS();
// "amd64", "arm64", "i386", "arm32v5", "arm32v6", "arm32v7", "ppc64le", "riscv64",
// "s390x" or "mips64le"; empty for any other machine or a failed uname.
std::string GetArchitecture();

}  // namespace vantle::system
