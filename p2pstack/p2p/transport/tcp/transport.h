// The libp2p transport for "/ip4/<a>/tcp/<port>" and "/ip6/<a>/tcp/<port>". It opens
// the raw TCP connection and hands it to the node's upgrader, which secures and
// multiplexes it; listeners go to the upgrader the same way.
//
// Dials leave from the node's listening port while port reuse is on (the process
// switch tcpreuse::ReuseportIsAvailable and no DisableReuseport), and go through the
// node's shared-port manager when it has one, which then also listens. Every dialled
// connection gets linger 0 (closing resets it rather than leaving TIME-WAIT behind)
// and keep-alive with a 30 s period; accepted connections get the same only on a
// transport with metrics on. The connect step has its own limit (5 s); the upgrade
// after it is bounded only by the caller's context. Nothing is retried here.
//
// Under a simultaneous-connect mark that says this side is not the client, a dialled
// connection is upgraded as inbound.
//
// Thread safety: every operation may be called from any thread; Dial and Accept
// block the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/clock.h"
#include "util/result.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/p2p/net/reuseport/reuseport.h"
#include "p2pstack/p2p/transport/tcpreuse/listener.h"

namespace p2p::tcp {

class aggregatingCollector;

// Dials a socket connection: network "tcp", "tcp4", "tcp6", ... and "host:port".
class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  virtual vantle::util::Result<std::shared_ptr<manet::NetConn>> DialContext(const vantle::util::ContextPtr& ctx,
                                                                            const std::string& network,
                                                                            const std::string& address) = 0;
};
using DialerForAddr =
    std::function<vantle::util::Result<std::shared_ptr<ContextDialer>>(const multiaddr::Multiaddr& raddr)>;

class TcpTransport;
using Option = std::function<vantle::util::Status(TcpTransport&)>;

// The connect step's limit; zero or less: none.
Option WithConnectionTimeout(vantle::util::Duration d);
Option DisableReuseport();
// Traces connections in `collector` (null: the process-wide one, registered with the
// default metrics registry).
Option WithMetrics(std::shared_ptr<aggregatingCollector> collector = nullptr);
Option WithDialerForAddr(DialerForAddr d);

class TcpTransport final : public transport::Transport,
                           public transport::DialUpdater,
                           public std::enable_shared_from_this<TcpTransport> {
 public:
  // Null rcmgr: the null resource manager; null sharedTcp: listen and dial alone.
  static vantle::util::Result<std::shared_ptr<TcpTransport>> New(
      std::shared_ptr<transport::Upgrader> upgrader, std::shared_ptr<network::ResourceManager> rcmgr,
      std::shared_ptr<tcpreuse::ConnMgr> sharedTcp, std::vector<Option> opts = {});

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Dial(const vantle::util::ContextPtr& ctx,
                                                                     const multiaddr::Multiaddr& raddr,
                                                                     const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> DialWithUpdates(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      transport::DialUpdateQueue* updates) override;
  vantle::util::Result<std::shared_ptr<transport::Listener>> Listen(const multiaddr::Multiaddr& laddr) override;
  std::vector<int> Protocols() const override;
  bool Proxy() const override { return false; }
  std::string String() const { return "TCP"; }
  bool UseReuseport() const;

  TcpTransport() = default;  // through New

 private:
  friend Option WithConnectionTimeout(vantle::util::Duration);
  friend Option DisableReuseport();
  friend Option WithMetrics(std::shared_ptr<aggregatingCollector>);
  friend Option WithDialerForAddr(DialerForAddr);

  vantle::util::Result<std::shared_ptr<transport::CapableConn>> dialWithScope(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      transport::DialUpdateQueue* updates, std::shared_ptr<network::ConnManagementScope> scope);
  vantle::util::Result<std::shared_ptr<manet::Conn>> maDial(const vantle::util::ContextPtr& ctx,
                                                            const multiaddr::Multiaddr& raddr);
  vantle::util::Result<std::shared_ptr<manet::Conn>> customDial(const vantle::util::ContextPtr& ctx,
                                                                const multiaddr::Multiaddr& raddr);
  vantle::util::Result<std::shared_ptr<manet::Listener>> unsharedMAListen(const multiaddr::Multiaddr& laddr);

  std::shared_ptr<transport::Upgrader> upgrader_;
  DialerForAddr overrideDialerForAddr_;
  bool disableReuseport_ = false;
  bool enableMetrics_ = false;
  std::shared_ptr<tcpreuse::ConnMgr> sharedTcp_;
  vantle::util::Duration connectTimeout_ = std::chrono::seconds(5);
  std::shared_ptr<network::ResourceManager> rcmgr_;
  reuseport::Transport reuse_;
  std::shared_ptr<aggregatingCollector> metricsCollector_;
};

// Linger `seconds` on a connection with a socket; others are left alone, and a
// failure is ignored.
void tryLinger(manet::Conn& c, int seconds);
// Keep-alive with the 30 s period; failures are logged, never returned.
void tryKeepAlive(manet::Conn& c, bool on);

}  // namespace p2p::tcp
