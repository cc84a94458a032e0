// mDNS discovery: finds the other nodes on the local link without any server. A
// started service announces its node as an instance of a DNS-SD service type (TXT
// strings "dnsaddr=<multiaddress>/p2p/<id>", one per listen address) and browses the
// same type; every other node it finds goes to the owner's Notifee.
//
// Lifecycle: NewMdnsService (no network work, cannot fail), Start once, Close. The
// listen addresses are read at Start; addresses gained later are not announced. The
// instance name is random (32 to 63 characters of [a-z0-9]) and is also the host name.
//
// Threads: HandlePeerFound runs on a util::BlockingPool job of its own for each peer
// found, so calls may overlap, also for the same peer, and the same peer is reported
// again whenever it answers or announces. Start and Close block briefly (sockets,
// host addresses; Close waits for the browse and entry tasks but not for notifee
// calls in flight) and must not be called from an executor job. Start and Close may
// be called from any thread, but not at the same time as each other.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/blocking_pool.h"
#include "util/result.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/discovery/mdns/zeroconf.h"

namespace p2p::mdns {

// The service type browsed and announced when the owner gives none.
inline constexpr std::string_view ServiceName = "_p2p._udp";
inline constexpr std::string_view mdnsDomain = "local";
inline constexpr std::string_view dnsaddrPrefix = "dnsaddr=";

class Notifee {
 public:
  virtual ~Notifee() = default;
  virtual void HandlePeerFound(peer::AddrInfo pi) = 0;
};

struct Options {
  // The responder to announce and browse through; null: NewZeroconf(zeroconf) at Start.
  std::shared_ptr<Responder> responder;
  ZeroconfOptions zeroconf;
  vantle::util::BlockingPool* pool = nullptr;      // null: DefaultBlockingPool()
  vantle::util::Executor* executor = nullptr;      // null: DefaultExecutor()
};

class Service {
 public:
  virtual ~Service() = default;
  // Announces the node, then browses. Fails, with nothing started, when the host has
  // no address to announce ("didn't find any IP addresses") or the responder fails.
  virtual vantle::util::Status Start() = 0;
  // Stops browsing and withdraws the announcement; always succeeds.
  virtual vantle::util::Status Close() = 0;
  // The random instance and host name.
  virtual const std::string& PeerName() const = 0;
  // The service type in use ("_p2p._udp" for an empty name).
  virtual const std::string& ServiceType() const = 0;
};

std::shared_ptr<Service> NewMdnsService(std::shared_ptr<host::Host> h, std::string serviceName,
                                        std::shared_ptr<Notifee> notifee, Options options = {});

}  // namespace p2p::mdns
