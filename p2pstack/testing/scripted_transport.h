// Test support: a transport whose dials follow a script on a util::ManualClock, for
// tests of dial pacing (ranked delays, the next batch after failures, the grace of a
// TCP upgrade in progress) that must not depend on real time.
//
// Each address has a script: how long after its start (on the clock) the dial ends,
// with a connection or an error, and optionally when it offers the handshake-progressed
// update. A dial blocks its thread (as a real one does) until the clock, moved by the
// test with Advance, reaches those times, or until its context ends, which it returns
// at once. The test sees which dials started, ended and when, and how many wait for
// the clock (WaitStarted, WaitEnded and WaitSleeping wait with the shared deadline of
// the tests): move the clock only once the dials that should see it are waiting, since
// Advance passes over a wait that begins while it runs. An address without a script
// dials successfully at once.
//
// Connections are FakeCapableConns to the dialled peer (or the script's other peer)
// at the address, Limited when the transport is. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "util/clock.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::testing {

struct DialScript {
  vantle::util::Duration after{0};  // from the dial's start to its end
  vantle::util::Error err;          // empty: the dial succeeds
  // When set, the handshake-progressed update is offered this long after the start.
  std::optional<vantle::util::Duration> progress_after;
  peer::ID remote;  // the connection's remote peer; empty: the dialled one
};

struct ScriptedTransportParams {
  std::vector<int> protocols;
  bool proxy = false;
  bool limited = false;
  peer::ID local_peer;
};

class ScriptedTransport final : public transport::Transport,
                                public transport::DialUpdater,
                                public std::enable_shared_from_this<ScriptedTransport>,
                                private vantle::util::ManualClock::Listener {
 public:
  // The clock must outlive the transport.
  static std::shared_ptr<ScriptedTransport> New(vantle::util::ManualClock& clock, ScriptedTransportParams params);
  ~ScriptedTransport() override;

  void Script(const multiaddr::Multiaddr& addr, DialScript script);

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Dial(const vantle::util::ContextPtr& ctx,
                                                                     const multiaddr::Multiaddr& raddr,
                                                                     const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<transport::Listener>> Listen(const multiaddr::Multiaddr& laddr) override;
  std::vector<int> Protocols() const override { return params_.protocols; }
  bool Proxy() const override { return params_.proxy; }
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> DialWithUpdates(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      transport::DialUpdateQueue* updates) override;

  struct DialRecord {
    multiaddr::Multiaddr addr;
    peer::ID peer;
    vantle::util::MonoTime started;  // on the clock
    std::optional<vantle::util::MonoTime> ended;
    vantle::util::Error err;  // the outcome once ended; empty for a connection
  };
  std::vector<DialRecord> Dials() const;
  // Waits until `n` dials have started (true) or the shared test deadline passed.
  bool WaitStarted(size_t n) const;
  // Waits until `n` dials have ended.
  bool WaitEnded(size_t n) const;
  // Waits until `n` dials wait for the clock at once.
  bool WaitSleeping(size_t n) const;

 private:
  ScriptedTransport(vantle::util::ManualClock& clock, ScriptedTransportParams params);
  // Waits for the clock to reach `at`; ctx's error when it ends first.
  vantle::util::Status SleepUntil(const vantle::util::ContextPtr& ctx, vantle::util::MonoTime at);
  void Finish(size_t index, const vantle::util::Error& err);
  std::optional<vantle::util::MonoTime> NextDeadline() override;
  void FireDue(vantle::util::MonoTime now) override;
  static void WakeSleepers(void* self);

  vantle::util::ManualClock& clock_;
  const ScriptedTransportParams params_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<multiaddr::Multiaddr, DialScript> scripts_;
  std::vector<DialRecord> dials_;
  std::multiset<vantle::util::MonoTime> sleepers_;  // wake times of the waiting dials
};

}  // namespace p2p::testing
