#include "p2pstack/p2p/security/tls/stream_session.h"

#include <gnutls/gnutls.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "util/error.h"
#include "quic/internal/handshake/tls_messages.h"

namespace p2p::libp2ptls {

using quic::handshake::ClientAuthType;
using quic::handshake::gnutlsError;
using quic::handshake::TLSConfig;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// TLS 1.3 and nothing older.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// How long Close waits to hand the close_notify alert to a peer that does not read.
constexpr std::chrono::seconds kCloseNotifyTimeout{5};
// Application bytes gathered into one push: up to four full records per write call.
constexpr size_t kCorkBytes = 4 * 16384;
// What one read of the connection may take: GnuTLS asks for a record's header and
// body separately, and reading ahead saves a call for each.
constexpr size_t kReadAhead = 64 * 1024;

// Made once; GnuTLS only reads a priority cache that sessions share.
gnutls_priority_t SharedPriority(int* err) {
  static int initErr = 0;
  static gnutls_priority_t prio = [] {
    gnutls_priority_t p = nullptr;
    initErr = gnutls_priority_init(&p, kPriority, nullptr);
    return initErr < 0 ? nullptr : p;
  }();
  *err = initErr;
  return prio;
}

}  // namespace

struct StreamSession::Impl {
  gnutls_session_t s = nullptr;
  std::shared_ptr<manet::NetConn> raw;
  std::shared_ptr<const TLSConfig> conf;
  // The credential the session uses, kept while GnuTLS may read it.
  std::shared_ptr<quic::handshake::Credentials> credentials;
  vantle::util::ContextPtr ctx;
  bool client = false;
  bool choseConfig = false;
  Error callbackErr;  // why VerifyPeerCertificate or GetConfigForClient stopped the handshake
  manet::PollableReader* rawPollable = nullptr;  // raw, when it can be read on readiness
  // The reading side's state, touched only by the one reader (handshake, Read, TryRead).
  Error readErr;         // the failure of the last pull
  bool tryMode = false;  // pulls must not block (TryRead)
  std::vector<uint8_t> ahead = std::vector<uint8_t>(kReadAhead);
  size_t aheadPos = 0, aheadLen = 0;
  std::mutex writeMu;  // one writer of application records at a time
  // Records also leave from the reading side (alerts, key update replies): pushes take
  // turns on the connection. Lock order: writeMu before pushMu.
  std::mutex pushMu;
  Error writeErr;      // guarded by pushMu
  std::atomic<bool> closed{false};

  ~Impl() {
    if (s != nullptr) gnutls_deinit(s);
  }

