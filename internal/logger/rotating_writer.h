// RotatingWriter: an append-only log file that rotates into numbered gzip backups.
//
// The active file is `path`; when a write would take it past MaxSize, the file is
// renamed to `path.1` (after every compressed backup moved up one number, newest is
// 1) and a fresh active file is opened. Compression of the renamed file into
// `path.1.gz` runs on the process's blocking pool, so a rotation stalls writers only
// for the renames; the next rotation first waits for (or, after a failure, redoes)
// that compression, so an uncompressed backup is never overwritten or misnumbered.
// Whole `Write` calls are never split across files.
//
// Failures never reach the caller: they are reported on standard error
// ("logger: ...") and the write reports success. A failed reopen after a rotation is
// retried on later writes (RetryInterval, doubling up to a minute); lines written
// meanwhile are dropped.
//
// Thread safety: Write and Close may be called from any thread; they are serialised
// by the writer's own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::logger {

// Where log lines go. Implementations are safe for concurrent calls.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `p` whole; returns the count written.
  virtual util::Result<size_t> Write(std::string_view p) = 0;
  virtual util::Status Close() = 0;
};

// Standard output, unbuffered.
std::shared_ptr<Writer> StdoutWriter();

inline constexpr int64_t kDefaultMaxSize = 31457280;  // 30 MiB
// Backups kept: ten 30 MiB files at most, so rotation never fills the disk.
inline constexpr int kDefaultMaxBackups = 10;

struct RotateConfig {
  int64_t MaxSize = kDefaultMaxSize;     // <= 0 means the default
  int MaxBackups = kDefaultMaxBackups;   // negative: unlimited
  std::chrono::nanoseconds MaxAge{0};  // zero: no age limit
  // First delay before a failed reopen or rotation is tried again.
  std::chrono::milliseconds RetryInterval{1000};
  // How long a rotation waits for the previous backup's compression.
  std::chrono::milliseconds CompressWait{60000};
};

class RotatingWriter final : public Writer {
 public:
  ~RotatingWriter() override;
  util::Result<size_t> Write(std::string_view p) override;
  // Closes the active file; later writes are dropped. No error when nothing is open.
  util::Status Close() override;

  // Waits until no background compression runs; false when `timeout` passed first.
  bool WaitForCompression(std::chrono::milliseconds timeout);

  const std::string& path() const;

  struct State;

 private:
  friend util::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string,
                                                                         RotateConfig);
  explicit RotatingWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Creates the file's directory, opens (appends to) the active file, compresses
// uncompressed backups left by earlier runs, removes backups beyond MaxBackups and
// rotates at once when the file is already larger than MaxSize. The active file and
// every backup are mode 0640 with the group of their directory.
util::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path,
                                                                RotateConfig cfg);
util::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(
    std::string path, int64_t MaxSize, int MaxBackups, std::chrono::nanoseconds MaxAge);

// Makes a log directory 0750 with the group "adm" where that group exists, so that
// only root and the log readers' group see the logs. Best effort.
void RestrictLogDirectory(const std::string& dir);

}  // namespace vantle::logger
