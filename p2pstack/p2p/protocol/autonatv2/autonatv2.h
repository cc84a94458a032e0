// AutoNAT v2: asks connected peers that serve the dial-request protocol whether they
// can reach one of this node's addresses, and serves such requests for others (the
// server half is in server.h).
//
// Threads: GetReachability blocks on the network (call it from a BlockingPool job or an
// own thread). Candidate updates run on a SerialQueue fed by the event subscription;
// the dial-back handler runs on the host's stream-handler pool and never blocks on an
// asker. All operations may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/chan.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/protocol/autonatv2/server.h"

namespace prometheus {
class Registry;
}

namespace p2p::autonatv2 {

// Registers the completed-requests counter with `reg` (null: the process's registry).
std::shared_ptr<MetricsTracer> NewMetricsTracer(prometheus::Registry* reg = nullptr);

struct Request {
  multiaddr::Multiaddr Addr;
  bool SendDialData = false;
};

struct Result {
  multiaddr::Multiaddr Addr;
  network::Reachability Reachability = network::Reachability::Unknown;
  pb::DialStatus Status = pb::UNUSED;
};

extern const vantle::util::Error& ErrNoValidPeers;  // "no valid peers for autonat v2"
extern const vantle::util::Error& ErrDialRefused;   // "dial refused"

using Option = std::function<vantle::util::Status(autoNATSettings&)>;
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);

// One exchange with one server, and the dial backs that answer it.
class client {
 public:
  using normalizer = std::function<multiaddr::Multiaddr(const multiaddr::Multiaddr&)>;
  client(std::shared_ptr<host::Host> h, normalizer n, vantle::util::TimerService* timers);
  // The owner as for server::Start.
  void Start(std::weak_ptr<const void> owner = {});
  void Close();
  vantle::util::Result<Result> GetReachability(const vantle::util::ContextPtr& ctx, const peer::ID& p,
                                               const std::vector<Request>& reqs);
  void handleDialBack(const std::shared_ptr<network::Stream>& s);

  Result newResult(const pb::DialResponse& resp, const std::vector<Request>& reqs,
                   const std::optional<multiaddr::Multiaddr>& dialBackAddr, vantle::util::Error* err) const;
  bool areAddrsConsistent(const std::optional<multiaddr::Multiaddr>& connLocalAddr,
                          const std::optional<multiaddr::Multiaddr>& dialedAddr) const;

 private:
  using queue = vantle::util::Chan<multiaddr::Multiaddr>;
  std::shared_ptr<host::Host> host_;
  normalizer normalizeMultiaddr_;
  vantle::util::TimerService* timers_;
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<queue>> dialBackQueues;  // guarded by mu
};

vantle::util::Status validateDialDataRequest(const std::vector<Request>& reqs, const pb::Message& msg);
// Writes exactly `numBytes` of filler in messages of at most 4000 bytes of data.
vantle::util::Status sendDialData(std::span<const uint8_t> dialData, uint64_t numBytes, network::Stream& s);

class AutoNAT {
 public:
  struct Deps {
    std::shared_ptr<host::Host> host;
    std::shared_ptr<host::Host> dialerHost;  // owned from here on, closed by Close
    client::normalizer normalize;            // null: the identity
    vantle::util::Executor* exec = nullptr;  // the candidate queue; null: the default
    vantle::util::TimerService* timers = nullptr;
    autoNATSettings settings = defaultSettings();  // the options apply on top
  };
  static vantle::util::Result<std::unique_ptr<AutoNAT>> New(Deps d, std::vector<Option> opts = {});
  ~AutoNAT();
  vantle::util::Status Start();
  void Close();
  vantle::util::Result<Result> GetReachability(const vantle::util::ContextPtr& ctx, const std::vector<Request>& reqs);

  // The current candidate servers (tests).
  std::vector<peer::ID> Candidates();

 private:
  struct State;
  explicit AutoNAT(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace p2p::autonatv2
