/*
 * Builds each location by putting the root from the environment in front of a fixed absolute path.
 * The DHT directories go through SupportDir and so follow the same root, while TempDir bypasses
 * it.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace vantle::platform {

std::string Root() {
  const char* r = std::getenv("VANTLE_AGENT_ROOT");
  // An unset variable counts as empty. Trailing slashes go because the paths joined on start with
  // one: "/tmp/t/" becomes "/tmp/t", and "/" becomes "", which leaves the paths unchanged.
  std::string root = r ? r : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string UnderRoot(std::string_view absolute) { return Root() + std::string(absolute); }

std::string SupportDir() { return UnderRoot("/var/lib/vantle-agent/"); }
std::string LogDir() { return UnderRoot("/var/log/vantle-agent/"); }
std::string RunDir() { return UnderRoot("/var/run/vantle-agent/"); }
std::string DaemonJobFile() { return UnderRoot("/etc/systemd/system/vantle-agent.service"); }
std::string GuiAutostartFile() { return UnderRoot("/etc/xdg/autostart/vantle-agent-gui.desktop"); }
std::string GuiProgram() { return UnderRoot("/usr/local/bin/vantle-agent-gui"); }
std::string DaemonProgram() { return UnderRoot("/usr/local/bin/vantle-agent-daemon"); }
std::string UninstallerProgram() { return UnderRoot("/usr/local/bin/vantle-agent-uninstall"); }
std::string ResolverFile() { return UnderRoot("/etc/resolv.conf"); }
std::string ResolverBackupFile() { return UnderRoot("/etc/resolv-vantle-agernt.conf.buk"); }
std::string DataPlaneDHTDir() { return SupportDir() + "dht/dp/"; }
std::string ControlPlaneDHTDir() { return SupportDir() + "dht/cp/"; }

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

}  // namespace vantle::platform
