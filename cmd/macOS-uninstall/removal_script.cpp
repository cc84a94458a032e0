/*
 * Builds, as plain text, the bash scripts that remove the installation and then the uninstaller
 * itself; nothing runs here. The removal script sets its variables and shell functions, stops the
 * processes, takes out the service, the programs and, on request, the data, and last undoes
 * network settings. Under "set -e" an unexpected failure ends it, so the status file keeps the
 * step that failed. Plan values enter through ShellQuote, and remove_path skips whatever lies in a
 * linked folder or one not owned by root.
 */
#include "cmd/macOS-uninstall/removal_script.h"

#include <fmt/format.h>

#include "platform/dns_config.h"

namespace vantle::uninstall {

namespace {

// The single quotes belong to the value, so it is written after PATH= without ShellQuote. This
// PATH finds the commands the functions call by bare name: stat, sleep and mv.
constexpr std::string_view kScriptPath = "'/usr/sbin:/usr/bin:/sbin:/bin'";

// Shell functions every removal script carries.
constexpr std::string_view kFunctions = R"sh(SKIPPED=''
remove_path() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  local parent="${1%/*}"
  [ -n "$parent" ] || parent=/
  if [ -L "$parent" ] || [ "$(stat -c %u -- "$parent" 2>/dev/null)" != 0 ]; then
    SKIPPED="$SKIPPED $1"
    update_status "Skipped $1: its folder is a link or not owned by root."
    return 0
  fi
  "$RM" -rf --one-file-system -- "$1"
}
wait_stopped() {
  local n="$1"
  while [ "$n" -gt 0 ] && "$PGREP" -x "$GUI_NAME|$DAEMON_NAME" >/dev/null 2>&1; do
    sleep 0.25
    n=$((n - 1))
  done
}
remove_device() {
  if "$IP" link show dev "$1" >/dev/null 2>&1; then
    "$IP" link delete dev "$1"
  fi
}
remove_unreachable() {
  local n=8 route
  while [ "$n" -gt 0 ]; do
    route=$("$IP" -6 route show type unreachable exact "$1" 2>/dev/null) || break
    [[ "$route" =~ metric\ ([0-9]+) ]] || break
    "$IP" -6 route del unreachable "$1" dev lo metric "${BASH_REMATCH[1]}"
    n=$((n - 1))
  done
}
restore_resolver() {
  local first=''
  [ -e "$2" ] || [ -L "$2" ] || return 0
  if [ -f "$1" ] && [ ! -L "$1" ] && [ -f "$2" ] && [ ! -L "$2" ]; then
    IFS= read -r first < "$1" || true
  fi
  if [ "$first" = "$RESOLVER_MARKER" ]; then
    mv -f -- "$2" "$1"
  else
    remove_path "$2"
  fi
}
)sh";

void Line(std::string& s, std::string_view line) {
  s += line;
  s += '\n';
}

