// baseServer: the server of one Transport (internal to quic/transport).
//
// All work on received packets runs on one serial queue of the shared Executor (the
// server's "packet task": admission, 0-RTT queues, creation of connections); every
// datagram the server sends without a connection is built and written on a second one
// (the "reply task"), fed by small queues that drop instead of waiting. Each new
// connection is watched until it is ready for the accept queue by callbacks on its
// readiness events, not by a task of its own.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "util/chan.h"
#include "util/context.h"
#include "util/error.h"
#include "util/executor.h"
#include "quic/conn/config.h"
#include "quic/conn/packet_handler_map.h"
#include "quic/conn/received_packet.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/connection/connection.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/connection_tracer.h"
#include "quic/sys/raw_conn.h"
#include "quic/transport/job_queue.h"

namespace quic {

// A packet waiting for a reply, with the parsed long header of its first packet.
struct rejectedPacket {
  receivedPacket packet;
  wire::Header hdr;
};

struct serverOptions {
  std::shared_ptr<rawConn> conn;
  std::shared_ptr<packetHandlerManager> connHandler;
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<quic::statelessResetter> statelessResetter;
  std::function<vantle::util::ContextPtr(const vantle::util::ContextPtr&)> connContext;
  std::shared_ptr<const handshake::TLSConfig> tlsConf;
  std::shared_ptr<const Config> config;  // defaulted
  std::shared_ptr<logging::Tracer> tracer;
  std::function<void()> onClose;
  handshake::TokenProtectorKey tokenGeneratorKey{};
  std::chrono::nanoseconds maxTokenAge{0};  // 0: 24 hours
  std::function<bool(const sockaddr_storage&)> verifySourceAddress;
  bool acceptEarlyConns = false;
  bool disableVersionNegotiation = false;
};

// The next ConnectionTracingID (process-wide, from 1).
uint64_t nextConnectionTracingID();

class baseServer : public std::enable_shared_from_this<baseServer> {
 public:
  // Starts the packet and reply tasks.
  static std::shared_ptr<baseServer> newServer(serverOptions opts);
  ~baseServer();

  // Called by the Transport's read thread; never waits.
  void handlePacket(receivedPacket p);
  // Closes once: stops the packet task, calls onClose when notify, refuses every
  // handshake in progress, then releases waiting Accept calls. Blocks until the packet
  // task has stopped: call it from an application thread or the read thread, never
  // from an executor job.
  void close(vantle::util::Error err, bool notify);

  // Waits for the next queued connection (see Listener::Accept).
  vantle::util::Result<std::shared_ptr<quicConn>> accept(const vantle::util::ContextPtr& ctx);
  sockaddr_storage Addr() const { return conn_->LocalAddr(); }

  // Connections created and not yet ready for the accept queue (tests).
  std::size_t handshakingCount() const;
  // Connections whose handshake has neither completed nor ended.
  std::size_t halfOpenCount() const;

 private:
  struct zeroRTTQueue {
    std::vector<receivedPacket> packets;
    vantle::util::MonoTime expiration{};
  };
  struct pendingHandshake {
    std::weak_ptr<quicConn> conn;
  };
  // What one source address holds of the half-open places.
  struct sourceShare {
    std::size_t unproven = 0;
    std::size_t proven = 0;
  };
  struct halfOpenEntry {
    std::string source;  // the address without its port
    bool proven = false;
  };

  explicit baseServer(serverOptions opts);
  void start();

  // ---- packet task ----
  void run(receivedPacket&& p);
  bool handlePacketImpl(receivedPacket& p);
  bool handle0RTTPacket(receivedPacket& p);
  void cleanupZeroRTTQueues(vantle::util::MonoTime now);
  vantle::util::Status handleInitialImpl(receivedPacket& p, wire::Header& hdr);
  bool validateToken(const handshake::Token& token, const sockaddr_storage& addr,
                     const std::shared_ptr<const Config>& config) const;
  vantle::util::ContextPtr makeConnContext(vantle::util::CancelFunc& cancel);
  // Whether the source's share lets a connection of this kind in now.
  bool withinSourceShare(const std::string& source, bool proven) const;
  void handleNewConn(const std::shared_ptr<quicConn>& conn, uint64_t id, halfOpenEntry entry);
  void finishHandshake(uint64_t id, bool ready);
  void finishHalfOpen(uint64_t id);

  // ---- reply task ----
  void sendRetry(rejectedPacket&& p);
  void maybeSendInvalidToken(rejectedPacket&& p);
  void sendConnectionRefused(rejectedPacket&& p);
  vantle::util::Status sendError(const rejectedPacket& p, qerr::TransportErrorCode code);
  void maybeSendVersionNegotiationPacket(receivedPacket&& p);
  vantle::util::Result<size_t> writeReply(std::span<const uint8_t> b, const receivedPacket& p);

  void dropped(const receivedPacket& p, logging::PacketType t, logging::PacketDropReason r) const;
  void refuse(std::shared_ptr<boundedJobQueue<rejectedPacket>>& q, receivedPacket& p, wire::Header& hdr);

  const serverOptions opts_;
  const std::shared_ptr<const Config> config_;
  const std::shared_ptr<rawConn> conn_;
  const std::shared_ptr<handshake::TokenGenerator> tokenGenerator_;
  const std::chrono::nanoseconds maxTokenAge_;
  const utils::Logger logger_;

  std::shared_ptr<vantle::util::SerialQueue> packetTask_;
  std::shared_ptr<vantle::util::SerialQueue> replyTask_;
  std::shared_ptr<boundedJobQueue<receivedPacket>> receivedPackets_;
  std::shared_ptr<boundedJobQueue<receivedPacket>> versionNegotiationQueue_;
  std::shared_ptr<boundedJobQueue<rejectedPacket>> invalidTokenQueue_;
  std::shared_ptr<boundedJobQueue<rejectedPacket>> connectionRefusedQueue_;
  std::shared_ptr<boundedJobQueue<rejectedPacket>> retryQueue_;

  // Packet task only.
  std::unordered_map<protocol::ConnectionID, zeroRTTQueue> zeroRTTQueues_;
  vantle::util::MonoTime nextZeroRTTCleanup_{};

  // Set once the server closes (closeMx_); read without the lock by the tasks.
  std::atomic<bool> closing_{false};
  std::mutex closeMx_;
  vantle::util::Error closeErr_;  // guarded by closeMx_

  // Connections by a server-local number: those not yet handed to the accept queue,
  // and those whose handshake has not completed (the half-open ones the cap counts).
  mutable std::mutex handshakeMu_;
  std::unordered_map<uint64_t, pendingHandshake> handshaking_;  // guarded by handshakeMu_
  std::unordered_map<uint64_t, halfOpenEntry> halfOpen_;       // guarded by handshakeMu_
  std::unordered_map<std::string, sourceShare> halfOpenBySource_;  // guarded by handshakeMu_
  bool refusing_ = false;                                      // guarded by handshakeMu_; set by close
  uint64_t nextHandshakeID_ = 0;                               // packet task only

  vantle::util::Chan<std::shared_ptr<quicConn>> connQueue_;
};

}  // namespace quic
