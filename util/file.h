// Whole-file operations on paths: mkdir -p, reading a file into memory, and replacing a
// file atomically (readers see the old content or the new, never a part). Failures
// read "<step> <path>: <errno text>" ("open /x/y: permission denied"). The functions
// keep no state and may be called from any thread; two writers of one path at once
// each leave a complete file, the later rename winning.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::util {

// Creates `path` and its missing parents with `mode` (before the umask). Elements that
// exist already are passed over whatever they are, the last one included: a caller
// that needs a directory there checks it (and words its own error).
Status MakeDirs(const std::string& path, mode_t mode);

// True when the file status of `path` can be read (the target of a link).
bool PathExists(const std::string& path);

// Creates a directory and its missing parents (mode 0755 before the umask). When the
// last element of `path` (after the final "/") contains a ".", `path` is taken as a
// file and its parent directory is created instead; a path ending in "/" is a
// directory. Fails with "failed to create directory <dir>: <cause>".
Status EnsureDirExists(const std::string& path);

inline constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max();

// The content of `path`, at most its first `limit` bytes; files that report no size
// (/proc) are read to their end. When `missing` is given it tells whether the open
// failed because nothing is at `path`.
Result<std::string> ReadFile(const std::string& path, std::size_t limit = kWholeFile,
                             bool* missing = nullptr);

// Replaces `path` with `data`: written to a new temporary file beside it, given `mode`
// (not reduced by the umask), synced, renamed over `path`, and the directory synced.
// On failure `path` is untouched and the temporary file is gone.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vantle::util
