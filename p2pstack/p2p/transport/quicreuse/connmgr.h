// ConnManager: the one place where a libp2p node opens UDP sockets for QUIC.
//
// Users (the QUIC transport, later the web transports) listen and dial through it, so
// one socket carries every user of a local address:
// - Listening registers the TLS settings' ALPN protocols on the address's socket; each
//   accepted connection goes to the listener of its negotiated protocol (a queue of
//   16; more are refused with application error 1 "queue full").
// - Dialling leaves from a listening socket when one fits: the one bound to the
//   source address the kernel's route prefers for the destination, else one bound to
//   the unspecified address; else from one shared 0.0.0.0 socket opened for dials
//   (a later listen on the unspecified address takes that socket over).
// - Sockets are reference counted (listeners, dials in progress, live dialled
//   connections, hole punches, non-QUIC readers); one unused for more than 10 s is
//   closed by its table's collection pass, which runs every 30 s (Params).
//
// Threads: one accept thread per listening socket; the collection passes are timers
// of a TimerService (injectable, so tests move time with a ManualClock); the QUIC
// implementation's own read thread per socket.
//
// Locks, outermost first: the manager's listener table, a family table, a socket; the
// listener table before a listening socket's protocol table.
//
// Thread safety: every operation may be called from any thread, concurrently. Close
// or drop every Listener before the manager.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/transport/quicreuse/config.h"
#include "platform/ip.h"
#include "quic/conn/config.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/connection/connection.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/sys/packet_socket.h"
#include "quic/transport/transport.h"

namespace prometheus {
class Registry;
}

namespace p2p::quicreuse {

// Any value a user chooses, compared by identity; the QUIC transport passes itself.
using Association = const void*;
// Where a dial's association travels in its context.
inline const vantle::util::ContextKey<Association> associationKey{"quicreuse association"};

using AllowWindowIncreaseFunc = std::function<bool(quic::Connection&, uint64_t)>;
using TLSConfigPtr = std::shared_ptr<const quic::handshake::TLSConfig>;

// "invalid network: must be either udp4 or udp6"
extern const vantle::util::Error& ErrInvalidNetwork;

class reuse;

// One UDP socket with its QUIC Transport, shared by every user of its local address.
// A lent one (borrowDoneSignal set) belongs to whoever lent it: closing it only closes
// that queue, so the lender learns the manager is done with it.
class refcountedTransport : public std::enable_shared_from_this<refcountedTransport> {
 public:
  refcountedTransport(std::shared_ptr<quic::packetSocket> sock, std::shared_ptr<quic::Transport> tr,
                      vantle::util::Clock& clock,
                      std::shared_ptr<vantle::util::Chan<int>> borrowDoneSignal = nullptr);
  ~refcountedTransport();

  vantle::util::Result<std::shared_ptr<quic::Listener>> Listen(TLSConfigPtr tls, const quic::Config* conf);
  vantle::util::Result<std::shared_ptr<quic::Connection>> Dial(const vantle::util::ContextPtr& ctx,
                                                               const sockaddr_storage& addr, TLSConfigPtr tls,
                                                               const quic::Config* conf);
  vantle::util::Result<size_t> WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr);
  vantle::util::Result<std::pair<size_t, sockaddr_storage>> ReadNonQUICPacket(const vantle::util::ContextPtr& ctx,
                                                                               std::span<uint8_t> buf);
  sockaddr_storage LocalAddr() const { return sock_->LocalAddr(); }

  void IncreaseCount();
  // The last user leaving starts the idle countdown.
  void DecreaseCount();
  // Idle for longer than `idle` at `now`.
  bool ShouldGarbageCollect(vantle::util::MonoTime now, vantle::util::Duration idle);
  int RefCount();
  void associate(Association a);
  bool hasAssociation(Association a);
  // Closes the QUIC side, then the socket; both errors joined. A lent socket stays
  // open: its borrowDoneSignal is closed instead.
  vantle::util::Status closeTransport();

 private:
  std::shared_ptr<quic::packetSocket> sock_;
  std::shared_ptr<quic::Transport> tr_;
  vantle::util::Clock& clock_;
  const std::shared_ptr<vantle::util::Chan<int>> borrowDoneSignal_;
  std::mutex mu_;
  int refCount_ = 0;
  std::optional<vantle::util::MonoTime> unusedSince_;
  std::set<Association> assocations_;
};
using TransportPtr = std::shared_ptr<refcountedTransport>;

class quicListener;

// What a listening user holds: the connections of its ALPN protocols on one address.
class Listener {
 public:
  ~Listener();
  // The next connection; "listener closed" once this listener or its socket closed;
  // the context's error when it ends first.
  vantle::util::Result<std::shared_ptr<quic::Connection>> Accept(const vantle::util::ContextPtr& ctx);
  sockaddr_storage Addr() const { return addr_; }
  std::vector<multiaddr::Multiaddr> Multiaddrs() const { return addrs_; }
  // Unregisters the listener and closes the connections still queued (0x1006
  // "closing"); only the first call acts. Always succeeds.
  vantle::util::Status Close();

 private:
  friend class quicListener;
  friend class ConnManager;
  Listener(size_t queueLen, std::shared_ptr<vantle::util::Chan<int>> running, sockaddr_storage addr,
           std::vector<multiaddr::Multiaddr> addrs);

  vantle::util::Chan<std::shared_ptr<quic::Connection>> queue_;
  std::shared_ptr<vantle::util::Chan<int>> running_;  // closed when the accept loop ends
  sockaddr_storage addr_;
  std::vector<multiaddr::Multiaddr> addrs_;
  std::function<void()> remove_;
  std::once_flag closeOnce_;
};

