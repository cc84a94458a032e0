// What the uninstaller removes, as one plan of absolute paths: the programs and their
// service and autostart entries, the data, log and run directories, and the state an
// unclean stop of the daemon leaves (tunnel devices, leak-protection routes, the
// resolver file). Every path comes from platform/paths, so VANTLE_AGENT_ROOT moves them
// all; tools are absolute paths so that tests can put stand-ins there.
//
// CheckPlan is the gate before anything is written: a path outside the known table, the
// root prefix or a clean absolute form is refused. Plain values; no state, no threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::uninstall {

// The lexical clean form of a path: repeated slashes collapsed, "." elements and
// trailing slashes removed, ".." resolved (at the root it stays the root); "" is ".".
std::string CleanPath(std::string_view path);

// The clean forms of `paths` in order of first appearance, without "." and repeats.
std::vector<std::string> uniquePaths(const std::vector<std::string>& paths);

// The programs a run stops and, where it checks that they are gone, looks for.
struct Tools {
  std::string pkill;
  std::string pgrep;
  std::string systemctl;
  std::string rm;
  std::string ip;
};

struct RemovalPlan {
  // Removed with data removal only, after uniquePaths.
  std::vector<std::string> cleanupDirectories;
  std::vector<std::string> dhtDirectories;
  // Always removed.
  std::string jobFile;        // the daemon's systemd unit
  std::string jobUnit;        // its unit name
  std::string systemdRunDir;  // present while systemd runs the system
  std::vector<std::string> programs;  // the tray application and the daemon
  std::string autostartFile;
  // Restored from its backup while the file is still the one the daemon wrote.
  std::string resolverFile;
  std::string resolverBackup;
  std::vector<std::string> processNames;  // stopped by name
  std::vector<std::string> tunnelDevices;
  Tools tools;
};

// The plan for this host, from platform/paths and the system's tools. The run
// directory's parent is taken through the /var/run link when it is one to /run.
RemovalPlan DefaultPlan();

// Refuses ("refusing to remove %s") a path that is not absolute and clean, not under
// VANTLE_AGENT_ROOT, "/" or a top-level directory, or not one of the known paths; and
// ("refusing to run %s") a tool that is not an absolute clean path, and ("refusing the
// name %s") a process, unit or device name that is not a plain word.
util::Status CheckPlan(const RemovalPlan& plan);

// The name the kernel keeps for a process (its first 15 bytes): what `pkill -x` and
// `pgrep -x` compare with.
std::string KernelProcessName(std::string_view program);

}  // namespace vantle::uninstall
