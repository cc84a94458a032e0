// Resource accounting: the contract through which every connection and stream is
// admitted, and the null resource manager that admits everything and counts nothing.
//
// Scopes form a tree (system, transient, service, protocol, peer, connection, stream)
// in which each level counts streams, connections, descriptors and memory against its
// limits. Before a connection is dialled or accepted its owner asks OpenConnection
// for a ConnManagementScope; before a stream is opened or accepted, OpenStream for a
// StreamManagementScope. The owner attaches the scope to its peer, protocol and
// service as these become known and ends it with Done exactly once; multiplexers
// reserve their buffers in the peer's scope. A refused OpenConnection drops the
// connection, a failing SetPeer fails the dial or upgrade, a refused OpenStream resets
// an inbound stream with kStreamResourceLimitExceeded and fails an outbound one.
//
// Every operation of the contract is non-blocking and may be called from any thread;
// a management scope is ended by exactly one owner. The null objects hold no state:
// every call is answered the same way at any time, before and after Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::network {

// The usage of one scope.
struct ScopeStat {
  int64_t NumStreamsInbound = 0;
  int64_t NumStreamsOutbound = 0;
  int64_t NumConnsInbound = 0;
  int64_t NumConnsOutbound = 0;
  int64_t NumFD = 0;
  int64_t Memory = 0;
  friend bool operator==(const ScopeStat&, const ScopeStat&) = default;
};

// Priority of a memory reservation: at priority p a reservation may bring the scope's
// use up to (p + 1) / 256 of its limit, so lower values leave head-room for more
// important reservations.
inline constexpr uint8_t kReservationPriorityMedium = 152;  // QUIC and WebRTC windows
inline constexpr uint8_t kReservationPriorityHigh = 203;
inline constexpr uint8_t kReservationPriorityAlways = 255;  // the whole limit
// Whether reserving `size` more bytes on `used` stays within the share of `limit`
// that `priority` may use.
// Inline: every memory reservation of every scope asks it.
inline bool MemoryReservationAllowed(int64_t limit, int64_t used, int64_t size, uint8_t priority) {
  if (size < 0 || used < 0 || limit < 0) return false;
  // limit * (p + 1) / 256 without overflow for any int64 limit.
  const int64_t share = limit / 256 * (priority + 1) + limit % 256 * (priority + 1) / 256;
  return size <= share && used <= share - size;
}

class ResourceScopeSpan;
class PeerScope;
class ProtocolScope;
class ServiceScope;

class ResourceScope {
 public:
  virtual ~ResourceScope() = default;
  // A short-lived child scope whose reservations its Done releases.
  virtual vantle::util::Result<std::shared_ptr<ResourceScopeSpan>> BeginSpan() = 0;
  virtual void ReleaseMemory(int64_t size) = 0;
  virtual vantle::util::Status ReserveMemory(int64_t size, uint8_t priority) = 0;
  virtual ScopeStat Stat() const = 0;
};

class ResourceScopeSpan : public virtual ResourceScope {
 public:
  // Releases everything the span holds; the span is unusable afterwards.
  virtual void Done() = 0;
};

// What Conn::Scope returns.
class ConnScope : public virtual ResourceScope {};

// What the owner of a connection holds.
class ConnManagementScope : public virtual ResourceScopeSpan, public virtual ConnScope {
 public:
  // The peer's scope once SetPeer succeeded; null before.
  virtual std::shared_ptr<network::PeerScope> PeerScope() const = 0;
  // Attaches the connection to its peer once the handshake identified it; fails when
  // the peer's limits refuse it.
  virtual vantle::util::Status SetPeer(const peer::ID& p) = 0;
};

// What Stream::Scope returns.
class StreamScope : public virtual ResourceScope {
 public:
  virtual vantle::util::Status SetService(const std::string& name) = 0;
};

// What the owner of a stream holds.
class StreamManagementScope : public virtual ResourceScopeSpan, public virtual StreamScope {
 public:
  virtual std::shared_ptr<network::PeerScope> PeerScope() const = 0;
  virtual std::shared_ptr<network::ProtocolScope> ProtocolScope() const = 0;
  virtual std::shared_ptr<network::ServiceScope> ServiceScope() const = 0;
  // Attaches the stream to its negotiated protocol.
  virtual vantle::util::Status SetProtocol(const ProtocolID& proto) = 0;
};

class PeerScope : public virtual ResourceScope {
 public:
  virtual peer::ID Peer() const = 0;
};

class ProtocolScope : public virtual ResourceScope {
 public:
  virtual ProtocolID Protocol() const = 0;
};

