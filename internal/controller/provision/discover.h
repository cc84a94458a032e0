// Controller discovery: while the agent has no controller, RunDiscover starts every
// 5 s the discovery routines that the stored provisioning switches allow: the LAN
// multicast listeners (239.0.0.1 and 224.0.0.1, UDP 9998, answered on the sender's
// UDP 9130), the TCP 9131 profile listener, and the mDNS and relay routines that
// DiscoveryRoutines hands in. Each routine runs at most once at a time and ends within
// 10 s of the controller being connected.
//
// Bounds against the LAN: one poll thread per multicast run for all its sockets,
// answers through one 64-entry queue and one task, at most 4096 remembered senders
// (each answered once per 30 s); TCP 9131 serves 4 connections at once on the blocking
// pool and closes the others, each with ProfileReader's limits.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/database/controller_tables.h"
#include "model/controller.h"
#include "util/context.h"

namespace vantle::provision {

inline constexpr int kDiscoverPort = 9998;
inline constexpr int kAnswerPort = 9130;
inline constexpr int kProfilePort = 9131;
inline constexpr std::size_t kAnswerQueue = 64;
inline constexpr std::size_t kMaxAnsweredSenders = 4096;
inline constexpr std::chrono::seconds kAnswerHold{30};
inline constexpr std::size_t kProfileConnections = 4;
inline constexpr std::chrono::seconds kDiscoverTick{5};
inline constexpr std::size_t kMaxDatagram = 8192;

// The stored switches; all false without a row.
database::controller::ProvisionOptionDB GetProvisionOption();

// The agent's description; `nodeID` is the discovery node's identity ("" on the LAN).
model::controller::DiscoverResponse getDiscoverResponse(const std::string& nodeID);

// The libp2p routines, each returning at once when it already runs.
struct DiscoveryRoutines {
  std::function<void(const util::ContextPtr&)> relay;
  std::function<void(const util::ContextPtr&)> mdns;
};

// Ticks (every `tick`; tests in real time shorten it) until `ctx` is done, then waits
// for the routines it started.
void RunDiscover(const util::ContextPtr& ctx, DiscoveryRoutines more = {},
                 std::chrono::milliseconds tick = kDiscoverTick);

// The two LAN routines, each returning at once when it already runs or the controller
// is connected, else running until `ctx` is done or the controller is connected.
void multicastDiscover(const util::ContextPtr& ctx);
void multicastDiscoverResponseHandler(const util::ContextPtr& ctx);

}  // namespace vantle::provision
