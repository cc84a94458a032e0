/*
 * Builds the subsystem logger and the base QUIC settings, each once, on first use, as
 * function-local statics, so concurrent first calls are serialised by the language. Both are
 * handed out by const reference; a caller that needs different settings clones the config and
 * changes the clone.
 */
#include "p2pstack/p2p/transport/quicreuse/config.h"

namespace p2p::quicreuse {

const vantle::util::Logger& QuicUtilsLog() {
  static const vantle::util::Logger log("quic-utils");
  return log;
}

const quic::Config& DefaultQUICConfig() {
  static const quic::Config conf = [] {
    quic::Config c;
    c.MaxIncomingStreams = 1000;
    c.MaxIncomingUniStreams = 1000;
    c.InitialStreamReceiveWindow = 16u << 20;
    c.MaxStreamReceiveWindow = 64u << 20;
    c.InitialConnectionReceiveWindow = 32u << 20;
    c.MaxConnectionReceiveWindow = 128u << 20;
    c.EnableDatagrams = true;
    c.MaxIdleTimeout = std::chrono::seconds(60);
    c.KeepAlivePeriod = std::chrono::seconds(15);
    c.Versions = {quic::protocol::Version1};
    c.SetTunnelOptimizations(true);
    return c;
  }();
  return conf;
}

}  // namespace p2p::quicreuse
