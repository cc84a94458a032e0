// Running the removal as root: the run's private temporary files, the privileged
// command, the poll of the status file while the command runs, and the self-removal.
//
// Each run's files sit in a new private directory (mode 0700, "vantle-agent-uninstall."
// and six random characters) under the temporary directory, created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so no other user can plant or change what root runs.
// Functions keep no shared state; RunAndPoll and StartSelfRemoval block their caller
// (a background task) until the command ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/command.h"
#include "util/result.h"

namespace vantle::uninstall {

inline constexpr std::string_view kStatusFileName = "vantle-agent-uninstall-status.txt";
inline constexpr std::string_view kScriptFileName = "vantle-agent-uninstall.sh";
inline constexpr std::string_view kSelfRemoveFileName = "vantle-agent-self-remove.sh";
inline constexpr std::string_view kPreparingStatus = "Preparing uninstall...";
// A person may take a while over the password prompt.
inline constexpr std::chrono::minutes kPrivilegedTimeout{10};
inline constexpr std::chrono::milliseconds kPollPeriod{250};

// The refusal of a self-removal from anywhere but the installed place.
inline constexpr std::string_view kNotInstalledText =
    "The uninstaller is not in its installed place; nothing was removed.";

// One run's files. `dir` is empty when the directory could not be made, and `error`
// then says why.
struct RunFiles {
  std::string dir;
  std::string statusPath;
  std::string scriptPath;
  util::Error error;
};

// Makes the run's directory and writes the status file's first line (mode 0644). A
// failure is kept in `error`; the run goes on and fails at the script's write.
RunFiles PrepareRunFiles();

// Checks the host's removal plan and writes its script (mode 0755); "refusing to
// remove %s" and the write's errors.
util::Status WriteUninstallScript(const RunFiles& files, bool removeData);

// Deletes the status file, then the script, then their directory; errors are ignored.
void RemoveRunFiles(const RunFiles& files);

// Creates `path` (it must not exist; a link is not followed) with `data` and `mode`.
util::Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode);

// The command that runs `script` as root: "/bin/bash SCRIPT" with a clean environment
// when we are root, else through pkexec (else sudo). A non-empty `program` (the test
// program's choice) is run as "PROGRAM SCRIPT" instead, also with a clean environment.
platform::Command PrivilegedCommand(const std::string& script, const std::string& program = "");

// How a run ended: its result text and whether the command failed.
struct RunOutcome {
  std::string text;
  bool failed = false;
};

// Runs `cmd` on a task of its own and, every 250 ms until it ends, passes the status
// file's trimmed text (when not empty) to `setStatus`. The result is the file's last
// text (else "Uninstall VantleAgent complete."), or "Uninstall failed: %v" with the
// command's error, which overrides it.
RunOutcome RunAndPoll(const platform::Command& cmd, const std::string& statusPath,
                      const std::function<void(const std::string&)>& setStatus);

// The running program's own file.
util::Result<std::string> ExecutablePath();

// Accepts only the installed uninstaller: UninstallerProgram(), a regular file (not a
// link) owned by root. Otherwise the error reads kNotInstalledText.
util::Status CheckSelfPath(const std::string& selfPath);

// After CheckSelfPath, writes the self-removal script into a private directory and
// runs it as root (PrivilegedCommand with `program`), waiting for its end. Returns the
// refusal or the write's error; the command's own result is ignored, and what it left
// of the script is removed.
util::Status StartSelfRemoval(const std::string& selfPath, const std::string& program = "");

}  // namespace vantle::uninstall
