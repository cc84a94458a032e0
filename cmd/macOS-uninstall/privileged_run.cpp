/*
 * Carries one removal run from a fresh private directory to its closing text. PrepareRunFiles
 * makes the directory and the first status, WriteUninstallScript puts the checked plan's script
 * beside it, PrivilegedCommand describes how root runs that script, and RunAndPoll runs the
 * command on a task while the calling thread relays the status file. RemoveRunFiles comes last,
 * because the script and the status are in use until the command ends. Self-removal takes a
 * shorter path with a directory and script of its own and no status. Apart from the paths in
 * RunFiles, the steps pass nothing to each other.
 */
#include "cmd/macOS-uninstall/privileged_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/macOS-uninstall/removal_plan.h"
#include "cmd/macOS-uninstall/removal_script.h"
#include "platform/paths.h"
#include "util/chan.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/go.h"
#include "util/text.h"
#include "util/ticker.h"
#include "util/wait_group.h"

namespace vantle::uninstall {

namespace {

constexpr std::string_view kDirPattern = "vantle-agent-uninstall.XXXXXX";
constexpr const char* kCleanPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

util::Result<std::string> MakePrivateDir() {
  const std::string pattern = CleanPath(platform::TempDir() + "/" + std::string(kDirPattern));
  std::string tmpl = pattern;
  // mkdtemp overwrites the six X characters in place, so it gets a copy; the untouched pattern is
  // what the error message shows.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return util::ErrnoError(fmt::format("mkdir {}", pattern), errno);
  }
  return tmpl;
}

std::string Join(const std::string& dir, std::string_view name) {
  return CleanPath(dir + "/" + std::string(name));
}

}  // namespace

util::Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // With O_EXCL the open fails when the name exists in any form, even as a dangling link, so the
  // data only goes into a file made here.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
  if (fd.get() < 0) return util::ErrnoError(fmt::format("open {}", path), errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError(fmt::format("write {}", path), errno);
    // A write may take fewer bytes than offered; dropping what was taken makes the next pass
    // continue there. Of 10 bytes with 4 written, the last 6 remain.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The umask must not take the execute bit of a script.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return util::ErrnoError(fmt::format("chmod {}", path), errno);
  }
  return util::OkStatus();
}

RunFiles PrepareRunFiles() {
  RunFiles files;
  auto dir = MakePrivateDir();
  if (!dir) {
    files.error = dir.error();
    return files;
  }
  files.dir = *dir;
  files.statusPath = Join(files.dir, kStatusFileName);
  files.scriptPath = Join(files.dir, kScriptFileName);
  // The script writes the file again as root; a failure here only loses the first line.
  (void)WriteNewFile(files.statusPath, std::string(kPreparingStatus) + "\n", 0644);
  return files;
}

util::Status WriteUninstallScript(const RunFiles& files, bool removeData) {
  // This is where a failed mkdir surfaces: the caller gets the error PrepareRunFiles stored, and
  // no script is built from empty paths.
  if (files.dir.empty()) return files.error;
  const RemovalPlan plan = DefaultPlan();
  // The check precedes building and writing, so a refused plan leaves no script file behind.
  if (auto st = CheckPlan(plan); !st) return st;
  return WriteNewFile(files.scriptPath, BuildUninstallScript(plan, files.statusPath, removeData),
                      0755);
}

void RemoveRunFiles(const RunFiles& files) {
  if (files.dir.empty()) return;
  ::unlink(files.statusPath.c_str());
  ::unlink(files.scriptPath.c_str());
  ::rmdir(files.dir.c_str());
}

