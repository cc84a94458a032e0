// Transport: one UDP socket shared by a listener and any number of dialed QUIC
// connections, so that one local port carries both directions.
//
// A Transport owns, once set up: its socket wrapped as a rawConn, one read thread that
// takes every datagram off the socket and routes it by destination connection ID (the
// packet handler map), at most one server, the stateless resetter, and a small queue
// on the shared Executor that writes the datagrams belonging to no live connection
// (stateless resets, repeated CONNECTION_CLOSE packets). Set-up happens on first use
// (Listen, ListenEarly, Dial, DialEarly, WriteTo, ReadNonQUICPacket, Close).
//
// Fill the exported fields before first use; they are read once then. The socket
// (`Conn`) belongs to the Transport from then on: do not read from it. Close leaves a
// socket the caller made open and usable (the Transport only closes a socket it made
// itself, as DialAddrEarly and ListenAddrEarly do). The destructor closes the Transport.
//
// Threads: one per Transport (the read thread); everything else (the server, the
// connections, timers) runs on the process's shared Executor and TimerService, so the
// thread count does not grow with the number of connections.
//
// Thread safety: every operation may be called from any thread, concurrently.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "quic/conn/config.h"
#include "quic/conn/stateless_resetter.h"
#include "quic/connection/connection.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/logging/connection_tracer.h"
#include "quic/sys/packet_socket.h"
#include "quic/transport/server.h"

namespace quic {

class transportImpl;

// Identifies one connection to tracers: 1, 2, 3, ... in order of creation, dialed and
// accepted connections counted together, process-wide.
using ConnectionTracingID = uint64_t;
// A connection's context holds it under ConnectionTracingKey (connection.h).

// The error with which a closed Transport fails and its connections end: "quic:
// transport closed", or "quic: transport closed: <cause>". It unwraps to
// qerr::ErrNetClosed and to the cause; every errTransportClosed matches any other
// (Is(err, ErrTransportClosed)).
class errTransportClosed final : public vantle::util::ErrorPayload {
 public:
  explicit errTransportClosed(vantle::util::Error cause = {});
  std::string Message() const override;
  bool Is(const vantle::util::ErrorPayload& target) const override;
  const std::vector<vantle::util::Error>* Causes() const override;

 private:
  vantle::util::Error cause_;
  // Built on first use: ErrTransportClosed is made during static initialisation, possibly
  // before ErrNetClosed.
  mutable std::once_flag causesOnce_;
  mutable std::vector<vantle::util::Error> causes_;
};
extern const vantle::util::Error& ErrTransportClosed;

// "listener already set"
extern const vantle::util::Error& errListenerAlreadySet;
// "quic: no TLS configuration set" (listening or dialing without one).
extern const vantle::util::Error& errNoTLSConfig;

class Transport {
 public:
  Transport() = default;
  ~Transport();  // Close()
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- Settings, read at set-up ----
  // The socket. Required.
  std::shared_ptr<packetSocket> Conn;
  // Length (0..20) of the connection IDs this side issues; 0 means 4.
  int ConnectionIDLength = 0;
  // Source of issued connection IDs (all of one length); default: random IDs.
  std::shared_ptr<protocol::ConnectionIDGenerator> ConnectionIDGenerator;
  // Key of the stateless resetter. Without one no stateless reset is ever sent (and
  // the tokens this side issues use a random key of this Transport's lifetime).
  std::optional<quic::StatelessResetKey> StatelessResetKey;
  // Seals address-validation tokens; default: 32 random bytes drawn at set-up.
  std::optional<handshake::TokenProtectorKey> TokenGeneratorKey;
  // Largest accepted age of a NEW_TOKEN token; zero means 24 hours.
  std::chrono::nanoseconds MaxTokenAge{0};
  // The server answers unsupported versions with nothing.
  bool DisableVersionNegotiationPackets = false;
  // The server demands address validation by Retry when this answers true.
  std::function<bool(const sockaddr_storage& remote)> VerifySourceAddress;
  // Derives each accepted connection's context; must not return null.
  std::function<vantle::util::ContextPtr(const vantle::util::ContextPtr&)> ConnContext;
  // Events that belong to no connection.
  std::shared_ptr<logging::Tracer> Tracer;

  // ---- Operations ----
  // A listener handing out connections after their handshake; one listener at a time.
  vantle::util::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                         const Config* config);
  // A listener handing out connections as soon as the client's transport parameters
  // were processed, with 0-RTT packets kept for connections not created yet.
  vantle::util::Result<std::shared_ptr<EarlyListener>> ListenEarly(std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                   const Config* config);
  // Dials addr and returns after the handshake (or the context's cause, or the
  // connection's error). A TLS configuration without a server name gets the address's
  // IP as one.
  vantle::util::Result<std::shared_ptr<Connection>> Dial(const vantle::util::ContextPtr& ctx,
                                                         const sockaddr_storage& addr,
                                                         std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                         const Config* config);
  // As Dial, returning as soon as 0-RTT data can be sent.
  vantle::util::Result<std::shared_ptr<EarlyConnection>> DialEarly(const vantle::util::ContextPtr& ctx,
                                                                   const sockaddr_storage& addr,
                                                                   std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                   const Config* config);
  // One raw datagram on the socket (hole punching).
  vantle::util::Result<size_t> WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr);
  // The next datagram that is not QUIC (first byte with bits 0x80 and 0x40 clear),
  // copied into buf (cut to its size); its length and sender. Such datagrams are kept
  // (at most 32) only from the first call on. Fails with the context's error, or with
  // vantle::util::ErrClosed ("closed") once the Transport stopped reading.
  vantle::util::Result<std::pair<size_t, sockaddr_storage>> ReadNonQUICPacket(const vantle::util::ContextPtr& ctx,
                                                                               std::span<uint8_t> buf);
  // Destroys every connection and the server with ErrTransportClosed and returns once
  // the read thread has ended. Later calls do nothing.
  vantle::util::Status Close();

  // The set-up state (tests and benchmarks); made on first call, not set up by it.
  std::shared_ptr<transportImpl> implForTesting() { return impl(); }

 private:
  std::shared_ptr<transportImpl> impl();

  std::mutex implMu_;
  std::shared_ptr<transportImpl> impl_;
};

// Dials addr ("host:port") from a new UDP socket on an ephemeral port, with a
// single-use Transport that issues zero-length connection IDs and closes the socket
// when the connection ends. The TLS server name defaults to the host.
vantle::util::Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(const vantle::util::ContextPtr& ctx,
                                                                     std::string_view addr,
                                                                     std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                     const Config* config);

// A listener on a new UDP socket bound to addr ("host:port"); closing the listener
// closes the socket.
vantle::util::Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(std::string_view addr,
                                                                     std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                     const Config* config);
// A listener on a socket the caller keeps owning (closing the listener leaves it open).
vantle::util::Result<std::shared_ptr<EarlyListener>> ListenEarly(std::shared_ptr<packetSocket> conn,
                                                                 std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                 const Config* config);

}  // namespace quic
