// The host: how the overlay nodes and the protocol services use a node (its identity,
// addresses, network, peer store, event bus, connection manager and the protocol
// router for inbound streams); and the protocol switch, the router's contract.
//
// Blocking: Connect and NewStream dial and negotiate and block (call them from a
// BlockingPool job or an own thread); Close blocks until the node is down. Stream
// handlers run on a util::BlockingPool (network::RunStreamHandler). The rest return
// at once. All operations may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::peerstore {
class Peerstore;
}

namespace p2p::host {

using network::ProtocolID;

// Takes the negotiated protocol and the byte stream.
using HandlerFunc = std::function<vantle::util::Status(const ProtocolID& proto,
                                                       std::shared_ptr<manet::ReadWriteCloser> rwc)>;
using MatchFunc = std::function<bool(const ProtocolID& proto)>;

// The protocol router (the multistream-select negotiator implements it).
class ProtocolSwitch {
 public:
  virtual ~ProtocolSwitch() = default;
  virtual void AddHandler(const ProtocolID& proto, HandlerFunc handler) = 0;
  // The handler takes every protocol `match` accepts; `proto` names the registration.
  virtual void AddHandlerWithFunc(const ProtocolID& proto, MatchFunc match, HandlerFunc handler) = 0;
  // Negotiates on `rwc` and runs the chosen handler (blocks).
  virtual vantle::util::Status Handle(std::shared_ptr<manet::ReadWriteCloser> rwc) = 0;
  struct Negotiated {
    ProtocolID Protocol;
    HandlerFunc Handler;
  };
  // Negotiates on `rwc` (blocks) and returns the chosen protocol and its handler.
  virtual vantle::util::Result<Negotiated> Negotiate(std::shared_ptr<manet::ReadWriteCloser> rwc) = 0;
  virtual std::vector<ProtocolID> Protocols() const = 0;
  virtual void RemoveHandler(const ProtocolID& proto) = 0;
};

// Element by element.
std::vector<ProtocolID> ConvertFromStrings(std::span<const std::string> ids);
std::vector<std::string> ConvertToStrings(std::span<const ProtocolID> ids);

class Host {
 public:
  virtual ~Host() = default;
  // The addresses the node advertises.
  virtual std::vector<multiaddr::Multiaddr> Addrs() = 0;
  virtual vantle::util::Status Close() = 0;
  // The null connection manager when none is configured.
  virtual std::shared_ptr<connmgr::ConnManager> ConnManager() = 0;
  // Adds the addresses to the peer store; unless force-direct is set, succeeds at once
  // when the peer is Connected, or Limited with allow-limited set; otherwise dials.
  virtual vantle::util::Status Connect(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi) = 0;
  virtual std::shared_ptr<event::Bus> EventBus() = 0;
  virtual peer::ID ID() const = 0;
  virtual std::shared_ptr<ProtocolSwitch> Mux() = 0;
  virtual std::shared_ptr<network::Network> Network() = 0;
  // Connects when needed, opens a stream and negotiates one of `protos` in the given
  // order of preference; the stream's Protocol is set.
  virtual vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(
      const vantle::util::ContextPtr& ctx, const peer::ID& p, std::span<const ProtocolID> protos) = 0;
  virtual std::shared_ptr<peerstore::Peerstore> Peerstore() = 0;
  virtual void RemoveStreamHandler(const ProtocolID& proto) = 0;
  // Every inbound stream that negotiates `proto` goes to `handler`.
  virtual void SetStreamHandler(const ProtocolID& proto, network::StreamHandler handler) = 0;
  virtual void SetStreamHandlerMatch(const ProtocolID& proto, MatchFunc match,
                                     network::StreamHandler handler) = 0;
};

}  // namespace p2p::host
