// The one runner of system commands. A command is a program and an argument vector
// handed to the program unchanged (posix_spawn, never a shell), so an argument that
// holds shell metacharacters, blanks or a leading "-" reaches the program verbatim.
//
// Standard output and standard error are collected together, in the order written,
// up to a cap. Every run has a time-out: when it passes, the command's process group
// gets SIGTERM and, after a grace period, SIGKILL, and the run fails with a time-out
// error. Standard input is /dev/null; the child gets no other descriptor of ours.
// Programs named without a "/" are looked up in the fixed system directories, never
// in $PATH. The child gets our environment (or `env`) with LC_ALL=C, so that its
// messages can be matched.
//
// Thread safe: any number of threads may run commands at once. Each call blocks its
// caller (poll with a deadline) until the command ended or was killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{10000};

struct Command {
  std::string program;            // absolute path, or a name in the system directories
  std::vector<std::string> args;  // argv[1..]
  std::chrono::milliseconds timeout = kDefaultCommandTimeout;
  // Time between SIGTERM and SIGKILL once the time-out passed.
  std::chrono::milliseconds kill_grace{500};
  // Output beyond this many bytes is read and dropped.
  std::size_t max_output = 1 << 20;
  // The child's whole environment ("NAME=value" entries, LC_ALL=C added) in place of
  // ours: for a program that must not take anything from the caller's environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
};

// How one run ended.
struct CommandResult {
  std::string output;    // stdout and stderr together
  int exit_code = -1;    // the exit status when the program exited
  int term_signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  // Empty when the program exited with status 0; otherwise a CommandError.
  util::Error error;
};

// The failure of one run, found with err.As<CommandError>(). Its message is the
// bare reason, as callers embed it in their own texts: "exit status 2",
// "signal: killed", "timed out after 10s and was killed", "exec /usr/sbin/x: no such
// file or directory". Timeout() is true for a time-out.
class CommandError final : public util::ErrorPayload {
 public:
  enum class Kind { Spawn, ExitStatus, Signal, Timeout };
  CommandError(Kind kind, std::string reason, std::string output, int code)
      : kind_(kind), reason_(std::move(reason)), output_(std::move(output)), code_(code) {}
  std::string Message() const override { return reason_; }
  bool Timeout() const override { return kind_ == Kind::Timeout; }
  Kind kind() const { return kind_; }
  const std::string& output() const { return output_; }
  // The exit status, the signal number or the errno of the spawn failure.
  int code() const { return code_; }

 private:
  Kind kind_;
  std::string reason_;
  std::string output_;
  int code_;
};

// Runs the command and reports how it ended; the output is kept in every case.
CommandResult Exec(const Command& cmd);

// Runs the command; returns its output when it exited with status 0. Otherwise the
// error reads "<program> [<args>] failed: <reason>, output: <output>" and wraps the
// CommandError.
util::Result<std::string> RunCommand(std::string program, std::vector<std::string> args,
                              std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// An argument list as its words between square brackets, separated by blanks:
// "[link set dev dp-tun0 up]".
std::string FormatArgs(const std::vector<std::string>& args);

// A duration as "10s", "2s", "1.5s" or "500ms".
std::string FormatDuration(std::chrono::milliseconds d);

// The absolute path of `program` in the system directories, or "" when absent.
std::string FindProgram(std::string_view program);

}  // namespace vantle::platform
