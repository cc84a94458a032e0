/*
 * Keeps record sequence numbers rising across restarts by means of a small text file. Opening
 * checks the directory first, then the file if there is one, and loads its number into a state
 * object. The returned hook owns that state, and copies of the hook share it. From then on the
 * file is only written: each call works from the number in memory, stores the new one and hands
 * back the floor.
 */
#include "p2pstack/config/seq_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/file.h"
#include "util/log_sink.h"

namespace p2p::config {

namespace util = vantle::util;
using util::Error;

namespace {

const util::Logger& floorLog() {
  static const util::Logger l("p2p-config");
  return l;
}

// Longest content read: a 64-bit decimal and a line break, with room to spare.
constexpr size_t kMaxFloorText = 64;

Error refuse(const std::string& path, std::string_view why) {
  return Error::New(fmt::format("sequence file {}: {}", path, why));
}

util::Status checkOwned(const std::string& path, const struct stat& st, bool dir) {
  if (S_ISLNK(st.st_mode)) return refuse(path, "is a symbolic link");
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return refuse(path, dir ? "directory is not a directory" : "is not a regular file");
  }
  if (st.st_uid != geteuid()) return refuse(path, dir ? "directory has another owner" : "has another owner");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return refuse(path, dir ? "directory is group or world writable" : "is group or world writable");
  }
  return {};
}

// Textual only: "seq" gives ".", "/seq" gives "/", and "/a/seq" gives "/a".
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct floorFile {
  std::string path;
  std::mutex mu;
  std::optional<uint64_t> floor;
};

}  // namespace

util::Result<peer::SeqFloor> OpenSeqFloorFile(const std::string& path) {
  const std::string dir = dirOf(path);
  struct stat dst {};
  if (lstat(dir.c_str(), &dst) != 0) return refuse(path, fmt::format("directory: {}", std::strerror(errno)));
  VTRY(checkOwned(path, dst, true));

  auto f = std::make_shared<floorFile>();
  f->path = path;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // refuses it.
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return refuse(path, "is a symbolic link");
    if (errno != ENOENT) return refuse(path, std::strerror(errno));
  } else {
    struct stat fst {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd.get(), &fst) != 0) return refuse(path, std::strerror(errno));
    VTRY(checkOwned(path, fst, false));
    char buf[kMaxFloorText];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) return refuse(path, std::strerror(errno));
    f->floor = ParseSeqFloor(std::string_view(buf, static_cast<size_t>(n)));
    if (!f->floor) floorLog().Warnf("sequence file {} does not hold a number; it is replaced", path);
  }

  return peer::SeqFloor([f]() -> std::optional<uint64_t> {
    // Held across the file write, so that concurrent calls take different numbers and write them
    // in rising order.
    std::lock_guard lk(f->mu);
    // Take the number here, so that the one written back is the one the record gets:
    // the caller raises its number to floor + 1, and this one already outnumbers every
    // number handed out before.
    const auto prev = f->floor;
    // With a stored floor of 100 ahead of the clock, taken is 101, the file gets 102, and the
    // caller raises the returned 101 to 102.
    const uint64_t taken = peer::TimestampSeq([prev] { return prev; });
    const uint64_t next = taken + 1;
    if (auto st = util::WriteFileAtomic(f->path, fmt::format("{}\n", next), 0600); !st.ok()) {
      floorLog().Errorf("cannot write sequence file {}: {}", f->path, st.error().Message());
    }
    f->floor = next;
    return taken;
  });
}

}  // namespace p2p::config
