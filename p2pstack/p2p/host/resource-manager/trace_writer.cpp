// The trace's writer task: once a second it takes the events recorded since its last
// pass and writes them, one JSON object per line, into one gzip stream, flushed after
// each pass so that the file can be read while the trace runs.
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>

#include "util/errno_text.h"
#include "util/time_text.h"
#include "p2pstack/p2p/host/resource-manager/log.h"
#include "p2pstack/p2p/host/resource-manager/trace.h"

namespace p2p::rcmgr {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

constexpr auto kWritePeriod = std::chrono::seconds(1);
constexpr size_t kDeflateChunk = 16 * 1024;

// '<', '>' and '&' can only stand inside strings of a JSON text; written as escapes,
// the text is safe to embed anywhere.
std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// A gzip stream written to a descriptor it owns.
class gzipFile {
 public:
  explicit gzipFile(int fd) : fd_(fd) {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipFile() {
    if (ok_) deflateEnd(&zs_);
    ::close(fd_);
  }
  gzipFile(const gzipFile&) = delete;
  gzipFile& operator=(const gzipFile&) = delete;

  Status Write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  Status Flush() { return run({}, Z_SYNC_FLUSH); }
  // Writes the trailer; the stream is complete afterwards.
  Status Finish() { return run({}, Z_FINISH); }

 private:
  Status run(std::string_view in, int flush) {
    if (!ok_) return Error::New("gzip: stream not initialised");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    unsigned char out[kDeflateChunk];
    do {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return Error::New("gzip: deflate failed");
      VTRY(writeAll(out, sizeof out - zs_.avail_out));
    } while (zs_.avail_out == 0);
    return {};
  }

  Status writeAll(const unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return vantle::util::ErrnoError("write", errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  int fd_;
  z_stream zs_{};
  bool ok_ = false;
};

Result<std::string> TraceEvt::MarshalJSON() const {
  nlohmann::ordered_json o;
  try {
    o["Time"] = Time ? vantle::util::FormatLocalTime(*Time, 'T', true) : std::string();
    o["Type"] = String(Type);
    if (Scope) {
      VTRY_ASSIGN(auto cls, Scope->MarshalJSON());
      o["Scope"] = nlohmann::ordered_json::parse(cls);
    }
    if (!Name.empty()) o["Name"] = Name;
    if (auto* l = std::get_if<std::shared_ptr<const rcmgr::Limit>>(&Limit); l && *l) {
      o["Limit"] = nlohmann::ordered_json::parse(ToBaseLimit(**l).MarshalJSON());
    } else if (auto* lim = std::get_if<std::shared_ptr<const Limiter>>(&Limit); lim && *lim) {
      o["Limit"] = nlohmann::ordered_json::object();
    }
    for (auto [key, v] : {std::pair{"Priority", int64_t{Priority}}, std::pair{"Delta", Delta},
                          std::pair{"DeltaIn", DeltaIn}, std::pair{"DeltaOut", DeltaOut}, std::pair{"Memory", Memory},
                          std::pair{"StreamsIn", StreamsIn}, std::pair{"StreamsOut", StreamsOut},
                          std::pair{"ConnsIn", ConnsIn}, std::pair{"ConnsOut", ConnsOut}, std::pair{"FD", FD}}) {
      if (v != 0) o[key] = v;
    }
    return escapeHTML(o.dump());
  } catch (const nlohmann::json::exception& e) {
    return vantle::util::Errorf("json: {}", e.what());
  }
}

bool trace::writePass(gzipFile& out, std::vector<pendingEvt>& events) {
  Status st;
  for (auto& p : events) {
    p.evt.Name = p.name;
    if (!p.name.empty()) p.evt.Scope = scopeClass{p.name};
    auto line = p.evt.MarshalJSON();
    if (!line) {
      st = line.error();
      break;
    }
    line->push_back('\n');
    if (st = out.Write(*line); !st.ok()) break;
  }
  events.clear();
  if (!st.ok()) {
    rcmgrLog().Warnf("error writing rcmgr trace: {}", st.error().Message());
    return false;
  }
  if (st = out.Flush(); !st.ok()) {
    rcmgrLog().Warnf("error flushing rcmgr trace: {}", st.error().Message());
    return false;
  }
  return true;
}

void trace::backgroundWriter(int fd) {
  gzipFile out(fd);
  std::vector<pendingEvt> mine;
  auto next = std::chrono::steady_clock::now() + kWritePeriod;
  for (;;) {
    const bool cancelled = ctx->Wait(next);
    if (!cancelled) next += kWritePeriod;
    {
      std::lock_guard lk(mx);
      mine.swap(pendingWrites);
    }
    if (mine.empty()) {
      if (cancelled) break;
      continue;
    }
    if (!writePass(out, mine)) {
      // Only the file ends: the reporters keep receiving events. The trailer is still
      // written, so that after an event that could not be encoded the file is a
      // complete stream of the events before it; after a failed write it fails too.
      endFile();
      (void)out.Finish();
      return;
    }
    if (cancelled) break;
  }
  if (auto st = out.Finish(); !st.ok()) rcmgrLog().Warnf("error closing rcmgr trace: {}", st.error().Message());
}

}  // namespace p2p::rcmgr
