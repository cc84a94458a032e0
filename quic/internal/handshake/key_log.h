// Key-log sinks for TLSConfig::KeyLogWriter: the TLS 1.3 secrets of every handshake,
// one NSS key-log line each, so that a packet analyser can decrypt a capture.
//
// A sink may be called from several connections' tasks at once; each line reaches the
// file whole (one append-mode write).
#pragma once

#include <string>

#include "util/result.h"
#include "quic/internal/handshake/tls_config.h"

namespace quic::handshake {

// Appends every line to the file at path, created with mode 0600 when absent (an
// existing file keeps its mode). The file stays open as long as the sink lives.
vantle::util::Result<KeyLogSink> OpenKeyLogFile(const std::string& path);

// For test and benchmark programs, never the daemon: the sink of the file that
// SSLKEYLOGFILE names, or an empty sink when the variable is unset or empty. The file
// is opened once per process; the first call logs a warning that secrets are being
// written (or that the file cannot be opened).
KeyLogSink KeyLogFromEnvironment();

}  // namespace quic::handshake
