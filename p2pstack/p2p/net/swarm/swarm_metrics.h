// Swarm metrics: what the swarm reports about its connections, dials, dial ranking
// and black-hole counters, and the connection wrapper that reports opens and closes.
//
// NewMetricsTracer's tracer writes to twelve "libp2p_swarm_*" families of one
// registry (the process-wide one unless WithRegisterer names another); a second
// tracer on the same registry shares them, so every node of the process adds to the
// same series. Recording never fails and never affects a connection or a dial.
//
// connWithMetrics passes every operation to the transport connection it wraps except
// the closes: the first of Close and CloseWithError to run records the connection's
// close and duration and then closes the wrapped connection; every call of either
// returns that first close's error, and callers that lose a race wait for it. The
// wrapper has no datagram operations: the swarm's connection looks through it
// (wrapped()) for those.
//
// Thread safety: the tracer and the wrapper may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"

namespace prometheus {
class Registry;
}

namespace p2p::swarm {

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void ClosedConnection(network::Direction dir, vantle::util::Duration duration,
                                const network::ConnectionState& cs, const multiaddr::Multiaddr& laddr) = 0;
  virtual void CompletedHandshake(vantle::util::Duration duration, const network::ConnectionState& cs,
                                  const multiaddr::Multiaddr& laddr) = 0;
  virtual void DialCompleted(bool success, int totalDials, vantle::util::Duration duration) = 0;
  virtual void DialRankingDelay(vantle::util::Duration d) = 0;
  // `cause` is the cause recorded on the dial's context when it was cancelled.
  virtual void FailedDialing(const multiaddr::Multiaddr& addr, const vantle::util::Error& dialErr,
                             const vantle::util::Error& cause) = 0;
  virtual void OpenedConnection(network::Direction dir, const crypto::PubKeyPtr& remoteKey,
                                const network::ConnectionState& cs, const multiaddr::Multiaddr& laddr) = 0;
  virtual void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state,
                                              int nextProbeAfter, double successFraction) = 0;
};

struct metricsTracerSetting {
  prometheus::Registry* reg = nullptr;  // null: the process-wide registry
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;
// A null registry leaves the default.
MetricsTracerOption WithRegisterer(prometheus::Registry* reg);
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

// The "error" label of a failed dial: "deadline", "application canceled",
// "canceled: concurrent dial successful", "canceled: other", "timeout",
// "connection refused" or "other".
std::string_view DialErrorClass(const vantle::util::Error& dialErr, const vantle::util::Error& cause);

class connWithMetrics final : public transport::CapableConn, public network::ConnStat {
 public:
  connWithMetrics(std::shared_ptr<transport::CapableConn> conn, std::shared_ptr<MetricsTracer> tracer,
                  vantle::util::MonoTime opened, network::Direction dir, vantle::util::Clock& clock);

  // Reports the time from opened to now as the handshake's latency.
  void completedHandshake();
  const std::shared_ptr<transport::CapableConn>& wrapped() const { return conn_; }

  vantle::util::Status Close() override;
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override;
  // The wrapped connection's statistics, or empty ones when it has none.
  network::ConnStats Stat() const override;

  vantle::util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override { return conn_->AcceptStream(); }
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override {
    conn_->AcceptStreamAsync(ctx, target, std::move(done));
  }
  network::ConnectionState ConnState() const override { return conn_->ConnState(); }
  bool IsClosed() const override { return conn_->IsClosed(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return conn_->LocalMultiaddr(); }
  peer::ID LocalPeer() const override { return conn_->LocalPeer(); }
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const vantle::util::ContextPtr& ctx) override {
    return conn_->OpenStream(ctx);
  }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return conn_->RemoteMultiaddr(); }
  peer::ID RemotePeer() const override { return conn_->RemotePeer(); }
  crypto::PubKeyPtr RemotePublicKey() const override { return conn_->RemotePublicKey(); }
  std::shared_ptr<network::ConnScope> Scope() const override { return conn_->Scope(); }
  std::shared_ptr<transport::Transport> Transport() const override { return conn_->Transport(); }

 private:
  vantle::util::Status closeOnce(bool withCode, network::ConnErrorCode code);

  const std::shared_ptr<transport::CapableConn> conn_;
  const vantle::util::MonoTime opened_;
  const network::Direction dir_;
  const std::shared_ptr<MetricsTracer> metricsTracer_;
  vantle::util::Clock& clock_;
  std::once_flag once_;
  vantle::util::Status closeErr_;  // written once inside once_
};

// Wraps `conn` and reports it opened at once.
std::shared_ptr<connWithMetrics> wrapWithMetrics(std::shared_ptr<transport::CapableConn> conn,
                                                 std::shared_ptr<MetricsTracer> tracer,
                                                 vantle::util::MonoTime opened, network::Direction dir,
                                                 vantle::util::Clock& clock = vantle::util::SystemClock());

}  // namespace p2p::swarm
