// Connection tracers of the QUIC socket manager: the metrics tracer when the node runs
// with metrics, and a qlog trace file per connection when QLOGDIR names a directory.
//
// A trace is written uncompressed to a hidden temporary file
// "<dir>/.log_<T>_<client|server>_<cid>.qlog.swp" while the connection lives, and
// compressed (zstd, level 1, 32 KiB window) into "<dir>/log_<T>_<...>.qlog.zst" when it
// ends; the temporary file is removed either way. T is the UTC time of the connection's
// start, "2026-01-02T12-00-05.25UTC" (no point and fraction when the fraction is 0).
//
// Traces carry transport parameters, connection IDs and stateless-reset tokens, so the
// directory is private: it and its missing parents are made with mode 0700, a
// directory owned by another user or writable by group or others without the sticky
// bit is refused, and both files are created inside it with O_EXCL|O_NOFOLLOW, mode
// 0600 (a link planted at either name is never followed).
//
// Thread safety: a TracerFactory may be called from any thread; a qlogger is used by
// its trace's writer thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/result.h"
#include "quic/conn/config.h"
#include "quic/logging/connection_tracer.h"
#include "quic/qlog/qlog.h"

namespace prometheus {
class Registry;
}

namespace p2p::quicreuse {

// The value of QLOGDIR read once at process start ("" when unset).
const std::string& QlogDirFromEnvironment();

// "log_<T>_<perspective>_<cid>.qlog.zst" without the directory, for a trace at `t`.
std::string QlogFileName(vantle::util::WallTime t, quic::protocol::Perspective p,
                         const quic::protocol::ConnectionID& id);
// The temporary name: "." before the final name and ".qlog.swp" in place of ".qlog.zst".
std::string QlogTempFileName(vantle::util::WallTime t, quic::protocol::Perspective p,
                             const quic::protocol::ConnectionID& id);

// The trace output of one connection, or an error (logged by the caller).
vantle::util::Result<std::unique_ptr<quic::qlog::Output>> NewQlogger(const std::string& dir,
                                                                     quic::protocol::Perspective p,
                                                                     const quic::protocol::ConnectionID& id,
                                                                     vantle::util::Clock& clock);

// A qlog tracer writing into a new trace file in `dir`, or none (the failure is logged
// at error level under "quic-utils").
std::shared_ptr<quic::logging::ConnectionTracer> QloggerForDir(const std::string& dir,
                                                               quic::protocol::Perspective p,
                                                               const quic::protocol::ConnectionID& id,
                                                               vantle::util::Clock& clock);

struct TracerSettings {
  bool enableMetrics = false;
  prometheus::Registry* registerer = nullptr;  // null: the process-wide registry
  std::string qlogDir;                         // empty: no trace files
  vantle::util::Clock* clock = nullptr;        // null: the system clock (file names)
};

// The factory installed as Config::Tracer: metrics first, then qlog; none when neither.
quic::TracerFunc NewTracerFactory(TracerSettings s);

}  // namespace p2p::quicreuse
