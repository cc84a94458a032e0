/*
 * Appends log data to a file and, when more would pass a size limit, turns that file into numbered
 * gzip backups; an unbuffered standard-output sink sits beside it. A write holds the state's mutex
 * while it reopens a lost file if a retry is due, rotates if needed, and then writes. Rotation
 * waits for the previous compression, renames, reopens, prunes and hands the renamed file to a
 * background job. That job shares only a small completion record with its own mutex, so a rotation
 * can wait for it while holding the writer's lock.
 */
#include "internal/logger/rotating_writer.h"

#include "util/blocking_pool.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

namespace vantle::logger {
namespace {

using Clock = std::chrono::steady_clock;
// The log carries e-mail and peer addresses: readable by the owner and the log group.
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogDirMode = 0750;
constexpr const char* kLogGroup = "adm";
constexpr auto kMaxRetryInterval = std::chrono::milliseconds(60000);
constexpr size_t kCopyChunk = 64 * 1024;

void Report(const std::string& line) { std::fputs(line.c_str(), stderr); }

std::string BackupName(const std::string& path, int n, std::string_view suffix) {
  return fmt::format("{}.{}{}", path, n, suffix);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Renames quietly when the source is missing; reports other failures. True on success.
bool RenameReported(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != ENOENT) {
    Report(fmt::format("logger: failed to rotate {}: {}\n", from, util::ErrnoText(errno)));
  }
  return false;
}

void RemoveAfterCompress(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    Report(fmt::format("logger: failed to drop {} after compressing it: {}\n", p,
                       util::ErrnoText(errno)));
  }
}

// Gives a log file its mode and the group of the directory it lies in (the log group
// when the directory has it). Best effort: a process that may not change the group
// still logs.
void ApplyFileAccess(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here.
  if ((st.st_mode & 07777) != kLogFileMode) (void)::fchmod(fd, kLogFileMode);
  std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat dst;
  if (::stat(dir.empty() ? "." : dir.c_str(), &dst) == 0 && dst.st_gid != st.st_gid) {
    (void)::fchown(fd, static_cast<uid_t>(-1), dst.st_gid);
  }
}

void ApplyPathAccess(const std::string& path) {
  // O_NOFOLLOW refuses a backup name that is a symlink, so the link's target keeps its mode and
  // group.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd) ApplyFileAccess(fd.get(), path);
}

// Numbers of the backups of `path` with `suffix`, ascending. A name counts when what
// lies between "path." and the suffix is a decimal number.
std::vector<int> BackupNumbers(const std::string& path, std::string_view suffix) {
  std::vector<int> out;
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string prefix = p.filename().string() + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // The middle must have at least one character, which also keeps the length below from
    // underflowing. For app.log with .gz, the name app.log.12.gz has 13 characters, less 8 and 3,
    // leaving the two of "12".
    if (name.size() <= prefix.size() + suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits reach at most 999999999, which fits an int, so stoi cannot throw.
    if (mid.empty() || mid.size() > 9) continue;
    if (!std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    out.push_back(std::stoi(std::string(mid)));
  }
  ::closedir(d);
  // readdir gives no order, and ShiftCompressed takes the last element as the highest number.
  std::sort(out.begin(), out.end());
  return out;
}

// Compresses `src` into `target` through "target.tmp"; the temporary file is removed
// at the first failure.
util::Status CompressFile(const std::string& src, const std::string& target) {
  util::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return util::Error::New(util::ErrnoText(errno));
  std::string tmp = target + ".tmp";
  util::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode));
  if (!out) return util::Error::New(util::ErrnoText(errno));
  ApplyFileAccess(out.get(), tmp);
  auto fail = [&](std::string why) -> util::Status {
    ::unlink(tmp.c_str());
    return util::Error::New(std::move(why));
  };
  // gzdopen takes over the descriptor only on success; after a failure `out` still owns it and
  // closes it.
  gzFile gz = ::gzdopen(out.get(), "wb");
  if (!gz) return fail("failed to start gzip stream");
  (void)out.release();  // the gzip stream closes it from here on
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::gzclose(gz);
      return fail(util::ErrnoText(e));
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      int zerr = 0;
      // Copied into a string before gzclose frees the stream that holds the message.
      std::string why = ::gzerror(gz, &zerr);
      ::gzclose(gz);
      return fail(why.empty() ? "gzip write failed" : why);
    }
  }
  // Closing flushes the last block and the gzip trailer, so a full disk may show up only here; the
  // target name is not touched until this succeeds.
  if (::gzclose(gz) != Z_OK) return fail("failed to finish gzip stream");
  // Within one directory the rename replaces the target in one step, so a half-written backup
  // never appears under the final name.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return util::Error::New(util::ErrnoText(e));
  }
  return {};
}

