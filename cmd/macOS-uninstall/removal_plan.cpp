/*
 * Gathers what a removal touches into one plan and vets that plan before a script is made from it.
 * DefaultPlan asks the platform functions for paths and cleans them; CheckPlan builds its own
 * table through KnownPaths and compares exact strings. A path added to the plan must therefore be
 * added to KnownPaths in the same spelling, or the whole run is refused. CleanPath supplies the
 * common form and works on text alone, while ThroughRunLink looks at the disk.
 */
#include "cmd/macOS-uninstall/removal_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/command.h"
#include "platform/paths.h"

namespace vantle::uninstall {

namespace {

// Linux keeps the run directory's parent as a link to /run; removal takes the path
// through the link, since a parent that is a link is otherwise skipped.
std::string ThroughRunLink(std::string path) {
  const std::string root = platform::Root();
  const std::string varRun = root + "/var/run";
  // The added slash limits the match to paths below the directory: "/var/run" itself and
  // "/var/runner" come back unchanged.
  if (!path.starts_with(varRun + "/")) return path;
  struct stat st {};
  if (::lstat(varRun.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::array<char, 64> target{};
  const ssize_t n = ::readlink(varRun.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return path;
  // readlink writes no terminator, so the view is bounded by the returned length.
  const std::string_view to(target.data(), static_cast<std::size_t>(n));
  // Only a link that stays inside the root: "/run" when there is none.
  const bool toRun = CleanPath(to) == "../run" || (root.empty() && CleanPath(to) == "/run");
  if (!toRun) return path;
  // The kept tail starts with its slash. With root "/r" and a link to "../run", "/r/var/run/x"
  // becomes "/r/run/x".
  return root + "/run" + path.substr(varRun.size());
}

std::string Tool(std::string_view name, std::string_view fallback) {
  std::string found = platform::FindProgram(name);
  // A tool that is not found still gets an absolute path, the form CheckPlan requires; whether it
  // exists is not tested here.
  return found.empty() ? std::string(fallback) : found;
}

// Every path a plan may name, clean.
std::vector<std::string> KnownPaths() {
  // The run directory is listed in both spellings, as given and through the link, because
  // DefaultPlan holds whichever one ThroughRunLink returned.
  std::vector<std::string> known = {
      platform::SupportDir(),       platform::LogDir(),
      platform::RunDir(),           ThroughRunLink(CleanPath(platform::RunDir())),
      platform::UnderRoot("/var/log/vantle-agent"),
      platform::DataPlaneDHTDir(),  platform::ControlPlaneDHTDir(),
      platform::DaemonJobFile(),    platform::GuiProgram(),
      platform::DaemonProgram(),    platform::GuiAutostartFile(),
      platform::ResolverFile(),     platform::ResolverBackupFile(),
      platform::UnderRoot("/run/systemd/system"),
  };
  for (auto& p : known) p = CleanPath(p);
  return known;
}

util::Status CheckRemovable(const std::string& path, const std::vector<std::string>& known) {
  const std::string root = platform::Root();
  auto refuse = [&] { return util::Error::New(fmt::format("refusing to remove {}", path)); };
  if (path.empty() || path.front() != '/' || CleanPath(path) != path) return refuse();
  // Comparing with the slash included keeps a root of "/tmp/r" from covering "/tmp/rx/y".
  if (!root.empty() && !path.starts_with(root + "/")) return refuse();
  // Below the root, a path needs at least two elements: never "/" or "/var".
  const std::string_view inside = std::string_view(path).substr(root.size());
  // Slashes are counted after the root is cut off: "/var" has one and is refused, "/var/log" has
  // two and goes on to the table. With root "/r", "/r/etc" counts as "/etc" and is refused too.
  if (std::count(inside.begin(), inside.end(), '/') < 2) return refuse();
  if (std::find(known.begin(), known.end(), path) == known.end()) return refuse();
  return util::OkStatus();
}

// A process, unit or device name: letters, digits, ".", "_" and "-", not first.
bool PlainName(std::string_view name) {
  // A leading "-" would let a tool take the name for an option. Spaces, slashes and quotes fail
  // the character test below.
  if (name.empty() || name.front() == '-' || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    // Steps past the slash; after the last element this lands beyond the end, which stops the
    // loop.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, unless that is a kept "..". So "/a/../../b" drops
      // "a", ignores the second ".." at the root and gives "/b", while the relative "../../a"
      // stays as it is.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) clean += '/';
    clean += out[k];
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and becomes ".".
  return clean.empty() ? "." : clean;
}

std::vector<std::string> uniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string clean = CleanPath(p);
    // Comparing clean forms makes "/a/" and "/a" one entry, and the first one keeps its place.
    if (clean == "." || std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

std::string KernelProcessName(std::string_view program) {
  // "vantle-agent-daemon" becomes "vantle-agent-da" and "vantle-agent-gui" becomes
  // "vantle-agent-gu", so the two stay distinct after the cut. Shorter names pass whole.
  return std::string(program.substr(0, 15));
}

RemovalPlan DefaultPlan() {
  RemovalPlan plan;
  // The support and configuration directories are one directory here.
  plan.cleanupDirectories = uniquePaths({platform::SupportDir(), platform::SupportDir(),
                                         platform::LogDir(), platform::RunDir(),
                                         platform::UnderRoot("/var/log/vantle-agent")});
  // Only directories below /var/run change here. The new spelling must equal the resolved entry in
  // KnownPaths, which reads the link again when the plan is checked.
  for (auto& dir : plan.cleanupDirectories) dir = ThroughRunLink(dir);
  plan.dhtDirectories = uniquePaths({platform::DataPlaneDHTDir(), platform::ControlPlaneDHTDir()});
  plan.jobFile = CleanPath(platform::DaemonJobFile());
  plan.jobUnit = "vantle-agent.service";
  plan.systemdRunDir = CleanPath(platform::UnderRoot("/run/systemd/system"));
  plan.programs = {CleanPath(platform::GuiProgram()), CleanPath(platform::DaemonProgram())};
  plan.autostartFile = CleanPath(platform::GuiAutostartFile());
  plan.resolverFile = CleanPath(platform::ResolverFile());
  plan.resolverBackup = CleanPath(platform::ResolverBackupFile());
  // These are full names, longer than what the kernel keeps; KernelProcessName gives the form to
  // match against.
  plan.processNames = {"vantle-agent-gui", "vantle-agent-daemon"};
  plan.tunnelDevices = {"dp-tun0", "cp-tun0"};
  plan.tools = Tools{
      .pkill = Tool("pkill", "/usr/bin/pkill"),
      .pgrep = Tool("pgrep", "/usr/bin/pgrep"),
      .systemctl = Tool("systemctl", "/usr/bin/systemctl"),
      .rm = Tool("rm", "/usr/bin/rm"),
      .ip = Tool("ip", "/usr/sbin/ip"),
  };
  return plan;
}

util::Status CheckPlan(const RemovalPlan& plan) {
  const std::vector<std::string> known = KnownPaths();
  // Holds pointers into the plan, which outlives this call. Their order decides which path is
  // named when several would be refused, since the first refusal returns.
  std::vector<const std::string*> paths;
  for (const auto& p : plan.cleanupDirectories) paths.push_back(&p);
  for (const auto& p : plan.dhtDirectories) paths.push_back(&p);
  for (const auto& p : plan.programs) paths.push_back(&p);
  for (const auto* p : {&plan.jobFile, &plan.autostartFile, &plan.resolverFile,
                        &plan.resolverBackup, &plan.systemdRunDir}) {
    paths.push_back(p);
  }
  for (const auto* p : paths) {
    if (auto st = CheckRemovable(*p, known); !st) return st;
  }
  std::vector<const std::string*> names = {&plan.jobUnit};
  for (const auto& n : plan.processNames) names.push_back(&n);
  for (const auto& n : plan.tunnelDevices) names.push_back(&n);
  for (const auto* n : names) {
    if (!PlainName(*n)) return util::Error::New(fmt::format("refusing the name {}", *n));
  }
  // Tools are checked for form only, not against the table: they are run rather than removed, and
  // their location depends on the host.
  for (const auto* t : {&plan.tools.pkill, &plan.tools.pgrep, &plan.tools.systemctl,
                        &plan.tools.rm, &plan.tools.ip}) {
    if (t->empty() || t->front() != '/' || CleanPath(*t) != *t) {
      return util::Error::New(fmt::format("refusing to run {}", *t));
    }
  }
  return util::OkStatus();
}

}  // namespace vantle::uninstall
