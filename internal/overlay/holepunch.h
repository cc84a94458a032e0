// Relay-assisted UDP hole punching, as both planes run it: every 15 s the agent tells
// each of its relays which neighbours it still wants a direct UDP path to and where it
// can be reached ("/address-exchange/1.0.1"); a relay answers with the addresses of a
// peer that named this agent, and a punch task per peer dials those addresses from this
// side while the peer dials back.
//
// Threads: the runtime, its senders and its tasks are jobs of one SerialQueue each,
// driven by Timers of one TimerService; whatever blocks (a stream to a relay, a dial, a
// route change, the route guard's kernel question) is a BlockingPool job that reports
// back to its queue. A pausing task, or a receiver that waits for a cancelled task to
// end, holds no thread: the wait is a PunchDone completion.
//
// Handling of relay messages is serialised per runtime (one at a time, including the
// wait for a cancelled task), as the stream handler's lock would be; the message is
// read on the handler's own thread first, bounded in time and size.
//
// Thread safety: HolePunchStages, PunchDone and the runtime's entry points may be used
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "internal/overlay/exchange_msg.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace vantle::p2pguard {
class Guard;
}

namespace vantle::overlay {

inline constexpr std::chrono::seconds kExchangeInterval{15};
inline constexpr std::chrono::seconds kExchangeLimit{10};  // a relay message, in all
inline constexpr std::chrono::seconds kExchangeDrain{2};
inline constexpr int kPunchPasses = 5;
inline constexpr std::chrono::seconds kPunchPassInterval{1};
inline constexpr std::chrono::seconds kPunchPause{60};
inline constexpr std::chrono::seconds kPunchDialLimit{15};
inline constexpr std::size_t kMaxBypassRoutes = 8;  // per peer
inline constexpr std::size_t kExchangePending = 64;  // relay messages waiting their turn

// Closed once by the task that owns it; what waits for it is called then (at once
// when it is closed already), posted to the waiter's own queue.
class PunchDone {
 public:
  void Close();
  bool Closed() const;
  void OnClosed(std::shared_ptr<util::JobTarget> target, util::Job job);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;                                                          // guarded
  std::vector<std::pair<std::shared_ptr<util::JobTarget>, util::Job>> waiters_;  // guarded
};

// A peer's hole-punch stage.
struct HolePunchStage {
  std::set<std::string> Addrs;  // the last set received; empty once a direct path was seen
  util::ContextPtr Ctx;
  util::CancelFunc Cancel;
  bool Status = false;  // a task runs (its pause included)
  std::shared_ptr<PunchDone> Done;
};

// The stage records of one plane. Every read-and-replace of a record runs under the
// one lock, so the sender's clearing, the receiver's restart and a task's reset never
// interleave. Removing a record cancels its task and tells the listeners (the runtime
// drops the peer's bypass routes).
class HolePunchStages {
 public:
  void Create(const std::string& peer);  // an empty record unless one exists
  void Remove(const std::string& peer);
  bool Has(const std::string& peer) const;
  std::optional<HolePunchStage> Load(const std::string& peer) const;
  // Runs fn on the record under the lock; false when there is none.
  bool Update(const std::string& peer, const std::function<void(HolePunchStage&)>& fn);

  using Listener = std::function<void(const std::string& peer)>;
  int AddRemoveListener(Listener fn);
  void RemoveRemoveListener(int id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, HolePunchStage> stages_;  // guarded by mu_
  std::mutex listenersMu_;  // never held with mu_
  std::map<int, Listener> listeners_;  // guarded by listenersMu_
  int nextListener_ = 0;  // guarded by listenersMu_
};

// (peer identifier text, device name, relay identifier text).
using HolePunchSuccessCallback =
    std::function<void(const std::string& peer, const std::string& device, const std::string& relay)>;

// What sets one plane's runtime apart from the other's.
struct HolePunchPlaneTable {
  std::string_view module;
  std::string_view startFn, startLine;  // Debug, when the runtime starts
  std::string_view exitFn, exitLine;    // Debug, when it has ended
  bool clearLine;      // Debug "clean addrs in peerHolePunchStage for peer: %s"
  bool warnLines;      // stream open and write failures at Warn (else the write's at Debug)
  bool capitalSent;    // "Sent address data ..." (else "sent ...")
  bool streamLines;    // receiver: "Address exchange stream opened with peer" / "... closed"
  bool missingLinkLine;  // receiver: Debug for a peer without a link record
  bool taskLines;      // the control plane's Debug lines of the punch task
  bool pauseInfo;      // the pause line at Info (else Debug)
};

// The network operations of the runtime; HostPunchNet is the real one, tests give
// their own.
class PunchNet {
 public:
  virtual ~PunchNet() = default;
  // hasDirectUDPConn over the peer's connections.
  virtual bool HasDirectUDPConn(const p2p::peer::ID& peer) = 0;
  virtual std::size_t ConnCount(const p2p::peer::ID& peer) = 0;
  // Adds the address for the peer (temporary lifetime) and dials it; blocks.
  virtual util::Status Dial(const util::ContextPtr& ctx, const p2p::peer::ID& peer,
                            const p2p::multiaddr::Multiaddr& transport) = 0;
  virtual std::vector<p2p::multiaddr::Multiaddr> OwnAddrs() = 0;
  // Opens the exchange stream to a relay; blocks.
  virtual util::Result<std::shared_ptr<p2p::network::Stream>> OpenExchange(const util::ContextPtr& ctx,
                                                                           const p2p::peer::ID& relay) = 0;
};
std::shared_ptr<PunchNet> HostPunchNet(p2p::host::Host& host);

// True when one of the connections is not relayed and runs over UDP.
bool hasDirectUDPConn(const std::vector<std::shared_ptr<p2p::network::Conn>>& conns);

// Public addresses first, each class in byte order; a text that does not parse is
// compared with any other by bytes alone.
std::vector<std::string> sortedAddrsByPublicFirst(const std::set<std::string>& addrs);

// The addresses the agent tells relays it can be reached at: neither loopback, TCP nor
// relayed, not blocked by the guard (when given), and not the tunnel's own IPv4.
std::set<std::string> OwnExchangeAddrs(const std::vector<p2p::multiaddr::Multiaddr>& addrs,
                                       const std::string& tunnelAddress, p2pguard::Guard* guard);

// What one task is started with.
struct PunchTaskArgs {
  util::ContextPtr ctx;
  std::string peer;  // the stage's peer
  std::set<std::string> addrs;
  std::shared_ptr<PunchDone> done;
  std::string device;
  std::string relay;
};

class HolePunchRuntime;

struct HolePunchParams {
  std::vector<std::string> relays;  // the plane's list, already defaulted
  std::vector<std::string> identRelays;
  HolePunchStages* stages = nullptr;  // must outlive the runtime's handler
  // The neighbours the agent keeps link records for: identifier text -> device name.
  std::function<std::map<std::string, std::string>()> neighbours;
  std::function<std::string()> tunnelAddress;  // read at each use
  HolePunchSuccessCallback onSuccess;          // may be null
  // The agent's public address from the identification servers; null: none asked.
  std::function<util::Result<std::string>(const util::ContextPtr&)> publicAddr;