  static Impl* Of(gnutls_session_t s) { return static_cast<Impl*>(gnutls_session_get_ptr(s)); }

  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    Impl* self = static_cast<Impl*>(p);
    auto* out = static_cast<uint8_t*>(data);
    if (self->aheadPos == self->aheadLen) {
      const std::span<uint8_t> into(self->ahead);
      manet::IOResult r = self->tryMode ? self->rawPollable->TryRead(into) : self->raw->Read(into);
      if (r.N == 0) {
        if (vantle::util::Is(r.Err, manet::ErrEOF)) return 0;
        self->readErr = r.Err ? r.Err : Error::New("tls: read nothing");
        // Nothing yet, or a passed deadline: the session stays resumable, GnuTLS keeps
        // the partial record.
        const bool again = self->readErr.Timeout() || vantle::util::Is(self->readErr, manet::ErrWouldBlock);
        gnutls_transport_set_errno(self->s, again ? EAGAIN : EIO);
        return -1;
      }
      self->aheadPos = 0;
      self->aheadLen = r.N;
    }
    const size_t n = std::min(len, self->aheadLen - self->aheadPos);
    std::memcpy(out, self->ahead.data() + self->aheadPos, n);
    self->aheadPos += n;
    return static_cast<ssize_t>(n);
  }

  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    Impl* self = static_cast<Impl*>(p);
    std::lock_guard<std::mutex> lk(self->pushMu);
    manet::IOResult r = self->raw->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
    if (r.N == len && !r.Err) return static_cast<ssize_t>(len);
    self->writeErr = r.Err ? r.Err : Error::New("tls: short write");
    gnutls_transport_set_errno(self->s, EIO);
    return -1;
  }

  // Handshake reads have no time-out of their own: the context bounds them.
  static int PullTimeout(gnutls_transport_ptr_t, unsigned) { return 1; }

  static int Verify(gnutls_session_t s) {
    Impl* self = Of(s);
    const TLSConfig& conf = *self->conf;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    const bool verifyChain =
        self->client ? !conf.InsecureSkipVerify : conf.ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
    if (verifyChain) {
      unsigned status = 0;
      const char* host = self->client && !conf.ServerName.empty() ? conf.ServerName.c_str() : nullptr;
      int r = gnutls_certificate_verify_peers3(s, host, &status);
      if (r < 0 || status != 0) {
        self->callbackErr = Error::New("tls: failed to verify certificate");
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
      }
    }
    if (conf.VerifyPeerCertificate) {
      std::vector<std::vector<uint8_t>> raw;
      for (unsigned i = 0; i < n; ++i) raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
      if (auto st = conf.VerifyPeerCertificate(raw); !st.ok()) {
        self->callbackErr = st.error();
        return GNUTLS_E_CERTIFICATE_ERROR;
      }
    }
    return 0;
  }

  static int Hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t* msg) {
    if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_PRE || !incoming || msg == nullptr) return 0;
    return Of(s)->OnClientHello(*msg);
  }

  int OnClientHello(const gnutls_datum_t& msg) {
    // Once per handshake: a second ClientHello (after a HelloRetryRequest) keeps the choice.
    if (!conf->GetConfigForClient || choseConfig) return 0;
    choseConfig = true;
    auto hello = quic::handshake::parseClientHello({msg.data, msg.size});
    if (!hello) return 0;  // GnuTLS refuses the malformed message itself
    quic::handshake::ClientHelloInfo info;
    info.ServerName = hello->ServerName;
    info.SupportedProtos = hello->ALPN;
    info.Context = ctx;
    auto chosen = conf->GetConfigForClient(info);
    if (!chosen) {
      callbackErr = chosen.error();
      return GNUTLS_E_INTERNAL_ERROR;
    }
    if (*chosen) {
      conf = *chosen;
      if (auto st = Apply(); !st.ok()) {
        callbackErr = st.error();
        return GNUTLS_E_INTERNAL_ERROR;
      }
    }
    return 0;
  }

  Status Start(unsigned flags) {
    if (int r = gnutls_init(&s, flags | GNUTLS_NO_TICKETS); r < 0) return gnutlsError("tls: failed to create session", r);
    gnutls_session_set_ptr(s, this);
    int err = 0;
    gnutls_priority_t prio = SharedPriority(&err);
    if (prio == nullptr) return gnutlsError("tls: failed to set priorities", err);
    if (int r = gnutls_priority_set(s, prio); r < 0) return gnutlsError("tls: failed to set priorities", r);
    gnutls_transport_set_ptr(s, this);
    gnutls_transport_set_pull_function(s, Pull);
    gnutls_transport_set_push_function(s, Push);
    gnutls_transport_set_pull_timeout_function(s, PullTimeout);
    gnutls_handshake_set_timeout(s, GNUTLS_INDEFINITE_TIMEOUT);
    gnutls_session_set_verify_function(s, Verify);
    if (!client) gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, Hook);
    return Apply();
  }

  // The settings of `conf` that a ClientHello's choice may change.
  Status Apply() {
    if (!conf->Certificates) return Error::New("tls: no certificate configured");
    if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, conf->Certificates->native()); r < 0) {
      return gnutlsError("tls: failed to set credentials", r);
    }
    credentials = conf->Certificates;
    if (!conf->NextProtos.empty()) {
      std::vector<gnutls_datum_t> protos;
      for (const auto& p : conf->NextProtos) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
      }
      // A server refuses a client that offers protocols but none in common; a client
      // accepts a server that picks none.
      const unsigned flags = client ? 0 : GNUTLS_ALPN_MANDATORY;
      if (int r = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), flags); r < 0) {
        return gnutlsError("tls: failed to set ALPN protocols", r);
      }
    }
    if (!client) {
      gnutls_certificate_request_t req = GNUTLS_CERT_IGNORE;
      if (conf->ClientAuth == ClientAuthType::RequestClientCert) req = GNUTLS_CERT_REQUEST;
      if (conf->ClientAuth == ClientAuthType::RequireAnyClientCert ||
          conf->ClientAuth == ClientAuthType::RequireAndVerifyClientCert) {
        req = GNUTLS_CERT_REQUIRE;
      }
      gnutls_certificate_server_set_request(s, req);
    }
    return {};
  }

  // The error that ended a GnuTLS call: the peer's alert, our callback's refusal, or
  // the failure of the connection underneath.
  Error Failure(int code, std::string_view what) {
    if (callbackErr) return callbackErr;
    if (code == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      return Errorf("{}: remote error: {}", what, gnutls_alert_get_name(gnutls_alert_get(s)));
    }
    if ((code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_AGAIN) && readErr) return readErr;
    if (code == GNUTLS_E_PUSH_ERROR) {
      if (Error err = WriteError()) return err;
    }
    if (code == GNUTLS_E_PREMATURE_TERMINATION) return Errorf("{}: unexpected EOF", what);
    return gnutlsError(what, code);
  }

  Error WriteError() {
    std::lock_guard<std::mutex> lk(pushMu);
    return writeErr;
  }

  Status RunHandshake() {
    for (;;) {
      int r = gnutls_handshake(s);
      if (r >= 0) return {};
      if ((r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) && !readErr && !WriteError()) continue;
      if (gnutls_error_is_fatal(r) == 0 && r != GNUTLS_E_AGAIN) continue;
      return Failure(r, "tls: handshake failed");
    }
  }
};