platform::Command PrivilegedCommand(const std::string& script, const std::string& program) {
  platform::Command cmd;
  cmd.timeout = kPrivilegedTimeout;
  // Only how the command ended counts; the script reports through its status file.
  cmd.max_output = 0;
  if (!program.empty() || ::geteuid() == 0) {
    // Nothing of our environment (BASH_ENV, exported functions) reaches a root shell.
    cmd.program = program.empty() ? "/bin/bash" : program;
    cmd.args = {script};
    cmd.env = std::vector<std::string>{kCleanPath};
    return cmd;
  }
  // pkexec and sudo give the root side a clean environment themselves.
  cmd.program = platform::FindProgram("pkexec").empty() ? "sudo" : "pkexec";
  cmd.args = {"/bin/bash", script};
  // The "--" ends sudo's own options, giving "sudo -- /bin/bash SCRIPT"; pkexec gets no such
  // argument.
  if (cmd.program == "sudo") cmd.args.insert(cmd.args.begin(), "--");
  return cmd;
}

RunOutcome RunAndPoll(const platform::Command& cmd, const std::string& statusPath,
                      const std::function<void(const std::string&)>& setStatus) {
  // A missing or unreadable file yields the same empty string as a blank one. Both uses skip empty
  // text, so a poll that lands between truncation and rewrite does not blank the display.
  auto readStatus = [&]() -> std::string {
    auto text = util::ReadFile(statusPath, 4096);
    return text ? std::string(util::TrimSpace(*text)) : std::string();
  };

  struct Ended {
    util::Error err;
  };
  // The task refers to this channel by reference, so the function must not return before wg.Wait()
  // has seen the task finish.
  util::Chan<Ended> cmdErrChan(1);
  util::WaitGroup wg;
  util::Go(nullptr, wg, "", [&cmdErrChan, cmd] {
    (void)cmdErrChan.Send(Ended{platform::Exec(cmd).error});
  });

  util::Ticker pollTicker(kPollPeriod);
  util::RecvCase tick(pollTicker.C());
  util::RecvCase done(cmdErrChan);
  util::Error cmdErr;
  for (;;) {
    // The index follows the argument order: 0 is the tick, 1 the end of the command. Any result
    // but 1 leads to another read of the status.
    auto which = util::Select(nullptr, tick, done);
    if (which && *which == 1) {
      if (done.value) cmdErr = done.value->err;
      break;
    }
    if (std::string text = readStatus(); !text.empty()) setStatus(text);
  }
  pollTicker.Stop();
  wg.Wait();

  RunOutcome out{std::string(kCompleteStatus), false};
  // Text written after the last tick is only seen here: with ticks at 250 and 500 ms, a line
  // written at 600 ms before an end at 700 ms would otherwise be lost.
  if (std::string last = readStatus(); !last.empty()) out.text = last;
  if (cmdErr) out = RunOutcome{fmt::format("Uninstall failed: {}", cmdErr.Message()), true};
  return out;
}

util::Result<std::string> ExecutablePath() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // A zero length sets no errno, so ENOENT is supplied for that case.
  if (n <= 0) return util::ErrnoError("readlink /proc/self/exe", n < 0 ? errno : ENOENT);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

util::Status CheckSelfPath(const std::string& selfPath) {
  struct stat st {};
  // lstat judges a link itself rather than its target, so a link at the installed path fails the
  // regular-file test.
  if (CleanPath(selfPath) != CleanPath(platform::UninstallerProgram()) ||
      ::lstat(selfPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    return util::Error::New(std::string(kNotInstalledText));
  }
  return util::OkStatus();
}

util::Status StartSelfRemoval(const std::string& selfPath, const std::string& program) {
  if (auto st = CheckSelfPath(selfPath); !st) return st;
  auto dir = MakePrivateDir();
  if (!dir) return dir.error();
  const std::string script = Join(*dir, kSelfRemoveFileName);
  if (auto st = WriteNewFile(script, BuildSelfRemovalScript(CleanPath(selfPath), script, *dir), 0755);
      !st) {
    ::unlink(script.c_str());
    ::rmdir(dir->c_str());
    return st;
  }
  (void)platform::Exec(PrivilegedCommand(script, program));
  // A cancelled prompt leaves the script; the run that went through removed it.
  ::unlink(script.c_str());
  ::rmdir(dir->c_str());
  return util::OkStatus();
}

}  // namespace vantle::uninstall
