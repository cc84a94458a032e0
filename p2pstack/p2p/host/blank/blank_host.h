// A host face directly on a network: its own protocol switch for inbound streams,
// negotiated outgoing streams, plain connect and a signed record of its own in the peer
// store; no identify, NAT, relay or hole-punching services. Used as the separate dialer
// of the AutoNAT v2 server.
//
// Threads: as host::Host. Inbound streams are negotiated on the network's handler
// tasks; Connect and NewStream block.
#pragma once

#include <memory>

#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/host/host.h"

namespace p2p::blankhost {

struct Config {
  std::shared_ptr<connmgr::ConnManager> ConnMgr;  // null: the null connection manager
  std::shared_ptr<event::Bus> EventBus;           // null: a new bus
};
using Option = std::function<void(Config&)>;
Option WithConnectionManager(std::shared_ptr<connmgr::ConnManager> c);
Option WithEventBus(std::shared_ptr<event::Bus> b);

class BlankHost;
// Null when the host cannot be completed (no emitter, no signed record).
std::shared_ptr<BlankHost> NewBlankHost(std::shared_ptr<network::Network> n, std::vector<Option> opts = {});

class BlankHost final : public host::Host, public std::enable_shared_from_this<BlankHost> {
 public:
  ~BlankHost() override;
  std::vector<multiaddr::Multiaddr> Addrs() override;
  vantle::util::Status Close() override;
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return cmgr_; }
  vantle::util::Status Connect(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi) override;
  std::shared_ptr<event::Bus> EventBus() override { return bus_; }
  peer::ID ID() const override;
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return mux_; }
  std::shared_ptr<network::Network> Network() override { return n_; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx,
                                                                  const peer::ID& p,
                                                                  std::span<const host::ProtocolID> protos) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() override;
  void RemoveStreamHandler(const host::ProtocolID& proto) override;
  void SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override;

 private:
  friend std::shared_ptr<BlankHost> NewBlankHost(std::shared_ptr<network::Network>, std::vector<Option>);
  BlankHost() = default;
  vantle::util::Status initSignedRecord();
  void newStreamHandler(const std::shared_ptr<network::Stream>& s);

  std::shared_ptr<network::Network> n_;
  std::shared_ptr<host::ProtocolSwitch> mux_;
  std::shared_ptr<connmgr::ConnManager> cmgr_;
  std::shared_ptr<network::Notifiee> cmgrNotifiee_;
  std::shared_ptr<event::Bus> bus_;
  std::unique_ptr<event::Emitter> protocolsUpdated_;
};

}  // namespace p2p::blankhost
