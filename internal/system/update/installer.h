// Internal: the detached installer. A fixed script, run by the shell with every value
// as a positional argument, so no text from the update server ever becomes shell code.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::system::detail {

// The install script; its arguments are listed at its top.
extern const std::string_view kInstallScript;

struct InstallerLaunch {
  std::string shell;              // /bin/sh
  std::string installer;          // /usr/bin/dpkg
  bool systemd_scope = false;     // start it through systemd-run --scope
  std::string progress_file;
  std::string package;
  std::string version;
  std::string log_file;
  bool self_update = false;       // no tray application was running
  std::string installing_record;  // JSON written first
  std::string done_record;        // JSON written after success
  std::string error_head;         // JSON before the installer's exit code
  std::string error_tail;         // JSON after it
};

// The argument vector that starts the script (argv[0] is the program).
std::vector<std::string> InstallerArgv(const InstallerLaunch& l);

// Starts argv in a new session, detached from the daemon's terminal, signal mask and
// descriptors, with a fixed environment; returns its pid without waiting for it.
util::Result<pid_t> SpawnDetached(const std::vector<std::string>& argv);

}  // namespace vantle::system::detail
