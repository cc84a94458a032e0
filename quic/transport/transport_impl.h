// transportImpl: the state of a Transport once it is set up (internal to
// quic/transport). The public Transport is a handle on it; package-level dial and
// listen functions make single-use ones directly.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "util/chan.h"
#include "util/context.h"
#include "util/executor.h"
#include "quic/conn/packet_handler_map.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/connection/connection.h"
#include "quic/internal/utils/log.h"
#include "quic/sys/raw_conn.h"
#include "quic/sys/send_conn.h"
#include "quic/transport/job_queue.h"
#include "quic/transport/server_internal.h"

namespace quic {

struct transportSettings {
  std::shared_ptr<packetSocket> conn;
  int connectionIDLength = 0;
  std::shared_ptr<protocol::ConnectionIDGenerator> connectionIDGenerator;
  std::optional<StatelessResetKey> statelessResetKey;
  std::optional<handshake::TokenProtectorKey> tokenGeneratorKey;
  std::chrono::nanoseconds maxTokenAge{0};
  bool disableVersionNegotiationPackets = false;
  std::function<bool(const sockaddr_storage&)> verifySourceAddress;
  std::function<vantle::util::ContextPtr(const vantle::util::ContextPtr&)> connContext;
  std::shared_ptr<logging::Tracer> tracer;
  // The Transport made the socket itself and closes it.
  bool createdConn = false;
  // Made for one listener or one dialed connection by a package-level function.
  bool isSingleUse = false;
};

class transportImpl : public std::enable_shared_from_this<transportImpl> {
 public:
  static std::shared_ptr<transportImpl> Create(transportSettings s);
  ~transportImpl();
  transportImpl(const transportImpl&) = delete;
  transportImpl& operator=(const transportImpl&) = delete;

  // Sets up once (the first caller's flag decides); every call returns the outcome.
  vantle::util::Status init(bool allowZeroLengthConnIDs);
  vantle::util::Result<std::shared_ptr<baseServer>> createServer(std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                 const Config* config, bool allow0RTT);
  vantle::util::Result<std::shared_ptr<quicConn>> dial(const vantle::util::ContextPtr& ctx,
                                                       const sockaddr_storage& addr, std::string_view host,
                                                       std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                       const Config* config, bool use0RTT);
  vantle::util::Result<size_t> WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr);
  vantle::util::Result<std::pair<size_t, sockaddr_storage>> ReadNonQUICPacket(const vantle::util::ContextPtr& ctx,
                                                                               std::span<uint8_t> buf);
  vantle::util::Status Close();

  // For tests and benchmarks.
  std::shared_ptr<packetHandlerMap> handlerMapForTesting() const { return handlerMap_; }
  std::shared_ptr<baseServer> serverForTesting();

 private:
  explicit transportImpl(transportSettings s);

  vantle::util::Status doInit(bool allowZeroLengthConnIDs);
  void closeServer();
  void close(vantle::util::Error cause);
  // Close on a thread of its own (from a connection's end, which runs on an executor job).
  void closeAsync();
  void waitForReadThread();
  vantle::util::Result<std::shared_ptr<quicConn>> doDial(const vantle::util::ContextPtr& ctx,
                                                         std::shared_ptr<sendConn> sc,
                                                         std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                         std::shared_ptr<const Config> config, bool use0RTT);

  // ---- read thread ----
  void listen();
  void handlePacket(receivedPacket&& p);
  // Hands the burst gathered for one connection over in one call.
  void flushBurst();
  bool maybeHandleStatelessReset(std::span<const uint8_t> data);
  void handleNonQUICPacket(receivedPacket&& p);
  // ---- send task ----
  void sendStatelessReset(receivedPacket&& p);
  void enqueueClosePacket(closePacket p);
  void dropped(const sockaddr_storage& addr, size_t size, logging::PacketDropReason r) const;

  const transportSettings s_;
  const utils::Logger logger_;

  std::once_flag initOnce_;
  vantle::util::Error initErr_;  // written once, inside initOnce_

  // Set by init; constant afterwards.
  std::shared_ptr<rawConn> conn_;
  std::shared_ptr<packetHandlerMap> handlerMap_;
  int connIDLen_ = 0;
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator_;
  std::shared_ptr<statelessResetter> statelessResetter_;
  handshake::TokenProtectorKey tokenGeneratorKey_{};
  std::shared_ptr<vantle::util::SerialQueue> sendTask_;
  std::shared_ptr<boundedJobQueue<closePacket>> closeQueue_;
  std::shared_ptr<boundedJobQueue<receivedPacket>> statelessResetQueue_;
  std::unique_ptr<vantle::util::Chan<receivedPacket>> nonQUICPackets_;
  std::atomic<bool> readingNonQUICPackets_{false};
  // Done when the read thread has ended.
  vantle::util::ContextPtr listening_;
  vantle::util::CancelFunc stopListening_;
  std::thread readThread_;
  std::mutex joinMu_;
  // Read thread only: consecutive datagrams already read for one connection ID, handed
  // to its handler together (one look-up, one lock, one wake-up for the run).
  std::vector<receivedPacket> burst_;
  std::shared_ptr<packetHandler> burstHandler_;
  protocol::ConnectionID burstID_;

  // Guards server_, closeErr_ and the registration of dialed connections.
  std::mutex mutex_;
  std::shared_ptr<baseServer> server_;
  vantle::util::Error closeErr_;
};

// The server name a dial's TLS configuration gets when it has none: the IP of a
// numeric address (host empty), else the host part of "host[:port]".
void setTLSConfigServerName(handshake::TLSConfig& tls, const sockaddr_storage& addr, std::string_view host);

}  // namespace quic
