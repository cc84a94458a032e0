// Config: the settings of QUIC connections, handed to every listen and dial.
//
// The caller's record is checked and clamped in place (validateConfig), then copied
// into a fully defaulted record (populateConfig) that every connection of that
// listener or dial keeps, read-only, for its whole life. Versions is a value: a later
// change to the caller's record never reaches a running connection. Functions and
// interfaces (GetConfigForClient, TokenStore, AllowConnectionWindowIncrease, Tracer)
// are shared between copies.
//
// Thread safety: a defaulted record is immutable and may be read from any thread. A
// caller's record is a plain value: do not change it while a listen or dial uses it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic {

namespace logging {
struct ConnectionTracer;
}
// The application's view of a connection (defined with the connection).
class Connection;

// What the server knows of a client before it picks the settings of its connection.
struct ClientHelloInfo {
  sockaddr_storage RemoteAddr{};
  // The server has already validated the client's address (a valid Retry token).
  bool AddrVerified = false;
};

// An address-validation token kept by a client across connections.
struct ClientToken {
  std::vector<uint8_t> data;
};

// Where a client keeps address-validation tokens, by TLS server name (or the remote
// address text when there is none). Implementations are safe from any thread.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Removes and returns the token stored under key.
  virtual std::optional<ClientToken> Pop(const std::string& key) = 0;
  virtual void Put(const std::string& key, ClientToken token) = 0;
};

struct Config;
// An error refuses the connection attempt; a null record means "all defaults".
using GetConfigForClientFunc =
    std::function<vantle::util::Result<std::shared_ptr<const Config>>(const ClientHelloInfo&)>;
// Asked before each auto-tuning increase of a connection's receive window (bytes).
using AllowConnectionWindowIncreaseFunc = std::function<bool(Connection& conn, uint64_t increase)>;
// Called once per connection for its event tracer; may return null.
using TracerFunc = std::function<std::shared_ptr<logging::ConnectionTracer>(
    const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&)>;

struct Config {
  // Server only: settings chosen per incoming connection. The returned record is
  // defaulted but not checked: it must keep to the bounds below.
  GetConfigForClientFunc GetConfigForClient;
  // In order of preference; each must be version 1 or 2. Default {v1, v2}.
  std::vector<protocol::Version> Versions;
  // Idle limit before the handshake completes (the handshake may take twice this).
  std::chrono::nanoseconds HandshakeIdleTimeout{0};  // default 5 s
  std::chrono::nanoseconds MaxIdleTimeout{0};        // default 30 s
  // Client only.
  std::shared_ptr<quic::TokenStore> TokenStore;
  uint64_t InitialStreamReceiveWindow = 0;      // default 512 KiB
  uint64_t MaxStreamReceiveWindow = 0;          // default 6 MiB, at most 2^62 - 1
  uint64_t InitialConnectionReceiveWindow = 0;  // default 768 KiB
  uint64_t MaxConnectionReceiveWindow = 0;      // default 15 MiB, at most 2^62 - 1
  // Empty: every increase is allowed.
  AllowConnectionWindowIncreaseFunc AllowConnectionWindowIncrease;
  // Streams the peer may open: default 100, negative means 0, at most 2^60.
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // Upper limit of the keep-alive interval; zero sends no keep-alives.
  std::chrono::nanoseconds KeepAlivePeriod{0};
  // 1..1199 become 1200, above 1452 becomes 1452. Zero (also after defaulting):
  // chosen per path by InitialPacketSizeFor, 1252 over IPv4 and 1232 over IPv6.
  uint16_t InitialPacketSize = 0;
  bool DisablePathMTUDiscovery = false;
  // Server only: accept 0-RTT data.
  bool Allow0RTT = false;
  // DATAGRAM frames (RFC 9221).
  bool EnableDatagrams = false;
  // Loss recovery and ACK tuning for datagram-carrying tunnels; only together with
  // EnableDatagrams.
  bool EnableTunnelOptimizations = false;
  TracerFunc Tracer;

  // A field-by-field copy (functions and interfaces shared).
  Config Clone() const { return *this; }
  void SetTunnelOptimizations(bool enabled) { EnableTunnelOptimizations = enabled; }
};

// Clamps the numbers of `config` in place and checks its versions: "invalid QUIC
// version: %s" names the first unsupported one (the clamps stay applied). A null
// record is accepted.
vantle::util::Status validateConfig(Config* config);

// A new record with every default applied (a null record gives pure defaults); the
// caller's record is not changed.
std::shared_ptr<const Config> populateConfig(const Config* config);

// The packet size a connection starts with on the path to remote: the configured
// InitialPacketSize, else the largest UDP payload of a 1280-byte IP packet of the
// path's family (1252 for IPv4 and IPv4-mapped IPv6 addresses, 1232 for IPv6), so
// that the first datagrams cross any path that carries 1280-byte packets.
protocol::ByteCount InitialPacketSizeFor(const Config& config, const sockaddr_storage& remote);

}  // namespace quic
