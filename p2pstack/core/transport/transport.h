// The contracts between the swarm and what plugs into it: transports, their listeners
// and connections, the upgrader, and the datagram-capable connection through which
// the data plane sends every tunnelled packet of its datagram path.
//
// Blocking: Transport::Dial and Listen, Listener::Accept, CapableConn::AcceptStream and
// OpenStream, Upgrader::Upgrade and DatagramCapableConn::ReceiveDatagram block (call
// them from a BlockingPool job or an own thread); SendDatagram may wait for room in
// the datagram queue. TrySendDatagram, TryReceiveDatagram and NotifyDatagram are the
// forms for executor jobs. Listener::AcceptAsync and CapableConn::AcceptStreamAsync are the
// completion forms for executor jobs. Everything else returns at once. All operations
// may be called from any thread; on one DatagramCapableConn one receiving task and any
// number of sending tasks run at the same time.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/buffer_pool.h"
#include "util/chan.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/mux.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::transport {

class Transport;

// "listener closed": Accept on a closed listener (the swarm does not log it).
extern const vantle::util::Error& ErrListenerClosed;

// Texts of the datagram refusals: the swarm's connection over a transport without
// datagrams, and the QUIC transport's connection when its transport has them off.
inline constexpr std::string_view kNoDatagramsUnderlying = "underlying transport does not support datagrams";
inline constexpr std::string_view kDatagramsNotSupported = "datagrams not supported";
// The datagram size a QUIC connection with datagrams on reports.
inline constexpr intptr_t kQUICMaxDatagramSize = 1280;

// A connection that can also carry unreliable datagrams. Every connection the network
// hands out passes a test for this interface; whether datagrams work shows only in
// the results:
// - SendDatagram queues the bytes as one datagram (success says nothing about
//   delivery), waiting while the send queue is full; it fails with the close error if
//   the connection closes meanwhile. Errors of the QUIC layer come back unchanged
//   (its too-large error carries the maximum payload size); a connection without
//   datagram support fails with kNoDatagramsUnderlying or kDatagramsNotSupported.
// - ReceiveDatagram blocks for the next datagram (one per call, never merged or
//   split); when ctx ends first it returns ctx's own error value unchanged, after the
//   close the close error.
// - TrySendDatagram is SendDatagram that never waits: a full send queue fails it
//   (quic::ErrDatagramQueueFull over QUIC) and the datagram is not sent.
// - TryReceiveDatagram never waits: the next datagram in a pooled buffer, an empty
//   buffer when none is there now, or the error ReceiveDatagram would return (ctx
//   aside). NotifyDatagram hands `job` to `target` once a datagram or an error is
//   there (at once when so now; over QUIC in place when `target` is an idle serial
//   queue of the connection's executor); one registration at a time, a new one
//   replaces the old, an empty job clears it; `target` must outlive it, and the
//   wake-up may be spurious. A receiver uses either the blocking or the readiness
//   form, never both at once.
// - SetDatagramReadDeadline only reports whether datagrams are supported.
// - MaxDatagramSize is kQUICMaxDatagramSize with support and 0 without.
class DatagramCapableConn : public virtual network::Conn {
 public:
  virtual intptr_t MaxDatagramSize() const = 0;
  virtual vantle::util::Result<std::vector<uint8_t>> ReceiveDatagram(
      const vantle::util::ContextPtr& ctx) = 0;
  virtual vantle::util::Result<vantle::util::Buffer> TryReceiveDatagram() = 0;
  virtual void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
  virtual vantle::util::Status SendDatagram(std::span<const uint8_t> datagram) = 0;
  virtual vantle::util::Status TrySendDatagram(std::span<const uint8_t> datagram) = 0;
  virtual vantle::util::Status SetDatagramReadDeadline(vantle::util::MonoTime t) = 0;
};

// The connection a transport returns: secured, multiplexed, not yet in the swarm.
class CapableConn : public virtual network::MuxedConn,
                    public virtual network::ConnSecurity,
                    public virtual network::ConnMultiaddrs,
                    public virtual network::ConnScoper {
 public:
  // AcceptStreamAsync, the completion form of AcceptStream, is network::MuxedConn's.
  // The transport that made it.
  virtual std::shared_ptr<transport::Transport> Transport() const = 0;
};