// A block that removes `path` when something is there, with its own status line.
void RemoveBlock(std::string& s, const std::string& path) {
  const std::string q = ShellQuote(path);
  // -e follows links and is false for a dangling one, so -L is needed to catch that case.
  Line(s, fmt::format("if [ -e {0} ] || [ -L {0} ]; then", q));
  // The raw path goes into the text and the whole is quoted once; putting the quoted form in here
  // would quote it twice.
  Line(s, fmt::format("  update_status {}", ShellQuote(fmt::format("Removing {}...", path))));
  Line(s, fmt::format("  remove_path {}", q));
  Line(s, "fi");
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // A backslash means nothing inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'. An empty value still yields '',
      // which keeps its place as an argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string BuildUninstallScript(const RemovalPlan& plan, std::string_view statusPath,
                                 bool removeData) {
  std::string s;
  Line(s, "#!/bin/bash");
  Line(s, "set -e");
  Line(s, "STATUS_FILE=" + ShellQuote(statusPath));
  Line(s, "update_status() {");
  // The redirection truncates the file, so it holds the latest status alone, and %s prints the
  // text as it is, even with a percent sign in it.
  Line(s, R"(  printf '%s\n' "$1" > "$STATUS_FILE")");
  Line(s, "}");
  Line(s, fmt::format("PATH={}", kScriptPath));
  Line(s, "export LC_ALL=C");
  Line(s, "umask 022");
  Line(s, "PKILL=" + ShellQuote(plan.tools.pkill));
  Line(s, "PGREP=" + ShellQuote(plan.tools.pgrep));
  Line(s, "SYSTEMCTL=" + ShellQuote(plan.tools.systemctl));
  Line(s, "RM=" + ShellQuote(plan.tools.rm));
  Line(s, "IP=" + ShellQuote(plan.tools.ip));
  // The kernel keeps a process's first 15 bytes as its name.
  Line(s, "GUI_NAME=" + ShellQuote(KernelProcessName(plan.processNames.at(0))));
  // pkill -x and pgrep -x compare the whole name, so an uncut longer name would match nothing.
  // at() throws if the plan has fewer than two process names.
  Line(s, "DAEMON_NAME=" + ShellQuote(KernelProcessName(plan.processNames.at(1))));
  std::string_view marker = platform::kResolverFileMarker;
  // restore_resolver compares the marker with a line from "read", which drops the newline.
  if (marker.ends_with('\n')) marker.remove_suffix(1);
  Line(s, "RESOLVER_MARKER=" + ShellQuote(marker));
  s += kFunctions;

  Line(s, R"(update_status "Stopping VantleAgent processes...")");
  // pkill exits with 1 when nothing matches, which "set -e" would take as a failure without "||
  // true".
  Line(s, R"("$PKILL" -x "$GUI_NAME" 2>/dev/null || true)");
  Line(s, R"("$PKILL" -x "$DAEMON_NAME" 2>/dev/null || true)");
  // The daemon's shutdown undoes its tunnels: give it time before killing it.
  Line(s, "wait_stopped 40");
  // The wait above lasts at most 40 rounds of 0.25 s, so 10 s, and ends early once neither name is
  // found. It reports no failure, so the kill is sent either way.
  Line(s, R"("$PKILL" -KILL -x "$GUI_NAME" 2>/dev/null || true)");
  Line(s, R"("$PKILL" -KILL -x "$DAEMON_NAME" 2>/dev/null || true)");
  Line(s, "wait_stopped 8");

  const std::string systemd = ShellQuote(plan.systemdRunDir);
  Line(s, "JOB_PATH=" + ShellQuote(plan.jobFile));
  Line(s, R"(if [ -f "$JOB_PATH" ] || [ -L "$JOB_PATH" ]; then)");
  Line(s, R"(  update_status "Booting out launch daemon...")");
  // Without this directory systemd is not the running init: systemctl is left out, but the unit
  // file is still removed.
  Line(s, fmt::format("  if [ -d {} ]; then", systemd));
  Line(s, fmt::format(R"(    "$SYSTEMCTL" disable --now {} 2>/dev/null || true)",
                      ShellQuote(plan.jobUnit)));
  Line(s, "  fi");
  // A unit file removed under a running service would leave it without its file.
  Line(s, R"(  if "$PGREP" -x "$DAEMON_NAME" >/dev/null 2>&1; then)");
  Line(s, fmt::format("    update_status {}", ShellQuote(kServiceStatus)));
  Line(s, "    exit 1");
  Line(s, "  fi");
  Line(s, R"(  remove_path "$JOB_PATH")");
  Line(s, fmt::format("  if [ -d {} ]; then", systemd));
  Line(s, R"(    "$SYSTEMCTL" daemon-reload 2>/dev/null || true)");
  Line(s, "  fi");
  Line(s, "fi");

  for (const auto& program : plan.programs) RemoveBlock(s, program);
  RemoveBlock(s, plan.autostartFile);

  if (removeData) {
    Line(s, R"(update_status "Removing VantleAgent support files...")");
    for (const auto& dir : plan.cleanupDirectories) Line(s, "remove_path " + ShellQuote(dir));
    for (const auto& dir : plan.dhtDirectories) Line(s, "remove_path " + ShellQuote(dir));
  }

  // What an unclean stop of the daemon leaves behind.
  Line(s, R"(update_status "Removing VantleAgent network settings...")");
  // remove_device looks for the device first, as deleting a missing one would end the script.
  for (const auto& dev : plan.tunnelDevices) Line(s, "remove_device " + ShellQuote(dev));
  // These two halves together cover all IPv6 addresses. Routes are deleted one by one by their
  // metric, at most eight for each half.
  Line(s, "remove_unreachable '::/1'");
  Line(s, "remove_unreachable '8000::/1'");
  // The backup goes back only over the file the daemon wrote; beside any other file it
  // is stale, and is dropped as the daemon's own restore drops it.
  Line(s, fmt::format("restore_resolver {} {}", ShellQuote(plan.resolverFile),
                      ShellQuote(plan.resolverBackup)));

  Line(s, R"(if [ -n "$SKIPPED" ]; then)");
  // Double quotes let the shell expand SKIPPED, whose entries each begin with a space. The line
  // still starts with the complete status, and skipped paths do not fail the run.
  Line(s, fmt::format(R"(  update_status "{} Not removed, as a link or not root's:$SKIPPED")",
                      kCompleteStatus));
  Line(s, "else");
  Line(s, fmt::format(R"(  update_status "{}")", kCompleteStatus));
  Line(s, "fi");
  return s;
}

std::string BuildSelfRemovalScript(std::string_view selfPath, std::string_view scriptPath,
                                   std::string_view dir) {
  std::string s;
  Line(s, "#!/bin/bash");
  Line(s, fmt::format("PATH={}", kScriptPath));
  Line(s, "SELF=" + ShellQuote(selfPath));
  // This system unlinks a running program's file, so nothing waits for the exit.
  Line(s, R"(if [ -f "$SELF" ] && [ ! -L "$SELF" ]; then rm -f -- "$SELF"; fi)");
  // The script has to go before rmdir, which takes only an empty directory. There is no "set -e"
  // here, so a failed step does not stop the next.
  Line(s, "rm -f -- " + ShellQuote(scriptPath));
  Line(s, "rmdir -- " + ShellQuote(dir) + " 2>/dev/null || true");
  Line(s, "exit 0");
  return s;
}

}  // namespace vantle::uninstall
