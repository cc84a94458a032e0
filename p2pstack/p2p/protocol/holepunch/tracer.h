// What the hole-punching service and the hole puncher report: each step of a direct-
// connection attempt becomes an Event for an EventTracer (when one is attached) and
// outcomes go to a MetricsTracer (when one is attached). The tracer also numbers the
// attempts per remote peer (both roles share the count) and forgets a peer after it
// has been quiet for a while.
//
// Thread safety: every report may come from several threads at once. Trace is called
// on the reporting thread, outside the tracer's lock, so an EventTracer must accept
// concurrent calls and return quickly. The clean-up is a periodic Timer on the given
// TimerService posting to a SerialQueue; Start and Close are called once each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace prometheus {
class Registry;
}

namespace p2p::holepunch {

inline constexpr std::string_view DirectDialEvtT = "DirectDial";
inline constexpr std::string_view ProtocolErrorEvtT = "ProtocolError";
inline constexpr std::string_view StartHolePunchEvtT = "StartHolePunch";
inline constexpr std::string_view EndHolePunchEvtT = "EndHolePunch";
inline constexpr std::string_view HolePunchAttemptEvtT = "HolePunchAttempt";

struct DirectDialEvt {
  bool Success = false;
  vantle::util::Duration EllapsedTime{};
  std::string Error;
};
struct ProtocolErrorEvt {
  std::string Error;
};
struct StartHolePunchEvt {
  std::vector<std::string> RemoteAddrs;
  vantle::util::Duration RTT{};
};
struct EndHolePunchEvt {
  bool Success = false;
  vantle::util::Duration EllapsedTime{};
  std::string Error;
};
struct HolePunchAttemptEvt {
  int Attempt = 0;
};

struct Event {
  int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  peer::ID Peer;          // the reporting node
  peer::ID Remote;
  std::string Type;
  std::variant<DirectDialEvt, ProtocolErrorEvt, StartHolePunchEvt, EndHolePunchEvt, HolePunchAttemptEvt> Evt;
};

class EventTracer {
 public:
  virtual ~EventTracer() = default;
  virtual void Trace(Event evt) = 0;
};

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void DirectDialFinished(bool success) = 0;
  // `side` is "initiator" or "receiver"; `directConn` the direct connection, if any.
  virtual void HolePunchFinished(std::string_view side, int numAttempts,
                                 std::span<const multiaddr::Multiaddr> theirAddrs,
                                 std::span<const multiaddr::Multiaddr> ourAddrs,
                                 const network::ConnMultiaddrs* directConn) = 0;
};

// How the tracer keeps its counters: a peer's entry is dropped at the first clean-up
// after it has been idle for `peerIdle`.
struct TracerTiming {
  vantle::util::Duration gcPeriod = std::chrono::minutes(2);
  vantle::util::Duration peerIdle = std::chrono::minutes(5);
};

class tracer {
 public:
  // Null timers or executor: the process-wide ones.
  tracer(std::shared_ptr<EventTracer> et, std::shared_ptr<MetricsTracer> mt, peer::ID self,
         vantle::util::TimerService* timers = nullptr, vantle::util::Executor* executor = nullptr,
         TracerTiming timing = {});
  ~tracer();
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;

  void DirectDialSuccessful(const peer::ID& p, vantle::util::Duration dt);
  void DirectDialFailed(const peer::ID& p, vantle::util::Duration dt, const vantle::util::Error& err);
  void ProtocolError(const peer::ID& p, const vantle::util::Error& err);
  void StartHolePunch(const peer::ID& p, std::span<const multiaddr::Multiaddr> theirAddrs, vantle::util::Duration rtt);
  // `err` empty: success.
  void EndHolePunch(const peer::ID& p, vantle::util::Duration dt, const vantle::util::Error& err);
  void HolePunchAttempt(const peer::ID& p);
  void HolePunchFinished(std::string_view side, int numAttempts, std::span<const multiaddr::Multiaddr> theirAddrs,
                         std::span<const multiaddr::Multiaddr> ourAddrs, const network::ConnMultiaddrs* directConn);

  // Start and stop the clean-up; only a tracer with an EventTracer has one.
  void Start();
  void Close();

  // Peers whose attempts are being counted (for tests).
  size_t PeerCount() const;
  vantle::util::Clock& clock() const { return timers_->clock(); }

 private:
  struct peerInfo {
    int counter = 0;
    vantle::util::MonoTime last{};
  };
  // What the clean-up job touches; it may still run while the tracer goes away.
  struct State {
    mutable std::mutex mutex;
    std::map<peer::ID, peerInfo> peers;
  };
  void trace(const peer::ID& remote, std::string_view type, decltype(Event::Evt) evt);
  static void gc(State& st, vantle::util::MonoTime now, vantle::util::Duration idle);

  const std::shared_ptr<EventTracer> et_;
  const std::shared_ptr<MetricsTracer> mt_;
  const peer::ID self_;
  vantle::util::TimerService* timers_;
  vantle::util::Executor* executor_;
  const TracerTiming timing_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex lifeMu_;  // guards the clean-up timer's start and stop
  std::shared_ptr<vantle::util::SerialQueue> queue_;
  vantle::util::Timer gcTimer_;
  bool started_ = false;
};

// ---- Metrics ----

struct metricsTracerSetting;
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;
MetricsTracerOption WithRegisterer(prometheus::Registry& reg);
// Registers the "libp2p_holepunch_*" counters (once per registry; again succeeds) and
// creates their initial series.
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

// "0" to "5", then "> 5".
std::string getNumAttemptString(int numAttempt);

}  // namespace p2p::holepunch
