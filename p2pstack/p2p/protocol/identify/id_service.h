// Identify ("/ipfs/id/1.0.0" and "/ipfs/id/push/1.0.0"): on every new connection the
// service asks the peer who it is and stores the answer in the peer store (protocols,
// addresses with lifetimes, public key, agent and protocol versions); it answers the
// same request with the node's own snapshot, and pushes a new snapshot to every
// connected peer that supports pushes whenever the node's protocols or addresses
// change. It emits EvtPeerIdentificationCompleted, EvtPeerIdentificationFailed and
// (after pushes) EvtPeerProtocolsUpdated.
//
// Where things run: the event loop that watches the node's own changes runs as jobs on
// a serial queue of the executor; identifications, pushes and the stream handlers run
// on the BlockingPool; a push cycle learns that its pushes ended through completions
// posted to that queue, and runs at most 32 at once. Connection notifications never
// wait: an identification asked for before Start begins once Start has taken the first
// snapshot.
//
// Lifecycle: NewIDService → Start (once) → Close. Close stops the event loop and the
// push cycles and returns at once; identifications and pushes in flight hold the
// service and finish on their own (each bounded by its time-outs). The host must
// outlive Close. Every operation may be called from any thread; IdentifyConn blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/fair_share.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::host {
class Host;
}

namespace p2p::identify {

class MetricsTracer;

inline constexpr std::string_view ID = "/ipfs/id/1.0.0";
inline constexpr std::string_view IDPush = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view ServiceName = "libp2p.identify";

inline constexpr vantle::util::Duration kTimeout = std::chrono::seconds(30);
inline constexpr vantle::util::Duration kPushStreamTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxPushConcurrency = 32;
inline constexpr size_t kMaxMessageSize = 8192;
// Reads per exchange: a sender may send at most one fewer messages.
inline constexpr int kMaxMessages = 10;
// Above this encoded size the signed record travels in a second message.
inline constexpr size_t kLegacyIDSize = 2048;
// The message's budget; the node's addresses get what its texts leave of it.
inline constexpr size_t kMaxOwnIdentifyMsgSize = 4096 - 256;
inline constexpr size_t kRecvAddrsLimit = 500;
inline constexpr size_t kConnectedPeerMaxAddrs = 20;

// "vantle-agent/<version>": sent when no agent version is configured.
const std::string& DefaultUserAgent();

// A one-shot signal: closed once identify finished on the connection.
using Signal = vantle::util::Chan<std::monostate>;

struct Options {
  std::string userAgent;  // empty: DefaultUserAgent()
  std::string protocolVersion;
  bool disableSignedPeerRecord = false;
  // No observed-address manager (and no NAT-type emitter).
  bool disableObservedAddrManager = false;
  std::shared_ptr<MetricsTracer> metricsTracer;  // null: no metrics
  // The host's address without certificate hashes, so that observations of one address
  // with and without them count together; empty: the address as it is.
  std::function<multiaddr::Multiaddr(const multiaddr::Multiaddr&)> normalizeMultiaddr;

  // How the service runs; null: the process-wide ones.
  vantle::util::Executor* executor = nullptr;
  vantle::util::BlockingPool* pool = nullptr;
  // Per-peer shares of `pool` that identifications and pushes run in; null: a share
  // of the service's own.
  vantle::util::FairShare* shares = nullptr;
  vantle::util::TimerService* timers = nullptr;
  // Deadline of every identify stream and lifetime of an identification.
  vantle::util::Duration timeout = kTimeout;
  // Time allowed to open one push stream.
  vantle::util::Duration pushStreamTimeout = kPushStreamTimeout;
};

class IDService {
 public:
  virtual ~IDService() = default;
  // Always succeeds.
  virtual vantle::util::Status Close() = 0;
  // IdentifyWait, then waits for its signal.
  virtual void IdentifyConn(const std::shared_ptr<network::Conn>& c) = 0;
  // Starts identify on the connection unless it ran or runs already; the signal closes
  // when that identification has ended, successfully or not.
  virtual std::shared_ptr<Signal> IdentifyWait(const std::shared_ptr<network::Conn>& c) = 0;
  // The addresses peers observed for one of our local addresses (none without the
  // observed-address manager).
  virtual std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr& local) = 0;
  virtual std::vector<multiaddr::Multiaddr> OwnObservedAddrs() = 0;
  // Grows after every change of the observations, so that with the network's
  // ListenGeneration it tells when the two above may answer differently; none when the
  // service cannot tell.
  virtual std::optional<uint64_t> ObservedAddrsGeneration() { return std::nullopt; }
  virtual void Start() = 0;
};

// Builds the service over `h` (not started).
vantle::util::Result<std::shared_ptr<IDService>> NewIDService(host::Host& h, Options opts = {});

}  // namespace p2p::identify
