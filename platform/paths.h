// The one table of the system's file locations on this host. Every module asks here;
// none spells a path itself. The environment variable VANTLE_AGENT_ROOT (empty by
// default) is prefixed to every path, so tests and two agents on one machine keep
// separate state. Directory paths end in "/". Thread safe: the root is read from the
// environment at each call, so a test may set it before using a module.
#pragma once

#include <string>
#include <string_view>

namespace vantle::platform {

// The value of VANTLE_AGENT_ROOT without a trailing "/", or "".
std::string Root();

// `absolute` (a path starting with "/") under the root.
std::string UnderRoot(std::string_view absolute);

// Support directory: configuration, databases, identity, caches.
std::string SupportDir();    // /var/lib/vantle-agent/
std::string LogDir();        // /var/log/vantle-agent/
std::string RunDir();        // /var/run/vantle-agent/
std::string DaemonJobFile();     // /etc/systemd/system/vantle-agent.service
std::string GuiAutostartFile();  // /etc/xdg/autostart/vantle-agent-gui.desktop
std::string GuiProgram();        // /usr/local/bin/vantle-agent-gui
std::string DaemonProgram();     // /usr/local/bin/vantle-agent-daemon
std::string UninstallerProgram();  // /usr/local/bin/vantle-agent-uninstall
std::string ResolverFile();      // /etc/resolv.conf
std::string ResolverBackupFile();  // /etc/resolv-vantle-agernt.conf.buk
std::string DataPlaneDHTDir();     // /var/lib/vantle-agent/dht/dp/ (0700, owned by root)
std::string ControlPlaneDHTDir();  // /var/lib/vantle-agent/dht/cp/ (0700, owned by root)
std::string TempDir();             // $TMPDIR or /tmp, not under the root

}  // namespace vantle::platform
