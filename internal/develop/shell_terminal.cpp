#include "internal/develop/shell_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/logger/logger.h"
#include "util/errno_text.h"
#include "util/fd.h"

extern char** environ;

namespace vantle::develop {
namespace {

std::atomic<int> g_sessions{0};
// Reads of output in a row before the client's requests are looked at again.
constexpr int kReadBurst = 16;

logger::Entry Log() { return logger::With({{"module", "develop"}, {"fn", "shell_terminal"}}); }

// One thing the client asked for, in the order it asked.
struct Op {
  bool resize = false;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string input;
};

// A text frame {"action":"resize","cols":C,"rows":R} with 16-bit sizes; anything else
// is input.
bool ParseResize(std::string_view text, Op& op) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto action = j.find("action");
  if (action == j.end() || !action->is_string() || action->get<std::string>() != "resize") return false;
  std::uint16_t size[2] = {0, 0};
  const char* keys[2] = {"rows", "cols"};
  for (int i = 0; i < 2; ++i) {
    auto v = j.find(keys[i]);
    if (v == j.end() || v->is_null()) continue;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xffff) return false;
    size[i] = static_cast<std::uint16_t>(v->get<std::uint64_t>());
  }
  op.resize = true;
  op.rows = size[0];
  op.cols = size[1];
  return true;
}

// The daemon's environment with the terminal's TERM and HOME in place of its own.
std::vector<std::string> ShellEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("TERM=") || v.starts_with("HOME=")) continue;
    env.emplace_back(v);
  }
  env.emplace_back("TERM=xterm");
  env.emplace_back("HOME=/root");
  return env;
}

struct Shell {
  pid_t pid = -1;
  util::UniqueFd master;
};

// Runs in the child of forkpty (a multithreaded parent): async-signal-safe calls only.
[[noreturn]] void ExecShell(const char* program, char* const* argv, char* const* envp, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Nothing of the daemon's but the terminal reaches the program.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

util::Result<Shell> StartShell(const std::string& program) {
  std::vector<std::string> env = ShellEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::ErrnoError("pipe", errno);
  util::UniqueFd report_read(fds[0]), report_write(fds[1]);
  struct winsize ws {};
  ws.ws_row = kTerminalRows;
  ws.ws_col = kTerminalCols;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return util::ErrnoError("forkpty", errno);
  if (pid == 0) ExecShell(program.c_str(), argv, envp.data(), report_write.get());
  Shell shell;
  shell.pid = pid;
  shell.master = util::UniqueFd(master);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  report_write.reset();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof exec_errno) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return util::ErrnoError("exec " + program, exec_errno);
  }
  return shell;
}