  // Data plane only (null on the control plane).
  p2pguard::Guard* guard = nullptr;
  // A per-pass snapshot of the peer table: whether an IPv4 value is a neighbour's
  // tunnel address or inside a subnet a neighbour shares.
  std::function<std::function<bool(const std::string& ipv4)>()> peerTable;
  std::function<void(std::string_view peer, std::string_view msg, std::string_view type)> hubEvent;
  // True while all traffic goes to a directly connected exit node.
  std::function<bool()> exitDirect;
  // Adds a host route for the address's IP past the tunnel; the endpoint added
  // ("<ip>/32"). Removes one such endpoint. Both block.
  std::function<util::Result<std::string>(const p2p::multiaddr::Multiaddr&)> addBypass;
  std::function<util::Status(const std::string& endpoint)> removeBypass;

  // Control plane only: false drops the message (the line is the gate's).
  std::function<bool()> gate;

  util::TimerService* timers = nullptr;  // null: the process-wide ones
  util::Executor* executor = nullptr;
  util::BlockingPool* pool = nullptr;
  std::shared_ptr<PunchNet> net;  // null: the host's
  // Tests: a stand-in for the punch task, and hooks told when things end.
  std::function<void(const PunchTaskArgs&)> startTask;
  std::function<void(const std::string& relay)> afterSend;
  std::function<void()> afterMessage;  // each relay message handled (or dropped)
  std::function<void(const std::string& peer)> afterTask;  // each real task, once ended
  // The rest after a task's passes and the bound of one dial; tests in real time
  // shorten them.
  std::chrono::seconds punchPause = kPunchPause;
  std::chrono::seconds punchDialLimit = kPunchDialLimit;
};

// Starts the runtime on `host` (which must outlive it) and returns at once, after
// registering the receiver on this thread (registering emits on the node's bus, which
// may block). It runs until ctx ends, then marks `wg` done (the caller added one). The
// handler stays registered after the end, holding the runtime's state; the tasks it
// starts then end at once.
std::shared_ptr<HolePunchRuntime> UDPHolePunchViaRelay(const HolePunchPlaneTable& plane, const util::ContextPtr& ctx,
                                                       p2p::host::Host& host, util::WaitGroup& wg,
                                                       HolePunchParams params);

class HolePunchRuntime {
 public:
  virtual ~HolePunchRuntime() = default;
  // A relay's message as the handler read it (tests deliver it directly).
  virtual void Deliver(const p2p::peer::ID& from, std::string bytes) = 0;
  // The endpoints of the peer's bypass routes.
  virtual std::vector<std::string> BypassRoutes(const std::string& peer) const = 0;
  // Ends every task's stage wait: the runtime's state once its context has ended.
  virtual bool Ended() const = 0;
};

// The candidates that get a bypass route: public, parsable, and naming `peer`.
std::vector<p2p::multiaddr::Multiaddr> BypassCandidates(const std::string& peer, const std::set<std::string>& addrs);

// The neighbours the sender names to a relay: all but those with a direct UDP path,
// whose stages get an empty address set.
std::set<std::string> NeighboursToAsk(const HolePunchPlaneTable& plane, PunchNet& net, HolePunchStages& stages,
                                      const std::map<std::string, std::string>& neighbours);

// Ends a stand-in task as a real one ends (tests).
void EndPunchTask(HolePunchStages& stages, const std::string& peer, const std::shared_ptr<PunchDone>& done);

}  // namespace vantle::overlay
