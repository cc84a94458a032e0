/*
 * Turns a path, given directly or through the environment, into a callback that appends key-log
 * lines to a file. The environment route calls the path route once, keeps the sink for the life of
 * the process and returns copies of it.
 */
#include "quic/internal/handshake/key_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/errno_text.h"
#include "util/fd.h"
#include "util/log_sink.h"

namespace quic::handshake {

using vantle::util::Error;
using vantle::util::Result;

Result<KeyLogSink> OpenKeyLogFile(const std::string& path) {
  vantle::util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return Error::New("open key log " + path + ": " + vantle::util::ErrnoText(errno));
  auto file = std::make_shared<vantle::util::UniqueFd>(std::move(fd));
  // The shared_ptr lets copies of the sink use one descriptor, which stays open until the last
  // copy is gone.
  return KeyLogSink([file](std::string_view line) {
    // O_APPEND makes one write of a line atomic against the other writers.
    while (::write(file->get(), line.data(), line.size()) < 0 && errno == EINTR) {
    }
  });
}

KeyLogSink KeyLogFromEnvironment() {
  // A function-local static is initialised once, even with concurrent first callers, so later
  // changes to the variable have no effect.
  static const KeyLogSink sink = [] {
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (path == nullptr || *path == '\0') return KeyLogSink();
    auto s = OpenKeyLogFile(path);
    if (!s.ok()) {
      vantle::util::Log(vantle::util::LogLevel::Warn, "quic", "SSLKEYLOGFILE: " + s.error().Message());
      return KeyLogSink();
    }
    vantle::util::Log(vantle::util::LogLevel::Warn, "quic",
                      std::string("SSLKEYLOGFILE is set: TLS secrets are written to ") + path +
                          "; anyone who reads it can decrypt this program's traffic");
    return *s;
  }();
  return sink;
}

}  // namespace quic::handshake
