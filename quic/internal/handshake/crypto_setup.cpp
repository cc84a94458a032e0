/*
 * Runs the TLS 1.3 handshake of one QUIC connection on a GnuTLS session and turns what it produces
 * into packet keys and a queue of events. Peer CRYPTO data enters through HandleMessage and is
 * written into the session. GnuTLS then calls back with outgoing messages, traffic secrets,
 * transport parameters and alerts, and the caller collects the results with NextEvent and the key
 * getters. A callback cannot return a rich error through GnuTLS, so it parks one in the setup, and
 * fail turns it into the handshake's lasting error. A setup is built by a factory, then started,
 * fed and confirmed; after that the session can be freed, leaving a state snapshot and the
 * exporter secret.
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/tls_messages.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/handshake/verified_chains.h"
#include "quic/internal/protocol/tls_level.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/duration.h"
#include "quic/internal/utils/invariant.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::handshake {

using protocol::EncryptionLevel;
using protocol::Perspective;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {
// Handshakes may still run on the shared executor while the process exits. GnuTLS
// frees its global state from its library destructor once every initialisation has
// been matched by a deinitialisation; this one never is, so that state stays for the
// life of the process.
const bool gnuTLSKeptUntilExit = gnutls_global_init() == GNUTLS_E_SUCCESS;
}  // namespace

// Returns string literals, so the view stays valid for the life of the process. A value outside
// the listed kinds leaves the switch and gets the text at the end.
std::string_view String(EventKind k) {
  switch (k) {
    case EventNoEvent:
      return "EventNoEvent";
    case EventWriteInitialData:
      return "EventWriteInitialData";
    case EventWriteHandshakeData:
      return "EventWriteHandshakeData";
    case EventReceivedReadKeys:
      return "EventReceivedReadKeys";
    case EventDiscard0RTTKeys:
      return "EventDiscard0RTTKeys";
    case EventReceivedTransportParameters:
      return "EventReceivedTransportParameters";
    case EventRestoredTransportParameters:
      return "EventRestoredTransportParameters";
    case EventHandshakeComplete:
      return "EventHandshakeComplete";
  }
  return "Unknown EventKind";
}

namespace {

// The extension number RFC 9001 section 8.2 assigns to quic_transport_parameters. newSession
// registers it, and GnuTLS then calls tpSend to fill the extension and tpRecv to read the peer's.
constexpr unsigned kQUICTransportParametersExtension = 0x39;
// RFC 9001 section 4.6.1: a QUIC server that allows early data announces this size.
constexpr uint32_t kQUICMaxEarlyDataSize = 0xffffffff;
// Bound on gnutls_handshake calls per received message: a non-fatal result (a
// warning) is retried, never endlessly.
constexpr int kMaxHandshakeSteps = 16;

// TLS alert descriptions. RFC 9001 section 4.8 carries an alert as QUIC error 0x0100 plus the
// alert, so a missing extension (109, or 0x6d) reaches the peer as 0x016d.
constexpr uint8_t kAlertUnexpectedMessage = 10;
// A handshake message type, not an alert: the first byte of the 4-byte handshake header, which
// trackPostHandshake compares it with.
constexpr uint8_t kNewSessionTicketType = 4;
constexpr uint8_t kAlertInternalError = 80;
constexpr uint8_t kAlertMissingExtension = 109;

class cryptoSetup;
// The setup whose GnuTLS call runs on this thread: the anti-replay record function,
// shared by all sessions of a configuration, finds its session's decision here.
thread_local cryptoSetup* tActive = nullptr;

// The GnuTLS session, shared with ConnectionState's exporter so that it may outlive
// the setup. mu serialises every call into the session and guards every field.
//
// Once the handshake is confirmed and nothing more is expected from TLS, the session
// is released (s becomes null): an idle connection then keeps only what
// ConnectionState reports and the exporter secret.
struct tlsSession {
  // Recursive because callbacks run inside GnuTLS calls made under activeGuard, and some lock
  // again: keylogFunc does, and so does ConnectionState when maybeReleaseSession takes its
  // snapshot. A plain mutex would deadlock there.
  std::recursive_mutex mu;
  gnutls_session_t s = nullptr;
  // Set once gnutls_handshake has returned 0. From then on runHandshake steps no more,
  // HandleMessage treats input as post-handshake data, and the exporter works.
  bool complete = false;
  // What the session points into, kept as long as the session.
  std::shared_ptr<Credentials> credentials;
  std::shared_ptr<ServerSessions> sessions;
  // Set when the session was released.
  std::unique_ptr<ConnectionState> released;
  // The exporter master secret (RFC 8446 section 7.1) and its hash, for keying
  // material once the session is gone.
  std::vector<uint8_t> exporterSecret;
  // Null until maybeReleaseSession reads it from the live session, just before that session is
  // freed; exportFromSecret cannot run without it.
  const EVP_MD* exporterHash = nullptr;

  // Call with mu held. The session goes first because it points into the credentials and the
  // ticket store, which may be destroyed by the resets that follow.
  void release(std::unique_ptr<ConnectionState> state) {
    gnutls_deinit(s);
    s = nullptr;
    released = std::move(state);
    credentials.reset();
    sessions.reset();
  }
  // The body runs before the members are destroyed, so the session is gone before the credentials
  // it refers to. The exporter secret is wiped by hand because a vector frees its memory without
  // clearing it.
  ~tlsSession() {
    if (s != nullptr) gnutls_deinit(s);
    if (!exporterSecret.empty()) OPENSSL_cleanse(exporterSecret.data(), exporterSecret.size());
  }
};

// TLS-Exporter(label, context, length) of RFC 8446 section 7.5 from the exporter secret.
std::vector<uint8_t> exportFromSecret(const EVP_MD* hash, std::span<const uint8_t> secret, std::string_view label,
                                      std::span<const uint8_t> context, size_t length) {
  // Two derivation steps. The exporter secret, the label and the hash of an empty message give a
  // per-label secret as long as the hash (32 bytes for SHA-256, 48 for SHA-384). That secret, the
  // fixed label "exporter" and the hash of the context give the output. Note that hkdfExpandLabel
  // takes the context before the label.
  unsigned char empty[EVP_MAX_MD_SIZE], ctx[EVP_MAX_MD_SIZE];
  unsigned emptyLen = 0, ctxLen = 0;
  EVP_Digest(nullptr, 0, empty, &emptyLen, hash, nullptr);
  EVP_Digest(context.data(), context.size(), ctx, &ctxLen, hash, nullptr);
  std::vector<uint8_t> derived = hkdfExpandLabel(hash, secret, {empty, emptyLen}, label, emptyLen);
  std::vector<uint8_t> out = hkdfExpandLabel(hash, derived, {ctx, ctxLen}, "exporter", length);
  // The per-label secret can produce every export made under that label, so it is wiped before its
  // memory is returned.
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

// The suites of this handshake need just these two hashes: AES-128-GCM and ChaCha20-Poly1305 use
// SHA-256, AES-256-GCM uses SHA-384. A null result makes maybeReleaseSession keep the session,
// since exports could not be computed without it.
const EVP_MD* evpHashOf(gnutls_digest_algorithm_t d) {
  switch (d) {
    case GNUTLS_DIG_SHA256:
      return EVP_sha256();
    case GNUTLS_DIG_SHA384:
      return EVP_sha384();
    default:
      return nullptr;
  }
}

// In TLS 1.3 each of these ciphers belongs to one suite of the three, so the cipher alone
// identifies it. With no value, secretFunc ends the handshake and ConnectionState leaves the suite
// unset.
std::optional<uint16_t> suiteOf(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return kTLSAES128GCMSHA256;
    case GNUTLS_CIPHER_AES_256_GCM:
      return kTLSAES256GCMSHA384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return kTLSChaCha20Poly1305SHA256;
    default:
      return std::nullopt;
  }
}

// The order of the ids becomes the order of preference, an empty list means all three suites, and
// an id outside the three adds nothing. For example {0x1303} adds just ":+CHACHA20-POLY1305" after
// "-CIPHER-ALL". The text is also the cache key of sharedPriority, so the same ids in another
// order make another entry.
std::string priorityString(const std::vector<uint16_t>& suites) {
  // TLS 1.3 only, the three QUIC suites, and no middlebox compatibility mode (RFC 9001 section 8.4).
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  const std::vector<uint16_t> all = {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256};
  for (uint16_t id : suites.empty() ? all : suites) {
    if (id == kTLSAES128GCMSHA256) p += ":+AES-128-GCM";
    if (id == kTLSAES256GCMSHA384) p += ":+AES-256-GCM";
    if (id == kTLSChaCha20Poly1305SHA256) p += ":+CHACHA20-POLY1305";
  }
  // X25519 first: the client offers a key share for it alone (GNUTLS_KEY_SHARE_TOP),
  // the cheapest exchange; a server that wants another of the groups asks for it with
  // a HelloRetryRequest, at one more round trip. The groups are NORMAL's.
  p += ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448";
  p += ":+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192";
  return p + ":%DISABLE_TLS13_COMPAT_MODE";
}

// One parsed priority set per suite list, shared by every session that uses it (a
// session only references it); a handful of lists exist, so they are kept for good.
int sharedPriority(const std::vector<uint16_t>& suites, gnutls_priority_t& out) {
  // The caller borrows the result and must not free it, because other sessions may refer to the
  // same set. Parsing happens under the lock, so two sessions with a new list cannot both insert
  // it. A failed parse returns GnuTLS's negative code and caches nothing, so the next call tries
  // again.
  static std::mutex mu;
  static auto* cache = new std::map<std::string, gnutls_priority_t>();  // never destroyed: sessions may outlive exit
  const std::string text = priorityString(suites);
  std::lock_guard<std::mutex> lk(mu);
  if (auto it = cache->find(text); it != cache->end()) {
    out = it->second;
    return 0;
  }
  gnutls_priority_t p = nullptr;
  if (int r = gnutls_priority_init2(&p, text.c_str(), nullptr, 0); r < 0) return r;
  cache->emplace(text, p);
  out = p;
  return 0;
}

// Whether the peer stapled an OCSP response to one of its n certificates.
bool hasOCSPResponse(gnutls_session_t s, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    gnutls_datum_t resp{};
    if (gnutls_ocsp_status_request_get2(s, i, &resp) == 0) return true;
  }
  return false;
}

// The buffer is scratch space, with 16 bytes being enough for an IPv6 address. InitClient asks
// this because RFC 6066 does not allow address literals in the server_name extension.
bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The transport pointer is the session itself (see newSession), which is how errno can be set on
// it. GnuTLS reports EAGAIN as GNUTLS_E_AGAIN, which runHandshake takes to mean that the peer has
// to speak next.
ssize_t pullNothing(gnutls_transport_ptr_t p, void*, size_t) {
  // The QUIC mode hands bytes in through gnutls_handshake_write; the record layer never reads.
  gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EAGAIN);
  return -1;
}

// EIO is a hard failure, unlike EAGAIN. Outgoing messages are meant to leave through readFunc, so
// bytes that tried to go out as TLS records would surface as an error and not vanish.
ssize_t pushNothing(gnutls_transport_ptr_t p, const void*, size_t) {
  gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EIO);
  return -1;
}

// The GnuTLS callbacks are static and find their setup through the session's user pointer, so an
// object must not move once newSession has run. Methods that step GnuTLS hold an activeGuard. The
// tlsSession is shared with exporter functions and may live longer than the setup.
class cryptoSetup final : public CryptoSetup {
 public:
  // Members are initialised in the order they are declared, not in the order of this list.
  // baseConf_ can copy tlsConf_ because it is declared after it, and aead_ can use tracer_ and
  // logger_, which already hold the moved arguments. Reordering the fields would hand over empty
  // values. A null clock selects the system clock.
  cryptoSetup(const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
              std::shared_ptr<const TLSConfig> conf, bool allow0RTT, utils::RTTStats* rttStats,
              std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger, protocol::Version version,
              Perspective pers, vantle::util::Clock* clock)
      : tlsConf_(std::move(conf)),
        baseConf_(tlsConf_),
        conn_(std::make_shared<tlsSession>()),
        version_(version),
        ourParams_(tp),
        allow0RTT_(allow0RTT),
        rttStats_(rttStats),
        tracer_(std::move(tracer)),
        logger_(std::move(logger)),
        perspective_(pers),
        aead_(rttStats, tracer_, logger_, version),
        clock_(clock != nullptr ? clock : &vantle::util::SystemClock()) {
    // Initial keys depend on the connection ID, the side and the version alone, so they exist
    // before TLS has run.
    installInitialKeys(connID);
  }

  Status InitClient();
  Status InitServer(const sockaddr_storage& local, const sockaddr_storage& remote);

  // CryptoSetup
  void ChangeConnectionID(const protocol::ConnectionID& id) override { installInitialKeys(id); }
  // Tears nothing down; it reports the failure that ended the handshake, if there was one. The
  // session is freed by maybeReleaseSession or with the last reference to its tlsSession.
  Status Close() override { return handshakeErr_; }
  handshake::ConnectionState ConnectionState() const override;
  std::function<Result<std::vector<uint8_t>>(std::string_view, std::span<const uint8_t>, size_t)> exporter() const;
  void DiscardInitialKeys() override;
  Result<std::shared_ptr<LongHeaderOpener>> Get0RTTOpener() override;
  Result<std::shared_ptr<LongHeaderSealer>> Get0RTTSealer() override;
  Result<ShortHeaderOpener*> Get1RTTOpener() override;
  Result<ShortHeaderSealer*> Get1RTTSealer() override;
  Result<std::shared_ptr<LongHeaderOpener>> GetHandshakeOpener() override;
  Result<std::shared_ptr<LongHeaderSealer>> GetHandshakeSealer() override;
  Result<std::shared_ptr<LongHeaderOpener>> GetInitialOpener() override;
  Result<std::shared_ptr<LongHeaderSealer>> GetInitialSealer() override;
  Result<std::vector<uint8_t>> GetSessionTicket() override;
  Status HandleMessage(std::span<const uint8_t> data, EncryptionLevel level) override;
  Event NextEvent() override;
  void SetHandshakeConfirmed() override;
  Status SetLargest1RTTAcked(protocol::PacketNumber pn) override { return aead_.SetLargestAcked(pn); }
  Status StartHandshake(const vantle::util::ContextPtr& ctx) override;

  // GnuTLS callbacks.
  static int readFunc(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t,
                      const void* data, size_t size);
  static int secretFunc(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* readSecret,
                        const void* writeSecret, size_t size);
  static int alertFunc(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t level,
                       gnutls_alert_description_t desc);
  static int hookFunc(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t* msg);
  static int verifyFunc(gnutls_session_t s);
  int verifyChainNow(bool checkName);
  static int tpRecv(gnutls_session_t s, const unsigned char* data, size_t len);
  static int tpSend(gnutls_session_t s, gnutls_buffer_t buf);
  static int antiReplayAdd(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*);
  static int keylogFunc(gnutls_session_t s, const char* label, const gnutls_datum_t* secret);

 private:
  // Holds the session lock and marks this setup as the thread's active one for the length of a
  // GnuTLS call. The previous value is put back, not cleared, so a guard nested on the same thread
  // returns the outer setup to its place.
  struct activeGuard {
    explicit activeGuard(cryptoSetup* s) : prev(tActive), lk(s->conn_->mu) { tActive = s; }
    ~activeGuard() { tActive = prev; }
    cryptoSetup* prev;
    std::lock_guard<std::recursive_mutex> lk;
  };

  // Valid in every callback because newSession stores the pointer before it registers any of them.
  static cryptoSetup* self(gnutls_session_t s) { return static_cast<cryptoSetup*>(gnutls_session_get_ptr(s)); }
  gnutls_session_t session() const { return conn_->s; }
  bool isClient() const { return perspective_ == Perspective::Client; }

  void installInitialKeys(const protocol::ConnectionID& id);
  Status newSession(unsigned flags);
  Status applyConfig(const TLSConfig& conf);
  Status runHandshake();
  Status fail(int code);
  Error convertError(int code) const;
  void onHandshakeComplete();
  bool trackPostHandshake(std::span<const uint8_t> data);
  void maybeReleaseSession();
  void queueWrite(EventKind kind, const void* data, size_t size);
  void handleReadSecret(gnutls_record_encryption_level_t level, const cipherSuite& suite,
                        std::span<const uint8_t> secret);
  void handleWriteSecret(gnutls_record_encryption_level_t level, const cipherSuite& suite,
                         std::span<const uint8_t> secret);
  void check0RTTRejected();
  void rejected0RTT();
  int onClientHello(const gnutls_datum_t* msg);
  int onNewSessionTicket(const gnutls_datum_t* msg);
  Status storeSession();
  bool handleDataFromSessionState(std::span<const uint8_t> data, bool earlyData);
  bool handleSessionTicket(std::span<const uint8_t> data, bool usesEarlyData);
  void tracerUpdatedKey(EncryptionLevel level, Perspective p) {
    if (tracer_ && tracer_->UpdatedKeyFromTLS) tracer_->UpdatedKeyFromTLS(level, p);
  }
  void tracerDropped(EncryptionLevel level) {
    if (tracer_ && tracer_->DroppedEncryptionLevel) tracer_->DroppedEncryptionLevel(level);
  }
  // Stops the running GnuTLS call with err as the handshake's error.
  int abortWith(Error err) {
    // The first error wins, as later ones in the same call may only follow from it. The negative
    // return makes GnuTLS stop, and the method that called GnuTLS then finds callbackErr_ and
    // passes it to fail.
    if (!callbackErr_) callbackErr_ = std::move(err);
    return GNUTLS_E_INTERNAL_ERROR;
  }

  std::shared_ptr<const TLSConfig> tlsConf_;   // the configuration in use
  std::shared_ptr<const TLSConfig> baseConf_;  // the one given: tickets and 0-RTT follow it
  std::shared_ptr<Credentials> ownCredentials_;  // an empty credential when the config has none
  std::shared_ptr<tlsSession> conn_;
  std::vector<Event> events_;  // a FIFO of a few entries; freed when drained
  protocol::Version version_;
  wire::TransportParameters ourParams_;
  std::vector<uint8_t> ourParamsBytes_;  // client: marshalled once, so a second ClientHello repeats them
  // Shared with the events that deliver them, so both see one object. zeroRTTParameters_ belongs
  // to a client: the server's parameters remembered with the stored session, used until the
  // handshake delivers fresh ones.
  std::shared_ptr<const wire::TransportParameters> peerParams_, zeroRTTParameters_;
  bool allow0RTT_;
  // Borrowed, not owned: it must outlive the setup. A remembered RTT is written to it when it has
  // no measurement yet, and its smoothed RTT goes into new tickets.
  utils::RTTStats* rttStats_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  utils::Logger logger_;
  Perspective perspective_;
  // Empty until the handshake completes; Get1RTTOpener measures the remaining life of the server's
  // 0-RTT key from it.
  std::optional<vantle::util::MonoTime> handshakeCompleteTime_;
  std::shared_ptr<LongHeaderOpener> zeroRTTOpener_, initialOpener_, handshakeOpener_;
  std::shared_ptr<LongHeaderSealer> zeroRTTSealer_, initialSealer_, handshakeSealer_;
  // A server sets it when it installs the 0-RTT read key. A client sets it when the 1-RTT write
  // key arrives while the 0-RTT sealer is still there, which means the server did not reject early
  // data.
  std::atomic<bool> used0RTT_{false};
  updatableAEAD aead_;
  // aead_ exists from construction on, so these flags, one per direction, tell whether it has been
  // given its keys.
  bool has1RTTSealer_ = false, has1RTTOpener_ = false;
  vantle::util::Clock* clock_;

  // The caller's context with the QUIC version added; GetConfigForClient receives it.
  vantle::util::ContextPtr ctx_;
  sockaddr_storage localAddr_{}, remoteAddr_{};
  Error handshakeErr_;  // the failure that ended the handshake
  Error callbackErr_;   // the failure a callback stopped GnuTLS with
  Error verifyErr_;     // why the peer's certificate was refused
  int alert_ = -1;      // the fatal alert GnuTLS raised
  bool started_ = false;
  bool choseConfig_ = false;           // server: GetConfigForClient ran
  bool accept0RTT_ = false;            // server: the decision for the current ClientHello
  bool sessionToStore_ = false;        // client: a NewSessionTicket was processed
  // Taken from the latest NewSessionTicket by onNewSessionTicket and written into the cached
  // session by storeSession.
  bool ticketAllowsEarlyData_ = false;
  bool expectTicketWrite_ = false;     // server: GetSessionTicket is running
  bool confirmed_ = false;
  bool ticketDone_ = false;            // client: a ticket was stored; server: the ticket was sent
  // Framing of the post-handshake (1-RTT) messages, so that the session is released
  // only between two of them: header bytes seen of the current one, body bytes left.
  uint8_t postHeaderHave_ = 0;
  std::array<uint8_t, 4> postHeader_{};
  uint32_t postBodyLeft_ = 0;
  // The server's ticket as readFunc captured it, with its 4-byte handshake header. It is filled
  // while expectTicketWrite_ is set, and GetSessionTicket moves it out.
  std::vector<uint8_t> ticketMessage_;
};

// Runs at construction and again when the connection ID that the keys derive from changes, as it
// does for a client after a Retry. Both directions come from the same ID and are replaced
// together, hence the two trace calls.
void cryptoSetup::installInitialKeys(const protocol::ConnectionID& id) {
  InitialAEAD a = TakeInitialAEAD(id, perspective_, version_);
  initialSealer_ = std::move(a.Sealer);
  initialOpener_ = std::move(a.Opener);
  tracerUpdatedKey(EncryptionLevel::Initial, Perspective::Client);
  tracerUpdatedKey(EncryptionLevel::Initial, Perspective::Server);
}

// The session is stored in conn_ before anything else can fail, so every early return below leaves
// it to the tlsSession destructor. QUIC has no EndOfEarlyData message (RFC 9001 section 8.3), so
// GnuTLS is told neither to send nor to expect one.
Status cryptoSetup::newSession(unsigned flags) {
  gnutls_session_t s = nullptr;
  if (int r = gnutls_init(&s, flags | GNUTLS_NO_END_OF_EARLY_DATA); r < 0) return gnutlsError("tls: failed to create session", r);
  conn_->s = s;
  gnutls_session_set_ptr(s, this);
  gnutls_priority_t prio = nullptr;
  if (int r = sharedPriority(tlsConf_->CipherSuites, prio); r < 0) return gnutlsError("tls: failed to set priorities", r);
  if (int r = gnutls_priority_set(s, prio); r < 0) return gnutlsError("tls: failed to set priorities", r);
  // The session serves as its own transport pointer, which gives pullNothing and pushNothing
  // something to set errno on.
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_pull_function(s, pullNothing);
  gnutls_transport_set_push_function(s, pushNothing);
  gnutls_handshake_set_read_function(s, readFunc);
  gnutls_handshake_set_secret_function(s, secretFunc);
  gnutls_alert_set_read_function(s, alertFunc);
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, hookFunc);
  gnutls_session_set_verify_function(s, verifyFunc);
  gnutls_session_set_keylog_function(s, keylogFunc);
  // The flags limit the extension to the ClientHello and EncryptedExtensions, the two messages RFC
  // 9001 section 8.2 lets it appear in.
  int r = gnutls_session_ext_register(s, "quic_transport_parameters", kQUICTransportParametersExtension,
                                      GNUTLS_EXT_TLS, tpRecv, tpSend, nullptr, nullptr, nullptr,
                                      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (r < 0) return gnutlsError("tls: failed to register the transport parameters extension", r);
  return applyConfig(*tlsConf_);
}

// Runs once for the initial configuration, and on a server a second time from inside the
// ClientHello hook if GetConfigForClient picked another one. What it sets must therefore still be
// changeable before GnuTLS processes the ClientHello.
Status cryptoSetup::applyConfig(const TLSConfig& conf) {
  gnutls_session_t s = session();
  std::shared_ptr<Credentials> creds = conf.Certificates;
  if (!creds) {
    // A configuration without certificates still needs a credential object, since verifyFunc takes
    // its store of verified chains from it. It is made once and used again if applyConfig runs a
    // second time.
    if (!ownCredentials_) {
      VTRY_ASSIGN(ownCredentials_, Credentials::New());
    }
    creds = ownCredentials_;
  }
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->native()); r < 0) {
    return gnutlsError("tls: failed to set credentials", r);
  }
  // Assigned after GnuTLS has switched to the new credential. Done earlier, it could free the old
  // one while the session still pointed at it.
  conn_->credentials = creds;
  if (!conf.NextProtos.empty()) {
    // The entries borrow the strings of the configuration for the length of the call, as GnuTLS
    // keeps its own copy. GNUTLS_ALPN_MANDATORY ends the handshake if the two sides share no
    // protocol.
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : conf.NextProtos) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    if (int r = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
        r < 0) {
      return gnutlsError("tls: failed to set ALPN protocols", r);
    }
  }
  if (!isClient()) {
    // Both Require modes ask GnuTLS for a certificate in the same way. They differ in verifyFunc,
    // which checks the chain for RequireAndVerifyClientCert but not for RequireAnyClientCert.
    gnutls_certificate_request_t req = GNUTLS_CERT_IGNORE;
    if (conf.ClientAuth == ClientAuthType::RequestClientCert) req = GNUTLS_CERT_REQUEST;
    if (conf.ClientAuth == ClientAuthType::RequireAnyClientCert ||
        conf.ClientAuth == ClientAuthType::RequireAndVerifyClientCert) {
      req = GNUTLS_CERT_REQUIRE;
    }
    gnutls_certificate_server_set_request(s, req);
  }
  return {};
}

// The stored session is read before the GnuTLS session exists, because early data has to be
// requested by a flag at creation. Nothing is sent here; the ClientHello is produced by
// StartHandshake.
Status cryptoSetup::InitClient() {
  ourParamsBytes_ = ourParams_.Marshal(Perspective::Client);
  const TLSConfig& conf = *tlsConf_;
  std::optional<ClientSessionState> resumed;
  bool attempt0RTT = false;
  if (conf.ClientSessionCache && !conf.ServerName.empty()) {
    resumed = conf.ClientSessionCache->Get(conf.ServerName);
    if (resumed) {
      // Called even if the stored session does not allow early data, because it also restores the
      // RTT. Moving it behind the EarlyData test would lose that for plain resumption.
      const bool decision = handleDataFromSessionState(findSessionData(resumed->Extra), resumed->EarlyData);
      attempt0RTT = resumed->EarlyData && decision;
    }
  }
  VTRY(newSession(GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP | (attempt0RTT ? GNUTLS_ENABLE_EARLY_DATA : 0)));
  gnutls_session_t s = session();
  if (!conf.ServerName.empty() && !isIPLiteral(conf.ServerName)) {
    if (int r = gnutls_server_name_set(s, GNUTLS_NAME_DNS, conf.ServerName.data(), conf.ServerName.size()); r < 0) {
      return gnutlsError("tls: failed to set the server name", r);
    }
  }
  if (resumed) {
    if (int r = gnutls_session_set_data(s, resumed->Session.data(), resumed->Session.size()); r < 0) {
      // An unusable stored session only costs the resumption.
      logger_.Debugf("Not resuming the stored session: {}", gnutls_strerror(r));
      // With no session to resume there are no early data, and StartHandshake announces restored
      // parameters only while this is set.
      zeroRTTParameters_.reset();
    }
  }
  return {};
}

// Automatic tickets are off because GetSessionTicket sends them at a moment the caller picks; one
// sent by GnuTLS itself would reach readFunc as an unexpected 1-RTT write. The early-data flag
// merely makes 0-RTT possible, and each ClientHello is decided on by onClientHello.
Status cryptoSetup::InitServer(const sockaddr_storage& local, const sockaddr_storage& remote) {
  localAddr_ = local;
  remoteAddr_ = remote;
  const TLSConfig& conf = *tlsConf_;
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET;
  if (allow0RTT_) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (conf.SessionTicketsDisabled) flags |= GNUTLS_NO_TICKETS;
  VTRY(newSession(flags));
  gnutls_session_t s = session();
  // Stored before the ticket key and the anti-replay record are handed to GnuTLS, so that their
  // owner lives as long as the session using them.
  conn_->sessions = conf.serverSessions;
  if (!conf.SessionTicketsDisabled) {
    const gnutls_datum_t* key = conf.serverSessions->TicketKey();
    if (key == nullptr) return Error::New("tls: failed to create the session ticket key");
    if (int r = gnutls_session_ticket_enable_server(s, key); r < 0) return gnutlsError("tls: failed to enable tickets", r);
    // Set up inside the ticket branch because 0-RTT needs a resumed session, and without tickets a
    // client has none to offer. The anti-replay callback is where the decision for a connection
    // reaches GnuTLS.
    if (allow0RTT_) {
      if (int r = gnutls_record_set_max_early_data_size(s, kQUICMaxEarlyDataSize); r < 0) {
        return gnutlsError("tls: failed to allow early data", r);
      }
      gnutls_anti_replay_t ar = conf.serverSessions->AntiReplay(antiReplayAdd);
      if (ar == nullptr) return Error::New("tls: failed to create the anti-replay record");
      gnutls_anti_replay_enable(s, ar);
    }
  }
  return {};
}

// --- driving GnuTLS ---

Status cryptoSetup::StartHandshake(const vantle::util::ContextPtr& ctx) {
  // Kept for GetConfigForClient, which runs later, when the ClientHello arrives.
  ctx_ = vantle::util::WithValue(ctx, quicVersionContextKey, version_);
  {
    activeGuard g(this);
    started_ = true;
    VTRY(runHandshake());
  }
  // The first step has already written the ClientHello and, when early data are offered, delivered
  // the early secret. Having both the sealer and the remembered parameters therefore means that
  // 0-RTT packets can be sent now, and the event passes on the limits they must keep.
  if (isClient()) {
    if (zeroRTTSealer_ && zeroRTTParameters_) {
      logger_.Debugf("Doing 0-RTT.");
      events_.push_back(Event{EventRestoredTransportParameters, {}, zeroRTTParameters_});
    } else {
      logger_.Debugf("Not doing 0-RTT. Has sealer: {}, has params: {}", zeroRTTSealer_ != nullptr,
                     zeroRTTParameters_ != nullptr);
    }
  }
  return {};
}

// The handshake's input. Before completion the data are written into the session and the handshake
// is stepped; afterwards GnuTLS handles the message during the write itself. Once an error has
// been recorded, every later call returns it without touching GnuTLS.
Status cryptoSetup::HandleMessage(std::span<const uint8_t> data, EncryptionLevel level) {
  if (handshakeErr_) return handshakeErr_;
  activeGuard g(this);
  // Runs before the released-session return below, so that message boundaries stay known and
  // unwanted message types are still refused when no session is left to judge them.
  if (level == EncryptionLevel::OneRTT && !trackPostHandshake(data)) {
    return fail(abortWith(qerr::NewLocalCryptoError(kAlertUnexpectedMessage,
                                                    Error::New("tls: unexpected post-handshake message"))));
  }
  if (session() == nullptr) return {};  // released: the only messages left (tickets) are not wanted
  int r = gnutls_handshake_write(session(), protocol::ToTLSEncryptionLevel(level), data.data(), data.size());
  // After the handshake, part of a message (a ticket split over CRYPTO frames) waits
  // for the rest.
  if (r == GNUTLS_E_AGAIN && conn_->complete && !callbackErr_) r = 0;
  // callbackErr_ is tested as well as the code, so an error raised in a callback counts whatever
  // the write returned. convertError copes with a code that is not negative.
  if (r < 0 || callbackErr_) return fail(r);
  // The hook that saw the ticket ran before GnuTLS processed it, so the session data could not be
  // exported from there. Now they can. Several tickets in one call lead to a single store.
  if (sessionToStore_) {
    sessionToStore_ = false;
    VTRY(storeSession());
    ticketDone_ = true;
  }
  if (!conn_->complete) return runHandshake();
  maybeReleaseSession();
  return {};
}

// Follows the message framing of post-handshake data. False for a message the session
// no longer takes: after the handshake a peer may only send a client its tickets (a
// KeyUpdate is refused by the hook while the session exists).
bool cryptoSetup::trackPostHandshake(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (postBodyLeft_ > 0) {
      const size_t n = std::min<size_t>(postBodyLeft_, data.size());
      postBodyLeft_ -= static_cast<uint32_t>(n);
      data = data.subspan(n);
      continue;
    }
    // A header may be split over calls, so its bytes are collected one at a time. For example
    // header 04 00 00 7a announces 122 body bytes; if the call brought 50 bytes in all, 46 of them
    // are body and postBodyLeft_ ends at 76. A body length of 0 makes the next byte start a new
    // header.
    postHeader_[postHeaderHave_++] = data[0];
    data = data.subspan(1);
    if (postHeaderHave_ < postHeader_.size()) continue;
    postHeaderHave_ = 0;
    postBodyLeft_ = (uint32_t{postHeader_[1]} << 16) | (uint32_t{postHeader_[2]} << 8) | postHeader_[3];
    // While the session exists, GnuTLS and hookFunc judge the message type. After the release this
    // is the one check left: a client still lets tickets pass, and a server accepts nothing.
    if (session() == nullptr && (!isClient() || postHeader_[0] != kNewSessionTicketType)) return false;
  }
  return true;
}

// Releases the GnuTLS session once nothing needs it: the handshake is confirmed, a
// server has sent its ticket, a client whose cache wants tickets has stored one, and
// no post-handshake message is half received.
void cryptoSetup::maybeReleaseSession() {
  // Called from HandleMessage, SetHandshakeConfirmed and GetSessionTicket, because each of them
  // can fulfil the last open condition. It is harmless to call at any time: while a condition is
  // open it returns without a change.
  if (session() == nullptr || !conn_->complete || !confirmed_) return;
  // The session may hold the first part of this message, and freeing it would leave the rest
  // without a beginning.
  if (postHeaderHave_ != 0 || postBodyLeft_ != 0) return;
  if (isClient()) {
    const bool wantsTickets = tlsConf_->ClientSessionCache && !tlsConf_->ServerName.empty();
    if (wantsTickets && !ticketDone_) return;
  } else if (!baseConf_->SessionTicketsDisabled && !ticketDone_) {
    return;
  }
  // SetHandshakeConfirmed arrives here without an activeGuard, and an exporter may be using the
  // session on another thread. The other callers hold the lock already, which the recursive mutex
  // allows.
  std::lock_guard<std::recursive_mutex> lk(conn_->mu);
  conn_->exporterHash = evpHashOf(gnutls_prf_hash_get(session()));
  if (conn_->exporterSecret.empty() || conn_->exporterHash == nullptr) return;  // the exporter needs the session
  // The snapshot has to be taken while the session can still be asked for its suite, protocol and
  // certificates.
  auto state = std::make_unique<handshake::ConnectionState>(ConnectionState());
  // The exporter function holds a shared pointer to the tlsSession. Storing it inside that same
  // object would form a cycle and keep both alive for good; ConnectionState attaches a fresh one
  // to each copy it returns.
  state->ExportKeyingMaterial = nullptr;
  conn_->release(std::move(state));
  logger_.Debugf("Released the TLS session.");
}

// Needs the caller's activeGuard. GNUTLS_E_AGAIN means the peer's next message is needed, so the
// result is success and HandleMessage continues later. Other non-fatal codes are retried up to the
// bound, and reaching the bound is not an error.
Status cryptoSetup::runHandshake() {
  for (int i = 0; i < kMaxHandshakeSteps && !conn_->complete; ++i) {
    const int r = gnutls_handshake(session());
    // Checked before the return code, so the callback's own error is reported and not the generic
    // code it made GnuTLS return.
    if (callbackErr_) return fail(r);
    if (r == 0) {
      onHandshakeComplete();
      break;
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) break;
    if (gnutls_error_is_fatal(r)) return fail(r);
  }
  return {};
}

void cryptoSetup::onHandshakeComplete() {
  // GnuTLS must not be stepped again: on a finished session gnutls_handshake starts a
  // TLS key update, which QUIC forbids.
  conn_->complete = true;
  handshakeCompleteTime_ = clock_->Now();
  ourParamsBytes_ = std::vector<uint8_t>();  // no ClientHello follows
  events_.push_back(Event{EventHandshakeComplete, {}, {}});
}

// Keeps the first failure. Later calls return the same error even if GnuTLS reports something else
// by then.
Status cryptoSetup::fail(int code) {
  if (!handshakeErr_) handshakeErr_ = convertError(code);
  return handshakeErr_;
}

// A transport error from a callback is returned unchanged, as it already has its QUIC code.
// Otherwise the cause is the callback's error, then the certificate refusal, then GnuTLS's text
// for the code, and the alert is the recorded one or the one GnuTLS maps the code to.
Error cryptoSetup::convertError(int code) const {
  if (callbackErr_ && callbackErr_.As<qerr::TransportError>() != nullptr) return callbackErr_;
  Error cause = callbackErr_ ? callbackErr_
                : verifyErr_ ? verifyErr_
                             : vantle::util::Errorf("tls: {}", gnutls_strerror(code < 0 ? code : GNUTLS_E_INTERNAL_ERROR));
  // GnuTLS leaves sending the alert of a failed handshake to its caller; the alert is
  // the one it maps the error code to.
  int alert = alert_;
  int level = 0;
  if (alert < 0 && code < 0) alert = gnutls_error_to_alert(code, &level);
  // An alert is one byte on the wire. Without one, for instance when the code was not negative and
  // no alert had been recorded, the error goes out as InternalError with just the message.
  if (alert >= 0 && alert <= 0xff) return qerr::NewLocalCryptoError(static_cast<uint8_t>(alert), cause);
  return qerr::NewTransportError(qerr::TransportErrorCode::InternalError, cause.Message());
}

// Merges with the last queued event only, so the order in relation to other events is kept: two
// Handshake messages in a row become one event, while a read-keys event between them keeps them
// apart.
void cryptoSetup::queueWrite(EventKind kind, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Consecutive messages of one level go out as one stream of CRYPTO data.
  if (!events_.empty() && events_.back().Kind == kind) {
    events_.back().Data.insert(events_.back().Data.end(), p, p + size);
    return;
  }
  events_.push_back(Event{kind, std::vector<uint8_t>(p, p + size), {}});
}

// GnuTLS calls this with each handshake message it wants sent, without TLS record framing. The
// level decides which packet type must carry it, and so which event is queued.
int cryptoSetup::readFunc(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t,
                          const void* data, size_t size) {
  cryptoSetup* c = self(s);
  // Must come before the switch, which treats a 1-RTT write as an error. GetSessionTicket raises
  // the flag around its call, and exactly one message is expected during it.
  if (c->expectTicketWrite_) {
    if (level != GNUTLS_ENCRYPTION_LEVEL_APPLICATION || !c->ticketMessage_.empty()) {
      Fatal("cryptoSetup", "unexpected write while sending a session ticket");
    }
    const auto* p = static_cast<const uint8_t*>(data);
    c->ticketMessage_.assign(p, p + size);
    return 0;
  }
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
      c->queueWrite(EventWriteInitialData, data, size);
      return 0;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      c->queueWrite(EventWriteHandshakeData, data, size);
      return 0;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      // TLS answers some post-handshake messages (a key update) on its own; QUIC has no
      // place for them, so the connection ends instead.
      return c->abortWith(qerr::NewTransportError(qerr::TransportErrorCode::InternalError, "unexpected write"));
    default:
      Fatalf("cryptoSetup", "unexpected write encryption level: {}", protocol::String(protocol::FromTLSEncryptionLevel(level)));
  }
}

// Keeps the first fatal alert for convertError. The alert is not sent as a TLS record, since in
// QUIC it travels as the error code that closes the connection. Returning 0 lets GnuTLS go on to
// its own error.
int cryptoSetup::alertFunc(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t level,
                           gnutls_alert_description_t desc) {
  cryptoSetup* c = self(s);
  if (level == GNUTLS_AL_FATAL && c->alert_ < 0) c->alert_ = static_cast<int>(desc);
  return 0;
}

// Receives the traffic secrets of a level, where a null pointer means that direction has no new
// secret. Early data are protected with the suite of the resumed session, before a suite has been
// negotiated, so that level asks for the early cipher.
int cryptoSetup::secretFunc(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* readSecret,
                            const void* writeSecret, size_t size) {
  cryptoSetup* c = self(s);
  auto id = suiteOf(level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_cipher_get(s) : gnutls_cipher_get(s));
  if (!id) return c->abortWith(Error::New("tls: negotiated a cipher suite QUIC does not support"));
  const cipherSuite& suite = getCipherSuite(*id);
  // A secret is as long as the suite's hash output: 32 bytes for 0x1301 and 0x1303, 48 for 0x1302.
  // Another length would mean that the suite and the secret do not belong together.
  if (size != suite.HashLen()) return c->abortWith(vantle::util::Errorf("tls: unexpected secret length {}", size));
  if (readSecret != nullptr) c->handleReadSecret(level, suite, {static_cast<const uint8_t*>(readSecret), size});
  if (writeSecret != nullptr) c->handleWriteSecret(level, suite, {static_cast<const uint8_t*>(writeSecret), size});
  // The handlers return nothing and report failure through abortWith, so the stored error has to
  // be turned into a return code here.
  return c->callbackErr_ ? GNUTLS_E_INTERNAL_ERROR : 0;
}

// Installs the key for packets the peer sends, then queues an event telling the caller that the
// getter for this level can now succeed. The tracer is given the opposite side because a read key
// is the peer's sending key.
void cryptoSetup::handleReadSecret(gnutls_record_encryption_level_t level, const cipherSuite& suite,
                                   std::span<const uint8_t> secret) {
  const std::string_view name = CipherSuiteName(suite.ID);
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_EARLY:
      if (isClient()) Fatal("cryptoSetup", "Received 0-RTT read key for the client");
      zeroRTTOpener_ = std::make_shared<longHeaderOpener>(createAEAD(suite, secret, version_),
                                                          newHeaderProtector(suite, secret, true, version_));
      used0RTT_ = true;
      logger_.Debugf("Installed 0-RTT Read keys (using {})", name);
      break;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      handshakeOpener_ = std::make_shared<longHeaderOpener>(createAEAD(suite, secret, version_),
                                                            newHeaderProtector(suite, secret, true, version_));
      logger_.Debugf("Installed Handshake Read keys (using {})", name);
      break;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      // By the time the 1-RTT keys arrive, the server's EncryptedExtensions have been processed,
      // so parameters still absent will not come. Checking before the key is installed keeps a
      // failed connection from opening 1-RTT packets.
      if (isClient() && !peerParams_) {
        // RFC 9001 section 8.2: the server's EncryptedExtensions must carry them.
        abortWith(qerr::NewLocalCryptoError(
            kAlertMissingExtension, Error::New("tls: server did not send a quic_transport_parameters extension")));
        return;
      }
      aead_.SetReadKey(suite, secret);
      has1RTTOpener_ = true;
      logger_.Debugf("Installed 1-RTT Read keys (using {})", name);
      break;
    default:
      Fatal("cryptoSetup", "unexpected read encryption level");
  }
  events_.push_back(Event{EventReceivedReadKeys, {}, {}});
  tracerUpdatedKey(protocol::FromTLSEncryptionLevel(level), protocol::Opposite(perspective_));
}

// Installs the key for packets this side sends. No event is queued, unlike for read keys; the
// sealer getters show when a key has arrived.
void cryptoSetup::handleWriteSecret(gnutls_record_encryption_level_t level, const cipherSuite& suite,
                                    std::span<const uint8_t> secret) {
  const std::string_view name = CipherSuiteName(suite.ID);
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_EARLY:
      if (!isClient()) Fatal("cryptoSetup", "Received 0-RTT write key for the server");
      zeroRTTSealer_ = std::make_shared<longHeaderSealer>(createAEAD(suite, secret, version_),
                                                          newHeaderProtector(suite, secret, true, version_));
      logger_.Debugf("Installed 0-RTT Write keys (using {})", name);
      tracerUpdatedKey(EncryptionLevel::ZeroRTT, perspective_);
      return;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      // Must precede the new sealer: the client learns here that its early data were refused, and
      // the discard event is queued before the messages written with the new keys.
      check0RTTRejected();
      handshakeSealer_ = std::make_shared<longHeaderSealer>(createAEAD(suite, secret, version_),
                                                            newHeaderProtector(suite, secret, true, version_));
      logger_.Debugf("Installed Handshake Write keys (using {})", name);
      break;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      check0RTTRejected();
      aead_.SetWriteKey(suite, secret);
      has1RTTSealer_ = true;
      logger_.Debugf("Installed 1-RTT Write keys (using {})", name);
      // RFC 9001 section 4.9.3 has a client drop its 0-RTT keys once it has 1-RTT keys. A sealer
      // still present after check0RTTRejected means that early data were accepted, so this is also
      // where a client records their use.
      if (zeroRTTSealer_) {
        used0RTT_ = true;
        zeroRTTSealer_.reset();
        logger_.Debugf("Dropping 0-RTT keys.");
        tracerDropped(EncryptionLevel::ZeroRTT);
      }
      break;
    default:
      Fatal("cryptoSetup", "unexpected write encryption level");
  }
  tracerUpdatedKey(protocol::FromTLSEncryptionLevel(level), perspective_);
}

// A client in early data installs its Handshake write key only after the server's
// EncryptedExtensions, which tell whether 0-RTT was accepted.
void cryptoSetup::check0RTTRejected() {
  // GnuTLS sets this flag when early data were accepted. Without a 0-RTT sealer there is nothing
  // to reject, so the second check at the 1-RTT level does nothing after a rejection at the
  // Handshake level.
  if (isClient() && zeroRTTSealer_ && (gnutls_session_get_flags(session()) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
    rejected0RTT();
  }
}

void cryptoSetup::rejected0RTT() {
  logger_.Debugf("0-RTT was rejected. Dropping 0-RTT keys.");
  const bool had = zeroRTTSealer_ != nullptr;
  zeroRTTSealer_.reset();
  if (had) events_.push_back(Event{EventDiscard0RTTKeys, {}, {}});
}

// --- extensions, hooks and verification ---

int cryptoSetup::tpRecv(gnutls_session_t s, const unsigned char* data, size_t len) {
  cryptoSetup* c = self(s);
  auto tp = std::make_shared<wire::TransportParameters>();
  if (auto st = tp->Unmarshal({data, len}, protocol::Opposite(c->perspective_)); !st.ok()) {
    return c->abortWith(st.error());
  }
  c->peerParams_ = tp;
  c->events_.push_back(Event{EventReceivedTransportParameters, {}, tp});
  return 0;
}

// A client appends the bytes prepared in InitClient, so that a second ClientHello after a
// HelloRetryRequest carries the same ones. A server encodes its parameters at the moment it
// answers.
int cryptoSetup::tpSend(gnutls_session_t s, gnutls_buffer_t buf) {
  cryptoSetup* c = self(s);
  if (!c->isClient()) c->ourParamsBytes_ = c->ourParams_.Marshal(Perspective::Server);
  const auto& b = c->ourParamsBytes_;
  if (int r = gnutls_buffer_append_data(buf, b.data(), b.size()); r < 0) return r;
  return static_cast<int>(b.size());
}

// Registered for both sides of processing and both directions, but it acts on received messages
// before GnuTLS has handled them. That is early enough to swap the configuration or settle 0-RTT
// for a ClientHello. The message is the body without its 4-byte handshake header, as the parsers
// expect; 0 lets GnuTLS continue.
int cryptoSetup::hookFunc(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                          const gnutls_datum_t* msg) {
  cryptoSetup* c = self(s);
  if (!incoming || when != GNUTLS_HOOK_PRE || msg == nullptr) return 0;
  switch (htype) {
    case GNUTLS_HANDSHAKE_CLIENT_HELLO:
      return c->isClient() ? 0 : c->onClientHello(msg);
    case GNUTLS_HANDSHAKE_NEW_SESSION_TICKET:
      return c->isClient() ? c->onNewSessionTicket(msg) : 0;
    case GNUTLS_HANDSHAKE_KEY_UPDATE:
      // RFC 9001 section 6: a TLS KeyUpdate message is a connection error.
      return c->abortWith(qerr::NewLocalCryptoError(kAlertUnexpectedMessage, Error::New("tls: received a KeyUpdate message")));
    default:
      return 0;
  }
}

// The order matters: first the configuration is chosen, then the transport parameters are
// required, and last 0-RTT is decided. The error code of an abort here ends the gnutls_handshake
// call that is running.
int cryptoSetup::onClientHello(const gnutls_datum_t* msg) {
  auto hello = parseClientHello({msg->data, msg->size});
  if (!hello) return 0;  // GnuTLS refuses the malformed message itself
  // Once per connection: a second ClientHello (after a HelloRetryRequest) keeps the choice.
  if (tlsConf_->GetConfigForClient && !choseConfig_) {
    choseConfig_ = true;
    ClientHelloInfo info;
    info.ServerName = hello->ServerName;
    info.SupportedProtos = hello->ALPN;
    info.LocalAddr = localAddr_;
    info.RemoteAddr = remoteAddr_;
    info.Context = ctx_;
    auto conf = tlsConf_->GetConfigForClient(info);
    if (!conf.ok()) return abortWith(qerr::NewLocalCryptoError(kAlertInternalError, conf.error()));
    // A null configuration means that the current one stays. A chosen one replaces tlsConf_ but
    // not baseConf_, which ticket handling keeps using.
    if (*conf) {
      tlsConf_ = *conf;
      if (auto st = applyConfig(*tlsConf_); !st.ok()) {
        return abortWith(qerr::NewLocalCryptoError(kAlertInternalError, st.error()));
      }
    }
  }
  if (!hello->HasTransportParameters) {
    return abortWith(qerr::NewLocalCryptoError(
        kAlertMissingExtension, Error::New("tls: client did not send a quic_transport_parameters extension")));
  }
  // Reset for each ClientHello, so a second one after a HelloRetryRequest does not inherit the
  // first one's decision.
  accept0RTT_ = false;
  if (hello->PSKIdentity && !baseConf_->SessionTicketsDisabled) {
    auto entry = baseConf_->serverSessions->Lookup(*hello->PSKIdentity, clock_->Now());
    // Example: the client offers early data, but its ticket was remembered with EarlyData false.
    // usesEarlyData is then false, handleSessionTicket still seeds the RTT and returns false,
    // accept0RTT_ stays false and antiReplayAdd refuses. Resumption itself is left to GnuTLS.
    const bool usesEarlyData = hello->HasEarlyData && (!entry || entry->EarlyData);
    static const auto* kNone = new std::vector<uint8_t>();  // never destroyed: used during exit
    accept0RTT_ = handleSessionTicket(entry ? entry->Data : *kNone, usesEarlyData) && usesEarlyData;
  }
  return 0;
}

// GnuTLS passes no session here, which is why the setup is found through tActive. To GnuTLS 0
// means a new entry and GNUTLS_E_DB_ENTRY_EXISTS one already seen; here the two carry the decision
// of onClientHello. Without an active setup the answer is a refusal.
int cryptoSetup::antiReplayAdd(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) {
  // GnuTLS asks before it accepts early data; refusing makes it reject 0-RTT.
  cryptoSetup* c = tActive;
  return c != nullptr && c->accept0RTT_ ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
}

// Returns true only if early data may be accepted. The RTT is restored first, so it helps a
// connection that resumes without 0-RTT as well, but it never replaces a real measurement.
bool cryptoSetup::handleSessionTicket(std::span<const uint8_t> data, bool usesEarlyData) {
  sessionTicket t;
  if (auto st = t.Unmarshal(data, usesEarlyData); !st.ok()) {
    logger_.Debugf("Unmarshalling session ticket failed: {}", st.error().Message());
    return false;
  }
  if (!rttStats_->HasMeasurement()) rttStats_->SetInitialRTT(t.RTT);
  // Must stay ahead of the next check, which dereferences parameters that were only asked of the
  // ticket when early data are in use.
  if (!usesEarlyData) return false;
  // A client sends 0-RTT data under the limits it remembers, so the present parameters have to be
  // compatible with those in the ticket.
  if (!ourParams_.ValidFor0RTT(*t.Parameters)) {
    logger_.Debugf("Transport parameters changed. Rejecting 0-RTT.");
    return false;
  }
  if (!allow0RTT_) {
    logger_.Debugf("0-RTT not allowed. Rejecting 0-RTT.");
    return false;
  }
  logger_.Debugf("Accepting 0-RTT. Restoring RTT from session ticket: {}", utils::DurationString(t.RTT));
  return true;
}

// The client's counterpart of handleSessionTicket. It seeds the RTT whenever the data can be
// decoded, and returns true only if the server's parameters were stored and 0-RTT is enabled for
// this connection.
bool cryptoSetup::handleDataFromSessionState(std::span<const uint8_t> data, bool earlyData) {
  auto d = decodeDataFromSessionState(data, earlyData);
  if (!d.ok()) {
    logger_.Debugf("Restoring of transport parameters from session ticket failed: {}", d.error().Message());
    return false;
  }
  if (!rttStats_->HasMeasurement()) rttStats_->SetInitialRTT(d->RTT);
  if (d->Parameters && allow0RTT_) {
    zeroRTTParameters_ = std::make_shared<wire::TransportParameters>(std::move(*d->Parameters));
    return true;
  }
  return false;
}

// Only takes notes: GnuTLS has not processed the ticket yet, so HandleMessage stores the session
// after the write has returned.
int cryptoSetup::onNewSessionTicket(const gnutls_datum_t* msg) {
  auto nst = parseNewSessionTicket({msg->data, msg->size});
  if (!nst) return 0;  // GnuTLS refuses the malformed message itself
  ticketAllowsEarlyData_ = nst->EarlyData;
  sessionToStore_ = true;
  return 0;
}

// With no cache or no server name there is no place to store the session, and that counts as
// success. The smoothed RTT is saved with it, and the server's parameters are added only if the
// ticket allows early data; InitClient reads both back on the next connection.
Status cryptoSetup::storeSession() {
  const TLSConfig& conf = *tlsConf_;
  if (!conf.ClientSessionCache || conf.ServerName.empty()) return {};
  gnutls_datum_t d{};
  if (int r = gnutls_session_get_data2(session(), &d); r < 0) {
    return qerr::NewTransportError(qerr::TransportErrorCode::InternalError,
                                   vantle::util::Errorf("tls: failed to store the session: {}", gnutls_strerror(r)).Message());
  }
  ClientSessionState state;
  state.Session.assign(d.data, d.data + d.size);
  // gnutls_session_get_data2 allocated this buffer for the caller; the bytes have been copied
  // above.
  gnutls_free(d.data);
  state.EarlyData = ticketAllowsEarlyData_;
  state.Extra.push_back(
      taggedSessionData(rttStats_->SmoothedRTT(), state.EarlyData && peerParams_ ? peerParams_.get() : nullptr));
  conf.ClientSessionCache->Put(conf.ServerName, std::move(state));
  return {};
}

// Two checks, each able to refuse the peer. The chain check depends on the side and the
// configuration. VerifyPeerCertificate, if set, runs afterwards even when the chain check was
// skipped or answered from the store.
int cryptoSetup::verifyFunc(gnutls_session_t s) {
  cryptoSetup* c = self(s);
  const TLSConfig& conf = *c->tlsConf_;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  const bool verifyChain =
      c->isClient() ? !conf.InsecureSkipVerify : conf.ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
  if (verifyChain) {
    const bool checkName = c->isClient() && !conf.ServerName.empty();
    // A chain these trust anchors accepted before, for the same name and side, is not
    // parsed and verified again while its certificates are valid. A chain with a
    // stapled OCSP response is always checked anew.
    VerifiedChains& verified = c->conn_->credentials->verifiedChains();
    std::optional<VerifiedChains::Key> key;
    if (n > 0 && !hasOCSPResponse(s, n)) {
      key = VerifiedChains::KeyOf({certs, n}, checkName ? std::string_view(conf.ServerName) : std::string_view(),
                                  c->isClient());
    }
    if (!key || !verified.Contains(*key, std::time(nullptr))) {
      if (int r = c->verifyChainNow(checkName); r < 0) return r;
      // Reached only after the chain has passed. The result is ignored because a chain that could
      // not be remembered merely has to be verified again next time.
      if (key) (void)verified.AddChain(*key, {certs, n});
    }
  }
  if (conf.VerifyPeerCertificate) {
    std::vector<std::vector<uint8_t>> raw;
    for (unsigned i = 0; i < n; ++i) raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (auto st = conf.VerifyPeerCertificate(raw); !st.ok()) {
      c->verifyErr_ = st.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
  }
  return 0;
}

// The standard chain (and, for a client, name) check of GnuTLS.
int cryptoSetup::verifyChainNow(bool checkName) {
  // Success needs both a return code that is not negative and a status of 0. A negative code means
  // the check could not be carried out; a non-zero status means it ran and refused the chain, and
  // GnuTLS then supplies the reason as text.
  unsigned status = 0;
  // The size is 0 because GnuTLS reads a host name of this type as a zero-terminated string, which
  // c_str provides.
  gnutls_typed_vdata_st host{GNUTLS_DT_DNS_HOSTNAME,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(tlsConf_->ServerName.c_str())), 0};
  int r = gnutls_certificate_verify_peers(session(), checkName ? &host : nullptr, checkName ? 1 : 0, &status);
  if (r >= 0 && status == 0) return 0;
  gnutls_datum_t text{};
  std::string why = r < 0 ? gnutls_strerror(r) : "unknown";
  if (r >= 0 && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
    why.assign(reinterpret_cast<char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  // The return code alone would lose the reason, so it is kept here for convertError to use as the
  // cause.
  verifyErr_ = vantle::util::Errorf("tls: failed to verify certificate: {}", why);
  return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// --- keys ---

Result<std::shared_ptr<LongHeaderSealer>> cryptoSetup::GetInitialSealer() {
  if (!initialSealer_) return ErrKeysDropped;
  return initialSealer_;
}

Result<std::shared_ptr<LongHeaderOpener>> cryptoSetup::GetInitialOpener() {
  if (!initialOpener_) return ErrKeysDropped;
  return initialOpener_;
}

// Reports dropped keys also if 0-RTT was not attempted at all, so a caller does not wait for a
// sealer that may never come.
Result<std::shared_ptr<LongHeaderSealer>> cryptoSetup::Get0RTTSealer() {
  if (!zeroRTTSealer_) return ErrKeysDropped;
  return zeroRTTSealer_;
}

Result<std::shared_ptr<LongHeaderOpener>> cryptoSetup::Get0RTTOpener() {
  // The Initial opener serves as a progress marker. While it exists the key may still arrive and
  // the packet is worth keeping; once Initial keys are discarded, a missing key counts as gone.
  // The Handshake getters use the same rule.
  if (!zeroRTTOpener_) return initialOpener_ ? ErrKeysNotYetAvailable : ErrKeysDropped;
  return zeroRTTOpener_;
}

Result<std::shared_ptr<LongHeaderSealer>> cryptoSetup::GetHandshakeSealer() {
  if (!handshakeSealer_) return initialSealer_ ? ErrKeysNotYetAvailable : ErrKeysDropped;
  return handshakeSealer_;
}

Result<std::shared_ptr<LongHeaderOpener>> cryptoSetup::GetHandshakeOpener() {
  if (!handshakeOpener_) return initialOpener_ ? ErrKeysNotYetAvailable : ErrKeysDropped;
  return handshakeOpener_;
}

// 1-RTT keys are not dropped during the life of the setup, so a missing one has simply not
// arrived. The returned pointer refers to a member and is valid as long as the setup.
Result<ShortHeaderSealer*> cryptoSetup::Get1RTTSealer() {
  if (!has1RTTSealer_) return ErrKeysNotYetAvailable;
  return static_cast<ShortHeaderSealer*>(&aead_);
}

Result<ShortHeaderOpener*> cryptoSetup::Get1RTTOpener() {
  // 0-RTT packets may arrive behind the first 1-RTT packet; the server keeps their
  // key for 3 PTO after the handshake completed (and never drops it before).
  if (zeroRTTOpener_ && handshakeCompleteTime_ &&
      clock_->Now() - *handshakeCompleteTime_ > 3 * rttStats_->PTO(true)) {
    zeroRTTOpener_.reset();
    logger_.Debugf("Dropping 0-RTT keys.");
    tracerDropped(EncryptionLevel::ZeroRTT);
  }
  if (!has1RTTOpener_) return ErrKeysNotYetAvailable;
  return static_cast<ShortHeaderOpener*>(&aead_);
}

// May be called repeatedly; just the first call logs. From here on the getters answer "dropped"
// where they used to answer "not yet available" for Handshake and 0-RTT keys.
void cryptoSetup::DiscardInitialKeys() {
  const bool dropped = initialOpener_ != nullptr;
  initialOpener_.reset();
  initialSealer_.reset();
  if (dropped) logger_.Debugf("Dropping Initial keys.");
}

// Handshake keys are of no use once the handshake is confirmed (RFC 9001 section 4.9.2).
// confirmed_ must be set before maybeReleaseSession, which returns early without it.
void cryptoSetup::SetHandshakeConfirmed() {
  aead_.SetHandshakeConfirmed();
  if (handshakeOpener_) {
    handshakeOpener_.reset();
    handshakeSealer_.reset();
    logger_.Debugf("Dropping Handshake keys.");
  }
  confirmed_ = true;
  maybeReleaseSession();
}

// The caller repeats this until it gets EventNoEvent. Events come out in the order in which the
// callbacks queued them.
Event cryptoSetup::NextEvent() {
  if (events_.empty()) return Event{EventNoEvent, {}, {}};
  Event e = std::move(events_.front());
  events_.erase(events_.begin());
  // Assigning a new vector gives the memory back, whereas an emptied one would keep its capacity
  // for the rest of the connection.
  if (events_.empty()) events_ = std::vector<Event>();
  return e;
}

// Has GnuTLS write one NewSessionTicket, which readFunc captures, and returns it with its header,
// ready to be sent as CRYPTO data. An empty result means that tickets are disabled and nothing has
// to be sent.
Result<std::vector<uint8_t>> cryptoSetup::GetSessionTicket() {
  if (isClient()) Fatal("cryptoSetup", "GetSessionTicket called on a client");
  if (baseConf_->SessionTicketsDisabled) return std::vector<uint8_t>{};
  activeGuard g(this);
  std::vector<uint8_t> data;
  appendSessionData(data, rttStats_->SmoothedRTT(), allow0RTT_ ? &ourParams_ : nullptr);
  // Raised for exactly the length of the send, so that any other 1-RTT write still ends the
  // connection.
  expectTicketWrite_ = true;
  ticketMessage_.clear();
  const int r = gnutls_session_ticket_send(session(), 1, 0);
  expectTicketWrite_ = false;
  if (r < 0) {
    return qerr::NewTransportError(qerr::TransportErrorCode::InternalError,
                                   vantle::util::Errorf("tls: failed to send a session ticket: {}", gnutls_strerror(r)).Message());
  }
  if (ticketMessage_.size() < 4) Fatal("cryptoSetup", "the TLS stack sent no session ticket");
  // Skips the handshake header: one type byte and three length bytes.
  auto nst = parseNewSessionTicket(std::span(ticketMessage_).subspan(4));
  if (!nst) Fatal("cryptoSetup", "the TLS stack sent a malformed session ticket");
  // The RTT and parameters stay on the server, filed under the ticket's own bytes, and
  // onClientHello looks them up when a client presents that ticket. The entry expires with it: a
  // lifetime of 7200 seconds ends two hours from now.
  baseConf_->serverSessions->Remember(nst->Ticket, ServerSessions::Entry{std::move(data), allow0RTT_ && nst->EarlyData},
                                      clock_->Now() + std::chrono::seconds(nst->Lifetime));
  ticketDone_ = true;
  std::vector<uint8_t> msg = std::move(ticketMessage_);
  maybeReleaseSession();
  return msg;
}

// Callable at any point of the connection. With a live session the fields are read from GnuTLS;
// after the release they come from the snapshot, to which the current 0-RTT flag and a working
// exporter are added.
handshake::ConnectionState cryptoSetup::ConnectionState() const {
  handshake::ConnectionState st;
  std::lock_guard<std::recursive_mutex> lk(conn_->mu);
  gnutls_session_t s = session();
  if (conn_->released) {
    st = *conn_->released;
    st.ExportKeyingMaterial = exporter();
  }
  st.Used0RTT = used0RTT_.load();
  if (s == nullptr) return st;
  st.HandshakeComplete = conn_->complete;
  st.DidResume = gnutls_session_is_resumed(s) != 0;
  if (auto id = suiteOf(gnutls_cipher_get(s)); id && started_) st.CipherSuite = *id;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) == 0) st.NegotiatedProtocol.assign(reinterpret_cast<char*>(proto.data), proto.size);
  if (isClient()) {
    st.ServerName = tlsConf_->ServerName;
  } else {
    // If the name does not fit or the client sent none, the GnuTLS call fails and ServerName stays
    // empty.
    char name[256];
    size_t len = sizeof(name);
    unsigned type = 0;
    if (gnutls_server_name_get(s, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) st.ServerName.assign(name, len);
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  for (unsigned i = 0; i < n; ++i) st.PeerCertificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  st.ExportKeyingMaterial = exporter();
  return st;
}

std::function<Result<std::vector<uint8_t>>(std::string_view, std::span<const uint8_t>, size_t)> cryptoSetup::exporter()
    const {
  // Captures the shared tlsSession and not the setup, so the function keeps working after the
  // setup is gone. It takes the lock because it may run on another thread than the handshake.
  return [conn = conn_](std::string_view label, std::span<const uint8_t> context,
                        size_t length) -> Result<std::vector<uint8_t>> {
    std::lock_guard<std::recursive_mutex> lk(conn->mu);
    if (!conn->complete) return Error::New("tls: ExportKeyingMaterial is unavailable before the handshake completes");
    // Both paths give the same bytes: under TLS 1.3 gnutls_prf_rfc5705 computes the TLS exporter,
    // which exportFromSecret repeats from the saved secret once the session is gone.
    if (conn->s == nullptr) return exportFromSecret(conn->exporterHash, conn->exporterSecret, label, context, length);
    std::vector<uint8_t> out(length);
    int r = gnutls_prf_rfc5705(conn->s, label.size(), label.data(), context.size(),
                               reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
    if (r < 0) return gnutlsError("tls: failed to export keying material", r);
    return out;
  };
}

// The secrets an analyser needs to open a connection's Handshake and 1-RTT packets,
// and the exporter's: the ones a key log carries.
constexpr std::string_view kKeyLogLabels[] = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0",
                                              "EXPORTER_SECRET"};

// Appends two lowercase digits per byte, high half first: 0x3a becomes "3a".
void appendHex(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 0x0f]);
  }
}

// Registered even if no key log is wanted, because it is how the exporter secret gets into the
// tlsSession; without it the session could not be released. Anything beyond that needs a sink and
// a label from the list above.
int cryptoSetup::keylogFunc(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
  cryptoSetup* c = self(s);
  const std::string_view name(label);
  if (name == "EXPORTER_SECRET") {
    std::lock_guard<std::recursive_mutex> lk(c->conn_->mu);
    c->conn_->exporterSecret.assign(secret->data, secret->data + secret->size);
  }
  // A configuration chosen by GetConfigForClient may have no sink of its own, in which case the
  // one originally given is used.
  const KeyLogSink& sink = c->tlsConf_->KeyLogWriter ? c->tlsConf_->KeyLogWriter : c->baseConf_->KeyLogWriter;
  if (!sink || std::find(std::begin(kKeyLogLabels), std::end(kKeyLogLabels), name) == std::end(kKeyLogLabels)) {
    return 0;
  }
  // Builds one line of the common key log format: label, client random and secret, separated by
  // spaces, the last two in hex. The client random is what lets a reader match the line to a
  // connection.
  gnutls_datum_t clientRandom{}, serverRandom{};
  gnutls_session_get_random(s, &clientRandom, &serverRandom);
  std::string line(name);
  line.push_back(' ');
  appendHex(line, {clientRandom.data, clientRandom.size});
  line.push_back(' ');
  appendHex(line, {secret->data, secret->size});
  line.push_back('\n');
  sink(line);
  // The line holds a traffic secret in readable form, so it is wiped before the string frees its
  // memory.
  OPENSSL_cleanse(line.data(), line.size());
  return 0;
}

}  // namespace

Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupClient(const protocol::ConnectionID& connID,
                                                          const wire::TransportParameters& tp,
                                                          std::shared_ptr<const TLSConfig> tlsConf, bool enable0RTT,
                                                          utils::RTTStats* rttStats,
                                                          std::shared_ptr<logging::ConnectionTracer> tracer,
                                                          utils::Logger logger, protocol::Version version,
                                                          vantle::util::Clock* clock) {
  // Allocated on the heap because InitClient stores the object's address in the GnuTLS session. If
  // it fails, destroying the object also frees a session that was already created. rttStats and
  // clock are borrowed and must outlive the result.
  auto c = std::make_unique<cryptoSetup>(connID, tp, std::move(tlsConf), enable0RTT, rttStats, std::move(tracer),
                                         std::move(logger), version, Perspective::Client, clock);
  VTRY(c->InitClient());
  return std::unique_ptr<CryptoSetup>(std::move(c));
}

Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupServer(const protocol::ConnectionID& connID,
                                                          const sockaddr_storage& localAddr,
                                                          const sockaddr_storage& remoteAddr,
                                                          const wire::TransportParameters& tp,
                                                          std::shared_ptr<const TLSConfig> tlsConf, bool allow0RTT,
                                                          utils::RTTStats* rttStats,
                                                          std::shared_ptr<logging::ConnectionTracer> tracer,
                                                          utils::Logger logger, protocol::Version version,
                                                          vantle::util::Clock* clock) {
  // As for the client, but the addresses are passed to InitServer, which keeps them for
  // GetConfigForClient. Nothing is read or sent until StartHandshake and HandleMessage are called.
  auto c = std::make_unique<cryptoSetup>(connID, tp, std::move(tlsConf), allow0RTT, rttStats, std::move(tracer),
                                         std::move(logger), version, Perspective::Server, clock);
  VTRY(c->InitServer(localAddr, remoteAddr));
  return std::unique_ptr<CryptoSetup>(std::move(c));
}

}  // namespace quic::handshake