// Non-QUIC datagrams (first byte with the two top bits clear) on a listening socket.
class NonQUICPacketConn {
 public:
  ~NonQUICPacketConn();
  // The next such datagram (cut to buf) and its sender.
  vantle::util::Result<std::pair<size_t, sockaddr_storage>> ReadFrom(std::span<uint8_t> buf);
  vantle::util::Result<size_t> WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr);
  sockaddr_storage LocalAddr() const;
  // The zero time clears the deadline; reads then wait without limit.
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t);
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) { return SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime) { return {}; }
  // Ends a waiting read and gives the socket back. Always succeeds.
  vantle::util::Status Close();

 private:
  friend class ConnManager;
  explicit NonQUICPacketConn(TransportPtr t);

  TransportPtr owningTransport_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc cancel_;
  std::mutex mu_;
  vantle::util::ContextPtr readCtx_;
  vantle::util::CancelFunc readCancel_;
  bool closed_ = false;
};

using SourceIPSelector = std::function<vantle::util::Result<vantle::platform::IPAddr>(const sockaddr_storage& dst)>;

struct ConnManagerOptions {
  bool enableMetrics = false;
  prometheus::Registry* registerer = nullptr;  // null: the process-wide registry
  Params params;
  // Drives the collection passes and their clock; null: the process-wide service.
  vantle::util::TimerService* timers = nullptr;
  // Trace directory; unset: QLOGDIR as read at start.
  std::optional<std::string> qlogDir;
  // Opens a UDP socket for "udp4"/"udp6" and a local address; default: a plain bind.
  std::function<vantle::util::Result<std::shared_ptr<quic::packetSocket>>(const std::string&, const sockaddr_storage&)>
      listenUDP;
  // Builds a source-address selector (a routing-table lookup); default: the kernel's
  // route for each destination. Returning an error means no preferred source.
  std::function<vantle::util::Result<SourceIPSelector>()> sourceIPSelectorFn;
};

class ConnManager {
 public:
  static vantle::util::Result<std::unique_ptr<ConnManager>> New(quic::StatelessResetKey srk,
                                                               quic::handshake::TokenProtectorKey tokenKey,
                                                               ConnManagerOptions opts = {});
  ~ConnManager();  // Close()
  ConnManager(const ConnManager&) = delete;
  ConnManager& operator=(const ConnManager&) = delete;

  // Listens on a "/quic-v1" address for the ALPN protocols of `tls` (at least one).
  vantle::util::Result<std::shared_ptr<Listener>> ListenQUICAndAssociate(Association a,
                                                                       const multiaddr::Multiaddr& addr,
                                                                       TLSConfigPtr tls,
                                                                       AllowWindowIncreaseFunc allow);
  vantle::util::Result<std::shared_ptr<Listener>> ListenQUIC(const multiaddr::Multiaddr& addr, TLSConfigPtr tls,
                                                           AllowWindowIncreaseFunc allow) {
    return ListenQUICAndAssociate(nullptr, addr, std::move(tls), std::move(allow));
  }
  // A connection whose handshake completed; the association comes from the context.
  vantle::util::Result<std::shared_ptr<quic::Connection>> DialQUIC(const vantle::util::ContextPtr& ctx,
                                                                 const multiaddr::Multiaddr& raddr, TLSConfigPtr tls,
                                                                 AllowWindowIncreaseFunc allow);
  // The socket a dial to `raddr` would use, with one reference for the caller
  // (DecreaseCount when done).
  vantle::util::Result<TransportPtr> TransportWithAssociationForDial(Association a, const std::string& network,
                                                                   const sockaddr_storage& raddr);
  vantle::util::Result<TransportPtr> TransportForDial(const std::string& network, const sockaddr_storage& raddr) {
    return TransportWithAssociationForDial(nullptr, network, raddr);
  }
  // Reads the non-QUIC datagrams of the QUIC listener's socket at `laddr`.
  vantle::util::Result<std::unique_ptr<NonQUICPacketConn>> SharedNonQUICPacketConn(const std::string& network,
                                                                                 const sockaddr_storage& laddr);
  // Files the caller's QUIC Transport, running on `conn` (bound to the unspecified
  // address), as the dialling socket of its port. The returned queue is closed when the
  // manager would otherwise close that socket (idle collection, Close); the caller's
  // Transport and socket are never closed by the manager.
  vantle::util::Result<std::shared_ptr<vantle::util::Chan<int>>> LendTransport(const std::string& network,
                                                                               std::shared_ptr<quic::Transport> tr,
                                                                               std::shared_ptr<quic::packetSocket> conn);
  std::vector<int> Protocols() const { return {static_cast<int>(multiaddr::P_QUIC_V1)}; }
  const quic::Config& ClientConfig() const { return clientConfig_; }
  // Closes every socket; listeners then answer "listener closed". Always succeeds.
  vantle::util::Status Close();

  // The sockets filed now in each family's tables, and a wait for the closes that
  // collection passes handed off (tests).
  size_t SocketCountForTesting();
  bool WaitClosesForTesting(vantle::util::MonoTime deadline);

 private:
  ConnManager() = default;
  reuse* reuseFor(const std::string& network);

  std::shared_ptr<reuse> reuseUDP4_, reuseUDP6_;
  quic::Config serverConfig_, clientConfig_;
  std::mutex quicListenersMu_;
  struct quicListenerEntry {
    int refCount = 0;
    std::shared_ptr<quicListener> ln;
  };
  std::map<std::string, quicListenerEntry> quicListeners_;
  Params params_;
  bool closed_ = false;
};

}  // namespace p2p::quicreuse