namespace {

// Ends a waiting read or write of `conn` when the context ends, by moving the deadline.
void ExpireHandshakeDeadline(void* conn) {
  (void)static_cast<manet::NetConn*>(conn)->SetDeadline(std::chrono::steady_clock::now());
}

}  // namespace

StreamSession::StreamSession(std::unique_ptr<Impl> impl, std::shared_ptr<manet::NetConn> raw)
    : impl_(std::move(impl)), raw_(std::move(raw)) {}

StreamSession::~StreamSession() = default;

Result<std::shared_ptr<StreamSession>> StreamSession::Handshake(const vantle::util::ContextPtr& ctx_in,
                                                                std::shared_ptr<manet::NetConn> raw,
                                                                std::shared_ptr<const TLSConfig> conf, Role role) {
  const vantle::util::ContextPtr ctx = ctx_in ? ctx_in : vantle::util::Background();
  if (!conf) return Error::New("tls: no configuration");
  if (ctx->Done()) return ctx->Err();
  auto impl = std::make_unique<Impl>();
  impl->raw = raw;
  impl->rawPollable = dynamic_cast<manet::PollableReader*>(raw.get());
  impl->conf = std::move(conf);
  impl->ctx = ctx;
  impl->client = role == Role::kClient;
  VTRY(impl->Start(impl->client ? GNUTLS_CLIENT : GNUTLS_SERVER));

  bool deadlineMoved = false;
  if (auto dl = ctx->Deadline()) deadlineMoved = raw->SetDeadline(*dl).ok();
  Status st;
  {
    vantle::util::ScopedDoneCallback onDone(ctx, &ExpireHandshakeDeadline, raw.get());
    st = impl->RunHandshake();
  }  // the context can no longer move the deadline
  if (deadlineMoved || ctx->Done()) (void)raw->SetDeadline(manet::kNoDeadline);
  if (!st.ok()) {
    if (ctx->Done()) return ctx->Err();
    // The connection's deadline may pass a moment before the context's own timer fires.
    auto dl = ctx->Deadline();
    if (dl && st.error().Timeout() && std::chrono::steady_clock::now() >= *dl) return vantle::util::ErrDeadlineExceeded;
    return st.error();
  }
  impl->readErr = {};

  std::shared_ptr<StreamSession> session(new StreamSession(std::move(impl), std::move(raw)));
  gnutls_session_t s = session->impl_->s;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) == 0) {
    session->negotiated_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  for (unsigned i = 0; i < n; ++i) session->peerCerts_.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return session;
}

