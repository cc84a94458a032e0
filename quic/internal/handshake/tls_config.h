// The TLS configuration a QUIC connection's handshake runs with (GnuTLS in its QUIC
// mode, TLS 1.3 only), the client's session cache, and the connection state the
// handshake reports.
//
// A TLSConfig is a plain value: fill it, then share it (std::shared_ptr<const
// TLSConfig>) between connections; it is only read afterwards. Copies share the
// server's session-resumption state (ticket key, 0-RTT records), so every copy issues
// and accepts the same tickets. Credentials and session caches are thread-safe.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "quic/internal/protocol/version.h"

struct gnutls_certificate_credentials_st;

namespace quic::handshake {

class VerifiedChains;

// A GnuTLS certificate credential: this side's certificate chain with its private key,
// and the trust anchors peers are verified against. Build it fully, then share it.
class Credentials {
 public:
  // An empty credential (no certificate, no trust anchors).
  static vantle::util::Result<std::shared_ptr<Credentials>> New();
  // Takes ownership of a credential built with the GnuTLS API.
  static std::shared_ptr<Credentials> Adopt(gnutls_certificate_credentials_st* native);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Sets the certificate chain (DER, leaf first) and its private key (DER: PKCS#8 or
  // the algorithm's own form).
  vantle::util::Status SetCertificate(std::span<const std::vector<uint8_t>> chainDER, std::span<const uint8_t> keyDER);
  // Adds a trust anchor (DER).
  vantle::util::Status AddTrustedCA(std::span<const uint8_t> der);
  // Adds the system's trust anchors.
  vantle::util::Status AddSystemTrust();

  gnutls_certificate_credentials_st* native() const { return cred_; }
  // The peer chains these trust anchors accepted (verified_chains.h).
  VerifiedChains& verifiedChains() const { return *verified_; }

 private:
  explicit Credentials(gnutls_certificate_credentials_st* c);
  gnutls_certificate_credentials_st* cred_;
  std::unique_ptr<VerifiedChains> verified_;
};

enum class ClientAuthType : uint8_t {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,         // a certificate is required; only VerifyPeerCertificate checks it
  RequireAndVerifyClientCert,   // required and verified against the credential's trust anchors
};

// A resumable session as the client keeps it: the TLS stack's session blob, the
// extra byte strings attached to it (this implementation's is tagged, see
// session_ticket.h), and whether the server's ticket allows early data.
struct ClientSessionState {
  std::vector<uint8_t> Session;
  std::vector<std::vector<uint8_t>> Extra;
  bool EarlyData = false;
};

// Where a client keeps resumable sessions, by session key (the server name).
// Implementations are safe from any thread.
class ClientSessionCache {
 public:
  virtual ~ClientSessionCache() = default;
  virtual std::optional<ClientSessionState> Get(const std::string& sessionKey) = 0;
  virtual void Put(const std::string& sessionKey, ClientSessionState state) = 0;
};

// An in-memory cache holding the most recently stored `capacity` sessions.
std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity);

// What a server sees of a ClientHello before choosing its configuration.
struct ClientHelloInfo {
  std::string ServerName;                   // SNI, empty when absent
  std::vector<std::string> SupportedProtos; // ALPN offers, in the client's order
  sockaddr_storage LocalAddr{};             // the connection's addresses
  sockaddr_storage RemoteAddr{};
  // The handshake's context; it holds the QUIC version under quicVersionContextKey.
  vantle::util::ContextPtr Context;
};

// The QUIC version of a handshake, in ClientHelloInfo::Context.
inline const vantle::util::ContextKey<protocol::Version> quicVersionContextKey{"quic version"};

class ServerSessions;

// Takes one NSS key-log line: "<label> <client random> <secret>\n", both in lower-case
// hex. Must be safe to call from several threads at once.
using KeyLogSink = std::function<void(std::string_view line)>;

struct TLSConfig {
  TLSConfig();

  // Own certificate and key, and the trust anchors for verifying the peer.
  std::shared_ptr<Credentials> Certificates;
  // ALPN protocols in preference order. When set, a handshake without a common
  // protocol fails (no_application_protocol), as RFC 9001 section 8.1 requires.
  std::vector<std::string> NextProtos;
  // Client: the name sent in SNI (unless an IP literal), verified against the
  // server's certificate, and the key of the session cache.
  std::string ServerName;
  // Client: skip chain and name verification (VerifyPeerCertificate still runs).
  bool InsecureSkipVerify = false;
  // Server: whether to ask for and how to check a client certificate.
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  // Called with the peer's certificates (DER, leaf first) after the standard checks;
  // an error fails the handshake with a bad_certificate alert.
  std::function<vantle::util::Status(const std::vector<std::vector<uint8_t>>& rawCerts)> VerifyPeerCertificate;
  // TLS 1.3 suites allowed (0x1301, 0x1302, 0x1303); empty allows all three.
  std::vector<uint16_t> CipherSuites;
  // Client: where sessions for resumption and 0-RTT are kept; none disables resumption.
  std::shared_ptr<handshake::ClientSessionCache> ClientSessionCache;
  // Server: issue no session tickets.
  bool SessionTicketsDisabled = false;
  // Server: a configuration for this ClientHello in place of this one, or null to
  // keep it. Its certificates, ALPN protocols, client authentication and verification
  // are applied; tickets and 0-RTT stay those of this configuration. An error fails
  // the handshake (internal_error alert).
  std::function<vantle::util::Result<std::shared_ptr<const TLSConfig>>(const ClientHelloInfo&)> GetConfigForClient;

  // Where the handshake's TLS 1.3 secrets go (CLIENT_HANDSHAKE_TRAFFIC_SECRET,
  // SERVER_HANDSHAKE_TRAFFIC_SECRET, CLIENT_TRAFFIC_SECRET_0, SERVER_TRAFFIC_SECRET_0,
  // EXPORTER_SECRET), for decrypting captures while debugging. Empty, the default,
  // logs nothing; only test and benchmark programs set it (key_log.h).
  KeyLogSink KeyLogWriter;

  // The resumption state shared by this configuration's copies (server side).
  std::shared_ptr<ServerSessions> serverSessions;
};

// The negotiated state of a handshake. Fields are filled as the handshake learns
// them; ExportKeyingMaterial (RFC 8446 section 7.5) works once it completed.
struct ConnectionState {
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  std::string ServerName;
  std::vector<std::vector<uint8_t>> PeerCertificates;  // DER, leaf first
  bool Used0RTT = false;
  std::function<vantle::util::Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context,
                                                           size_t length)>
      ExportKeyingMaterial;
};

// "<what>: <GnuTLS's text for code>", the error of a failed GnuTLS call.
vantle::util::Error gnutlsError(std::string_view what, int code);

}  // namespace quic::handshake