class ServiceScope : public virtual ResourceScope {
 public:
  virtual std::string Name() const = 0;
};

template <class S>
using ScopeFunc = std::function<vantle::util::Status(S&)>;

class ResourceManager {
 public:
  virtual ~ResourceManager() = default;
  // Stops the manager's background work.
  virtual vantle::util::Status Close() = 0;
  // Admits a new connection before it is dialled or accepted; the caller owns the
  // scope and calls Done exactly once. The scope starts without a peer.
  virtual vantle::util::Result<std::shared_ptr<ConnManagementScope>> OpenConnection(
      Direction dir, bool usefd, const multiaddr::Multiaddr& remote) = 0;
  // Admits a new stream to or from the peer; a refusal leaves nothing reserved.
  virtual vantle::util::Result<std::shared_ptr<StreamManagementScope>> OpenStream(
      const peer::ID& p, Direction dir) = 0;
  // Each runs `f` on the named scope and returns its result.
  virtual vantle::util::Status ViewPeer(const peer::ID& p, const ScopeFunc<network::PeerScope>& f) = 0;
  virtual vantle::util::Status ViewProtocol(const ProtocolID& proto,
                                            const ScopeFunc<network::ProtocolScope>& f) = 0;
  virtual vantle::util::Status ViewService(const std::string& name,
                                           const ScopeFunc<network::ServiceScope>& f) = 0;
  virtual vantle::util::Status ViewSystem(const ScopeFunc<ResourceScope>& f) = 0;
  // Connections and streams not yet attached to a peer or protocol.
  virtual vantle::util::Status ViewTransient(const ScopeFunc<ResourceScope>& f) = 0;
};

// The texts of the counting resource manager's attach refusals.
extern const vantle::util::Error& ErrConnScopeAttached;    // "connection scope already attached to a peer"
extern const vantle::util::Error& ErrStreamScopeAttached;  // "stream scope already attached to a protocol"
// "stream scope already attached to a service"
extern const vantle::util::Error& ErrStreamScopeServiceAttached;
// "stream scope not attached to a protocol": SetService before SetProtocol.
extern const vantle::util::Error& ErrStreamScopeNoProtocol;

// Implements every scope interface; every instance is interchangeable with every other.
class NullScope final : public ConnManagementScope,
                        public StreamManagementScope,
                        public network::PeerScope,
                        public network::ProtocolScope,
                        public network::ServiceScope {
 public:
  // The one shared instance.
  static std::shared_ptr<NullScope> Get();

  vantle::util::Result<std::shared_ptr<ResourceScopeSpan>> BeginSpan() override;
  void ReleaseMemory(int64_t) override {}
  vantle::util::Status ReserveMemory(int64_t, uint8_t) override { return {}; }
  ScopeStat Stat() const override { return {}; }
  void Done() override {}
  std::shared_ptr<network::PeerScope> PeerScope() const override;
  std::shared_ptr<network::ProtocolScope> ProtocolScope() const override;
  std::shared_ptr<network::ServiceScope> ServiceScope() const override;
  vantle::util::Status SetPeer(const peer::ID&) override { return {}; }
  vantle::util::Status SetProtocol(const ProtocolID&) override { return {}; }
  vantle::util::Status SetService(const std::string&) override { return {}; }
  peer::ID Peer() const override { return {}; }
  ProtocolID Protocol() const override { return {}; }
  std::string Name() const override { return {}; }
};

// Admits everything: every Open returns the null scope, every View runs its function
// once on the null scope. The one the overlay nodes run with, and what the swarm, the
// upgrader and the transports fall back to when given no manager.
class NullResourceManager final : public ResourceManager {
 public:
  // The one shared instance.
  static std::shared_ptr<NullResourceManager> Get();

  vantle::util::Status Close() override { return {}; }
  vantle::util::Result<std::shared_ptr<ConnManagementScope>> OpenConnection(
      Direction, bool, const multiaddr::Multiaddr&) override;
  vantle::util::Result<std::shared_ptr<StreamManagementScope>> OpenStream(const peer::ID&,
                                                                          Direction) override;
  vantle::util::Status ViewPeer(const peer::ID&, const ScopeFunc<network::PeerScope>& f) override;
  vantle::util::Status ViewProtocol(const ProtocolID&, const ScopeFunc<network::ProtocolScope>& f) override;
  vantle::util::Status ViewService(const std::string&, const ScopeFunc<network::ServiceScope>& f) override;
  vantle::util::Status ViewSystem(const ScopeFunc<ResourceScope>& f) override;
  vantle::util::Status ViewTransient(const ScopeFunc<ResourceScope>& f) override;
};

}  // namespace p2p::network
