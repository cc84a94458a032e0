// The node's network (the swarm implements it), the notifications it delivers, and
// the function types around it.
//
// Blocking: DialPeer, NewStream, Listen and InterfaceListenAddresses block (call them
// from a BlockingPool job or an own thread); the rest return at once. Every operation
// may be called from any thread.
//
// Notifications are delivered synchronously by the network's task that observed the
// event, one notifiee after another in no fixed order, while the network holds its
// notifiee set for reading: a notifiee returns promptly and never calls Notify or
// StopNotify from inside a notification. Connected is delivered once for every
// connection that enters the network's table and Disconnected once when it leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::peerstore {
class Peerstore;
}

namespace p2p::network {

class Network;

// Takes an inbound stream and owns it from then on (must close or reset it). Handlers
// read and write straight-line, so they run on a util::BlockingPool (RunStreamHandler).
using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// Runs `handler(stream)` on `pool`. When the pool refuses the job (full or shut
// down) the stream is reset with kStreamResourceLimitExceeded, so it never leaks, and
// the pool's error is returned.
vantle::util::Status RunStreamHandler(vantle::util::BlockingPool& pool, StreamHandler handler,
                                      std::shared_ptr<Stream> stream);

// Schedules the addresses of one dial (the swarm's ranker).
using DialRanker =
    std::function<std::vector<AddrDelay>(std::span<const multiaddr::Multiaddr> addrs)>;

// Receives network events.
class Notifiee {
 public:
  virtual ~Notifiee() = default;
  virtual void Connected(Network& n, const std::shared_ptr<Conn>& c) = 0;
  virtual void Disconnected(Network& n, const std::shared_ptr<Conn>& c) = 0;
  virtual void Listen(Network& n, const multiaddr::Multiaddr& a) = 0;
  virtual void ListenClose(Network& n, const multiaddr::Multiaddr& a) = 0;
};

// Four optional operations; each event calls the matching one when set.
struct NotifyBundle final : Notifiee {
  std::function<void(Network&, const multiaddr::Multiaddr&)> ListenF;
  std::function<void(Network&, const multiaddr::Multiaddr&)> ListenCloseF;
  std::function<void(Network&, const std::shared_ptr<Conn>&)> ConnectedF;
  std::function<void(Network&, const std::shared_ptr<Conn>&)> DisconnectedF;

  void Connected(Network& n, const std::shared_ptr<Conn>& c) override {
    if (ConnectedF) ConnectedF(n, c);
  }
  void Disconnected(Network& n, const std::shared_ptr<Conn>& c) override {
    if (DisconnectedF) DisconnectedF(n, c);
  }
  void Listen(Network& n, const multiaddr::Multiaddr& a) override {
    if (ListenF) ListenF(n, a);
  }
  void ListenClose(Network& n, const multiaddr::Multiaddr& a) override {
    if (ListenCloseF) ListenCloseF(n, a);
  }
};

struct NoopNotifiee final : Notifiee {
  void Connected(Network&, const std::shared_ptr<Conn>&) override {}
  void Disconnected(Network&, const std::shared_ptr<Conn>&) override {}
  void Listen(Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(Network&, const multiaddr::Multiaddr&) override {}
};

class Network {
 public:
  virtual ~Network() = default;
  // A registered transport could dial this address for this peer and nothing filters it.
  virtual bool CanDial(const peer::ID& p, const multiaddr::Multiaddr& addr) = 0;
  // Closes all listeners and connections; the network is unusable afterwards.
  virtual vantle::util::Status Close() = 0;
  // Closes every connection to the peer.
  virtual vantle::util::Status ClosePeer(const peer::ID& p) = 0;
  virtual network::Connectedness Connectedness(const peer::ID& p) = 0;
  virtual std::vector<std::shared_ptr<Conn>> Conns() = 0;
  virtual std::vector<std::shared_ptr<Conn>> ConnsToPeer(const peer::ID& p) = 0;
  // A usable existing connection, or a new one, honouring the context's options.
  virtual vantle::util::Result<std::shared_ptr<Conn>> DialPeer(const vantle::util::ContextPtr& ctx,
                                                               const peer::ID& p) = 0;
  // The listen addresses with unspecified IPs expanded into the interface addresses.
  virtual vantle::util::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() = 0;
  virtual vantle::util::Status Listen(std::span<const multiaddr::Multiaddr> addrs) = 0;
  virtual std::vector<multiaddr::Multiaddr> ListenAddresses() = 0;
  // A number that grows whenever ListenAddresses or InterfaceListenAddresses may answer
  // differently from before, so a caller can keep what it derived from them; raised
  // after the change is visible. None when the network does not track it.
  virtual std::optional<uint64_t> ListenGeneration() { return std::nullopt; }
  virtual peer::ID LocalPeer() const = 0;
  // A stream on the best usable connection, dialling unless no-dial is set; refuses a
  // limited connection unless allow-limited is set.
  virtual vantle::util::Result<std::shared_ptr<Stream>> NewStream(const vantle::util::ContextPtr& ctx,
                                                                  const peer::ID& p) = 0;
  // Registering the same notifiee twice has no further effect.
  virtual void Notify(std::shared_ptr<Notifiee> n) = 0;
  // The peers with at least one connection.
  virtual std::vector<peer::ID> Peers() = 0;
  virtual std::shared_ptr<peerstore::Peerstore> Peerstore() = 0;
  // The null resource manager when none was given.
  virtual std::shared_ptr<network::ResourceManager> ResourceManager() = 0;
  // The handler of every inbound stream.
  virtual void SetStreamHandler(StreamHandler handler) = 0;
  // As SetStreamHandler, for a handler that never blocks: the network may call it on
  // the executor job that accepted the stream instead of a pool thread. By default it
  // runs as any other handler does.
  virtual void SetNonBlockingStreamHandler(StreamHandler handler) { SetStreamHandler(std::move(handler)); }
  // Removes the notifiee that is the same object.
  virtual void StopNotify(const std::shared_ptr<Notifiee>& n) = 0;
};

// The swarm's resolver of DNS multiaddresses. Both operations block.
class MultiaddrDNSResolver {
 public:
  virtual ~MultiaddrDNSResolver() = default;
  // Resolves "/dnsaddr" addresses recursively; a recursion limit of 0 or less returns
  // the address itself, an output limit of 0 or less returns nothing.
  virtual vantle::util::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSAddr(
      const vantle::util::ContextPtr& ctx, const peer::ID& expected, const multiaddr::Multiaddr& m,
      int recursionLimit, int outputLimit) = 0;
  // Resolves the address's DNS component; at most outputLimit results.
  virtual vantle::util::Result<std::vector<multiaddr::Multiaddr>> ResolveDNSComponent(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& m, int outputLimit) = 0;
};

}  // namespace p2p::network
