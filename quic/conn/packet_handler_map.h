// The packet handler map: the routing table of one shared UDP socket.
//
// It maps every connection ID the local side issued to the handler of its packets (a
// live connection, or the closed-connection handler that answers for an ended one),
// and every stateless reset token a peer issued to the connection it belongs to.
// Retired IDs and the IDs of closed connections stay routed for 5 seconds; those
// deletions run on one timer of the process's TimerService. A closed connection that
// sent CONNECTION_CLOSE repeats it for the 1st, 2nd, 4th, 8th, ... packet it gets.
//
// Reset tokens are secrets (RFC 9000 section 10.3): they are looked up by a hash keyed
// with a per-process random key and compared in constant time, and never logged.
// Connection IDs are hashed with the same keyed hash, so a peer choosing IDs cannot
// degrade the table.
//
// Thread safety: every operation may be called from any thread. The tables sit behind
// mutexes (the connection IDs in 16 shards) that are never held while a handler is
// called. Get and GetByResetToken return the handler, which the caller calls after the
// lookup; they do not allocate.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/job.h"
#include "util/timer_service.h"
#include "quic/conn/params.h"
#include "quic/conn/received_packet.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/internal/utils/log.h"

namespace quic {

// What the map routes packets to (a connection, or a closed-connection handler).
class packetHandler {
 public:
  virtual ~packetHandler() = default;
  // Closes with this transport error code (the server refuses with CONNECTION_REFUSED).
  virtual void closeWithTransportError(qerr::TransportErrorCode code) = 0;
  // Closes at once without sending anything. Runs as a job on the map's executor
  // when the map closes: it must start the teardown and return, never wait for it.
  virtual void destroy(vantle::util::Error err) = 0;
  // Takes one received packet (and its buffer).
  virtual void handlePacket(receivedPacket p) = 0;
  // Takes several datagrams of one burst, in order (a connection queues them under one
  // lock and wakes once).
  virtual void handlePackets(std::span<receivedPacket> ps) {
    for (auto& p : ps) handlePacket(std::move(p));
  }
};

// A CONNECTION_CLOSE datagram to send (again) to addr, from the local address in info.
struct closePacket {
  std::shared_ptr<const std::vector<uint8_t>> payload;
  sockaddr_storage addr{};
  packetInfo info;
};
// Queues a datagram on the socket without waiting (the Transport's close queue).
using enqueueClosePacketFunc = std::function<void(closePacket)>;

// The part of the map that connections use.
class connRunner {
 public:
  virtual ~connRunner() = default;
  // False (and nothing changed) when the ID is already routed.
  virtual bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  // Inserts or overwrites the token's entry.
  virtual void AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) = 0;
  virtual void Remove(const protocol::ConnectionID& id) = 0;
  virtual void RemoveResetToken(const protocol::StatelessResetToken& token) = 0;
  // Points every ID at one closed-connection handler for 5 s: one that repeats
  // connClose when given, else one that absorbs packets silently. The retired IDs
  // that still route to the same connection get that handler too, for the rest of
  // their time, so that they no longer keep the closed connection alive.
  virtual void ReplaceWithClosed(std::span<const protocol::ConnectionID> ids,
                                 std::shared_ptr<const std::vector<uint8_t>> connClose,
                                 std::span<const protocol::ConnectionID> retired) = 0;
  // Keeps the ID routed for 5 s more, then deletes it.
  virtual void Retire(const protocol::ConnectionID& id) = 0;
};

// What the Transport and the server hold.
class packetHandlerManager : public connRunner {
 public:
  // Registers a new server connection under the client's destination ID and its own
  // first ID. False (nothing added) when either is routed already.
  virtual bool AddWithConnID(const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& newConnID,
                             std::shared_ptr<packetHandler> h) = 0;
  // Destroys every registered handler with err (once per handler, in parallel) and
  // returns when all destroy calls have returned. Later calls do nothing. Must not
  // be called from a job of the map's executor.
  virtual void Close(vantle::util::Error err) = 0;
  // The handler, or null.
  virtual std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) = 0;
  virtual std::shared_ptr<packetHandler> GetByResetToken(const protocol::StatelessResetToken& token) = 0;
};

// Table keys with their keyed hash (SipHash-2-4 under a per-process random key),
// computed once, outside the table's lock. Tokens compare in constant time.
struct hashedConnID {
  explicit hashedConnID(const protocol::ConnectionID& id);
  protocol::ConnectionID id;
  size_t hash;
  friend bool operator==(const hashedConnID& a, const hashedConnID& b) { return a.id == b.id; }
};
struct hashedResetToken {
  explicit hashedResetToken(const protocol::StatelessResetToken& token);
  protocol::StatelessResetToken token;
  size_t hash;
  friend bool operator==(const hashedResetToken& a, const hashedResetToken& b) noexcept;
};
struct precomputedHash {
  template <class K>
  size_t operator()(const K& k) const noexcept {
    return k.hash;
  }
};

