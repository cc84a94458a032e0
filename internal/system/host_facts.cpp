#include "internal/system/host_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

namespace vantle::system::detail {
namespace {

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class I>
bool ParseInt(std::string_view s, I& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "key: value" of /proc/cpuinfo and /proc/meminfo.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = Trim(line.substr(0, colon));
  value = Trim(line.substr(colon + 1));
  return true;
}

// /proc/self/mounts writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view oct = s.substr(i + 1, 3);
      bool ok = true;
      int v = 0;
      for (char c : oct) {
        ok = ok && c >= '0' && c <= '7';
        v = v * 8 + (c - '0');
      }
      if (ok && v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

util::Result<int64_t> ParseBootTime(std::string_view proc_stat) {
  std::optional<int64_t> btime;
  ForEachLine(proc_stat, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() == 2 && f[0] == "btime") {
      int64_t v = 0;
      if (ParseInt(f[1], v)) btime = v;
      return false;
    }
    return true;
  });
  if (!btime) return util::Error::New("no btime line in /proc/stat");
  return *btime;
}

util::Result<uint64_t> ParseUptime(std::string_view proc_uptime) {
  auto f = Fields(Trim(proc_uptime));
  if (f.empty()) return util::Error::New("empty /proc/uptime");
  std::string_view whole = f[0].substr(0, f[0].find('.'));
  uint64_t v = 0;
  if (!ParseInt(whole, v)) return util::Errorf("invalid uptime {:?}", f[0]);
  return v;
}

std::pair<uint64_t, std::string> SplitUpTime(uint64_t s) {
  if (s / 86400 != 0) return {s / 86400, "day"};
  if ((s % 86400) / 3600 != 0) return {(s % 86400) / 3600, "hour"};
  if ((s % 3600) / 60 != 0) return {(s % 3600) / 60, "minute"};
  return {s % 60, "second"};
}

util::Result<int> ParsePhysicalCores(std::string_view cpuinfo) {
  int processors = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::map<std::string, int> cores_per_package;
  std::string package, core;
  int package_cores = -1;
  auto flush = [&] {
    if (!core.empty()) cores.emplace(package, core);
    if (package_cores > 0) cores_per_package[package] = package_cores;
    package.clear();
    core.clear();
    package_cores = -1;
  };
  ForEachLine(cpuinfo, [&](std::string_view line) {
    std::string_view key, value;
    if (Trim(line).empty()) {
      flush();
    } else if (KeyValue(line, key, value)) {
      if (key == "processor") ++processors;
      if (key == "physical id") package = std::string(value);
      if (key == "core id") core = std::string(value);
      if (key == "cpu cores") (void)ParseInt(value, package_cores);
    }
    return true;
  });
  flush();
  if (!cores.empty()) return static_cast<int>(cores.size());
  int sum = 0;
  for (const auto& [pkg, n] : cores_per_package) sum += n;
  if (sum > 0) return sum;
  if (processors > 0) return processors;
  return util::Error::New("no processors in /proc/cpuinfo");
}

util::Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat) {
  std::optional<CpuTimes> out;
  ForEachLine(proc_stat, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty() || f[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (f.size() < 5) return false;
    CpuTimes t;
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = 0;
      if (!ParseInt(f[i], v)) return false;
      t.total += v;
      if (i == 4 || i == 5) t.idle += v;
    }
    out = t;
    return false;
  });
  if (!out) return util::Error::New("no cpu line in /proc/stat");
  return *out;
}

std::optional<double> CpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return std::nullopt;
  double total = static_cast<double>(after.total - before.total);
  double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0;
  double busy = std::max(0.0, total - idle);
  return std::min(100.0, busy / total * 100.0);
}

util::Result<MemInfo> ParseMemInfo(std::string_view meminfo) {
  std::map<std::string, uint64_t, std::less<>> kib;
  ForEachLine(meminfo, [&](std::string_view line) {
    std::string_view key, value;
    if (!KeyValue(line, key, value)) return true;
    auto f = Fields(value);
    uint64_t v = 0;
    if (!f.empty() && ParseInt(f[0], v)) kib[std::string(key)] = v;
    return true;
  });
  auto get = [&](std::string_view k) -> std::optional<uint64_t> {
    auto it = kib.find(k);
    if (it == kib.end()) return std::nullopt;
    return it->second;
  };
  auto total = get("MemTotal");
  if (!total || *total == 0) return util::Error::New("no MemTotal in /proc/meminfo");
  MemInfo m;
  m.total = *total * 1024;
  if (auto avail = get("MemAvailable")) {
    m.available = *avail * 1024;
  } else {
    m.available = (get("MemFree").value_or(0) + get("Buffers").value_or(0) +
                   get("Cached").value_or(0)) * 1024;
  }
  m.available = std::min(m.available, m.total);
  return m;
}

std::set<std::string> ParsePhysicalFilesystems(std::string_view proc_filesystems) {
  std::set<std::string> out;
  ForEachLine(proc_filesystems, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() == 1) out.emplace(f[0]);
    return true;
  });
  return out;
}

std::vector<Partition> ParseMounts(std::string_view mounts, const std::set<std::string>& physical) {
  std::vector<Partition> out;
  ForEachLine(mounts, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 3) return true;
    Partition p{Unescape(f[0]), Unescape(f[1]), std::string(f[2])};
    if (p.device != "none" && physical.count(p.fstype)) out.push_back(std::move(p));
    return true;
  });
  return out;
}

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
  if (cut >= 2 && device[cut - 1] == 'p') --cut;
  if (cut == 0) cut = 1;
  if (cut >= device.size()) return std::string(device);
  return std::string(device.substr(0, cut));
}

std::string BaseDevice(std::string_view path, const std::vector<Partition>& partitions) {
  std::string clean = CleanPath(path);
  const Partition* best = nullptr;
  for (const auto& p : partitions) {
    if (!clean.starts_with(p.mountpoint)) continue;
    if (!best || p.mountpoint.size() > best->mountpoint.size()) best = &p;
  }
  if (!best) return "";
  return TrimPartitionNumber(best->device);
}

std::string FormatGiB(uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1024 / 1024 / 1024);
}

std::string TruncPercent(double percent) {
  if (!std::isfinite(percent) || percent < 0) return "0";
  return fmt::format("{}", static_cast<int64_t>(percent));
}

std::string MapOS(std::string_view os, std::string_view platform) {
  if (os == "windows") return "Windows";
  if (os == "darwin") return "macOS";
  if (os == "linux") {
    std::string lower(platform);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("openwrt") != std::string::npos ? "OpenWrt" : "Linux";
  }
  return "unknown";
}

std::string OsReleaseID(std::string_view os_release) {
  std::string id;
  ForEachLine(os_release, [&](std::string_view line) {
    line = Trim(line);
    if (!line.starts_with("ID=")) return true;
    std::string_view v = Trim(line.substr(3));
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
    if (!head || head->find("ID=") == std::string::npos) return "arm32v6";
    std::string id;
    ForEachLine(*head, [&](std::string_view line) {
      if (!line.starts_with("ID=")) return true;
      id = std::string(Trim(line.substr(3)));
      return false;
    });
    return id == "raspbian" || id == "alpine" ? "arm32v6" : "arm32v7";
  }
  auto it = kTable.find(machine);
  return it == kTable.end() ? "" : std::string(it->second);
}

}  // namespace vantle::system::detail
