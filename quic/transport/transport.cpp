// Set-up, listening, raw datagrams and close of a Transport, and the public handle.
#include "quic/transport/transport.h"

#include <pthread.h>

#include <cstring>

#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"
#include "quic/transport/params.h"
#include "quic/transport/transport_impl.h"
#include "util/random.h"

namespace quic {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

// ---- Errors ----

errTransportClosed::errTransportClosed(Error cause) : cause_(std::move(cause)) {}

// The list holds one entry without a cause and two with one, ErrNetClosed first. It is filled
// under call_once and not changed afterwards, so concurrent callers can read it without a lock
// while the error lives.
const std::vector<Error>* errTransportClosed::Causes() const {
  std::call_once(causesOnce_, [this] {
    causes_.push_back(qerr::ErrNetClosed);
    if (cause_) causes_.push_back(cause_);
  });
  return &causes_;
}

std::string errTransportClosed::Message() const {
  if (!cause_) return "quic: transport closed";
  return fmt::format("quic: transport closed: {}", cause_.Message());
}

// Compares the type alone and ignores the cause, so an error made with a cause still matches the
// ErrTransportClosed sentinel, which has none.
bool errTransportClosed::Is(const vantle::util::ErrorPayload& target) const {
  return dynamic_cast<const errTransportClosed*>(&target) != nullptr;
}

const Error& ErrTransportClosed = Error::Sentinel(vantle::util::MakeError<errTransportClosed>());
const Error& errListenerAlreadySet = Error::Sentinel("listener already set");
const Error& errNoTLSConfig = Error::Sentinel("quic: no TLS configuration set");

// ---- transportImpl: set-up ----

std::shared_ptr<transportImpl> transportImpl::Create(transportSettings s) {
  // The object must be owned by a shared_ptr: doInit and createServer call weak_from_this and
  // shared_from_this.
  return std::shared_ptr<transportImpl>(new transportImpl(std::move(s)));
}

transportImpl::transportImpl(transportSettings s) : s_(std::move(s)), logger_(utils::DefaultLogger()) {}

transportImpl::~transportImpl() {
  if (readThread_.joinable()) {
    // The last reference can be dropped by the read thread itself as it ends.
    if (readThread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable would
      // terminate the process.
      readThread_.detach();
    } else {
      // The thread's lambda holds a reference until listen() returns, so only the tail of the
      // thread is left to wait for here.
      readThread_.join();
    }
  }
}

// The first caller's flag decides and its result is kept: later calls ignore their argument, and a
// failed set-up is not retried. Concurrent callers block until doInit is done.
Status transportImpl::init(bool allowZeroLengthConnIDs) {
  std::call_once(initOnce_, [&] { initErr_ = doInit(allowZeroLengthConnIDs).status(); });
  return initErr_;
}

Status transportImpl::doInit(bool allowZeroLengthConnIDs) {
  if (!s_.conn) return Error::New("quic: Transport has no socket");
  VTRY_ASSIGN(conn_, wrapConn(s_.conn));
  // The callbacks below are stored in members of this object, so a strong reference in them would
  // form a cycle and keep it alive for good.
  std::weak_ptr<transportImpl> w = weak_from_this();
  handlerMap_ = newPacketHandlerMap(
      [w](closePacket p) {
        if (auto t = w.lock()) t->enqueueClosePacket(std::move(p));
      },
      logger_);
  if (s_.tokenGeneratorKey) {
    tokenGeneratorKey_ = *s_.tokenGeneratorKey;
  } else {
    VTRY(vantle::util::RandomBytes(tokenGeneratorKey_));
  }
  if (s_.connectionIDGenerator) {
    connIDGenerator_ = s_.connectionIDGenerator;
    connIDLen_ = connIDGenerator_->ConnectionIDLen();
  } else {
    connIDLen_ = s_.connectionIDLength;
    // With a configured length of 0, Listen passes false and gets the default length, while a
    // caller that passes true keeps 0.
    if (connIDLen_ == 0 && !allowZeroLengthConnIDs) connIDLen_ = kDefaultConnectionIDLength;
    if (connIDLen_ < 0 || connIDLen_ > protocol::kMaxConnIDLen) {
      return vantle::util::Errorf("quic: invalid connection ID length: {}", connIDLen_);
    }
    connIDGenerator_ = std::make_shared<protocol::DefaultConnectionIDGenerator>(connIDLen_);
  }
  statelessResetter_ = newStatelessResetter(s_.statelessResetKey);

  // Both queues below feed this one serial queue, so their writes run one at a time and not on the
  // read thread that may have caused them.
  sendTask_ = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "quic transport send");
  closeQueue_ = boundedJobQueue<closePacket>::Create(sendTask_, kCloseQueueLen, [w](closePacket&& p) {
    auto t = w.lock();
    if (!t) return;
    const auto oob = OOB(p.info);
    (void)t->conn_->WritePacket(*p.payload, p.addr, oob, 0, protocol::ECN::Unsupported);  // best effort
  });
  statelessResetQueue_ =
      boundedJobQueue<receivedPacket>::Create(sendTask_, kStatelessResetQueueLen, [w](receivedPacket&& p) {
        if (auto t = w.lock()) t->sendStatelessReset(std::move(p));
      });
  nonQUICPackets_ = std::make_unique<vantle::util::Chan<receivedPacket>>(kNonQUICPacketQueueLen);
  // Stays null when set-up fails earlier; waitForReadThread takes that to mean that no read thread
  // was started.
  std::tie(listening_, stopListening_) = vantle::util::WithCancel(vantle::util::Background());
  // Started last, because listen() may use everything set up above. The strong reference keeps
  // this object alive while the thread runs, so dropping the other references does not stop the
  // thread; its read has to be ended.
  readThread_ = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "quic-read");
    self->listen();
  });
  return {};
}

