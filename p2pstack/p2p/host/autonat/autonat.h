// AutoNAT v1 ("/libp2p/autonat/1.0.0"): is this node reachable from the internet?
//
// The client (DialBack) asks one connected peer to dial it back on the addresses it
// reports; the peer's dial-back service (enabled by EnableService with a network of its
// own, never the node's) dials only the requester's observed IP, at most 16 addresses,
// within throttles per peer and per period, and answers whether a dial succeeded. The
// tracker (New) keeps asking peers that speak the protocol, turns the answers into a
// status (Unknown, Public, Private) with a confidence of 0 to 3, publishes every
// change as EvtLocalReachabilityChanged, and keeps the service off while Private.
//
// One exchange per stream: DIAL, then DIAL_RESPONSE, each a varint-delimited protobuf
// of at most 4096 bytes; the stream lives at most 60 s. A DIAL_RESPONSE without a
// status is a protocol error ("unexpected response: missing status"), so a peer cannot
// make us Public without dialling us.
//
// Threads: the tracker's loop and the service's throttle reset are SerialQueue jobs
// with Timers on the configured TimerService (so a ManualClock drives them); probes
// (at most 6 at once) and dial-backs run on the BlockingPool; events leave through a
// BlockingPool job. Close cancels the loop and waits for it; probe tasks hold the
// tracker's state by shared ownership. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/host/autonat.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace prometheus {
class Registry;
}

namespace p2p::autonat {

inline constexpr std::string_view AutoNATProto = "/libp2p/autonat/1.0.0";
inline constexpr std::string_view ServiceName = "libp2p.autonat";
inline constexpr size_t maxMsgSize = 4096;
inline constexpr vantle::util::Duration streamTimeout = std::chrono::seconds(60);

// The wire values of a DIAL_RESPONSE's status.
enum class ResponseStatus : int32_t {
  OK = 0,
  E_DIAL_ERROR = 100,
  E_DIAL_REFUSED = 101,
  E_BAD_REQUEST = 200,
  E_INTERNAL_ERROR = 300,
};
// The enum name; an unknown value as its decimal number.
std::string String(ResponseStatus s);

// The client's error for a non-OK answer: "AutoNAT error: <text> (<status>)". Carried
// inside a util::Error; read it back with AsError.
struct Error final : vantle::util::ErrorPayload {
  Error(ResponseStatus s, std::string t) : Status(s), Text(std::move(t)) {}
  ResponseStatus Status = ResponseStatus::OK;
  std::string Text;
  std::string Message() const override;
  bool IsDialError() const { return Status == ResponseStatus::E_DIAL_ERROR; }
  bool IsDialRefused() const { return Status == ResponseStatus::E_DIAL_REFUSED; }
};
vantle::util::Error MakeError(ResponseStatus status, std::string text);
// The AutoNAT error inside `err`, or null when it carries none.
const Error* AsError(const vantle::util::Error& err);
bool IsDialError(const vantle::util::Error& err);
bool IsDialRefused(const vantle::util::Error& err);

using AddrFunc = std::function<std::vector<multiaddr::Multiaddr>()>;

// Metrics: process-wide series under "libp2p_autonat".
class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void NextProbeTime(vantle::util::WallTime t) = 0;
  virtual void OutgoingDialRefused(std::string_view reason) = 0;
  virtual void OutgoingDialResponse(ResponseStatus status) = 0;
  virtual void ReachabilityStatus(network::Reachability r) = 0;
  virtual void ReachabilityStatusConfidence(int confidence) = 0;
  virtual void ReceivedDialResponse(ResponseStatus status) = 0;
};
struct metricsTracerSetting {
  prometheus::Registry* reg = nullptr;  // null: the process-wide registry
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;
// Ignored when `reg` is null.
MetricsTracerOption WithRegisterer(prometheus::Registry* reg);
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

// One probe: success, or the error of the exchange. The default is DialBack through a
// client on the node's host; tests install their own (withProbe).
using ProbeFunc = std::function<vantle::util::Status(const vantle::util::ContextPtr& ctx, const peer::ID& p)>;

struct config {
  host::Host* host = nullptr;
  AddrFunc addressFunc;
  std::shared_ptr<network::Network> dialer;  // no service without it
  bool forceReachability = false;
  network::Reachability reachability = network::Reachability::Unknown;
  std::shared_ptr<MetricsTracer> metricsTracer;

