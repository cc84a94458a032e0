#include "platform/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace vantle::platform::testing
