// Test support: a program in a namespace whose standard input is a FIFO, so a test can
// send it command lines while reading its output (NsChild). Destroying it closes the
// FIFO (the program sees the end of its input) and then kills and reaps the program.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/testing/netns.h"

namespace vantle::e2e {

class CommandedChild {
 public:
  // Runs `command` (a shell word list; its paths must need no quoting) in `ns`, with
  // the FIFO `fifo` (made here) as its stdin.
  CommandedChild(const platform::testing::NetNamespace& ns, const std::string& command, const std::string& fifo) {
    ::mkfifo(fifo.c_str(), 0600);
    child_ = std::make_unique<platform::testing::NsChild>(
        ns, std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " < " + fifo});
    // The program's shell opens the FIFO for reading; until then there is no reader.
    for (int i = 0; i < 1000 && fd_ < 0; ++i) {
      fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) ::usleep(10000);
    }
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, 0);
  }
  ~CommandedChild() {
    if (fd_ >= 0) ::close(fd_);
  }
  CommandedChild(const CommandedChild&) = delete;
  CommandedChild& operator=(const CommandedChild&) = delete;

  // Whether the program reads its FIFO.
  bool ok() const { return fd_ >= 0; }
  platform::testing::NsChild& child() { return *child_; }

  bool Send(const std::string& line) {
    const std::string l = line + "\n";
    return fd_ >= 0 && ::write(fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Sends and returns the next output line that starts with `reply`.
  std::string Ask(const std::string& line, const std::string& reply) {
    if (!Send(line)) return "";
    return child_->WaitFor(reply);
  }

 private:
  std::unique_ptr<platform::testing::NsChild> child_;
  int fd_ = -1;
};

}  // namespace vantle::e2e
