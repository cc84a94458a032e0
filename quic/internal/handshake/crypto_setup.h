// CryptoSetup: one QUIC connection's TLS 1.3 handshake (RFC 9001) on GnuTLS's QUIC
// interface. It feeds the CRYPTO data the connection receives to TLS, hands out the
// TLS bytes to send per encryption level, installs and drops the sealers and openers
// of every level, exchanges the transport parameters, resumes sessions with 0-RTT,
// issues session tickets, and turns TLS failures into QUIC transport errors:
// CRYPTO_ERROR (0x100 + alert) for a TLS alert, the transport-parameter errors
// unchanged, INTERNAL_ERROR for anything else.
//
// Thread safety: a CryptoSetup is driven by its connection's task only. GnuTLS runs
// the handshake synchronously inside HandleMessage and StartHandshake, so every event
// is queued before they return. ConnectionState may be called from any thread.
//
// Keys: the getters return ErrKeysNotYetAvailable or ErrKeysDropped (aead.h) when a
// level's keys are absent. Long-header sealers and openers are shared with the
// caller (a dropped level stays usable by a packet already being processed); the
// 1-RTT sealer and opener live as long as the CryptoSetup.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::logging {
struct ConnectionTracer;
}
namespace quic::utils {
class RTTStats;
}

namespace quic::handshake {

enum EventKind : uint8_t {
  EventNoEvent = 1,                      // the queue is empty
  EventWriteInitialData = 2,             // Data: TLS bytes for CRYPTO frames at the Initial level
  EventWriteHandshakeData = 3,           // Data: TLS bytes for CRYPTO frames at the Handshake level
  EventReceivedReadKeys = 4,             // new read keys were installed (buffered packets may open now)
  EventDiscard0RTTKeys = 5,              // client: the server rejected 0-RTT; its keys are gone
  EventReceivedTransportParameters = 6,  // TransportParameters: the peer's
  EventRestoredTransportParameters = 7,  // client: the parameters remembered for 0-RTT
  EventHandshakeComplete = 8,            // the TLS handshake completed
};
// The kind's name, or "Unknown EventKind".
std::string_view String(EventKind k);

struct Event {
  EventKind Kind = EventNoEvent;
  std::vector<uint8_t> Data;
  std::shared_ptr<const wire::TransportParameters> TransportParameters;
};

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;

  // Re-derives the Initial keys for the destination connection ID a Retry chose.
  virtual void ChangeConnectionID(const protocol::ConnectionID& id) = 0;
  // Ends the handshake; returns its error when it failed.
  virtual vantle::util::Status Close() = 0;
  virtual handshake::ConnectionState ConnectionState() const = 0;
  virtual void DiscardInitialKeys() = 0;
  virtual vantle::util::Result<std::shared_ptr<LongHeaderOpener>> Get0RTTOpener() = 0;
  virtual vantle::util::Result<std::shared_ptr<LongHeaderSealer>> Get0RTTSealer() = 0;
  virtual vantle::util::Result<ShortHeaderOpener*> Get1RTTOpener() = 0;
  virtual vantle::util::Result<ShortHeaderSealer*> Get1RTTSealer() = 0;
  virtual vantle::util::Result<std::shared_ptr<LongHeaderOpener>> GetHandshakeOpener() = 0;
  virtual vantle::util::Result<std::shared_ptr<LongHeaderSealer>> GetHandshakeSealer() = 0;
  virtual vantle::util::Result<std::shared_ptr<LongHeaderOpener>> GetInitialOpener() = 0;
  virtual vantle::util::Result<std::shared_ptr<LongHeaderSealer>> GetInitialSealer() = 0;
  // Server: one NewSessionTicket message for a CRYPTO frame at the 1-RTT level, or no
  // bytes when session tickets are disabled.
  virtual vantle::util::Result<std::vector<uint8_t>> GetSessionTicket() = 0;
  // Received CRYPTO data of one encryption level, in stream order.
  virtual vantle::util::Status HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) = 0;
  // The oldest queued event, or one of kind EventNoEvent.
  virtual Event NextEvent() = 0;
  // Drops the Handshake keys and allows key updates.
  virtual void SetHandshakeConfirmed() = 0;
  // The largest acknowledged 1-RTT packet number of a received ACK frame.
  virtual vantle::util::Status SetLargest1RTTAcked(protocol::PacketNumber pn) = 0;
  // Starts TLS; a client queues its ClientHello. ctx reaches the server's
  // GetConfigForClient with the QUIC version under quicVersionContextKey.
  virtual vantle::util::Status StartHandshake(const vantle::util::ContextPtr& ctx) = 0;
};

// connID is the destination connection ID of the client's first Initial. rttStats
// belongs to the connection and outlives the CryptoSetup; tracer may be null; clock
// (the real clock when null) times the handshake's completion.
vantle::util::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupClient(
    const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
    std::shared_ptr<const TLSConfig> tlsConf, bool enable0RTT, utils::RTTStats* rttStats,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger, protocol::Version version,
    vantle::util::Clock* clock = nullptr);

vantle::util::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupServer(
    const protocol::ConnectionID& connID, const sockaddr_storage& localAddr, const sockaddr_storage& remoteAddr,
    const wire::TransportParameters& tp, std::shared_ptr<const TLSConfig> tlsConf, bool allow0RTT,
    utils::RTTStats* rttStats, std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    protocol::Version version, vantle::util::Clock* clock = nullptr);

}  // namespace quic::handshake