void transportImpl::enqueueClosePacket(closePacket p) {
  // Repeating a CONNECTION_CLOSE is best effort: a full queue drops it.
  if (closeQueue_) closeQueue_->TryPush(std::move(p));
}

void transportImpl::dropped(const sockaddr_storage& addr, size_t size, logging::PacketDropReason r) const {
  if (s_.tracer && s_.tracer->DroppedPacket) {
    s_.tracer->DroppedPacket(addr, logging::PacketType::NotDetermined, static_cast<protocol::ByteCount>(size), r);
  }
}

// ---- Listening ----

Result<std::shared_ptr<baseServer>> transportImpl::createServer(std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                                const Config* config, bool allow0RTT) {
  if (!tlsConf) return errNoTLSConfig;
  // Validation works on a copy, so the caller's Config is left alone; a null config means a
  // default one.
  Config checked = config ? config->Clone() : Config{};
  VTRY(validateConfig(&checked));
  // Held until server_ is set, so two concurrent calls cannot both create a server, and close()
  // either finds the new server or makes this call fail with closeErr_. The mutex is not
  // recursive, so init, called below, must not take it.
  std::lock_guard<std::mutex> lk(mutex_);
  if (closeErr_) return closeErr_;
  if (server_) return errListenerAlreadySet;
  auto filled = populateConfig(&checked);
  VTRY(init(false));

  serverOptions o;
  o.conn = conn_;
  o.connHandler = handlerMap_;
  o.connIDGenerator = connIDGenerator_;
  o.statelessResetter = statelessResetter_;
  o.connContext = s_.connContext;
  o.tlsConf = std::move(tlsConf);
  o.config = std::move(filled);
  o.tracer = s_.tracer;
  if (s_.isSingleUse) {
    // Nothing else holds a single-use Transport: its listener keeps it alive.
    o.onClose = [self = shared_from_this()] { self->closeServer(); };
  } else {
    // The server is held by server_, so a strong reference here would be a cycle. The single-use
    // case accepts that cycle, and closeServer breaks it by resetting server_.
    o.onClose = [w = weak_from_this()] {
      if (auto t = w.lock()) t->closeServer();
    };
  }
  o.tokenGeneratorKey = tokenGeneratorKey_;
  o.maxTokenAge = s_.maxTokenAge;
  o.verifySourceAddress = s_.verifySourceAddress;
  o.acceptEarlyConns = allow0RTT;
  o.disableVersionNegotiation = s_.disableVersionNegotiationPackets;
  server_ = baseServer::newServer(std::move(o));
  return server_;
}

