#include "internal/system/update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/system/update/update_constants.h"
#include "util/errno_text.h"

namespace vantle::system::detail {

// Values arrive as "$1".."${12}" and are only ever expanded inside double quotes, so
// none of them is parsed as shell text. The progress file is replaced through a
// temporary file so that a reader never sees half a record.
const std::string_view kInstallScript = R"SH(# vantle-agent update installer
# $1 progress file   $2 package    $3 version       $4 installer log
# $5 package manager $6 1 when no tray application was running
# $7 "installing" record  $8 "done" record  $9 / ${10} error record around the exit code
set -u
PROGRESS_FILE=$1
PKG_FILE=$2
VERSION=$3
LOG_FILE=$4
INSTALLER=$5

write_progress() {
  printf '%s\n' "$1" > "$PROGRESS_FILE.tmp" && mv -f "$PROGRESS_FILE.tmp" "$PROGRESS_FILE"
}

mkdir -p "$(dirname "$PROGRESS_FILE")" "$(dirname "$LOG_FILE")"
write_progress "$7"

{
  rc=0
  printf 'installing %s (version %s)\n' "$PKG_FILE" "$VERSION"
  if [ "$6" = 1 ]; then
    export VANTLE_AGENT_SELF_UPDATE=1
  fi
  "$INSTALLER" --force-confdef --force-confold -i "$PKG_FILE"
  rc=$?
  if [ "$rc" -eq 0 ]; then
    write_progress "$8"
    rm -f "$PKG_FILE"
  else
    write_progress "$9$rc${10}"
    rm -f "$PKG_FILE"
    exit "$rc"
  fi
} >>"$LOG_FILE" 2>&1
)SH";

std::vector<std::string> InstallerArgv(const InstallerLaunch& l) {
  std::vector<std::string> argv;
  if (l.systemd_scope) {
    // A scope of its own keeps the installer alive when the package's scripts stop
    // the daemon's unit (which ends every process of the unit's group). systemd-run
    // --scope execs the command, so the pid stays the one we started.
    argv = {std::string(kSystemdRun), "--scope", "--quiet", "--collect", "--"};
  }
  argv.insert(argv.end(), {l.shell, "-c", std::string(kInstallScript), "vantle-agent-update",
                           l.progress_file, l.package, l.version, l.log_file, l.installer,
                           l.self_update ? "1" : "0", l.installing_record, l.done_record,
                           l.error_head, l.error_tail});
  return argv;
}

util::Result<pid_t> SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::Error::New("empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static const char* const kEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                     "DEBIAN_FRONTEND=noninteractive", nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The daemon blocks termination signals for its signal task; the installer must not
  // inherit that, nor handlers set to be ignored.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), const_cast<char* const*>(kEnv));
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::ErrnoError("exec " + argv[0], rc);
  return pid;
}

}  // namespace vantle::system::detail
