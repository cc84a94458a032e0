/*
 * Builds connection tracers from metrics, a qlog file, or both. For a qlog file, the trace
 * directory is opened and checked, a temporary file is created in it, and both descriptors pass to
 * a qlogger. The qlogger buffers the trace into the temporary file; closing it reads that file
 * back, compresses it into the final file and removes the temporary one. If a trace cannot be
 * created, the error is logged and tracing goes on with metrics alone, or with nothing.
 */
#include "p2pstack/p2p/transport/quicreuse/tracer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/log_sink.h"
#include "p2pstack/p2p/transport/quicreuse/config.h"
#include "quic/metrics/metrics.h"

namespace p2p::quicreuse {

using vantle::util::Error;
using vantle::util::ErrnoError;
using vantle::util::Result;
using vantle::util::Status;
using vantle::util::UniqueFd;

namespace {


constexpr size_t kBufferSize = 128 * 1024;  // buffered writer over each file
constexpr int kZstdLevel = 1;               // the fastest
constexpr int kZstdWindowLog = 15;          // 32 KiB window

std::string TimeText(vantle::util::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999, which prints as 1969-12-31T23-59-59.999999999UTC.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns gives "005000000", and dropping
    // the trailing zeros leaves ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "UTC";
}

// Shared by the temporary and the final name, so the two differ only in the leading dot and the
// suffix.
std::string NamePart(vantle::util::WallTime t, quic::protocol::Perspective p, const quic::protocol::ConnectionID& id) {
  return fmt::format("log_{}_{}_{}", TimeText(t), p == quic::protocol::Perspective::Client ? "client" : "server",
                     id.String());
}

// The directory, made private if missing and refused when others could plant files
// in it. Returns an open descriptor of the directory itself, so later checks and
// creations cannot be redirected by a rename of the path.
Result<UniqueFd> OpenTraceDir(const std::string& dir) {
  VTRY(vantle::util::MakeDirs(dir, 0700));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + dir, errno);
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the result describes the very directory
  // used later.
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + dir, errno);
  if (st.st_uid != ::geteuid()) return Error::New(fmt::format("{} is owned by another user", dir));
  // Mode 0755 passes and 0770 is refused. Mode 01777 passes, because the sticky bit stops other
  // users from removing or renaming our files.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error::New(fmt::format("{} is writable by others", dir));
  }
  return fd;
}

Result<UniqueFd> CreateIn(int dirfd, const std::string& name, const std::string& shown) {
  // O_EXCL makes an existing name an error instead of overwriting it. Reading must be allowed too,
  // because the temporary file is read back through the same descriptor.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return ErrnoError("open " + shown, errno);
  return fd;
}

Status WriteAll(int fd, const uint8_t* p, size_t n, const std::string& shown) {
  // write() may take only part of the data, so the loop advances by what was accepted; an
  // interrupted call is simply repeated.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + shown, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Buffered bytes over one descriptor.
class BufferedFile {
 public:
  // The descriptor is borrowed and must stay open while this object is used. Nothing is flushed on
  // destruction, so the owner has to call Flush.
  BufferedFile(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) { buf_.reserve(kBufferSize); }
  Status Write(const uint8_t* p, size_t n) {
    // Buffered bytes go out first to keep the order. With 131,000 of 131,072 bytes used, a
    // 100-byte write flushes and is then buffered; a block of 131,072 bytes or more skips the
    // buffer after the flush.
    if (buf_.size() + n > kBufferSize) {
      VTRY(Flush());
      if (n >= kBufferSize) return WriteAll(fd_, p, n, shown_);
    }
    buf_.insert(buf_.end(), p, p + n);
    return {};
  }
  Status Flush() {
    Status st = WriteAll(fd_, buf_.data(), buf_.size(), shown_);
    // Cleared even after a failed write, so a later flush does not send the same bytes again.
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string shown_;
  std::vector<uint8_t> buf_;
};

// Owns the directory and the temporary file for one trace. Keeping the directory descriptor lets
// Close create and remove files in that same directory even if its path has been renamed
// meanwhile.
class qlogger final : public quic::qlog::Output {
 public:
  qlogger(UniqueFd dir, UniqueFd f, std::string dirPath, std::string tempName, std::string finalName)
      : dir_(std::move(dir)),
        f_(std::move(f)),
        dirPath_(std::move(dirPath)),
        tempName_(std::move(tempName)),
        finalName_(std::move(finalName)),
        writer_(f_.get(), dirPath_ + "/" + tempName_) {}
  ~qlogger() override {
    if (!closed_) (void)Close();
  }

  Status Write(std::span<const uint8_t> b) override { return writer_.Write(b.data(), b.size()); }

  Status Close() override {
    if (closed_) return {};
    // Set before the work starts, so a failed Close is not run again by the destructor. The
    // temporary file is removed whether or not Finish succeeds.
    closed_ = true;
    Status st = Finish();
    f_.reset();
    ::unlinkat(dir_.get(), tempName_.c_str(), 0);
    return st;
  }

 private:
  Status Finish() {
    // The buffer must reach the file before the rewind, or the end of the trace would be missing
    // from the compressed copy.
    VTRY(writer_.Flush());
    if (::lseek(f_.get(), 0, SEEK_SET) < 0) return ErrnoError("seek " + TempPath(), errno);
    const std::string shown = dirPath_ + "/" + finalName_;
    VTRY_ASSIGN(UniqueFd out, CreateIn(dir_.get(), finalName_, shown));
    BufferedFile outw(out.get(), shown);
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return Error::New("zstd: cannot create a compressor");
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kZstdWindowLog);
    std::vector<uint8_t> in(ZSTD_CStreamInSize());
    std::vector<uint8_t> zbuf(ZSTD_CStreamOutSize());
    for (;;) {
      const ssize_t n = ::read(f_.get(), in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read " + TempPath(), errno);
      }
      // A read of 0 bytes marks the end of the file. One more round then runs with empty input, to
      // make zstd write out what it still holds and close the frame.
      const bool last = n == 0;
      ZSTD_inBuffer input{in.data(), static_cast<size_t>(n), 0};
      for (;;) {
        ZSTD_outBuffer output{zbuf.data(), zbuf.size(), 0};
        const size_t rest = ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rest)) return Error::New(fmt::format("zstd: {}", ZSTD_getErrorName(rest)));
        VTRY(outw.Write(zbuf.data(), output.pos));
        // One call may fill zbuf before it is finished. While data is coming in, the loop runs
        // until the input is consumed; at the end it runs until zstd reports 0 bytes left to
        // flush.
        if (last ? rest == 0 : input.pos == input.size) break;
      }
      if (last) break;
    }
    // Needed for the last compressed bytes, and it is here that their write errors are returned.
    return outw.Flush();
  }
  std::string TempPath() const { return dirPath_ + "/" + tempName_; }

  UniqueFd dir_;
  UniqueFd f_;
  std::string dirPath_;
  std::string tempName_;
  std::string finalName_;
  // Must stay declared after f_, dirPath_ and tempName_: members are initialized in declaration
  // order, and this one is built from those three.
  BufferedFile writer_;
  bool closed_ = false;
};

}  // namespace

