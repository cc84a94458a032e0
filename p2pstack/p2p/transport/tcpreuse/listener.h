// The shared TCP port: several transports of one node listen on one TCP address. The
// manager opens one socket per address, accepts every connection on it, applies the
// node's gater and resource manager, tells the connection's kind from its first three
// bytes (demultiplex.h) and hands it, with those bytes replayed and its resource scope
// attached (transport::RawConnScoper), to the listener registered for that kind.
//
// Per shared address: one accept thread and at most `maxClassifications` connections
// being classified at once (on a BlockingPool); the accept thread waits while all are
// busy and the kernel's backlog holds the rest. A connection that sends fewer than
// three bytes within `peekTimeout`, has no listener of its kind, or is not taken by
// that listener's Accept within `handoffTimeout` (counted from its acceptance) is
// closed alone. After the last kind's listener closes (or the socket fails), the
// socket closes exactly once and the address binds anew on the next listen.
//
// Locks: the manager's lock is always taken before a shared listener's; a closing
// shared listener releases its own before it unregisters from the manager, and waits
// for its tasks with neither held.
//
// Thread safety: every operation may be called from any thread. Accept and
// DialContext block. The manager must outlive the listeners it returns.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/multiaddr/net/conn.h"
#include "p2pstack/p2p/net/reuseport/reuseport.h"
#include "p2pstack/p2p/transport/tcpreuse/demultiplex.h"

namespace p2p::tcpreuse {

struct ConnMgrOptions {
  vantle::util::Duration peekTimeout = std::chrono::seconds(5);
  vantle::util::Duration handoffTimeout = std::chrono::seconds(30);
  int maxClassifications = 64;
  vantle::util::BlockingPool* pool = nullptr;  // null: the default pool
};

class multiplexedListener;

class ConnMgr : public std::enable_shared_from_this<ConnMgr> {
 public:
  // Null gater: none; null rcmgr: the null resource manager.
  static std::shared_ptr<ConnMgr> New(bool enableReuseport, std::shared_ptr<connmgr::ConnectionGater> gater,
                                      std::shared_ptr<network::ResourceManager> rcmgr, ConnMgrOptions opts = {});

  // A listener that receives the connections of `kind` on the TCP part of `laddr`
  // (asking again for a port-0 address, or for the bound address, shares the socket).
  // Fails with "listener already exists for this conn type on this address" when the
  // kind is taken, "invalid listen addr %s, need tcp address" without /tcp.
  vantle::util::Result<std::shared_ptr<manet::Listener>> DemultiplexedListen(const multiaddr::Multiaddr& laddr,
                                                                             DemultiplexedConnType kind);
  // With port reuse (enabled and the process switch on), from the listening port.
  vantle::util::Result<std::shared_ptr<manet::Conn>> DialContext(const vantle::util::ContextPtr& ctx,
                                                                 const multiaddr::Multiaddr& raddr);
  bool useReuseport() const;

  // Constructed through New.
  ConnMgr(bool enableReuseport, std::shared_ptr<connmgr::ConnectionGater> gater,
          std::shared_ptr<network::ResourceManager> rcmgr, ConnMgrOptions opts);
  ~ConnMgr();

 private:
  friend class multiplexedListener;
  vantle::util::Result<std::shared_ptr<manet::Listener>> maListen(const multiaddr::Multiaddr& laddr);
  // Removes the keys that still name `ml`.
  void unregister(const multiplexedListener* ml, const std::string& asked, const std::string& bound);

  const bool enableReuseport_;
  reuseport::Transport reuse_;
  const std::shared_ptr<connmgr::ConnectionGater> connGater_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  const ConnMgrOptions opts_;
  std::mutex mx_;
  std::map<std::string, std::shared_ptr<multiplexedListener>> listeners_;  // guarded by mx_
};

// The leading components of `ma` up to and including its first /tcp.
vantle::util::Result<multiaddr::Multiaddr> getTCPAddr(const multiaddr::Multiaddr& ma);

}  // namespace p2p::tcpreuse
