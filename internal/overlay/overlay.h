// The overlay node of a plane, the steps both planes share: building the node on the
// WAN address, the address helpers, the bootstrap loop and the identification
// exchange with which a node learns its public address. The data plane
// (internal/dataPlane/p2p) and the control plane (internal/controller/controlPlane/p2p)
// each pass their own PlaneTable; nothing here keeps state between calls, and each
// running loop owns its own dial memory.
//
// Thread safety: every function may be called from any thread. CreateNode,
// ConnectToBootstrapNodes and GetPublicMultiAddress block the calling thread (a
// plane's own task), never an executor job.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "internal/overlay/ident_msg.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::holepunch {
class EventTracer;
}
namespace vantle::p2pguard {
class Guard;
}

namespace vantle::overlay {

// What sets one plane's copy of the operations apart from the other's.
struct PlaneTable {
  std::string_view module;  // the log field "module"
  // The bootstrap loop: peers of one pass dialled in parallel (the pass waits for all)
  // or one after the other; an already connected peer recorded as a success or
  // skipped; every connection to a peer closed before it is dialled again.
  bool bootstrapParallel;
  bool bootstrapRecordConnected;
  bool bootstrapCloseFirst;
  bool bootstrapStartLine;  // "Bootstrap node connection service started"
};

inline constexpr std::string_view kIdentificationProtocol = "/identification/1.0.0";
// The limits of one identification exchange: past either the stream is reset.
inline constexpr std::chrono::seconds kIdentExchangeLimit{10};
inline constexpr size_t kIdentReplyCap = 64 * 1024;
inline constexpr std::chrono::seconds kIdentConnectLimit{10};
inline constexpr std::chrono::seconds kBootstrapInterval{5};
inline constexpr std::chrono::seconds kNodeDialTimeout{15};
inline constexpr std::chrono::seconds kPunchAttemptTimeout{10};

// ---- node creation ----

using StreamHandlers = std::vector<std::pair<std::string, p2p::network::StreamHandler>>;

struct NodeParams {
  std::string key;  // the libp2p private-key protobuf
  int port = 0;     // the plane's UDP port
  std::shared_ptr<p2p::holepunch::EventTracer> tracer;
  p2p::basichost::AddrsFactory addrsFilter;  // the plane's own address filter
  StreamHandlers handlers;                   // registered in this order
  // The IPv4 text to listen on; empty: the WAN interface's listen address, "0.0.0.0"
  // without one. Tests name an address here.
  std::function<std::string()> listenIP;
  // The connection gater; null: the process-wide route guard.
  std::shared_ptr<p2p::connmgr::ConnectionGater> gater;
};

// The node's options, in their order: the fourteen settings of an overlay node, the
// sequence file of its identity, then the fallback defaults.
std::vector<p2p::config::Option> NodeOptions(const p2p::crypto::PrivKeyPtr& key, const std::string& ip, int port,
                                             const NodeParams& params);

// Builds the node: sets the process-wide "eventbus" level and PunchAttemptTimeout,
// decodes the key, builds on the WAN address and, when that fails, once more on
// "0.0.0.0" (one warning), then registers the handlers. The context is looked at once:
// a plane being torn down builds nothing.
util::Result<p2p::config::NodePtr> CreateNode(const PlaneTable& plane, const util::ContextPtr& ctx,
                                              const NodeParams& params);

// The address filter both planes start from: the guard's (addresses routed through an
// own tunnel dropped).
std::vector<p2p::multiaddr::Multiaddr> GuardFilter(p2pguard::Guard& guard,
                                                   std::vector<p2p::multiaddr::Multiaddr> addrs);

// The file that keeps the signed record's sequence floor of identity `id`: one per
// identity in the support directory's "seq/" (made 0700).
util::Result<std::string> SeqFileFor(const p2p::peer::ID& id);

// ---- address helpers ----

using PeerTable = std::map<p2p::peer::ID, p2p::peer::AddrInfo>;

// One entry per peer of the texts that parse and name one ("/p2p/<id>"), its
// addresses in list order; other texts are skipped.
PeerTable GenUsableAddress(const std::vector<std::string>& texts);

// A copy of the list with public addresses first, each class in byte order of the
// texts (stable).
std::vector<p2p::multiaddr::Multiaddr> sortedMultiaddrsByPublicFirst(
    const std::vector<p2p::multiaddr::Multiaddr>& addrs);

// Whether the address carries a TCP component (the parsed protocol, not its text).
bool HasTCP(const p2p::multiaddr::Multiaddr& addr);

// ---- identification ----

// The client side of one exchange on a connection that exists: the request, the
// half-close, the reply read to its end. The exchange has kIdentExchangeLimit in all
// and at most kIdentReplyCap bytes of reply; past either the stream is reset.
util::Result<std::string> IdentificationExchange(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                 const p2p::peer::ID& relay);

// The public address the first answering server sees; `relayAddrs` empty: the
// configured identification servers. A server this node holds a connection to is
// asked over it, and the connection stays; otherwise the node connects, asks and
// closes the connection it opened (clearing its dial back-off). A server listed with
// a TCP address is connected and closed, never asked.
util::Result<std::string> GetPublicMultiAddress(const PlaneTable& plane, const util::ContextPtr& ctx,
                                                p2p::host::Host& host, const std::vector<std::string>& relayAddrs);

// ---- bootstrap loop ----

struct BootstrapOptions {
  PeerTable peers;
  util::TimerService* timers = nullptr;  // null: the process-wide one
  std::function<void()> afterPass;       // tests: told when each pass has ended
};

// Runs a pass at once and one every 5 s until ctx ends, keeping the host connected to
// the peers; logs each change of a peer's outcome ("DialPeer connected successfully",
// "DialPeer failed"). Marks `wg` done when it returns (the caller added one).
void ConnectToBootstrapNodes(const PlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                             util::WaitGroup& wg, const BootstrapOptions& opts);

// The configured server lists as peer tables, built once on first use from the
// configuration's "overlay" section.
const PeerTable& BootstrapNodeInfos();
const PeerTable& RelayNodeInfos();
std::vector<std::string> DefaultIdentificationRelayAddrs();

}  // namespace vantle::overlay
