// The relay keep-alive loop both planes run: a connection and a reservation on every
// relay of the plane's list, offline peers reached through circuits of the ready
// relays, and a restart request once one relay has failed five checks in a row.
//
// A cycle runs at once and then every 5 s (ticks that fall due while a cycle runs
// collapse into one). Cycles are jobs of one SerialQueue started by a Timer; the relay
// tasks and the relayed dials are BlockingPool jobs that report their end to the queue,
// so no thread waits for a peer on the loop's behalf. Reservations made by the loop
// are kept alive by a ReservationHolder per relay; one the holder reports lapsed is
// made again at the next cycle.
//
// Thread safety: RelayState may be used from any thread; StartRelayLoop returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "util/sharded_map.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"

namespace vantle::overlay {

inline constexpr std::chrono::seconds kRelayCycleInterval{5};
inline constexpr int kRelayFailedChecksForRestart = 5;
inline constexpr std::chrono::seconds kRelayedDialLimit{5};

// What sets one plane's relay loop apart from the other's.
struct RelayPlaneTable {
  std::string_view module;    // log field "module"
  std::string_view fn;        // log field "fn" of the loop and of the relay dial lines
  std::string_view exitLine;  // Debug, when the loop ends
  std::string_view restartPlane;  // "...requesting <plane> restart"
  bool defaultListLine;  // Debug "Using default relay addresses: %v"
  bool taskPerAddress;   // one task per address text (else per relay, all its addresses)
  bool statusLine;       // Debug "Current connection status to relay peer ..."
  bool connectLines;     // Info lines of a connect's failure and success
  bool dialByConnect;    // relayed dial: the host's Connect (else peer store + DialPeer)
};

// The connectedness names of the status line.
std::string_view ConnectednessName(int value);

// The loop's state of one plane, kept across loop runs; ResetRuntime empties it when a
// loop ends. The restart flag is raised by the loop and taken back by the plane's WAN
// watcher.
class RelayState {
 public:
  struct Attempt {
    bool restart = false;  // this check is the fifth in a row
    int attempts = 0;
    bool first = false;  // this check raised the flag
  };

  Attempt RecordReconnectAttempt(const std::string& relay);
  void ResetReconnectState(const std::string& relay);
  int Attempts(const std::string& relay) const;
  void ResetRuntime();

  // True when a restart was requested; the request is taken back by this call.
  bool TakeRestartRequest() { return restart_.exchange(0) == 1; }
  bool RestartRequested() const { return restart_.load() == 1; }

  std::optional<bool> Ready(const std::string& relay) const { return ready_.Load(relay); }
  void SetReady(const std::string& relay, bool ready) { ready_.Store(relay, ready); }

  // One line per change of outcome per key ("DialPeer connected successfully" /
  // "DialPeer failed"); `err` may be null.
  void LogRelayDialStateChange(const RelayPlaneTable& plane, const std::string& shortID, bool ok,
                               const util::Error* err);
  void LogUnreachablePeerDialStateChange(const RelayPlaneTable& plane, const std::string& shortID,
                                         const std::string& circuit, bool ok, const util::Error* err);

 private:
  mutable std::mutex attemptsMu_;
  std::unordered_map<std::string, int> attempts_;  // guarded by attemptsMu_
  std::atomic<int32_t> restart_{0};
  util::ShardedMap<std::string, bool> ready_;
  std::mutex relayDialMu_;
  std::unordered_map<std::string, bool> relayDial_;  // guarded by relayDialMu_
  std::mutex unreachableMu_;
  std::unordered_map<std::string, bool> unreachable_;  // guarded by unreachableMu_
};

// One relay peer with the addresses of the list that name it.
using RelayGroups = std::map<p2p::peer::ID, p2p::peer::AddrInfo>;

// The identifier of every text that parses and ends in "/p2p/<id>"; others skipped.
std::set<p2p::peer::ID> RelayPeerIDsForAddrs(const std::vector<std::string>& relays);

// "<text>/p2p-circuit/p2p/<peer>" for every text of `relays` whose relay is ready.
std::set<std::string> GetUnreachablePeerRelayAddr(const RelayState& state, const std::string& peer,
                                                  const std::vector<std::string>& relays);

struct RelayLoopParams {
  // The cycle's relay list; called once at the start of each cycle.
  std::function<std::vector<std::string>()> relayList;
  // The peers to reach through the ready relays this cycle (identifier texts); called
  // once per cycle, after the relay tasks. Null: none.
  std::function<std::vector<std::string>()> offlinePeers;
  std::function<void()> onReached;  // after a relayed connect succeeded; may be null
  util::TimerService* timers = nullptr;  // null: the process-wide service
  util::Executor* executor = nullptr;    // the queue's executor; null: the process-wide one
  util::BlockingPool* pool = nullptr;    // relay tasks and dials; null: the process-wide one
  std::function<void()> afterCycle;      // tests: told when each cycle has ended
  std::function<void(const std::string& circuit, bool ok)> afterDial;  // tests: each relayed dial
};

class RelayLoop;

// Starts the loop on `host` (which must outlive it) bound to ctx: it ends when ctx
// ends, empties `state` and marks `wg` done (the caller added one). `state` must
// outlive the loop.
std::shared_ptr<RelayLoop> StartRelayLoop(const RelayPlaneTable& plane, const util::ContextPtr& ctx,
                                          p2p::host::Host& host, util::WaitGroup& wg, RelayState& state,
                                          RelayLoopParams params);

}  // namespace vantle::overlay