void transportImpl::closeServer() {
  {
    // The lock ends with this block, before the wait for the read thread, so that nothing needing
    // mutex_ is held up meanwhile.
    std::lock_guard<std::mutex> lk(mutex_);
    server_.reset();
    // Later createServer calls then fail with ErrServerClosed, and a later close() returns early
    // and keeps this reason. A shared Transport leaves closeErr_ unset and can listen again.
    if (s_.isSingleUse && !closeErr_) closeErr_ = ErrServerClosed;
  }
  if (s_.createdConn) (void)conn_->Close();
  if (s_.isSingleUse) {
    (void)conn_->SetReadDeadline(vantle::util::SystemClock().Now());
    // The deadline set just before makes a pending read fail, so the thread can end. The deadline
    // is put back only after this wait, or the read could block again.
    waitForReadThread();
    (void)conn_->SetReadDeadline(vantle::util::MonoTime{});
  }
}

std::shared_ptr<baseServer> transportImpl::serverForTesting() {
  std::lock_guard<std::mutex> lk(mutex_);
  return server_;
}

// ---- Raw datagrams ----

Result<size_t> transportImpl::WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) {
  VTRY(init(false));
  return conn_->WritePacket(b, addr, {}, 0, protocol::ECN::Unsupported);
}

Result<std::pair<size_t, sockaddr_storage>> transportImpl::ReadNonQUICPacket(const ContextPtr& ctx,
                                                                              std::span<uint8_t> buf) {
  VTRY(init(false));
  // The queue exists since set-up, so the read thread never sees the flag without it.
  readingNonQUICPackets_.store(true, std::memory_order_release);
  // A null context waits without a time limit of its own.
  auto r = nonQUICPackets_->Recv(ctx ? ctx : vantle::util::Background());
  if (!r.ok()) {
    if (Is(r.error(), vantle::util::ErrClosed)) return vantle::util::ErrClosed;
    return r.error();
  }
  // The datagram has already left the queue, so what does not fit is lost: 1200 bytes read into a
  // 500-byte buffer return 500, and the next call gets the next datagram.
  const size_t n = std::min(buf.size(), r->data.size());
  // An empty vector or span may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (n > 0) std::memcpy(buf.data(), r->data.data(), n);
  return std::pair<size_t, sockaddr_storage>{n, r->remoteAddr};
}

// ---- Close ----

void transportImpl::close(Error cause) {
  std::lock_guard<std::mutex> lk(mutex_);
  // The first close wins: its error stays, and handlers, server and tracer are not told twice.
  if (closeErr_) return;
  Error err = vantle::util::MakeError<errTransportClosed>(std::move(cause));
  // Null when set-up failed before the map was made, for example without a socket.
  if (handlerMap_) handlerMap_->Close(err);
  if (server_) server_->close(err, false);
  if (s_.tracer && s_.tracer->Close) s_.tracer->Close();
  closeErr_ = err;
}

void transportImpl::waitForReadThread() {
  if (!listening_) return;
  // The read thread would otherwise wait for its own end.
  if (readThread_.get_id() == std::this_thread::get_id()) return;
  listening_->Wait();
  // Close and closeServer may both get here. The lock lets one of them join, and the next finds
  // the thread no longer joinable.
  std::lock_guard<std::mutex> lk(joinMu_);
  if (readThread_.joinable()) readThread_.join();
}

// Running set-up first uses up initOnce_, so no later WriteTo or ReadNonQUICPacket can start a
// read thread on a closed Transport. Closing precedes the interrupted read, so closeErr_ is set by
// the time that read fails.
Status transportImpl::Close() {
  (void)init(false);
  close(Error());
  if (s_.createdConn) {
    // conn_ is missing if wrapping the socket failed; the bare socket is then closed directly.
    if (conn_) {
      VTRY(conn_->Close());
    } else if (s_.conn) {
      VTRY(s_.conn->Close());
    }
  } else if (conn_) {
    // The pending read fails with a deadline error, which ends the read thread now that
    // the Transport is closed; the caller's socket stays open.
    (void)conn_->SetReadDeadline(vantle::util::SystemClock().Now());
  }
  waitForReadThread();
  if (!s_.createdConn && conn_) (void)conn_->SetReadDeadline(vantle::util::MonoTime{});
  return {};
}

