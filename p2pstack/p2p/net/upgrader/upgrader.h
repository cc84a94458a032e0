// The connection upgrader: turns a raw byte-stream connection (TCP, WebSocket, a
// relayed link) into a transport::CapableConn. In order: optional private-network
// protection, multistream-select of a security protocol and its handshake, the
// gater's InterceptSecured, attaching the resource scope to the peer, and the stream
// multiplexer (chosen inside the handshake, or by multistream-select within 60 s).
// UpgradeListener wraps a raw listener so that Accept hands out upgraded connections.
//
// Every failure closes what the upgrade had opened, releases the caller's scope and
// returns one of: "nil peer"; "failed to setup private network protector: %w";
// "privnet: private network was not configured but is enforced by the environment";
// "failed to negotiate security protocol: %w"; "gater rejected connection with peer
// %s and addr %s with direction %d"; "resource manager connection with peer %s and
// addr %s with direction %d"; "failed to negotiate stream multiplexer: %w".
//
// Blocking: Upgrade runs the negotiations and handshake on the calling thread (a
// BlockingPool job or the dialler's own); when ctx ends first the connection is closed,
// which ends them, and the context's error is returned. The upgrader is immutable
// after New; any number of upgrades may run at once from any threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/network/mux.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/pnet/pnet.h"
#include "p2pstack/core/sec/sec.h"
#include "p2pstack/core/transport/transport.h"

namespace p2p::upgrader {

// A multiplexer under its protocol identifier ("/yamux/1.0.0").
struct StreamMuxer {
  network::ProtocolID ID;
  std::shared_ptr<network::Multiplexer> Muxer;
};

// Optional: a transport that describes itself as text, for the connection's and the
// listener's String().
class Describer {
 public:
  virtual ~Describer() = default;
  virtual std::string String() const = 0;
};

// What a transport uses besides its raw connection: the record New builds, readable
// by options. Defaults are those of a node; options change them (tests inject short
// times, a small pool, a clock).
struct Settings {
  // How long an inbound connection has to be upgraded and taken by Accept.
  vantle::util::Duration AcceptTimeout = std::chrono::seconds(15);
  // The bound of the multiplexer's multistream-select exchange.
  vantle::util::Duration MuxerNegotiationTimeout = std::chrono::seconds(60);
  // Upgraded connections waiting for Accept before the listener stops taking more.
  int AcceptThreshold = 16;
  // Upgrades one listener runs at once; beyond that its accept task waits.
  int MaxConcurrentUpgrades = 128;
  // Upgrades in flight from one remote IP address; a connection beyond it is closed
  // at once, so one host cannot hold every upgrade slot.
  int MaxUpgradesPerAddr = 8;
  // Where a listener runs its upgrades; a full pool fails the connection.
  vantle::util::BlockingPool* Pool = nullptr;  // null: the default pool
  // The clock of the accept back-off, and how the accept task pauses (it returns
  // early when the context ends).
  vantle::util::Clock* Clock = nullptr;  // null: the system clock
  std::function<void(const vantle::util::ContextPtr&, vantle::util::Duration)> Sleep;
};

class Upgrader;
using Option = std::function<vantle::util::Status(Settings&)>;

// `security` and `muxers` in the node's order of preference; an absent `psk` means no
// protection; an absent `rcmgr` is the null resource manager; `gater` may be absent.
vantle::util::Result<std::shared_ptr<transport::Upgrader>> New(
    std::vector<std::shared_ptr<sec::SecureTransport>> security, std::vector<StreamMuxer> muxers,
    std::optional<pnet::PSK> psk, std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<connmgr::ConnectionGater> gater, std::vector<Option> options = {});

}  // namespace p2p::upgrader
