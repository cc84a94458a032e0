// The circuit relay service: the relay side of circuit relay v2. It grants peers
// reservations (with a signed voucher) on "/libp2p/circuit/relay/0.2.0/hop", and on a
// CONNECT to a reserved peer opens "/libp2p/circuit/relay/0.2.0/stop" to it and splices
// the two streams under the per-circuit limits.
//
// Hop handlers run where the host runs stream handlers (a util::BlockingPool); each
// circuit's two copy tasks run on util::DefaultBlockingPool(), whose cap bounds the
// circuits copying at once, through BufferSize buffers of util::DefaultBufferPool().
// Expiry and the 60 s collection read the TimerService's clock. Every operation may
// be called from any thread; one mutex guards the tables, and the constraints' mutex
// nests inside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"

namespace p2p::circuitv2::relay {

struct RelayLimit {
  vantle::util::Duration Duration = std::chrono::minutes(2);
  int64_t Data = 1 << 17;  // bytes, each direction
};

struct Resources {
  std::optional<RelayLimit> Limit = RelayLimit{};  // none: circuits are not limited
  vantle::util::Duration ReservationTTL = std::chrono::hours(1);
  int MaxReservations = 128;
  int MaxCircuits = 16;  // per peer, as source and as destination separately
  int BufferSize = 2048;
  int MaxReservationsPerIP = 8;
  int MaxReservationsPerASN = 32;
};

class ACLFilter {
 public:
  virtual ~ACLFilter() = default;
  virtual bool AllowReserve(const peer::ID& p, const multiaddr::Multiaddr& a) = 0;
  virtual bool AllowConnect(const peer::ID& src, const multiaddr::Multiaddr& srcAddr, const peer::ID& dest) = 0;
};

// The relay's events; called from many threads at once.
class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void BytesTransferred(int64_t n) = 0;
  virtual void ConnectionClosed(vantle::util::Duration d) = 0;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionRequestHandled(int32_t status) = 0;
  virtual void RelayStatus(bool enabled) = 0;
  virtual void ReservationAllowed(bool isRenewal) = 0;
  virtual void ReservationClosed(int64_t n) = 0;
  virtual void ReservationRequestHandled(int32_t status) = 0;
};

class Relay;
using Option = std::function<vantle::util::Status(Relay&)>;

Option WithResources(Resources rc);
Option WithLimit(std::optional<RelayLimit> limit);
Option WithACL(std::shared_ptr<ACLFilter> acl);
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);
// Told of each reservation event: "granted", "renewed", "lapsed" (collected after its
// expiry). Runs on the thread of the event, outside the relay's lock; must not block.
using ReservationObserver = std::function<void(const peer::ID&, std::string_view event)>;
Option WithReservationObserver(ReservationObserver fn);
// The clock of expiry and collection (default: util::DefaultTimerService()).
Option WithTimerService(vantle::util::TimerService& ts);

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Registers the hop handler and starts the collection. Fails with "error applying
  // relay option: <cause>", or with the resource manager's refusal of the service.
  static vantle::util::Result<std::shared_ptr<Relay>> New(host::Host& h, std::vector<Option> opts = {});
  ~Relay();

  // Removes the handler, drops every reservation; open circuits run on. Always succeeds;
  // a second call does nothing.
  vantle::util::Status Close();

  // The hop handler (public for tests that hand it streams of their own).
  void HandleStream(std::shared_ptr<network::Stream> s);

  // Reserved peers and open circuits of a peer (tests, diagnostics).
  size_t Reservations();
  int64_t ConnCount(const peer::ID& p);
  // Runs the collection now.
  void GC();

  // Set by the options.
  Resources rc;
  std::shared_ptr<ACLFilter> acl;
  std::shared_ptr<MetricsTracer> metricsTracer;
  ReservationObserver reservationObserver;
  vantle::util::TimerService* timers = nullptr;

 private:
  struct circuit;
  explicit Relay(host::Host& h);
  vantle::util::WallTime now() const;
  int32_t handleReserve(network::Stream& s);
  int32_t handleConnect(const std::shared_ptr<network::Stream>& s, const void* msg);
  void handleError(network::Stream& s, int32_t status);
  void retract(const peer::ID& p);
  void addConn(const peer::ID& p);
  void rmConn(const peer::ID& p);
  void cleanupCircuit(circuit& c);
  void startCopies(std::shared_ptr<circuit> c);
  void relayCopy(const std::shared_ptr<circuit>& c, bool forward);
  void disconnected(const peer::ID& p);

  host::Host& host_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc cancel_;
  std::unique_ptr<class constraints> constraints_;
  std::shared_ptr<network::ResourceScopeSpan> scope_;
  std::shared_ptr<network::NotifyBundle> notifiee_;
  std::unique_ptr<vantle::util::Timer> gcTimer_;
  std::mutex mu_;
  std::map<peer::ID, vantle::util::WallTime> rsvp_;
  std::map<peer::ID, int64_t> conns_;
  bool closed_ = false;
};

}  // namespace p2p::circuitv2::relay
