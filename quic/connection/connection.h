// The QUIC connection: what applications hold (Connection, EarlyConnection), what the
// server and the dialer hold (quicConn), and the two replaceable constructors.
//
// A connection is a state machine on a serial queue of a shared Executor; its one
// deadline timer lives in a TimerService. Every event (a packet queued, sending
// scheduled, a close request, the timer, room in the send queue) posts one job to the
// queue, and that job runs one pass of the event loop. An idle connection costs
// memory, no thread. Nothing of the connection ever blocks an executor worker: the
// operations that wait (the blocking stream and datagram calls, CloseWithError,
// NextConnection) wait on the caller's own thread, with a deadline.
//
// Which Executor and TimerService a connection runs on is taken from its context
// (WithConnectionRuntime, set by the Transport or a test on the context handed to the
// constructor); without one, the process-wide DefaultExecutor and DefaultTimerService.
//
// Thread safety: every operation of Connection and EarlyConnection may be called from
// any thread. handlePacket may be called from any thread (the socket's read thread);
// closeWithTransportError and destroy from any thread, including executor jobs (they
// never wait). run is called once, by the creator, after registering the connection.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/job.h"
#include "util/result.h"
#include "quic/conn/config.h"
#include "quic/conn/datagram_queue.h"
#include "quic/conn/packet_handler_map.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/internal/utils/log.h"
#include "quic/streams/stream_interfaces.h"

namespace vantle::util {
class Executor;
class TimerService;
}  // namespace vantle::util

namespace quic {

namespace logging {
struct ConnectionTracer;
}
namespace handshake {
class TokenGenerator;
}
class sendConn;
class statelessResetter;

// ---- Errors ----

// The close cause with which a client ends a connection after Version Negotiation, so
// that the dialer builds its successor: the packet number and the version that one
// must start with. "closing connection in order to recreate it".
class errCloseForRecreating final : public vantle::util::ErrorPayload {
 public:
  errCloseForRecreating(protocol::PacketNumber nextPacketNumber, protocol::Version nextVersion)
      : nextPacketNumber(nextPacketNumber), nextVersion(nextVersion) {}
  std::string Message() const override { return "closing connection in order to recreate it"; }

  protocol::PacketNumber nextPacketNumber;
  protocol::Version nextVersion;
};

// A close request: the cause, and whether the connection ends without sending
// anything (time-outs, destruction, recreation).
struct closeError {
  vantle::util::Error err;
  bool immediate = false;
};

// SendDatagram refuses a payload above the limit with an error that names the limit
// ("DATAGRAM frame too large (maximum payload size: 1215 bytes)") and wraps a
// DatagramTooLargeError (quic/conn/datagram_queue.h) carrying it:
// err.As<DatagramTooLargeError>()->MaxDatagramPayloadSize.
vantle::util::Error newDatagramTooLargeError(int64_t maxDatagramPayloadSize);

// "datagram support disabled"
extern const vantle::util::Error& errDatagramSupportDisabled;

// ---- Connection state ----

struct ConnectionState {
  handshake::ConnectionState TLS;
  // The peer announced a DATAGRAM frame limit above 0.
  bool SupportsDatagrams = false;
  bool Used0RTT = false;
  protocol::Version Version;
  // The send path offers segmentation offload (never, on this platform).
  bool GSO = false;
};

// ---- Application interfaces ----

// A QUIC connection as applications use it. Stream operations are those of the
// streams map (quic/streams). ReceiveDatagram and the Sync/Accept operations block
// the calling thread until their context ends, the operation succeeds or the
// connection closes (then they return the close error).
class Connection {
 public:
  virtual ~Connection() = default;

