// The parsers of the kernel's text files behind host_stats.h: pure functions, apart
// from the readers so that tests feed them fixture text.
#include "platform/host_stats.h"

#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "util/text.h"

namespace vantle::platform {
namespace {

using util::ForEachLine;
using util::SplitFields;

// Succeeds only when the number fills the whole of s: empty text, a sign on an unsigned type, an
// overflowing value or trailing characters all give false. After "12x" out already holds 12, so
// callers must go by the result and not by out.
template <class I>
bool ParseInt(std::string_view s, I& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "key: value" of /proc/cpuinfo and /proc/meminfo.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first colon, so any further colon stays part of the value.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = util::TrimSpace(line.substr(0, colon));
  value = util::TrimSpace(line.substr(colon + 1));
  return true;
}

// /proc/self/mounts writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three characters must follow the backslash. A shorter tail is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view oct = s.substr(i + 1, 3);
      bool ok = true;
      int v = 0;
      // A non-octal character also goes into v, but ok is then false and v is dropped.
      for (char c : oct) {
        ok = ok && c >= '0' && c <= '7';
        v = v * 8 + (c - '0');
      }
      // Three octal digits reach 511, which does not fit a byte, so "\777" stays literal. "\040"
      // gives 4 * 8 = 32, a space; i += 3 and the loop's own step then pass all four characters.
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
    auto f = SplitFields(line);
    if (f.size() == 2 && f[0] == "btime") {
      int64_t v = 0;
      // A btime that is not a number leaves the optional empty and ends in the same error as a
      // missing line.
      if (ParseInt(f[1], v)) btime = v;
      return false;
    }
    return true;
  });
  if (!btime) return util::Error::New("no btime line in /proc/stat");
  return *btime;
}

util::Result<uint64_t> ParseUptime(std::string_view proc_uptime) {
  auto f = SplitFields(util::TrimSpace(proc_uptime));
  if (f.empty()) return util::Error::New("empty /proc/uptime");
  // Cuts the fraction without rounding, "90061.93" to "90061". Without a dot, find gives npos and
  // substr keeps the whole field.
  std::string_view whole = f[0].substr(0, f[0].find('.'));
  uint64_t v = 0;
  if (!ParseInt(whole, v)) return util::Errorf("invalid uptime {:?}", f[0]);
  return v;
}

util::Result<int> ParsePhysicalCores(std::string_view cpuinfo) {
  int processors = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::map<std::string, int> cores_per_package;
  std::string package, core;
  int package_cores = -1;
  // Closes one processor block. Threads of one core repeat the same pair, which the set keeps
  // once. The "cpu cores" figure is stored per package, so two processors that both say 6 in one
  // package give 6, not 12. Resetting the state keeps one block's ids out of the next.
  auto flush = [&] {
    if (!core.empty()) cores.emplace(package, core);
    if (package_cores > 0) cores_per_package[package] = package_cores;
    package.clear();
    core.clear();
    package_cores = -1;
  };
  ForEachLine(cpuinfo, [&](std::string_view line) {
    std::string_view key, value;
    if (util::TrimSpace(line).empty()) {
      flush();
    } else if (KeyValue(line, key, value)) {
      if (key == "processor") ++processors;
      if (key == "physical id") package = std::string(value);
      if (key == "core id") core = std::string(value);
      // Text that is not a number leaves package_cores at -1, which flush ignores.
      if (key == "cpu cores") (void)ParseInt(value, package_cores);
    }
    return true;
  });
  // The last block may end without a blank line, and would be lost without this call.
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
    auto f = SplitFields(line);
    // The exact comparison passes over the per-CPU lines "cpu0", "cpu1" and so on.
    if (f.empty() || f[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (f.size() < 5) return false;
    CpuTimes t;
    // Stops at field 8, steal, because the guest fields after it would count twice. Lines with
    // fewer counters are accepted from four upwards.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = 0;
      // One bad counter discards the line: out is set only after the loop, so no partial sum is
      // returned.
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

util::Result<MemInfo> ParseMemInfo(std::string_view meminfo) {
  std::map<std::string, uint64_t, std::less<>> kib;
  ForEachLine(meminfo, [&](std::string_view line) {
    std::string_view key, value;
    if (!KeyValue(line, key, value)) return true;
    auto f = SplitFields(value);
    uint64_t v = 0;
    // Only the first field is the number; "kB" follows it. Lines without a number are not stored,
    // so get reports them as absent.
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
    // A missing part counts as zero: 100, 50 and 250 kB give 400 kB.
    m.available = (get("MemFree").value_or(0) + get("Buffers").value_or(0) +
                   get("Cached").value_or(0)) * 1024;
  }
  // Keeps available within total, so that total - available cannot wrap around.
  m.available = std::min(m.available, m.total);
  return m;
}

std::set<std::string> ParsePhysicalFilesystems(std::string_view proc_filesystems) {
  std::set<std::string> out;
  ForEachLine(proc_filesystems, [&](std::string_view line) {
    auto f = SplitFields(line);
    // "nodev" makes a second field, so a line with a single field names a type that needs a
    // device.
    if (f.size() == 1) out.emplace(f[0]);
    return true;
  });
  return out;
}

std::vector<Partition> ParseMounts(std::string_view mounts, const std::set<std::string>& physical) {
  std::vector<Partition> out;
  ForEachLine(mounts, [&](std::string_view line) {
    auto f = SplitFields(line);
    if (f.size() < 3) return true;
    // Decoding comes after the split; a decoded space would otherwise cut the mount point in two.
    Partition p{Unescape(f[0]), Unescape(f[1]), std::string(f[2])};
    if (p.device != "none" && physical.count(p.fstype)) out.push_back(std::move(p));
    return true;
  });
  return out;
}

}  // namespace vantle::platform
