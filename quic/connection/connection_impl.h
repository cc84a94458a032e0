// The connection record and its internals, shared by the connection's source files
// (construction, event loop, receive path, frame dispatch, close, send path, API).
// Not a public header: include connection.h.
//
// Threads: everything not marked otherwise runs on the connection's serial queue
// (queue_). Touched from other threads: receivedPackets_ (receivedPacketMx_), the
// wake-up flags (atomics), closeErr_ (closeMx_), connState_ (connStateMutex_),
// peerParams_ (peerParamsMx_), currentMTUEstimate_ and peerMaxDatagramFrameSize_
// (atomics), and the components that guard themselves (streams map, framer,
// datagram queue).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/executor.h"
#include "util/timer_service.h"
#include "quic/conn/conn_id_generator.h"
#include "quic/conn/conn_id_manager.h"
#include "quic/conn/crypto_stream.h"
#include "quic/conn/datagram_queue.h"
#include "quic/conn/framer.h"
#include "quic/conn/retransmission_queue.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/connection/connection.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/utils/ringbuffer/ringbuffer.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/utils/timer.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/logging/connection_tracer.h"
#include "quic/packing/mtu_discoverer.h"
#include "quic/packing/packet_logging.h"
#include "quic/packing/packet_packer.h"
#include "quic/packing/packet_unpacker.h"
#include "quic/packing/path_manager.h"
#include "quic/streams/streams_map.h"
#include "quic/sys/send_conn.h"

namespace quic {

struct connBatchPacker;

namespace testing {
struct connectionAccess;  // defined in the test-only library quic_connection_testing
}

using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Status;

// The largest CRYPTO frame of post-handshake data (session tickets).
inline constexpr protocol::ByteCount kMaxPostHandshakeCryptoFrameSize = 1000;

// The max_datagram_frame_size announced when datagrams are enabled, and the largest
// DATAGRAM frame accepted (type byte, length field and data).
inline constexpr protocol::ByteCount kMaxDatagramFrameSize = 16383;

// The send-immediately value: a fixed point 42 ms after the zero time, before every
// real clock reading, never a real deadline.
inline constexpr MonoTime kSendImmediately = MonoTime{} + std::chrono::milliseconds(42);

// Payload bound of a DATAGRAM frame in a packet of the given size: 1 type byte, the
// longest (20-byte) connection ID and the 16-byte AEAD tag.
inline constexpr protocol::ByteCount estimateMaxPayloadSize(protocol::ByteCount packetSize) {
  return packetSize - 37;
}

// Largest DATAGRAM payload (with a length field) under the peer's frame-size limit.
int64_t maxDatagramPayloadUnderLimit(int64_t peerLimit);

// The one timer of a connection; `last` keeps ACK and loss deadlines strictly
// increasing so that one that fired but could not be acted on does not fire again.
// `last` is the deadline that fired, not the one armed when the loop handles the
// expiry: the loop may re-arm the timer in between, and a later deadline taken for
// `last` would hide every ACK and loss deadline before it (a lost probe timeout).
class connectionTimer {
 public:
  connectionTimer(vantle::util::TimerService& svc, std::shared_ptr<vantle::util::JobTarget> target,
                  vantle::util::Job onExpiry)
      : timer_(svc, std::move(target), [this, f = std::move(onExpiry)]() mutable {
          fired_ = timer_.Deadline();
          f();
        }) {}
  void SetTimer(MonoTime idleOrKeepAlive, MonoTime ackAlarm, MonoTime lossTime, MonoTime pacing);
  // The loop handled the last expiry.
  void SetRead();
  void Stop() { timer_.Stop(); }
  MonoTime Deadline() const { return timer_.Deadline(); }

 private:
  utils::Timer timer_;
  MonoTime fired_{};  // the deadline of the last expiry; a re-arming drops a pending one first
  MonoTime last_{};
};

class connection final : public quicConn, public streamSender, public std::enable_shared_from_this<connection> {
 public:
  struct serverArgs;
  struct clientArgs;
  static std::shared_ptr<connection> newServer(serverArgs a);
  static std::shared_ptr<connection> newClient(clientArgs a);
  ~connection() override;