// What Transport::Listen returns.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until the next fully upgraded inbound connection; ErrListenerClosed once
  // the listener is closed.
  virtual vantle::util::Result<std::shared_ptr<CapableConn>> Accept() = 0;
  using AcceptDone = std::function<void(vantle::util::Result<std::shared_ptr<CapableConn>>)>;
  // The completion form of Accept: `done` runs once, as a job on `target`, with what
  // Accept would return, or with ctx's Err() when ctx (null: never) ends first. A
  // listener that can wait for its own events overrides it and holds no thread while
  // it waits; this default parks a default-BlockingPool thread in Accept (a
  // connection it accepts after ctx ended is closed; a refusing pool's error goes to
  // `done`). The listener and `target` must outlive the call; Close ends it.
  virtual void AcceptAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                           AcceptDone done);
  virtual manet::NetAddr Addr() const = 0;
  virtual vantle::util::Status Close() = 0;
  virtual multiaddr::Multiaddr Multiaddr() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const multiaddr::Multiaddr& addr) const = 0;
  // Stops the transport; transports without work of their own succeed.
  virtual vantle::util::Status Close() { return {}; }
  // An authenticated, multiplexed connection to that peer.
  virtual vantle::util::Result<std::shared_ptr<CapableConn>> Dial(const vantle::util::ContextPtr& ctx,
                                                                  const multiaddr::Multiaddr& raddr,
                                                                  const peer::ID& p) = 0;
  virtual vantle::util::Result<std::shared_ptr<transport::Listener>> Listen(
      const multiaddr::Multiaddr& laddr) = 0;
  // The multiaddress protocol codes handled; the swarm files the transport under each.
  virtual std::vector<int> Protocols() const = 0;
  // Reaches peers through another peer (the circuit-relay client).
  virtual bool Proxy() const = 0;
};

enum class DialUpdateKind : intptr_t {
  DialFailed = 0,
  DialSuccessful = 1,
  // The raw connection is up and the security and multiplexer handshakes have started.
  UpdateKindHandshakeProgressed = 2,
};
// "DialFailed", "DialSuccessful", "UpdateKindHandshakeProgressed";
// "DialUpdateKind<Unknown-%d>" for any other value.
std::string String(DialUpdateKind k);

// Progress of one dial attempt.
struct DialUpdate {
  DialUpdateKind Kind = DialUpdateKind::DialFailed;
  multiaddr::Multiaddr Addr;
  std::shared_ptr<CapableConn> Conn;  // for a successful dial
  vantle::util::Error Err;            // for a failed one
};
using DialUpdateQueue = vantle::util::Chan<DialUpdate>;

// Offers `u` on `q` without waiting: dropped when nobody can take it now (or q is null).
void OfferDialUpdate(DialUpdateQueue* q, DialUpdate u);

// Optional: dials like Dial and, once the raw connection is up, offers one update of
// kind UpdateKindHandshakeProgressed with only Addr set (OfferDialUpdate).
class DialUpdater {
 public:
  virtual ~DialUpdater() = default;
  virtual vantle::util::Result<std::shared_ptr<CapableConn>> DialWithUpdates(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      DialUpdateQueue* updates) = 0;
};

// Optional: addresses to dial in place of one (e.g. adding a server name).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual vantle::util::Result<std::vector<multiaddr::Multiaddr>> Resolve(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& maddr) = 0;
};

// Optional: true when the swarm must not resolve the address before dialling.
class SkipResolver {
 public:
  virtual ~SkipResolver() = default;
  virtual bool SkipResolve(const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& maddr) = 0;
};

// Optional: listeners of lower orders open first (QUIC answers 1, WebRTC-direct 2).
class ListenOrderer {
 public:
  virtual ~ListenOrderer() = default;
  virtual int ListenOrder() const = 0;
};
// The transport's order; 0 for a transport without the operation.
int ListenOrder(const Transport& t);

// Optional: the transports whose listen addresses carry certificate hashes (WebTransport,
// WebRTC-direct) complete an address of theirs with its hashes; false when they cannot.
class CertHashAdder {
 public:
  virtual ~CertHashAdder() = default;
  virtual std::pair<multiaddr::Multiaddr, bool> AddCertHashes(const multiaddr::Multiaddr& addr) = 0;
};

// Optional, of a network: the transport that listens on one of its listen addresses, or
// null (the swarm has it).
class ListeningTransportFinder {
 public:
  virtual ~ListeningTransportFinder() = default;
  virtual std::shared_ptr<Transport> TransportForListening(const multiaddr::Multiaddr& addr) = 0;
};

// Optional operations of a raw byte-stream connection as the upgrader uses them: a
// connection scope the transport already opened for it, and its statistics, which the
// upgraded connection then reports unchanged.
class RawConnScoper {
 public:
  virtual ~RawConnScoper() = default;
  virtual std::shared_ptr<network::ConnManagementScope> Scope() const = 0;
};
class RawConnStat {
 public:
  virtual ~RawConnStat() = default;
  virtual network::ConnStats Stat() const = 0;
};

// Every Network operation plus registering a transport.
class TransportNetwork : public virtual network::Network {
 public:
  virtual vantle::util::Status AddTransport(std::shared_ptr<Transport> t) = 0;
};

// Secures and multiplexes raw connections.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // `p` is the expected remote for outbound connections and empty for inbound ones;
  // the scope was opened by the caller and belongs to the returned connection on
  // success (the caller releases it on failure).
  virtual vantle::util::Result<std::shared_ptr<CapableConn>> Upgrade(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<Transport> t,
      std::shared_ptr<manet::Conn> maconn, network::Direction dir, const peer::ID& p,
      std::shared_ptr<network::ConnManagementScope> scope) = 0;
  // A listener whose Accept returns upgraded connections.
  virtual std::shared_ptr<Listener> UpgradeListener(std::shared_ptr<Transport> t,
                                                    std::shared_ptr<manet::Listener> raw) = 0;
};

}  // namespace p2p::transport