void transportImpl::closeAsync() {
  // Close waits for the read thread, which an executor job must not do. A short thread
  // of its own, once per single-use Transport, leaves no idle thread behind.
  auto self = shared_from_this();
  // The captured reference keeps the object alive until Close returns, as nothing waits for the
  // detached thread.
  std::thread([self] { (void)self->Close(); }).detach();
}

// ---- The public handle ----

Transport::~Transport() {
  std::shared_ptr<transportImpl> t;
  {
    // Only the pointer is copied under the lock, since Close can block on the read thread. A
    // Transport never used has no impl_ and nothing to close.
    std::lock_guard<std::mutex> lk(implMu_);
    t = impl_;
  }
  if (t) (void)t->Close();
}

// Copies the settings on the first call, so later changes to the public fields have no effect.
// Set-up itself waits for the first operation that calls init. Callers get their own reference,
// which keeps the state alive during the operation.
std::shared_ptr<transportImpl> Transport::impl() {
  std::lock_guard<std::mutex> lk(implMu_);
  if (!impl_) {
    transportSettings s;
    s.conn = Conn;
    s.connectionIDLength = ConnectionIDLength;
    s.connectionIDGenerator = ConnectionIDGenerator;
    s.statelessResetKey = StatelessResetKey;
    s.tokenGeneratorKey = TokenGeneratorKey;
    s.maxTokenAge = MaxTokenAge;
    s.disableVersionNegotiationPackets = DisableVersionNegotiationPackets;
    s.verifySourceAddress = VerifySourceAddress;
    s.connContext = ConnContext;
    s.tracer = Tracer;
    impl_ = transportImpl::Create(std::move(s));
  }
  return impl_;
}

Result<std::shared_ptr<Listener>> Transport::Listen(std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                    const Config* config) {
  // The last argument becomes the server's acceptEarlyConns; this and the handle type are all that
  // separates Listen from ListenEarly.
  VTRY_ASSIGN(auto s, impl()->createServer(std::move(tlsConf), config, false));
  return std::make_shared<Listener>(std::move(s));
}

Result<std::shared_ptr<EarlyListener>> Transport::ListenEarly(std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                              const Config* config) {
  VTRY_ASSIGN(auto s, impl()->createServer(std::move(tlsConf), config, true));
  return std::make_shared<EarlyListener>(std::move(s));
}

Result<std::shared_ptr<Connection>> Transport::Dial(const ContextPtr& ctx, const sockaddr_storage& addr,
                                                    std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                    const Config* config) {
  VTRY_ASSIGN(auto c, impl()->dial(ctx, addr, "", std::move(tlsConf), config, false));
  return std::shared_ptr<Connection>(std::move(c));
}

Result<std::shared_ptr<EarlyConnection>> Transport::DialEarly(const ContextPtr& ctx, const sockaddr_storage& addr,
                                                              std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                                              const Config* config) {
  // Differs from Dial only in the last argument and in the handle type the connection is returned
  // as.
  VTRY_ASSIGN(auto c, impl()->dial(ctx, addr, "", std::move(tlsConf), config, true));
  return std::shared_ptr<EarlyConnection>(std::move(c));
}

Result<size_t> Transport::WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) {
  return impl()->WriteTo(b, addr);
}

Result<std::pair<size_t, sockaddr_storage>> Transport::ReadNonQUICPacket(const ContextPtr& ctx,
                                                                         std::span<uint8_t> buf) {
  return impl()->ReadNonQUICPacket(ctx, buf);
}

// Creates the state if there is none, so closing an unused Transport also makes a later Listen
// fail. With no socket set, set-up fails but Close still reports success.
Status Transport::Close() { return impl()->Close(); }

}  // namespace quic