manet::IOResult StreamSession::Receive(std::span<uint8_t> buf, bool tryMode) {
  if (buf.empty()) return {};
  Impl& im = *impl_;
  for (;;) {
    im.tryMode = tryMode;
    ssize_t r = gnutls_record_recv(im.s, buf.data(), buf.size());
    im.tryMode = false;
    if (r > 0) return {static_cast<size_t>(r), {}};
    if (r == 0) return {0, manet::ErrEOF};
    if (im.readErr) {
      Error err = std::move(im.readErr);
      im.readErr = {};
      if (im.closed.load()) return {0, manet::ErrNetClosing};
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_PULL_ERROR) return {0, std::move(err)};
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(static_cast<int>(r)) == 0) continue;
    if (im.closed.load()) return {0, manet::ErrNetClosing};
    return {0, im.Failure(static_cast<int>(r), "tls: read failed")};
  }
}

manet::IOResult StreamSession::Read(std::span<uint8_t> buf) { return Receive(buf, false); }

bool StreamSession::Pollable() const { return impl_->rawPollable != nullptr; }

int StreamSession::ReadinessFd() const { return impl_->rawPollable->ReadinessFd(); }

manet::IOResult StreamSession::TryRead(std::span<uint8_t> buf) { return Receive(buf, true); }

manet::IOResult StreamSession::Write(std::span<const uint8_t> data) {
  Impl& im = *impl_;
  std::lock_guard<std::mutex> lk(im.writeMu);
  if (im.closed.load()) return {0, manet::ErrNetClosing};
  if (Error err = im.WriteError()) return {0, err};
  size_t done = 0;
  while (done < data.size()) {
    // Corked, the records of one chunk leave in one write to the connection.
    const size_t chunk = std::min(kCorkBytes, data.size() - done);
    gnutls_record_cork(im.s);
    size_t queued = 0;
    while (queued < chunk) {
      ssize_t r = gnutls_record_send(im.s, data.data() + done + queued, chunk - queued);
      if (r < 0 && (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)) continue;
      if (r < 0) {
        (void)gnutls_record_uncork(im.s, 0);
        return {done, im.Failure(static_cast<int>(r), "tls: write failed")};
      }
      queued += static_cast<size_t>(r);
    }
    int r = gnutls_record_uncork(im.s, GNUTLS_RECORD_WAIT);
    if (r < 0) return {done, im.closed.load() ? manet::ErrNetClosing : im.Failure(r, "tls: write failed")};
    done += chunk;
  }
  return {done, {}};
}

Status StreamSession::Close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return manet::ErrNetClosing;
  // The alert tells the peer the stream ended on purpose. A write that is blocked owns
  // the session's sending side; then the alert is skipped rather than waited for.
  if (im.writeMu.try_lock()) {
    std::lock_guard<std::mutex> lk(im.writeMu, std::adopt_lock);
    if (!im.WriteError()) {
      (void)raw_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseNotifyTimeout);
      (void)gnutls_bye(im.s, GNUTLS_SHUT_WR);
    }
  }
  return raw_->Close();
}

}  // namespace p2p::libp2ptls