struct packetHandlerMapOptions {
  // Where the deletion timer and the usage line run; null: the process's service.
  vantle::util::TimerService* timers = nullptr;
  // Where expiries and Close's destroy jobs run; null: the process's executor.
  vantle::util::JobTarget* jobs = nullptr;
  std::chrono::nanoseconds deleteRetiredConnsAfter = kRetiredConnIDLifetime;
};

class packetHandlerMap final : public packetHandlerManager, public std::enable_shared_from_this<packetHandlerMap> {
 public:
  bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) override;
  bool AddWithConnID(const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& newConnID,
                     std::shared_ptr<packetHandler> h) override;
  void AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) override;
  void Close(vantle::util::Error err) override;
  std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) override;
  std::shared_ptr<packetHandler> GetByResetToken(const protocol::StatelessResetToken& token) override;
  void Remove(const protocol::ConnectionID& id) override;
  void RemoveResetToken(const protocol::StatelessResetToken& token) override;
  void ReplaceWithClosed(std::span<const protocol::ConnectionID> ids,
                         std::shared_ptr<const std::vector<uint8_t>> connClose,
                         std::span<const protocol::ConnectionID> retired) override;
  void Retire(const protocol::ConnectionID& id) override;

  // Table sizes, for the usage line and tests.
  size_t NumConnIDs();
  size_t NumResetTokens();

 private:
  friend std::shared_ptr<packetHandlerMap> newPacketHandlerMap(enqueueClosePacketFunc, utils::Logger,
                                                               packetHandlerMapOptions);
  struct pendingDeletion {
    vantle::util::MonoTime due;
    std::vector<protocol::ConnectionID> ids;
    bool closedConn;  // from ReplaceWithClosed (else from Retire)
  };
  // The connection IDs are spread over shards by their keyed hash, each with its own
  // mutex, so that lookups from several threads rarely meet on one lock.
  static constexpr int kShardBits = 4;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  struct alignas(64) shard {
    std::mutex mu;
    std::unordered_map<hashedConnID, std::shared_ptr<packetHandler>, precomputedHash> handlers;
  };

  packetHandlerMap(enqueueClosePacketFunc enqueueClosePacket, utils::Logger logger, packetHandlerMapOptions opts);
  void start();
  shard& shardOf(const hashedConnID& k) { return shards_[k.hash >> (sizeof(size_t) * 8 - kShardBits)]; }
  void scheduleDeletion(std::vector<protocol::ConnectionID> ids, bool closedConn);
  void deleteDue();
  void logUsage();

  std::array<shard, kShards> shards_;

  std::mutex tokenMu_;  // guards resetTokens_
  std::unordered_map<hashedResetToken, std::shared_ptr<packetHandler>, precomputedHash> resetTokens_;

  std::mutex stateMu_;  // guards the fields below; never held while a shard's mutex is taken
  bool closed_ = false;
  // Deadlines only grow (one fixed delay), so the queue is in deadline order.
  std::deque<pendingDeletion> deletions_;
  bool lastUsageWasEmpty_ = false;

  const enqueueClosePacketFunc enqueueClosePacket_;
  const utils::Logger logger_;
  vantle::util::TimerService& timers_;
  vantle::util::JobTarget& jobs_;
  const std::chrono::nanoseconds deleteRetiredConnsAfter_;
  vantle::util::Timer deleteTimer_;
  vantle::util::Timer usageTimer_;
};

std::shared_ptr<packetHandlerMap> newPacketHandlerMap(enqueueClosePacketFunc enqueueClosePacket, utils::Logger logger,
                                                      packetHandlerMapOptions opts = {});

// The handler of a connection closed by the local side: repeats its CONNECTION_CLOSE
// datagram to the sender of the 1st, 2nd, 4th, 8th, ... packet it receives.
class closedLocalConn final : public packetHandler {
 public:
  closedLocalConn(std::function<void(const sockaddr_storage&, const packetInfo&)> sendPacket, utils::Logger logger)
      : sendPacket_(std::move(sendPacket)), logger_(std::move(logger)) {}
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(vantle::util::Error) override {}
  void handlePacket(receivedPacket p) override;

 private:
  std::atomic<uint32_t> counter_{0};
  const std::function<void(const sockaddr_storage&, const packetInfo&)> sendPacket_;
  const utils::Logger logger_;
};

// The handler of a connection closed by the peer: absorbs packets silently.
class closedRemoteConn final : public packetHandler {
 public:
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(vantle::util::Error) override {}
  void handlePacket(receivedPacket) override {}
};

}  // namespace quic