const std::string& QlogDirFromEnvironment() {
  // Initialized on the first call, once even with several threads, so later changes to the
  // variable have no effect.
  static const std::string dir = [] {
    const char* v = std::getenv("QLOGDIR");
    return std::string(v ? v : "");
  }();
  return dir;
}

std::string QlogFileName(vantle::util::WallTime t, quic::protocol::Perspective p,
                         const quic::protocol::ConnectionID& id) {
  return NamePart(t, p, id) + ".qlog.zst";
}

std::string QlogTempFileName(vantle::util::WallTime t, quic::protocol::Perspective p,
                             const quic::protocol::ConnectionID& id) {
  return "." + NamePart(t, p, id) + ".qlog.swp";
}

Result<std::unique_ptr<quic::qlog::Output>> NewQlogger(const std::string& dir, quic::protocol::Perspective p,
                                                       const quic::protocol::ConnectionID& id,
                                                       vantle::util::Clock& clock) {
  auto dirfd = OpenTraceDir(dir);
  if (!dirfd) return vantle::util::Errorf("creating the QLOGDIR failed: {}", dirfd.error());
  // A single clock reading serves both names, so the temporary and the final file carry the same
  // time.
  const auto now = clock.WallNow();
  std::string temp = QlogTempFileName(now, p, id);
  auto f = CreateIn(dirfd->get(), temp, dir + "/" + temp);
  if (!f) return vantle::util::Errorf("unable to create qlog file {}: {}", dir + "/" + temp, f.error());
  return std::unique_ptr<quic::qlog::Output>(
      std::make_unique<qlogger>(std::move(*dirfd), std::move(*f), dir, std::move(temp), QlogFileName(now, p, id)));
}

std::shared_ptr<quic::logging::ConnectionTracer> QloggerForDir(const std::string& dir, quic::protocol::Perspective p,
                                                               const quic::protocol::ConnectionID& id,
                                                               vantle::util::Clock& clock) {
  auto out = NewQlogger(dir, p, id, clock);
  if (!out) {
    QuicUtilsLog().Logf(vantle::util::LogLevel::Error, "{}", out.error().Message());
    return nullptr;
  }
  return quic::qlog::NewConnectionTracer(std::move(*out), p, id);
}

quic::TracerFunc NewTracerFactory(TracerSettings s) {
  // The settings are copied into the returned function, but registerer and clock are plain
  // pointers: what they point to must outlive the factory's last call.
  return [s](const vantle::util::ContextPtr&, quic::protocol::Perspective p,
             const quic::protocol::ConnectionID& id) -> std::shared_ptr<quic::logging::ConnectionTracer> {
    std::shared_ptr<quic::logging::ConnectionTracer> metrics;
    if (s.enableMetrics) {
      auto& reg = s.registerer ? *s.registerer : vantle::util::DefaultMetricsRegistry();
      metrics = p == quic::protocol::Perspective::Server ? quic::metrics::NewServerConnectionTracerWithRegisterer(reg)
                                                         : quic::metrics::NewClientConnectionTracerWithRegisterer(reg);
    }
    if (s.qlogDir.empty()) return metrics;
    auto qlog = QloggerForDir(s.qlogDir, p, id, s.clock ? *s.clock : vantle::util::SystemClock());
    // A trace file that cannot be created does not fail the call; the result is the metrics
    // tracer, or null when metrics are off.
    if (!qlog) return metrics;
    if (!metrics) return qlog;
    return quic::logging::NewMultiplexedConnectionTracer({metrics, qlog});
  };
}

}  // namespace p2p::quicreuse