  // ---- Connection / EarlyConnection (api.cpp) ----
  vantle::util::Result<std::shared_ptr<Stream>> AcceptStream(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<std::shared_ptr<Stream>> TryAcceptStream() override;
  void NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) override;
  Status CloseWithError(qerr::ApplicationErrorCode code, const std::string& message) override;
  quic::ConnectionState ConnectionState() override;
  vantle::util::ContextPtr Context() const override { return ctx_; }
  vantle::util::ContextPtr HandshakeComplete() const override { return handshakeCompleteCtx_; }
  sockaddr_storage LocalAddr() const override;
  vantle::util::Result<std::shared_ptr<Connection>> NextConnection(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<std::shared_ptr<Stream>> OpenStream() override;
  vantle::util::Result<std::shared_ptr<Stream>> OpenStreamSync(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  vantle::util::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const vantle::util::ContextPtr& ctx) override;
  vantle::util::Result<std::vector<uint8_t>> ReceiveDatagram(const vantle::util::ContextPtr& ctx) override;
  sockaddr_storage RemoteAddr() const override;
  Status SendDatagram(std::span<const uint8_t> payload) override;
  Status TrySendDatagram(std::span<const uint8_t> payload) override;
  vantle::util::Result<vantle::util::Buffer> TryReceiveDatagram() override;
  void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) override;

  // ---- quicConn / packetHandler ----
  void closeWithTransportError(qerr::TransportErrorCode code) override;  // close.cpp
  void destroy(Error err) override;                                      // close.cpp
  vantle::util::ContextPtr earlyConnReady() const override { return earlyConnReadyCtx_; }
  void handlePacket(receivedPacket p) override;                          // receive.cpp
  void handlePackets(std::span<receivedPacket> ps) override;             // receive.cpp
  void run(std::function<void(Error)> onDone) override;                  // run_loop.cpp
  void runHere(std::function<void(Error)> onDone) override;              // run_loop.cpp

  // ---- streamSender (api.cpp) ----
  void onHasConnectionData() override;
  void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) override;
  void onHasStreamData(protocol::StreamID id, std::shared_ptr<sendStreamI> stream) override;
  void onStreamCompleted(protocol::StreamID id) override;

 private:
  // Tests and fuzzers that forge the peer's packets read the crypto setup through it.
  friend struct testing::connectionAccess;
  friend struct connBatchPacker;

  connection() = default;

  // ---- construction (connection.cpp) ----
  void preSetup(protocol::Version version);
  wire::TransportParameters ownTransportParameters(const protocol::ConnectionID& srcConnID) const;
  void makeConnIDManager(const protocol::ConnectionID& destConnID);
  void makeConnIDGenerator(const protocol::ConnectionID& srcConnID,
                           std::optional<protocol::ConnectionID> initialClientDestConnID,
                           std::shared_ptr<protocol::ConnectionIDGenerator> gen);
  void makePacker(const protocol::ConnectionID& srcConnID, std::shared_ptr<cryptoStream> oneRTT);
  std::shared_ptr<flowcontrol::StreamFlowController> newFlowController(protocol::StreamID id);

  // ---- event loop (run_loop.cpp) ----
  enum class step { Stop, Wait, Tail, Restart };
  void wake();
  // As wake, but an idle loop runs at once on the calling thread (lent to the
  // connection's queue): a datagram sent or a packet read on an idle link then needs no
  // worker to be woken. For callers that hold no lock and never run on the loop.
  void wakeHere();
  // wakeHere for a lone 1-RTT packet of an established connection, else wake.
  void wakeForReceived(size_t packets, bool oneRTT);
  bool wakeUpPending() const;  // an event that wake() announced and the loop has not taken
  void start(std::function<void(Error)> onDone, bool here);  // run and runHere
  void loopJob();
  step loopHead();
  step resumeFromWait();
  step loopTail();
  void maybeResetTimer();
  MonoTime idleStart() const;
  MonoTime nextIdleTimeoutTime() const;
  MonoTime nextKeepAliveTime() const;
  void failToStart(Error err);
  void startTeardown();
  void finishTeardown(closeError ce);
  void releaseReceivedPackets();
  Status handleHandshakeComplete(MonoTime now);
  Status handleHandshakeConfirmed(MonoTime now);
  MonoTime now() const { return clock_->Now(); }
  bool onQueue() const { return queue_->IsCurrent(); }

