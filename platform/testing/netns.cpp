/*
 * Creates network namespaces through the ip program and runs code or programs inside them. Spawn
 * and Run move a new thread into the namespace with setns, while Exec and NsChild start a separate
 * process through ip netns exec. NsChild holds pipes to its process: ReadLine gathers raw output
 * in pending_ and records each finished line in lines_, which Saw and Output search later.
 */
#include "platform/testing/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/command.h"

namespace vantle::platform::testing {

bool HaveNetAdmin() {
  if (::geteuid() != 0) return false;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return false;
  return !FindProgram("ip").empty();
}

std::string UniqueName(std::string_view prefix) {
  // One counter serves all prefixes: in process 4711, tag "vt" may give vt-4711-0 and the next tag
  // "a" then gives a-4711-1.
  static std::atomic<int> counter{0};
  return fmt::format("{}{}-{}", prefix, ::getpid(), counter.fetch_add(1));
}

NetNamespace::NetNamespace(std::string_view tag) : name_(UniqueName(std::string(tag) + "-")) {
  auto r = platform::RunCommand("ip", {"netns", "add", name_});
  if (!r.ok()) {
    error_ = r.error();
    return;
  }
  auto up = Ip({"link", "set", "lo", "up"});
  if (!up.ok()) error_ = up.error();
}

NetNamespace::~NetNamespace() {
  if (name_.empty()) return;
  auto r = platform::RunCommand("ip", {"netns", "del", name_});
  if (!r.ok()) std::fprintf(stderr, "removing namespace %s: %s\n", name_.c_str(),
                            r.error().Message().c_str());
}

util::Result<std::string> NetNamespace::Ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-n", name_});
  return platform::RunCommand("ip", std::move(args));
}

util::Result<std::string> NetNamespace::Exec(std::vector<std::string> argv,
                                             std::chrono::milliseconds timeout) const {
  argv.insert(argv.begin(), {"netns", "exec", name_});
  return platform::RunCommand("ip", std::move(argv), timeout);
}

std::thread NetNamespace::Spawn(std::function<void()> fn) const {
  std::string path = "/var/run/netns/" + name_;
  // The thread holds its own copies of the path and the function, so it does not use this object's
  // members. setns moves just the calling thread, which stays in the namespace after fd is closed.
  return std::thread([path, fn = std::move(fn)] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter %s\n", path.c_str());
      std::abort();  // running the body in the host namespace would touch the host
    }
    ::close(fd);
    fn();
  });
}

void NetNamespace::RunVoid(const std::function<void()>& fn) const {
  std::thread t = Spawn([&] { fn(); });
  t.join();
}

NsChild::NsChild(const NetNamespace& ns, std::vector<std::string> argv, bool input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  int inFds[2] = {-1, -1};
  if (input && ::pipe2(inFds, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
  // Built before the fork, so the child has only dup2 and execv left to do. The pointers refer to
  // argv's strings, which must not change until then.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    if (input) ::dup2(inFds[0], 0);
    ::execv("/usr/bin/ip", cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent keeps only the ends it uses; if it still held the output's write end, reading would
  // never reach the end.
  if (input) ::close(inFds[0]);
  if (pid_ < 0) {
    ::close(fds[0]);
    if (input) ::close(inFds[1]);
    return;
  }
  out_ = fds[0];
  in_ = inFds[1];
}

bool NsChild::WriteLine(std::string_view line) {
  if (in_ < 0) return false;
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

NsChild::~NsChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

std::string NsChild::ReadLine(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Buffered lines go out before the deadline is looked at. If one read brings "a\nb\nc", this
    // call returns "a", the next returns "b" without polling, and "c" waits in pending_ for its
    // newline.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (out_ < 0 || ended_ || left <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return "";
    char buf[512];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return "";
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string NsChild::WaitFor(std::string_view prefix, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // ReadLine returns "" for a blank line as well as for a time-out, so the deadline and ended_
    // decide when to stop. Full lines still buffered after the end are examined first.
    if (left.count() <= 0 || (ended_ && pending_.find('\n') == std::string::npos)) return "";
    std::string l = ReadLine(left);
    if (l.starts_with(prefix)) return l;
  }
}

bool NsChild::Saw(std::string_view needle) const {
  // Covers only lines ReadLine has returned, not text still in pending_.
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string NsChild::Output() const {
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

int NsChild::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
  // Once the pid is given up, the destructor skips its kill and wait, and a second call returns
  // -1. The output pipe stays open for further reading.
  pid_ = -1;
  return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantle::platform::testing
