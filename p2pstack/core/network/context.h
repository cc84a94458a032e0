// Per-call options of dials and new streams, carried in a util::Context. Each option
// is a value under a key of its own (util::ContextKey); an absent key reads as an
// option that is not set. A derived context adds an option and never changes the
// parent's. Readers accept a null ContextPtr (Background: nothing set).
//
// - no dial: use an existing connection only, never dial (the network then fails with
//   ErrNoUsableConn);
// - force direct dial: only a direct (not relayed) connection will do, and the network
//   dials even when a relayed one exists;
// - allow limited connection: a limited connection may carry the new stream;
// - dial peer timeout: the bound of a whole DialPeer or NewStream (60 s by default);
// - simultaneous connect: this dial is one side of a coordinated hole punch; isClient
//   says which side plays the client role of the handshakes.
// Reasons are informational; no reader compares them.
#pragma once

#include <optional>
#include <string>

#include "util/clock.h"
#include "util/context.h"

namespace p2p::network {

// The dial-peer timeout when the context sets none.
inline constexpr vantle::util::Duration kDefaultDialPeerTimeout = std::chrono::seconds(60);

vantle::util::ContextPtr WithNoDial(const vantle::util::ContextPtr& ctx, std::string reason);
// The reason when set.
std::optional<std::string> GetNoDial(const vantle::util::ContextPtr& ctx);

vantle::util::ContextPtr WithForceDirectDial(const vantle::util::ContextPtr& ctx, std::string reason);
std::optional<std::string> GetForceDirectDial(const vantle::util::ContextPtr& ctx);

vantle::util::ContextPtr WithAllowLimitedConn(const vantle::util::ContextPtr& ctx, std::string reason);
std::optional<std::string> GetAllowLimitedConn(const vantle::util::ContextPtr& ctx);

vantle::util::ContextPtr WithDialPeerTimeout(const vantle::util::ContextPtr& ctx,
                                             vantle::util::Duration timeout);
// The stored timeout, else kDefaultDialPeerTimeout.
vantle::util::Duration GetDialPeerTimeout(const vantle::util::ContextPtr& ctx);

vantle::util::ContextPtr WithSimultaneousConnect(const vantle::util::ContextPtr& ctx, bool isClient,
                                                 std::string reason);
struct SimultaneousConnect {
  bool Set = false;
  bool IsClient = false;
  std::string Reason;
};
// The client mark wins when both were set.
SimultaneousConnect GetSimultaneousConnect(const vantle::util::ContextPtr& ctx);

}  // namespace p2p::network