  // ---- receive path (receive.cpp) ----
  vantle::util::Result<bool> handlePackets();
  vantle::util::Result<bool> handleOnePacket(receivedPacket p);
  vantle::util::Result<bool> handleLongHeaderPacket(receivedPacket p, wire::Header& hdr);
  vantle::util::Result<bool> handleShortHeaderPacket(receivedPacket p);
  Status handleUnpackedLongHeaderPacket(unpackedPacket& packet, protocol::ECN ecn, MonoTime rcvTime,
                                        protocol::ByteCount size);
  vantle::util::Result<bool> handleUnpackedShortHeaderPacket(const protocol::ConnectionID& destConnID,
                                                             const unpackedShortHeaderPacket& p, protocol::ECN ecn,
                                                             MonoTime rcvTime, protocol::ByteCount size);
  vantle::util::Result<bool> handleUnpackError(const Error& err, receivedPacket& p, logging::PacketType pt);
  bool handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data, MonoTime rcvTime);
  void handleVersionNegotiationPacket(const receivedPacket& p);
  void tryQueueingUndecryptablePacket(receivedPacket p, logging::PacketType pt);  // api.cpp
  void dropped(logging::PacketType t, protocol::PacketNumber pn, protocol::ByteCount size,
               logging::PacketDropReason r) const;

  // ---- frames (frames.cpp) ----
  struct framesResult {
    bool ackEliciting = false;
    bool nonProbing = false;
  };
  using frameLogger = std::function<void(const logging::Frames&)>;
  vantle::util::Result<framesResult> handleFrames(std::span<const uint8_t> payload,
                                                  const protocol::ConnectionID& destConnID,
                                                  protocol::EncryptionLevel level, const frameLogger* log,
                                                  MonoTime rcvTime);
  Status handleFrame(wire::Frame& f, protocol::EncryptionLevel level, const protocol::ConnectionID& destConnID,
                     MonoTime rcvTime);
  Status handleCryptoFrame(wire::CryptoFrame& f, protocol::EncryptionLevel level, MonoTime rcvTime);
  Status handleStreamFrame(wire::StreamFramePtr f, MonoTime rcvTime);
  Status deliverStreamFrames();
  Status handleResetStreamFrame(const wire::ResetStreamFrame& f, MonoTime rcvTime);
  Status handleStopSendingFrame(const wire::StopSendingFrame& f);
  Status handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f);
  Status handlePathResponseFrame(const wire::PathResponseFrame& f);
  Status handleNewTokenFrame(const wire::NewTokenFrame& f);
  Status handleAckFrame(const wire::AckFrame& f, protocol::EncryptionLevel level, MonoTime rcvTime);
  Status handleDatagramFrame(wire::DatagramFrame& f);  // takes f's payload
  // The checks of SendDatagram and the frame it queues.
  vantle::util::Result<wire::DatagramFrame> datagramFrameFor(std::span<const uint8_t> payload);
  Status handleHandshakeEvents(MonoTime now);

  // ---- close and transport parameters (close.cpp) ----
  void closeLocal(Error cause);
  void destroyImpl(Error cause);
  void setCloseError(closeError ce);
  std::optional<closeError> loadCloseError() const;
  bool closeRequested() const { return hasCloseErr_.load(std::memory_order_acquire); }
  Error handleCloseError(const closeError& ce);
  Status dropEncryptionLevel(protocol::EncryptionLevel level, MonoTime now);
  void restoreTransportParameters(std::shared_ptr<const wire::TransportParameters> params);
  Status handleTransportParameters(std::shared_ptr<const wire::TransportParameters> params);
  Status checkTransportParameters(const wire::TransportParameters& params) const;
  void applyTransportParameters();
  void setPeerParams(std::shared_ptr<const wire::TransportParameters> params);
  std::shared_ptr<const wire::TransportParameters> peerParams() const;

  // ---- send path (send.cpp) ----
  Status triggerSending(MonoTime now);
  Status sendPackets(MonoTime now);
  Status sendPacketsWithoutGSO(MonoTime now);
  Status sendPacketsWithGSO(MonoTime now);
  void resetPacingDeadline();
  Status maybeSendAckOnlyPacket(MonoTime now);
  Status sendProbePacket(ackhandler::SendMode mode, MonoTime now);
  vantle::util::Result<protocol::ByteCount> appendOneShortHeaderPacket(packetBuffer& buf, protocol::ByteCount maxSize,
                                                                       protocol::ECN ecn, MonoTime now);
  void registerPackedShortHeaderPacket(shortHeaderPacket& p, protocol::ECN ecn, MonoTime now);
  Status sendPackedCoalescedPacket(coalescedPacket& p, protocol::ECN ecn, MonoTime now);
  vantle::util::Result<std::shared_ptr<const std::vector<uint8_t>>> sendConnectionClose(const Error& cause);
  void scheduleSending();
  void queueControlFrame(wire::Frame f);
  // The largest datagram the path takes now, and that bounded by the amplification limit.
  protocol::ByteCount pathPacketSize() const;
  protocol::ByteCount maxPacketSize() const;
  bool receivedPacketsWaiting();
  bool hasMoreToSend() const;

  // ---- identity and paths ----
  protocol::ConnectionID handshakeDestConnID_;
  protocol::ConnectionID origDestConnID_;
  std::optional<protocol::ConnectionID> retrySrcConnID_;
  int srcConnIDLen_ = 0;
  protocol::Perspective perspective_ = protocol::Perspective::Client;
  protocol::Version version_;
  std::shared_ptr<const Config> config_;
  // The size the current path started with (InitialPacketSizeFor its remote address).
  protocol::ByteCount initialPacketSize_ = 0;
  std::shared_ptr<sendConn> conn_;
  std::shared_ptr<sender> sendQueue_;
  std::shared_ptr<pathManager> pathManager_;
  protocol::PacketNumber largestRcvdAppData_ = -1;
  // The routing table belongs to the Transport (it holds the connection, not the
  // reverse): once it is gone, routing changes have nowhere to go.
  std::weak_ptr<connRunner> runner_;

  // ---- where it runs ----
  vantle::util::Executor* executor_ = nullptr;
  vantle::util::TimerService* timers_ = nullptr;
  vantle::util::Clock* clock_ = nullptr;
  std::shared_ptr<vantle::util::SerialQueue> queue_;

  // ---- components ----
  utils::RTTStats rttStats_;
  ackhandler::ackHandlerOptions ackOpts_;
  std::unique_ptr<streamManager> streamsMap_;
  std::unique_ptr<connIDManager> connIDManager_;
  std::unique_ptr<connIDGenerator> connIDGenerator_;
  std::unique_ptr<cryptoStreamManager> cryptoStreamManager_;
  // The received handler calls into the sent one: declared after it, destroyed first.
  std::unique_ptr<ackhandler::SentPacketHandler> sentPacketHandler_;
  std::unique_ptr<ackhandler::ReceivedPacketHandler> receivedPacketHandler_;
  std::unique_ptr<sentPacketHandlerPNManager> pnManager_;
  std::unique_ptr<receivedPacketHandlerAckSource> ackSource_;
  std::shared_ptr<retransmissionQueue> retransmissionQueue_;
  std::unique_ptr<framer> framer_;
  std::shared_ptr<flowcontrol::connectionFlowControllerI> connFlowController_;
  std::unique_ptr<unpacker> unpacker_;
  std::unique_ptr<wire::FrameParser> frameParser_;
  std::unique_ptr<packetPacker> packer_;
  std::shared_ptr<mtuDiscoverer> mtuDiscoverer_;
  std::unique_ptr<datagramQueue> datagramQueue_;
  std::string tokenStoreKey_;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator_;
  std::atomic<int64_t> currentMTUEstimate_{0};
  std::shared_ptr<cryptoStream> initialStream_, handshakeStream_, oneRTTStream_;
  std::unique_ptr<handshake::CryptoSetup> cryptoStreamHandler_;
  Error setupErr_;  // the crypto setup could not be built: run fails with it
  std::shared_ptr<statelessResetter> resetter_;
  std::unique_ptr<packetLogger> packetLogger_;

  // ---- signals and queues ----
  std::atomic<bool> jobPosted_{false};
  std::atomic<bool> notifyReceivedPacket_{false};
  std::atomic<bool> sendingScheduled_{false};
  std::atomic<bool> closeChan_{false};
  std::atomic<bool> sendQueueAvailable_{false};
  bool timerFired_ = false;
  bool waiting_ = false;
  bool blockedOnSendQueue_ = false;  // the send-queue-available signal is not none
  std::mutex receivedPacketMx_;
  // A FIFO from receivedHead_ on; its storage is freed whenever it drains, so an idle
  // connection holds none. Both guarded by receivedPacketMx_.
  std::vector<receivedPacket> receivedPackets_;
  size_t receivedHead_ = 0;
  std::atomic<size_t> receivedQueued_{0};  // its length, written under receivedPacketMx_
  mutable std::mutex closeMx_;
  std::optional<closeError> closeErr_;  // guarded by closeMx_
  std::atomic<bool> hasCloseErr_{false};
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  vantle::util::ContextPtr handshakeCompleteCtx_;
  vantle::util::CancelFunc handshakeCompleteCancel_;
  vantle::util::ContextPtr earlyConnReadyCtx_;
  vantle::util::CancelFunc earlyConnReadyCancel_;
  std::vector<receivedPacket> undecryptablePackets_;
  std::vector<receivedPacket> undecryptablePacketsToProcess_;
  // STREAM frames of the packets being handled, in arrival order, handed to their
  // streams once the batch is done or before a frame that could depend on them: a
  // reader then wakes once per batch, not once per packet.
  struct pendingStreamFrame {
    std::shared_ptr<receiveStreamI> stream;
    wire::StreamFramePtr frame;
    MonoTime rcvTime;
  };
  std::vector<pendingStreamFrame> pendingStreamFrames_;
  bool datagramsReceived_ = false;  // DATAGRAM payloads queued since the readers were woken

  // ---- progress ----
  enum class lifecycle : uint8_t { Idle, Running, Closing, Finished };
  std::atomic<lifecycle> state_{lifecycle::Idle};
  std::function<void(Error)> onDone_;
  bool sentFirstPacket_ = false;
  bool droppedInitialKeys_ = false;
  bool handshakeComplete_ = false;
  bool handshakeConfirmed_ = false;
  bool receivedRetry_ = false;
  bool versionNegotiated_ = false;
  bool receivedFirstPacket_ = false;

  // ---- timing ----
  std::chrono::nanoseconds idleTimeout_{0};
  MonoTime creationTime_{};
  MonoTime lastPacketReceivedTime_{};
  MonoTime firstAckElicitingPacketAfterIdleSentTime_{};
  MonoTime pacingDeadline_{};
  mutable std::mutex peerParamsMx_;
  std::shared_ptr<const wire::TransportParameters> peerParams_;  // guarded by peerParamsMx_
  std::atomic<int64_t> peerMaxDatagramFrameSize_{-1};
  std::unique_ptr<connectionTimer> timer_;
  bool keepAlivePingSent_ = false;
  std::chrono::nanoseconds keepAliveInterval_{0};

  // ---- reporting ----
  std::mutex connStateMutex_;
  quic::ConnectionState connState_;  // guarded by connStateMutex_
  std::string logID_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  utils::Logger logger_;
};

struct connection::serverArgs {
  vantle::util::ContextPtr ctx;
  vantle::util::CancelFunc cancel;
  std::shared_ptr<sendConn> conn;
  std::shared_ptr<connRunner> runner;
  protocol::ConnectionID origDestConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  protocol::ConnectionID clientDestConnID;
  protocol::ConnectionID destConnID;
  protocol::ConnectionID srcConnID;
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<statelessResetter> resetter;
  std::shared_ptr<const Config> config;
  std::shared_ptr<const handshake::TLSConfig> tlsConf;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator;
  bool clientAddressValidated = false;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  protocol::Version version;
};

struct connection::clientArgs {
  vantle::util::ContextPtr ctx;
  std::shared_ptr<sendConn> conn;
  std::shared_ptr<connRunner> runner;
  protocol::ConnectionID destConnID;
  protocol::ConnectionID srcConnID;
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<statelessResetter> resetter;
  std::shared_ptr<const Config> config;
  std::shared_ptr<const handshake::TLSConfig> tlsConf;
  protocol::PacketNumber initialPacketNumber = 0;
  bool enable0RTT = false;
  bool hasNegotiatedVersion = false;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  protocol::Version version;
};

}  // namespace quic