void KillShell(Shell& shell) {
  shell.master.reset();
  ::kill(-shell.pid, SIGKILL);  // the program's whole process group
  ::kill(shell.pid, SIGKILL);
  while (::waitpid(shell.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct ShellTerminal::State {
  std::shared_ptr<TerminalPeer> peer;
  TerminalOptions options;
  util::UniqueFd wake;

  std::mutex mu;
  std::deque<Op> ops;          // guarded by mu
  std::size_t pending = 0;     // input bytes queued or not yet typed; guarded by mu
  bool closed = false;         // guarded by mu
  bool ended = false;          // guarded by mu
  std::condition_variable ended_cv;

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    Wake();
  }

  void Run();
  enum class PumpEnd { kShellEnded, kClosed };
  PumpEnd Pump(Shell& shell);
  // Applies what the client asked for, in order, as far as the terminal takes input
  // now; false when the terminal is gone.
  bool Flush(Shell& shell, std::deque<Op>& local);
  // Waits until `t` or the session closes; false when it closed.
  bool WaitUntil(util::MonoTime t);
};

bool ShellTerminal::State::WaitUntil(util::MonoTime t) {
  for (;;) {
    if (Closed()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - util::SystemClock().Now());
    if (left.count() <= 0) return true;
    pollfd p{wake.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      std::uint64_t n;
      (void)!::read(wake.get(), &n, sizeof n);
    }
  }
}

bool ShellTerminal::State::Flush(Shell& shell, std::deque<Op>& local) {
  while (!local.empty()) {
    Op& op = local.front();
    if (op.resize) {
      struct winsize ws {};
      ws.ws_row = op.rows;
      ws.ws_col = op.cols;
      ::ioctl(shell.master.get(), TIOCSWINSZ, &ws);
      local.pop_front();
      continue;
    }
    while (!op.input.empty()) {
      const ssize_t n = ::write(shell.master.get(), op.input.data(), op.input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      op.input.erase(0, static_cast<std::size_t>(n));
      std::lock_guard lock(mu);
      pending -= static_cast<std::size_t>(n);
    }
    local.pop_front();
  }
  return true;
}

ShellTerminal::State::PumpEnd ShellTerminal::State::Pump(Shell& shell) {
  std::deque<Op> local;
  // Input this program will never read no longer counts against the bound.
  struct DropLeftovers {
    State* s;
    std::deque<Op>& ops;
    ~DropLeftovers() {
      std::size_t n = 0;
      for (const Op& op : ops) n += op.input.size();
      std::lock_guard lock(s->mu);
      s->pending -= n;
    }
  } drop{this, local};
  char buf[kTerminalReadSize];
  bool take = true;  // requests may be waiting from before this program started
  for (;;) {
    if (take) {
      std::lock_guard lock(mu);
      if (closed) return PumpEnd::kClosed;
      while (!ops.empty()) {
        local.push_back(std::move(ops.front()));
        ops.pop_front();
      }
    }
    if (!Flush(shell, local)) return PumpEnd::kShellEnded;
    const bool typing = !local.empty();
    pollfd fds[2] = {{shell.master.get(), static_cast<short>(POLLIN | (typing ? POLLOUT : 0)), 0},
                     {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log().Errorf("poll failed: {}", util::ErrnoText(errno));
      return PumpEnd::kClosed;
    }
    take = fds[1].revents != 0;
    if (take) {
      std::uint64_t n;
      (void)!::read(wake.get(), &n, sizeof n);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // While output keeps coming, read on without a poll in between.
      for (int burst = 0; burst < kReadBurst; ++burst) {
        const ssize_t n = ::read(shell.master.get(), buf, sizeof buf);
        if (n > 0) {
          (void)peer->Send(std::string_view(buf, static_cast<std::size_t>(n)));  // a failed send is not fatal
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        Log().Debugf("Shell process read error - attempting restart: {}", n == 0 ? "EOF" : util::ErrnoText(errno));
        return PumpEnd::kShellEnded;
      }
    }
  }
}

void ShellTerminal::State::Run() {
  util::MonoTime last_start{};
  bool first = true;
  while (!Closed()) {
    if (!first && !WaitUntil(last_start + options.restart_spacing)) break;
    first = false;
    auto shell = StartShell(options.program);
    if (!shell) {
      Log().Errorf("Failed to initialize shell_terminal session: {}", shell.error());
      break;
    }
    last_start = util::SystemClock().Now();
    const PumpEnd end = Pump(*shell);
    KillShell(*shell);
    if (end == PumpEnd::kClosed) {
      Log().Debug("shell_terminal session closed by user");
      break;
    }
  }
  Log().Debug("shell_terminal session terminated by client request");
  peer->Close();
  peer.reset();
  g_sessions.fetch_sub(1);  // before "ended": whoever saw the end sees the slot free
  {
    std::lock_guard lock(mu);
    closed = true;
    ended = true;
  }
  ended_cv.notify_all();
}

std::shared_ptr<ShellTerminal> ShellTerminal::Start(std::shared_ptr<TerminalPeer> peer, TerminalOptions options) {
  auto s = std::make_shared<State>();
  s->peer = std::move(peer);
  s->options = std::move(options);
  s->wake = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::shared_ptr<ShellTerminal> term(new ShellTerminal(s));
  g_sessions.fetch_add(1);
  try {
    if (!s->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::thread([s] { s->Run(); }).detach();
  } catch (const std::exception& e) {
    Log().Errorf("Failed to initialize shell_terminal session: {}", e.what());
    s->peer->Close();
    std::lock_guard lock(s->mu);
    s->closed = s->ended = true;
    g_sessions.fetch_sub(1);
  }
  return term;
}

ShellTerminal::~ShellTerminal() { s_->Close(); }

void ShellTerminal::OnMessage(std::string_view data, bool text) {
  Op op;
  if (!text || !ParseResize(data, op)) op.input.assign(data);
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    if (s_->pending + op.input.size() > kMaxPendingInput) {
      Log().Warn("terminal input is not being read; closing the session");
      s_->closed = true;
    } else {
      s_->pending += op.input.size();
      s_->ops.push_back(std::move(op));
    }
  }
  s_->Wake();
}

void ShellTerminal::OnClosed() { s_->Close(); }

bool ShellTerminal::WaitEnded(util::MonoTime deadline) {
  std::unique_lock lock(s_->mu);
  return s_->ended_cv.wait_until(lock, deadline, [&] { return s_->ended; });
}

int ActiveTerminalSessions() { return g_sessions.load(); }

}  // namespace vantle::develop
