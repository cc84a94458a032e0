/*
 * Converts raw samples, paths and os-release text into the values and names reported for a host.
 * BaseDevice is the one function built on others here: it normalises the path with CleanPath,
 * picks a partition and shortens its device with TrimPartitionNumber. Nothing is kept between
 * calls, and input that cannot be used yields a fallback such as an empty string, "0", "unknown"
 * or nullopt instead of an error.
 */
#include "internal/system/host_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "util/text.h"

namespace vantle::system::detail {
// Only the largest non-zero unit is given and the rest is dropped: 7199 s is 1 hour, 90061 s is 1
// day, and 0 falls through to 0 seconds. The unit stays singular for every value.
std::pair<uint64_t, std::string> SplitUpTime(uint64_t s) {
  if (s / 86400 != 0) return {s / 86400, "day"};
  if ((s % 86400) / 3600 != 0) return {(s % 86400) / 3600, "hour"};
  if ((s % 3600) / 60 != 0) return {(s % 3600) / 60, "minute"};
  return {s % 60, "second"};
}

std::optional<double> CpuBusyPercent(const platform::CpuTimes& before, const platform::CpuTimes& after) {
  // The counters are subtracted as they are, so this check prevents both a wrapped difference and
  // a division by zero.
  if (after.total <= before.total) return std::nullopt;
  double total = static_cast<double>(after.total - before.total);
  // An idle counter that went backwards counts as no idle time. Example: total grows by 200 and
  // idle by 150, so busy is 50 and the result is 25 percent.
  double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0;
  double busy = std::max(0.0, total - idle);
  return std::min(100.0, busy / total * 100.0);
}

// Keeps a stack of path parts: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives
// "/a/c". The parts are views into the argument, joined into a new string at the end. A path that
// cancels out, such as "a/..", gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..", so "../../a" stays as
      // it is. At the root there is nothing above, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string TrimPartitionNumber(std::string_view device) {
  // The shortest non-empty head followed by an optional "p" and the trailing digits.
  size_t digits = device.size();
  while (digits > 0 && device[digits - 1] >= '0' && device[digits - 1] <= '9') --digits;
  if (digits == device.size()) return std::string(device);
  size_t cut = digits;
  // The "p" is dropped only if something remains before it: "p1" gives "p", not an empty name.
  if (cut >= 2 && device[cut - 1] == 'p') --cut;
  // A name made of digits alone keeps its first one, so "123" gives "1"; the check below returns
  // "7" whole.
  if (cut == 0) cut = 1;
  if (cut >= device.size()) return std::string(device);
  return std::string(device.substr(0, cut));
}

std::string BaseDevice(std::string_view path, const std::vector<platform::Partition>& partitions) {
  // Cleaning has to come first, or "/var/../home" would match the mount point "/var" instead of
  // "/home".
  std::string clean = CleanPath(path);
  const platform::Partition* best = nullptr;
  for (const auto& p : partitions) {
    if (!clean.starts_with(p.mountpoint)) continue;
    // With "/" and "/var" mounted, "/var/lib" matches both and the longer "/var" wins.
    if (!best || p.mountpoint.size() > best->mountpoint.size()) best = &p;
  }
  if (!best) return "";
  return TrimPartitionNumber(best->device);
}

// 1610612736 bytes give "1.50".
std::string FormatGiB(uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1024 / 1024 / 1024);
}

std::string TruncPercent(double percent) {
  // Converting NaN, infinity or a value out of range to an integer is undefined, so non-finite
  // input is caught before the cast. 99.97 gives "99".
  if (!std::isfinite(percent) || percent < 0) return "0";
  return fmt::format("{}", static_cast<int64_t>(percent));
}

std::string MapOS(std::string_view os, std::string_view platform) {
  if (os == "windows") return "Windows";
  if (os == "darwin") return "macOS";
  if (os == "linux") {
    std::string lower(platform);
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("openwrt") != std::string::npos ? "OpenWrt" : "Linux";
  }
  return "unknown";
}

std::string OsReleaseID(std::string_view os_release) {
  std::string id;
  util::ForEachLine(os_release, [&](std::string_view line) {
    line = util::TrimSpace(line);
    if (!line.starts_with("ID=")) return true;
    std::string_view v = util::TrimSpace(line.substr(3));
    // The length check keeps a lone quote character from being taken as both the opening and the
    // closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    id = std::string(v);
    return false;
  });
  return id;
}

std::string MapArchitecture(std::string_view machine,
                            const std::function<std::optional<std::string>()>& os_release_head) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"x86_64", "amd64"},     {"amd64", "amd64"},      {"aarch64", "arm64"},
      {"arm64", "arm64"},      {"i386", "i386"},        {"i486", "i386"},
      {"i586", "i386"},        {"i686", "i386"},        {"armel", "arm32v5"},
      {"armv7", "arm32v7"},    {"armv7l", "arm32v7"},   {"ppc64el", "ppc64le"},
      {"ppc64le", "ppc64le"},  {"riscv64", "riscv64"},  {"s390x", "s390x"},
      {"mips64el", "mips64le"},
  };
  if (machine == "armhf") {
    // armhf images of Raspbian and Alpine target ARMv6; other distributions ARMv7.
    auto head = os_release_head ? os_release_head() : std::nullopt;
    // Without a reader, a readable file or an ID the distribution is unknown, and the lower ARMv6
    // is chosen.
    if (!head || head->find("ID=") == std::string::npos) return "arm32v6";
    std::string id;
    util::ForEachLine(*head, [&](std::string_view line) {
      if (!line.starts_with("ID=")) return true;
      id = std::string(util::TrimSpace(line.substr(3)));
      return false;
    });
    return id == "raspbian" || id == "alpine" ? "arm32v6" : "arm32v7";
  }
  // The match is exact and case-sensitive; a machine not in the table gives an empty string.
  auto it = kTable.find(machine);
  return it == kTable.end() ? "" : std::string(it->second);
}

}  // namespace vantle::system::detail