  virtual vantle::util::Result<std::shared_ptr<Stream>> AcceptStream(const vantle::util::ContextPtr& ctx) = 0;
  virtual vantle::util::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const vantle::util::ContextPtr& ctx) = 0;
  // The accept of bidirectional streams without a waiting thread: TryAcceptStream
  // never waits (the next stream, null when the peer opened none yet, or the error
  // AcceptStream would return); NotifyAcceptable posts `job` to `target` once it may
  // succeed (a stream arrived or the connection closed; at once when so now). One
  // registration at a time, a new one replaces the old; `target` must outlive it.
  virtual vantle::util::Result<std::shared_ptr<Stream>> TryAcceptStream() = 0;
  virtual void NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
  // Closes with an application CONNECTION_CLOSE (code, message) and, unless called
  // from an executor worker, waits (bounded) until the connection has finished. Always
  // succeeds; later calls only add a wake-up.
  virtual vantle::util::Status CloseWithError(qerr::ApplicationErrorCode code, const std::string& message) = 0;
  virtual quic::ConnectionState ConnectionState() = 0;
  // Done, with the close error as its cause, when the connection has finished.
  virtual vantle::util::ContextPtr Context() const = 0;
  virtual sockaddr_storage LocalAddr() const = 0;
  virtual vantle::util::Result<std::shared_ptr<Stream>> OpenStream() = 0;
  virtual vantle::util::Result<std::shared_ptr<Stream>> OpenStreamSync(const vantle::util::ContextPtr& ctx) = 0;
  virtual vantle::util::Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  virtual vantle::util::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const vantle::util::ContextPtr& ctx) = 0;
  // The oldest received DATAGRAM payload; errDatagramSupportDisabled when this side did
  // not enable datagrams.
  virtual vantle::util::Result<std::vector<uint8_t>> ReceiveDatagram(const vantle::util::ContextPtr& ctx) = 0;
  // The receive of datagrams without a waiting thread: TryReceiveDatagram never waits
  // (the oldest payload in its pooled buffer, an empty buffer when none is queued, or
  // the error ReceiveDatagram would return); NotifyDatagram hands `job` to `target`
  // once a payload is there or the connection closed (at once when so now), run in
  // place when `target` is an idle serial queue of the connection's executor. One
  // registration at a time, a new one replaces the old, an empty job clears it;
  // `target` must outlive it. Readers are woken once per batch of received packets.
  virtual vantle::util::Result<vantle::util::Buffer> TryReceiveDatagram() = 0;
  virtual void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) = 0;
  // Follows a path switch of a server connection.
  virtual sockaddr_storage RemoteAddr() const = 0;
  // Queues one DATAGRAM frame (the payload is copied). errDatagramSupportDisabled when
  // the peer announced no support; newDatagramTooLargeError above the current limit
  // (the peer's limit and the path's: initial packet size - 37 at first, growing with
  // path-MTU discovery). Waits while 16384 datagrams are queued.
  virtual vantle::util::Status SendDatagram(std::span<const uint8_t> payload) = 0;
  // As SendDatagram, but never waits: ErrDatagramQueueFull while 16384 are queued.
  virtual vantle::util::Status TrySendDatagram(std::span<const uint8_t> payload) = 0;
};

// A connection that may be used before its handshake completed (0-RTT / 0.5-RTT).
class EarlyConnection : public Connection {
 public:
  // A one-shot event: done once the handshake completed (never, if it fails).
  virtual vantle::util::ContextPtr HandshakeComplete() const = 0;
  // Waits for the first of: handshake completion (the connection is returned, its
  // streams map switched to the maps kept after a 0-RTT rejection), the end of the
  // connection (returned too, without error), the end of ctx (its cause).
  virtual vantle::util::Result<std::shared_ptr<Connection>> NextConnection(const vantle::util::ContextPtr& ctx) = 0;
};

// ---- The view of the server and the dialer ----

class quicConn : public EarlyConnection, public packetHandler {
 public:
  // The packetHandler operations, as the packet handler map and the server use them:
  //  - closeWithTransportError(code): closes with that transport error (a
  //    CONNECTION_CLOSE is sent). Returns without waiting; callable before run (the
  //    close is then carried out as soon as run starts).
  //  - destroy(err): closes at once without sending anything. Returns without waiting;
  //    wait for Context() on a thread of your own when you must.
  //  - handlePacket(p): queues a received datagram (at most 256 wait; more are dropped).