// Completion state of the background compression, shared with its thread.
struct CompressionState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
};

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  class Stdout final : public Writer {
   public:
    util::Result<size_t> Write(std::string_view p) override {
      std::lock_guard<std::mutex> lk(mu_);
      size_t done = 0;
      while (done < p.size()) {
        ssize_t n = ::write(STDOUT_FILENO, p.data() + done, p.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      return done;
    }
    util::Status Close() override { return {}; }

   private:
    std::mutex mu_;
  };
  static std::shared_ptr<Writer> w = std::make_shared<Stdout>();
  return w;
}

// The methods do not lock `mu` themselves; once the writer is shared, callers hold it.
// CompressionIdle is the exception: it uses only the mutex inside `compression`, so
// WaitForCompression can call it while logging goes on.
struct RotatingWriter::State {
  std::string path;
  RotateConfig cfg;
  std::mutex mu;
  util::UniqueFd fd;
  int64_t size = 0;
  bool closed = false;
  // Set after a failed reopen or a deferred rotation; retried at `retry_at`.
  bool reopen_pending = false;
  bool rotation_blocked = false;
  Clock::time_point retry_at{};
  std::chrono::milliseconds retry_interval{0};
  std::shared_ptr<CompressionState> compression = std::make_shared<CompressionState>();

  util::Status Open() {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
    if (!fd) return util::Error::New(util::ErrnoText(errno));
    ApplyFileAccess(fd.get(), path);
    struct stat st;
    size = ::fstat(fd.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return {};
  }

  void CloseActive() { fd.reset(); }

  // The first failure waits RetryInterval and later ones double it up to the cap, until ClearRetry
  // resets it: 1, 2, 4, 8, 16, 32, then 60 seconds. An interval of zero stays zero, so the retry
  // is due at once.
  void ScheduleRetry() {
    retry_interval = retry_interval.count() == 0
                         ? cfg.RetryInterval
                         : std::min(retry_interval * 2, kMaxRetryInterval);
    retry_at = Clock::now() + retry_interval;
  }

  void ClearRetry() {
    reopen_pending = false;
    rotation_blocked = false;
    retry_interval = std::chrono::milliseconds(0);
  }

  void Reopen() {
    if (auto st = Open(); !st) {
      Report(fmt::format("logger: failed to reopen {}: {}\n", path, st.error().Message()));
      size = 0;
      reopen_pending = true;
      ScheduleRetry();
      return;
    }
    reopen_pending = false;
    Prune();
  }

  // Works from the highest number down, so each name is free when its neighbour arrives. Backups 1
  // and 3 give k = 4: 3 becomes 4, the missing 2 is passed over quietly, 1 becomes 2. With no
  // backups the loop does not run.
  void ShiftCompressed() {
    auto nums = BackupNumbers(path, ".gz");
    int k = nums.empty() ? 1 : nums.back() + 1;
    for (int i = k - 1; i >= 1; --i) {
      RenameReported(BackupName(path, i, ".gz"), BackupName(path, i + 1, ".gz"));
    }
  }

  bool CompressionIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(compression->mu);
    return compression->cv.wait_for(lk, timeout, [&] { return !compression->running; });
  }

  // Compresses on the process's blocking pool; when the pool refuses the job, here.
  void StartCompression(std::string src, std::string target) {
    // The job keeps its own reference and copies of both names, and nothing of State, so it can
    // finish after the writer is destroyed.
    auto state = compression;
    {
      std::lock_guard<std::mutex> lk(state->mu);
      // Set before the job is submitted; a rotation that follows at once must see it, or it would
      // find the file half compressed.
      state->running = true;
    }
    auto job = [state, src, target] {
      if (auto st = CompressFile(src, target); !st) {
        // The file stays as uncompressed backup 1; the next rotation retries it.
        Report(fmt::format("logger: failed to compress {}: {}\n", src, st.error().Message()));
      } else {
        RemoveAfterCompress(src);
      }
      // Cleared only after the source was removed or its compression failed, so a waiting rotation
      // can tell from backup 1's presence whether to compress it again.
      std::lock_guard<std::mutex> lk(state->mu);
      state->running = false;
      state->cv.notify_all();
    };
    if (!util::DefaultBlockingPool().Submit(job)) job();
  }

  // Defers the rotation: the active file stays open and grows until a later write
  // retries.
  void DeferRotation() {
    rotation_blocked = true;
    ScheduleRetry();
  }

  void Rotate() {
    // Waiting comes before anything is closed or renamed, so a timeout leaves the active file
    // usable. After this point no job touches backup 1.
    if (!CompressionIdle(cfg.CompressWait)) {
      Report(fmt::format("logger: failed to rotate {}: compression of {} still running\n",
                         path, BackupName(path, 1, "")));
      DeferRotation();
      return;
    }
    CloseActive();
    std::string pending = BackupName(path, 1, "");
    std::string newest = BackupName(path, 1, ".gz");
    // An uncompressed backup 1 left by a failed compression (or an older build) is
    // compressed before the active file takes its name.
    if (Exists(pending)) {
      // With app.log.1 and app.log.1.gz both present, the old .gz moves to 2 and the plain one
      // becomes 1.gz; the second shift then makes them 3 and 2, leaving 1 for the active file.
      ShiftCompressed();
      if (auto st = CompressFile(pending, newest); !st) {
        Report(fmt::format("logger: failed to compress {}: {}\n", pending, st.error().Message()));
        Reopen();
        DeferRotation();
        return;
      }
      RemoveAfterCompress(pending);
    }
    ShiftCompressed();
    // False when the active file has been deleted or could not be renamed; then there is nothing
    // to compress.
    bool archived = Exists(path) && RenameReported(path, pending);
    Reopen();
    if (!reopen_pending) ClearRetry();
    if (archived) StartCompression(pending, newest);
  }

  // Backups written by older builds (0644) get the mode and group of new ones.
  void ApplyBackupAccess() {
    for (std::string_view suffix : {std::string_view(".gz"), std::string_view("")}) {
      for (int n : BackupNumbers(path, suffix)) ApplyPathAccess(BackupName(path, n, suffix));
    }
  }

  // Each backup keeps its number, app.log.2 becoming app.log.2.gz. An occupied target is skipped,
  // because the rename in CompressFile would overwrite it.
  void CompressLegacy() {
    for (int n : BackupNumbers(path, "")) {
      std::string plain = BackupName(path, n, "");
      std::string gz = BackupName(path, n, ".gz");
      if (Exists(gz)) {
        Report(fmt::format("logger: leaving uncompressed {} in place, {} already exists\n",
                           plain, gz));
        continue;
      }
      if (auto st = CompressFile(plain, gz); !st) {
        Report(fmt::format("logger: failed to compress {}: {}\n", plain, st.error().Message()));
        continue;
      }
      RemoveAfterCompress(plain);
    }
  }

  // Removes backups beyond the configured count or age; with the defaults (unlimited
  // count, no age) nothing is removed.
  void Prune() {
    if (cfg.MaxBackups < 0 && cfg.MaxAge.count() <= 0) return;
    auto now = std::chrono::system_clock::now();
    for (std::string_view suffix : {std::string_view(".gz"), std::string_view("")}) {
      for (int n : BackupNumbers(path, suffix)) {
        std::string name = BackupName(path, n, suffix);
        // Compares the number, not how many files exist: a limit of 10 keeps 1 to 10, and gaps
        // leave fewer.
        bool drop = cfg.MaxBackups >= 0 && n > cfg.MaxBackups;
        struct stat st;
        if (!drop && cfg.MaxAge.count() > 0 && ::stat(name.c_str(), &st) == 0) {
          // A compressed backup is a new file, so its age counts from its compression and not from
          // its last log line.
          auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
          drop = now - mtime > cfg.MaxAge;
        }
        if (drop) ::unlink(name.c_str());
      }
    }
  }

  bool RetryDue() const { return Clock::now() >= retry_at; }
};

RotatingWriter::RotatingWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

RotatingWriter::~RotatingWriter() { (void)Close(); }

const std::string& RotatingWriter::path() const { return s_->path; }

util::Result<size_t> RotatingWriter::Write(std::string_view p) {
  State& s = *s_;
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.closed) return p.size();
  if (!s.fd) {
    if (!s.reopen_pending || !s.RetryDue()) return p.size();
    s.Reopen();
    if (!s.fd) return p.size();
    s.ClearRetry();
  }
  // An empty file takes any write whole, since rotating it would gain no room. With a limit of
  // 100, 60 + 40 still fits and 60 + 41 rotates. A blocked rotation waits for its retry time.
  if (s.size > 0 && s.size + static_cast<int64_t>(p.size()) > s.cfg.MaxSize &&
      (!s.rotation_blocked || s.RetryDue())) {
    s.Rotate();
    if (!s.fd) return p.size();
  }
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(s.fd.get(), p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Report(fmt::format("logger: failed to write {}: {}\n", s.path, util::ErrnoText(errno)));
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  s.size += static_cast<int64_t>(done);
  return done;
}

util::Status RotatingWriter::Close() {
  State& s = *s_;
  std::lock_guard<std::mutex> lk(s.mu);
  s.closed = true;
  if (s.fd.close() != 0) return util::Error::New(util::ErrnoText(errno));
  return {};
}

bool RotatingWriter::WaitForCompression(std::chrono::milliseconds timeout) {
  return s_->CompressionIdle(timeout);
}

util::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path,
                                                                RotateConfig cfg) {
  if (cfg.MaxSize <= 0) cfg.MaxSize = kDefaultMaxSize;
  if (cfg.MaxBackups < 0) cfg.MaxBackups = -1;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) VTRY(util::EnsureDirExists(dir.string() + "/"));
  auto s = std::make_unique<RotatingWriter::State>();
  s->path = std::move(path);
  s->cfg = cfg;
  VTRY(s->Open());
  {
    std::lock_guard<std::mutex> lk(s->mu);
    // Plain backups become .gz first, so pruning and the access pass see the new names; pruning
    // comes before the access pass, which then skips files already removed.
    s->CompressLegacy();
    s->Prune();
    s->ApplyBackupAccess();
    if (s->size > s->cfg.MaxSize) s->Rotate();
  }
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(s)));
}

void RestrictLogDirectory(const std::string& dir) {
  // Mode and group are set through one descriptor, so both reach the same directory; a symlink or
  // a non-directory fails to open and is left alone.
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  (void)::fchmod(fd.get(), kLogDirMode);
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  group gr;
  group* found = nullptr;
  // A missing group gives a return of 0 with `found` null, so both are tested.
  if (::getgrnam_r(kLogGroup, &gr, buf.data(), buf.size(), &found) == 0 && found) {
    (void)::fchown(fd.get(), static_cast<uid_t>(-1), found->gr_gid);
  }
}

util::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(
    std::string path, int64_t MaxSize, int MaxBackups, std::chrono::nanoseconds MaxAge) {
  RotateConfig cfg;
  cfg.MaxSize = MaxSize;
  cfg.MaxBackups = MaxBackups;
  cfg.MaxAge = MaxAge;
  return NewRotatingWriter(std::move(path), cfg);
}

}  // namespace vantle::logger
