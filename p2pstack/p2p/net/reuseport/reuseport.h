// TCP port reuse: outgoing connections leave from the port the node listens on, so a
// peer (and any NAT on the way) sees the node's dials and its listening address as one
// endpoint. A Transport keeps, per address family, the listeners it opened with
// SO_REUSEADDR and SO_REUSEPORT; a dial binds to one of their addresses, chosen in
// this order:
//   1. with listeners on specific or loopback addresses: a destination that is
//      neither loopback nor global unicast fails ("undialable IP: %s"); the listener
//      whose address is the route's preferred source towards the destination; else,
//      for a loopback destination, a loopback listener;
//   2. a listener on the unspecified address (the kernel then picks the source IP);
//   3. none: an ordinary dial from an ephemeral port.
// A reuse dial that fails for any reason but a time-out (or its context ending) is
// tried once more as an ordinary dial. A listener that cannot be opened with the
// options is opened without them and never lends its port to dials.
//
// Thread safety: every operation may be called from any thread at once. Dial blocks
// (a BlockingPool job or an own thread). The Transport must outlive its listeners.
#pragma once

#include <memory>
#include <string>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::reuseport {

// "can only dial TCP over IPv4 or IPv6".
extern const vantle::util::Error& ErrWrongProto;

// Sets SO_REUSEADDR, then SO_REUSEPORT; the first failure is returned.
vantle::util::Status ApplyReuseOptions(int fd);

// True for an error that a retry from an ephemeral port may cure: any error but none
// and one that reports itself a time-out.
bool ReuseErrShouldRetry(const vantle::util::Error& err);

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  vantle::util::Result<std::shared_ptr<manet::Listener>> Listen(const multiaddr::Multiaddr& laddr);
  // DialContext with a context that never ends.
  vantle::util::Result<std::shared_ptr<manet::Conn>> Dial(const multiaddr::Multiaddr& raddr);
  vantle::util::Result<std::shared_ptr<manet::Conn>> DialContext(const vantle::util::ContextPtr& ctx,
                                                                 const multiaddr::Multiaddr& raddr);

  struct network;

 private:
  std::shared_ptr<network> v4_;
  std::shared_ptr<network> v6_;
};

}  // namespace p2p::reuseport
