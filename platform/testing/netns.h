// Test support: network namespaces that a test makes and always removes. Each name is
// unique to the process and the moment, so tests running in parallel never collide.
// Code under test runs inside a namespace on a thread of its own (setns), so the
// rest of the test process stays in the host namespace.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <sys/types.h>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace vantle::platform::testing {

// True when this process may create namespaces and TUN devices.
bool HaveNetAdmin();

// "<prefix><pid>-<n>": unique within the machine while this process lives.
std::string UniqueName(std::string_view prefix);

class NetNamespace {
 public:
  // Creates the namespace with its loopback up. Check ok() before use.
  explicit NetNamespace(std::string_view tag = "vt");
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return error_.ok(); }
  const util::Error& error() const { return error_; }
  const std::string& name() const { return name_; }

  // `ip -n <ns> args...`; the output on success.
  util::Result<std::string> Ip(std::vector<std::string> args) const;
  // `ip netns exec <ns> program args...` with a time-out.
  util::Result<std::string> Exec(std::vector<std::string> argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Runs fn on a new thread inside the namespace and waits for it.
  template <class F>
  auto Run(F&& fn) const -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      RunVoid([&] { fn(); });
    } else {
      std::optional<R> out;
      RunVoid([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

  // Starts fn on a thread inside the namespace; the caller joins it.
  std::thread Spawn(std::function<void()> fn) const;

 private:
  void RunVoid(const std::function<void()>& fn) const;
  std::string name_;
  util::Error error_;
};

// A long-running program started in a namespace (`ip netns exec <ns> argv...`) whose
// standard output the test reads line by line. Destroying it kills the program and
// reaps it, so a failed assertion never leaves a child that keeps the test waiting.
class NsChild {
 public:
  // `input`: the child reads its standard input from WriteLine (else it inherits ours).
  NsChild(const NetNamespace& ns, std::vector<std::string> argv, bool input = false);
  ~NsChild();
  NsChild(const NsChild&) = delete;
  NsChild& operator=(const NsChild&) = delete;

  bool ok() const { return pid_ > 0; }
  // The child's process id (`ip netns exec` runs the program in its own place).
  pid_t pid() const { return pid_; }

  // The next line without its newline; "" when none comes within `within` or the
  // output ended.
  std::string ReadLine(std::chrono::milliseconds within = std::chrono::seconds(60));
  // Reads until a line that starts with `prefix` and returns it; "" when none came.
  std::string WaitFor(std::string_view prefix, std::chrono::milliseconds within = std::chrono::seconds(90));
  // Whether a line read so far contains `needle`; every line read so far.
  bool Saw(std::string_view needle) const;
  std::string Output() const;

  // Writes `line` and a newline to the child's input; false when it cannot.
  bool WriteLine(std::string_view line);

  // SIGTERM, then waits for the end: the exit status, or -1 when a signal ended it.
  int Terminate();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;  // the write end of the child's input, when it has one
  bool ended_ = false;  // the output reached its end
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace vantle::platform::testing