  // A one-shot event: done when the connection may be handed to the application
  // before its handshake completed (server: the client's transport parameters were
  // processed; client: parameters restored for 0-RTT).
  virtual vantle::util::ContextPtr earlyConnReady() const = 0;
  // Starts the connection: the handshake, then the event loop on the connection's
  // serial queue. onDone runs once, on that queue, with the close cause when the
  // connection has ended (after its teardown; Context() is done by then). Called once,
  // right after registering the connection: one that is never run never ends. onDone
  // must not block (it runs on an executor worker).
  virtual void run(std::function<void(vantle::util::Error)> onDone) = 0;
  // As run, but from an executor job the first pass (a server's first flight) runs at
  // once on the calling worker, saving the hand-off to another one.
  virtual void runHere(std::function<void(vantle::util::Error)> onDone) { run(std::move(onDone)); }
};

// ---- Construction ----

// Server side: built by the server from a client's first Initial.
//   ctx, cancel      the connection's context and its cancel function (the server's)
//   conn             the send view of the shared socket
//   runner           the packet handler map (held weakly: its owner keeps it alive)
//   origDestConnID   the destination ID of the client's first Initial (from the Retry
//                    token, when one was valid)
//   retrySrcConnID   the Retry's source ID (only with a Retry token)
//   clientDestConnID the destination ID of the Initial that creates the connection
//   destConnID       the client's source ID
//   srcConnID        this connection's first ID
using newConnectionFunc = std::function<std::shared_ptr<quicConn>(
    vantle::util::ContextPtr ctx, vantle::util::CancelFunc cancel, std::shared_ptr<sendConn> conn,
    std::shared_ptr<connRunner> runner, protocol::ConnectionID origDestConnID,
    std::optional<protocol::ConnectionID> retrySrcConnID, protocol::ConnectionID clientDestConnID,
    protocol::ConnectionID destConnID, protocol::ConnectionID srcConnID,
    std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator, std::shared_ptr<statelessResetter> resetter,
    std::shared_ptr<const Config> config, std::shared_ptr<const handshake::TLSConfig> tlsConf,
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator, bool clientAddressValidated,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger, protocol::Version version)>;

// Client side: built by the dialer. ctx is the dial's context (the connection derives
// its own from it); initialPacketNumber is non-zero after Version Negotiation.
using newClientConnectionFunc = std::function<std::shared_ptr<quicConn>(
    vantle::util::ContextPtr ctx, std::shared_ptr<sendConn> conn, std::shared_ptr<connRunner> runner,
    protocol::ConnectionID destConnID, protocol::ConnectionID srcConnID,
    std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator, std::shared_ptr<statelessResetter> resetter,
    std::shared_ptr<const Config> config, std::shared_ptr<const handshake::TLSConfig> tlsConf,
    protocol::PacketNumber initialPacketNumber, bool enable0RTT, bool hasNegotiatedVersion,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger, protocol::Version version)>;

// The process-wide constructors; tests may replace them. Neither fails: handshake set-up
// errors surface when run starts.
extern newConnectionFunc newConnection;
extern newClientConnectionFunc newClientConnection;

// Where connections run. Both must outlive every connection made with them.
struct connectionRuntime {
  vantle::util::Executor* executor = nullptr;     // null: DefaultExecutor()
  vantle::util::TimerService* timers = nullptr;   // null: DefaultTimerService(); its clock is the connection's
};
// A child of parent that makes connections constructed with it (or a context derived
// from it) run on rt.
vantle::util::ContextPtr WithConnectionRuntime(const vantle::util::ContextPtr& parent, connectionRuntime rt);

// The tracing ID of a connection, put on its context by its creator (qlog and metrics
// read it from there).
inline const vantle::util::ContextKey<uint64_t> ConnectionTracingKey{"quic connection tracing id"};

}  // namespace quic