  vantle::util::Duration bootDelay = std::chrono::seconds(15);
  vantle::util::Duration retryInterval = std::chrono::seconds(90);
  vantle::util::Duration refreshInterval = std::chrono::minutes(15);
  vantle::util::Duration requestTimeout = std::chrono::seconds(30);
  vantle::util::Duration throttlePeerPeriod = std::chrono::seconds(90);
  vantle::util::Duration dialTimeout = std::chrono::seconds(15);
  int maxPeerAddresses = 16;
  int throttleGlobalMax = 30;  // 0 or less: no limit
  int throttlePeerMax = 3;
  vantle::util::Duration throttleResetPeriod = std::chrono::seconds(60);
  vantle::util::Duration throttleResetJitter = std::chrono::seconds(15);

  // Where things run (null: the process-wide ones).
  vantle::util::TimerService* timers = nullptr;
  vantle::util::BlockingPool* pool = nullptr;
  vantle::util::Executor* executor = nullptr;
  ProbeFunc probe;  // empty: DialBack

  vantle::util::TimerService& Timers() const;
  vantle::util::BlockingPool& Pool() const;
  vantle::util::Executor& Exec() const;
};

using Option = std::function<vantle::util::Status(config&)>;
// "dialer should not be that of the host" for the host's network or one on its peer store.
Option EnableService(std::shared_ptr<network::Network> dialer);
Option WithReachability(network::Reachability r);
// "invalid address function supplied" when empty.
Option UsingAddresses(AddrFunc f);
Option WithThrottling(int amount, vantle::util::Duration interval);
Option WithPeerThrottling(int amount);
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);
// The durations of the settings table, and where things run.
Option WithSchedule(vantle::util::Duration bootDelay, vantle::util::Duration retryInterval,
                    vantle::util::Duration refreshInterval);
Option WithTimeouts(vantle::util::Duration requestTimeout, vantle::util::Duration dialTimeout);
Option WithRuntime(vantle::util::TimerService* timers, vantle::util::BlockingPool* pool,
                   vantle::util::Executor* executor);
Option withProbe(ProbeFunc probe);

// The address and peer filter; reads the host's advertised addresses at every check.
class dialPolicy {
 public:
  explicit dialPolicy(host::Host* h) : host_(h) {}
  // True when `addr` must not be dialled: relayed, not public, no leading IP, or on one
  // of our own IPs.
  bool skipDial(const multiaddr::Multiaddr& addr) const;
  // True when the peer is not worth asking: no public direct address with an IP, or
  // one on our own public IPs.
  bool skipPeer(std::span<const multiaddr::Multiaddr> addrs) const;

 private:
  host::Host* host_;
};

// The client side of one exchange.
class client {
 public:
  client(host::Host& h, AddrFunc addrFunc, std::shared_ptr<MetricsTracer> mt);
  // Blocks; one question to one peer, never retried.
  vantle::util::Status DialBack(const vantle::util::ContextPtr& ctx, const peer::ID& p);

 private:
  host::Host& host_;
  AddrFunc addrFunc_;
  std::shared_ptr<MetricsTracer> mt_;
};
std::unique_ptr<client> NewAutoNATClient(host::Host& h, AddrFunc addrFunc, std::shared_ptr<MetricsTracer> mt);

// The dial-back service. Enable and Disable are the tracker's; Close disables and
// closes the dialer.
class autoNATService {
 public:
  explicit autoNATService(std::shared_ptr<const config> c);
  ~autoNATService();
  void Enable();
  void Disable();
  vantle::util::Status Close();
  bool Enabled() const;

  // The stream handler (runs on the host's BlockingPool thread for the stream).
  void handleStream(std::shared_ptr<network::Stream> s);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Close and Status (the host's contract).
using AutoNAT = host::AutoNAT;

// The tracker (ambient) or, with WithReachability, the fixed status (static). The host
// must outlive the result.
vantle::util::Result<std::unique_ptr<AutoNAT>> New(host::Host& h, std::vector<Option> opts = {});

// The leading IP of `candidate` equals that of an entry of `list`.
bool ipInList(const multiaddr::Multiaddr& candidate, std::span<const multiaddr::Multiaddr> list);

}  // namespace p2p::autonat
