/*
 * Small file helpers that report failures as errors naming the step and the path. Directory
 * creation walks a path prefix by prefix, reading stops at a caller's limit, and writing replaces
 * a file in one step: the data goes to a temporary beside the target, is synced, and is then
 * renamed over it. Interrupted reads and writes are retried, and descriptors are closed on every
 * return path by UniqueFd.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::util {
namespace {

constexpr mode_t kEnsuredDirMode = 0755;
constexpr std::size_t kReadChunk = 8192;

Error StepError(std::string_view step, std::string_view path, int err) {
  return ErrnoError(fmt::format("{} {}", step, path), err);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory a file path lives in, for syncing it after a rename.
std::string DirOf(const std::string& file) {
  // "a/b.txt" gives "a", "/x" gives "/", and a bare "x" gives the current directory.
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StepError("write", path, errno);
    // write may accept only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return StepError("mkdir", path, ENOENT);
  // Searching from index 1 skips a leading slash. "/a/b" makes "/a", then "/a/b". Prefixes ending
  // in a slash are skipped, so "a//b/" makes only "a" and "a//b". EEXIST is accepted because the
  // upper directories usually exist already, or another process may have just made them.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return StepError("mkdir", prefix, errno);
    }
    if (end == std::string::npos) break;
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status EnsureDirExists(const std::string& path) {
  std::string dir = path;
  const auto slash = path.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // A dot in the last element marks it as a file name: "logs/app.log" ensures "logs", while
  // "logs/app" ensures the whole path.
  if (last.find('.') != std::string_view::npos) dir = DirOf(path);
  if (PathExists(dir)) return {};
  Status st = MakeDirs(dir, kEnsuredDirMode);
  // mkdir's EEXIST also covers a file in the way of the last element.
  if (st.ok() && !IsDir(dir)) st = StepError("mkdir", dir, ENOTDIR);
  if (!st.ok()) return Errorf("failed to create directory {}: {}", dir, st.error());
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit, bool* missing) {
  if (missing != nullptr) *missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return StepError("open", path, errno);
  }
  std::string out;
  char buf[kReadChunk];
  while (out.size() < limit) {
    // Never asks for more than the limit leaves: a limit of 10000 reads at most 8192 bytes, then
    // 1808. A longer file is cut there without an error.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StepError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A name of its own per writer, so two writers of one path never share a temporary.
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return StepError("open", tmp, errno);
  // Callers build the error first, so errno is captured before the cleanup here can change it.
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // mkostemp creates the file with owner-only access; fchmod sets the exact mode, unaffected by
  // the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(StepError("chmod", tmp, errno));
  if (auto st = WriteAll(fd.get(), data, tmp); !st.ok()) return fail(st.error());
  // Synced before the rename, so that after a crash the final name does not point to data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(StepError("sync", tmp, errno));
  // Closed explicitly because the destructor would swallow a late write error. The descriptor is
  // empty even on failure, so the reset in fail does not close it twice.
  if (fd.close() != 0) return fail(StepError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(StepError("rename", tmp, errno));
  // The rename itself lasts only once the directory entry is on disk.
  if (UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

}  // namespace vantle::util
