// Byte streams over TCP and over an in-process socket pair, in their multiaddress
// forms: what the TCP transport dials and listens with, and what tests join two ends
// of a protocol with. Every connection made here fulfils conn.h and is a
// PollableReader, so a session over it can be read on readiness without a thread.
//
// Addresses are "/ip4/<a>/tcp/<port>" or "/ip6/<a>/tcp/<port>"; a pipe's ends are
// "/memory/<n>" with network "pipe".
//
// Blocking: DialTCP and Accept block (a BlockingPool job or an own thread); Close of
// the listener unblocks Accept, which then fails with ErrNetClosing. Accept failures
// that more descriptors or memory could cure, and an aborted handshake (EMFILE,
// ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO), report Temporary(): try again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::manet {

// The socket address of a TCP multiaddress ({"tcp", "127.0.0.1:4001"}, {"tcp",
// "[::1]:80"}), or why it is not one.
vantle::util::Result<NetAddr> ToNetAddr(const multiaddr::Multiaddr& ma);
// The multiaddress of a "tcp" socket address.
vantle::util::Result<multiaddr::Multiaddr> FromNetAddr(const NetAddr& addr);

// Connects to `raddr`, waiting at most until `ctx` ends (its error is then the cause).
vantle::util::Result<std::shared_ptr<Conn>> DialTCP(const vantle::util::ContextPtr& ctx,
                                                    const multiaddr::Multiaddr& raddr);

// Listens on `laddr`; port 0 picks a free port, which Multiaddr() then shows.
vantle::util::Result<std::shared_ptr<Listener>> ListenTCP(const multiaddr::Multiaddr& laddr);

// Runs on a new socket before it is bound (socket options such as SO_REUSEPORT); an
// error ends the dial or listen with it.
using SocketControl = std::function<vantle::util::Status(int fd)>;

struct TCPDialOptions {
  // The local address the socket is bound to before it connects (port 0: any port).
  std::optional<multiaddr::Multiaddr> local;
  SocketControl control;  // runs before the bind (or before connect with no `local`)
};

// DialTCP with a bound local address and socket options. A failed bind reads
// "dial tcp <remote>: bind <local>: <errno text>".
vantle::util::Result<std::shared_ptr<Conn>> DialTCPWith(const vantle::util::ContextPtr& ctx,
                                                        const multiaddr::Multiaddr& raddr,
                                                        const TCPDialOptions& opts);

struct TCPListenOptions {
  // Runs in place of the default SO_REUSEADDR, before the bind.
  SocketControl control;
};
vantle::util::Result<std::shared_ptr<Listener>> ListenTCPWith(const multiaddr::Multiaddr& laddr,
                                                              const TCPListenOptions& opts);

// Two connected ends of an in-process stream (a Unix socket pair).
vantle::util::Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> Pipe();

}  // namespace p2p::manet
