// Construction of server-side and client-side connections: the components, the
// transport parameters this side sends, and the process-wide constructor values.
#include <fmt/format.h>

#include "util/executor.h"
#include "quic/connection/connection_impl.h"
#include "quic/sys/addr.h"

namespace quic {

namespace {

// 25 ms plus the 1 ms timer granularity.
constexpr std::chrono::milliseconds kAnnouncedMaxAckDelay{26};

// Shared by WithConnectionRuntime, which stores under this key, and bindRuntime, which looks it
// up.
const vantle::util::ContextKey<connectionRuntime> kConnectionRuntimeKey{"quic connection runtime"};

}  // namespace

const Error& errDatagramSupportDisabled = Error::Sentinel("datagram support disabled");

Error newDatagramTooLargeError(int64_t maxDatagramPayloadSize) {
  // The limit is in the text for people and in the nested cause for code, so a caller need not
  // parse the message.
  return Error::WithCauses(
      fmt::format("DATAGRAM frame too large (maximum payload size: {} bytes)", maxDatagramPayloadSize),
      {NewDatagramTooLargeError(maxDatagramPayloadSize)});
}

// A connection keeps the executor and timers from rt as plain pointers, so both must outlive every
// connection created with the returned context.
vantle::util::ContextPtr WithConnectionRuntime(const vantle::util::ContextPtr& parent, connectionRuntime rt) {
  return vantle::util::WithValue(parent, kConnectionRuntimeKey, rt);
}

// Largest payload whose frame fits the peer's limit, after one type byte and a length field of at
// least one byte. A limit of 65 gives 63 (1 + 1 + 63 = 65). A limit of 1200 gives 1198, then 1197
// for the longer length field (1 + 2 + 1197 = 1200). Limits of 1 or less leave no room for a frame
// and give 0.
int64_t maxDatagramPayloadUnderLimit(int64_t peerLimit) {
  if (peerLimit <= 1) return 0;
  int64_t m = peerLimit - 2;
  if (m > 63) --m;  // the length field then takes two bytes
  return m;
}

connection::~connection() {
  // Destroy the received handler before the sent one it calls into.
  receivedPacketHandler_.reset();
}

// The common set-up of both sides.
void connection::preSetup(protocol::Version version) {
  // Packet numbers start at 0, so -1 is below every valid one.
  largestRcvdAppData_ = -1;
  initialStream_ = newCryptoStream();
  handshakeStream_ = newCryptoStream();
  sendQueue_ = newSendQueue(conn_, queue_, sendQueueWrites::Inline);  // resumed writes stay on the connection's queue
  retransmissionQueue_ = newRetransmissionQueue();
  frameParser_ = std::make_unique<wire::FrameParser>(config_->EnableDatagrams);
  // Stays empty if the configuration has no such callback.
  flowcontrol::AllowWindowIncrease allow;
  if (config_->AllowConnectionWindowIncrease) {
    allow = [this](protocol::ByteCount n) {
      return config_->AllowConnectionWindowIncrease(*this, static_cast<uint64_t>(n));
    };
  }
  connFlowController_ = flowcontrol::NewConnectionFlowController(
      static_cast<protocol::ByteCount>(config_->InitialConnectionReceiveWindow),
      static_cast<protocol::ByteCount>(config_->MaxConnectionReceiveWindow), std::move(allow), &rttStats_, logger_);
  // Both contexts descend from Background and not from ctx_, so the end of the connection does not
  // mark them as done. That is why NextConnection watches ctx_ as well.
  std::tie(earlyConnReadyCtx_, earlyConnReadyCancel_) = vantle::util::WithCancel(vantle::util::Background());
  std::tie(handshakeCompleteCtx_, handshakeCompleteCancel_) = vantle::util::WithCancel(vantle::util::Background());
  // Streams hold the connection weakly; the map is made once the record is shared.
  framer_ = newFramer(connFlowController_);
  lastPacketReceivedTime_ = creationTime_ = now();
  datagramQueue_ = std::make_unique<datagramQueue>([this] { scheduleSending(); }, logger_);
  datagramQueue_->WakeSendersAfterTurns();
  connState_.Version = version;
  // Set before the constructors pass its address to NewAckHandler.
  ackOpts_ = {config_->EnableDatagrams, config_->EnableTunnelOptimizations};
}

// The hooks look up runner_ when they fire, and do nothing if it is gone. AddResetToken hands out
// shared_from_this(), so the connection must already be owned by a shared_ptr.
void connection::makeConnIDManager(const protocol::ConnectionID& destConnID) {
  connIDManager_ = std::make_unique<connIDManager>(
      destConnID,
      [this](const protocol::StatelessResetToken& t) {
        if (auto r = runner_.lock()) r->AddResetToken(t, shared_from_this());
      },
      [this](const protocol::StatelessResetToken& t) {
        if (auto r = runner_.lock()) r->RemoveResetToken(t);
      },
      [this](wire::Frame f) { queueControlFrame(std::move(f)); });
}

// Called after resetter_ and runner_ are set: the resetter is passed on here, and the hooks lock
// the runner. A server gives the client's first destination ID, while a client has none and gives
// nullopt.
void connection::makeConnIDGenerator(const protocol::ConnectionID& srcConnID,
                                     std::optional<protocol::ConnectionID> initialClientDestConnID,
                                     std::shared_ptr<protocol::ConnectionIDGenerator> gen) {
  connIDGeneratorHooks hooks;
  hooks.addConnectionID = [this](const protocol::ConnectionID& id) {
    auto r = runner_.lock();
    // False also when the runner is gone, so the generator learns that the ID was not registered.
    return r && r->Add(id, shared_from_this());
  };
  hooks.removeConnectionID = [this](const protocol::ConnectionID& id) {
    if (auto r = runner_.lock()) r->Remove(id);
  };
  hooks.retireConnectionID = [this](const protocol::ConnectionID& id) {
    if (auto r = runner_.lock()) r->Retire(id);
  };
  hooks.replaceWithClosed = [this](std::span<const protocol::ConnectionID> ids,
                                   std::shared_ptr<const std::vector<uint8_t>> b,
                                   std::span<const protocol::ConnectionID> retired) {
    if (auto r = runner_.lock()) r->ReplaceWithClosed(ids, std::move(b), retired);
  };
  // queueControlFrame uses framer_, which preSetup creates after this function, so the hook must
  // not fire before then.
  hooks.queueControlFrame = [this](wire::Frame f) { queueControlFrame(std::move(f)); };
  connIDGenerator_ = std::make_unique<connIDGenerator>(srcConnID, std::move(initialClientDestConnID), resetter_,
                                                       std::move(hooks), std::move(gen));
}

// The values both sides send. newServer adds the reset token and the IDs of the handshake;
// newClient sends the result as it is.
wire::TransportParameters connection::ownTransportParameters(const protocol::ConnectionID& srcConnID) const {
  wire::TransportParameters p;
  const auto streamWindow = static_cast<protocol::ByteCount>(config_->InitialStreamReceiveWindow);
  // One configured window serves all three kinds of stream.
  p.InitialMaxStreamDataBidiLocal = streamWindow;
  p.InitialMaxStreamDataBidiRemote = streamWindow;
  p.InitialMaxStreamDataUni = streamWindow;
  p.InitialMaxData = static_cast<protocol::ByteCount>(config_->InitialConnectionReceiveWindow);
  // The same value that applyTransportParameters compares with the peer's timeout, so both ends
  // can settle on the shorter one.
  p.MaxIdleTimeout = config_->MaxIdleTimeout;
  p.MaxBidiStreamNum = config_->MaxIncomingStreams;
  p.MaxUniStreamNum = config_->MaxIncomingUniStreams;
  p.MaxAckDelay = kAnnouncedMaxAckDelay;
  p.AckDelayExponent = protocol::kAckDelayExponent;
  p.MaxUDPPayloadSize = protocol::kMaxPacketBufferSize;
  p.DisableActiveMigration = true;
  p.ActiveConnectionIDLimit = kActiveConnectionIDLimit;
  p.InitialSourceConnectionID = srcConnID;
  p.MaxDatagramFrameSize = config_->EnableDatagrams ? kMaxDatagramFrameSize : protocol::kInvalidByteCount;
  return p;
}

void connection::makePacker(const protocol::ConnectionID& srcConnID, std::shared_ptr<cryptoStream> oneRTT) {
  (void)oneRTT;
  // The objects made here keep plain pointers to the ack handlers, the crypto handler, the framer
  // and the datagram queue. All of these must exist before makePacker runs and must not be
  // replaced while packer_ is in use.
  pnManager_ = std::make_unique<sentPacketHandlerPNManager>(sentPacketHandler_.get());
  ackSource_ = std::make_unique<receivedPacketHandlerAckSource>(receivedPacketHandler_.get());
  packer_ = std::make_unique<packetPacker>(
      srcConnID, [this] { return connIDManager_->Get(); }, initialStream_, handshakeStream_, pnManager_.get(),
      retransmissionQueue_, cryptoStreamHandler_.get(), framer_.get(), ackSource_.get(), datagramQueue_.get(),
      perspective_, logger_);
}

std::shared_ptr<flowcontrol::StreamFlowController> connection::newFlowController(protocol::StreamID id) {
  // Without peer parameters a stream starts with a send window of 0 and cannot send data yet.
  protocol::ByteCount initialSendWindow = 0;
  if (auto p = peerParams()) {
    if (protocol::StreamTypeOf(id) == protocol::StreamType::Uni) {
      initialSendWindow = p->InitialMaxStreamDataUni;
    } else if (protocol::InitiatedBy(id) == perspective_) {
      // The peer names its limits from its own side, so a stream opened here is remote to the
      // peer. For stream 0, opened by the client, the client uses the server's BidiRemote value
      // and the server uses the client's BidiLocal value.
      initialSendWindow = p->InitialMaxStreamDataBidiRemote;
    } else {
      initialSendWindow = p->InitialMaxStreamDataBidiLocal;
    }
  }
  return flowcontrol::NewStreamFlowController(id, connFlowController_,
                                              static_cast<protocol::ByteCount>(config_->InitialStreamReceiveWindow),
                                              static_cast<protocol::ByteCount>(config_->MaxStreamReceiveWindow),
                                              initialSendWindow, &rttStats_, logger_);
}

namespace {

void bindRuntime(const vantle::util::ContextPtr& ctx, vantle::util::Executor*& executor,
                 vantle::util::TimerService*& timers) {
  // A null context or one without a runtime gives the process-wide defaults. Each pointer falls
  // back on its own, so a runtime may supply just an executor or just timers.
  const connectionRuntime* rt = ctx ? ctx->Value(kConnectionRuntimeKey) : nullptr;
  executor = rt && rt->executor ? rt->executor : &vantle::util::DefaultExecutor();
  timers = rt && rt->timers ? rt->timers : &vantle::util::DefaultTimerService();
}

}  // namespace

// The order of the steps matters. The record is owned by a shared_ptr first, then gets its
// executor, queue, socket and configuration, which preSetup reads. The ack handlers and the crypto
// setup follow, since the packer and unpacker take pointers to them, and the streams map comes
// last because it needs weak pointers to the finished record.
std::shared_ptr<connection> connection::newServer(serverArgs a) {
  std::shared_ptr<connection> s(new connection());
  s->oneRTTStream_ = newCryptoStream();
  s->ctx_ = a.ctx;
  s->ctxCancel_ = a.cancel;
  // Must precede the clock and the queue, which are built from the timers and the executor it
  // selects.
  bindRuntime(s->ctx_, s->executor_, s->timers_);
  s->clock_ = &s->timers_->clock();
  s->queue_ = vantle::util::SerialQueue::Create(*s->executor_, "quic connection");
  s->conn_ = std::move(a.conn);
  s->runner_ = std::move(a.runner);
  s->config_ = std::move(a.config);
  s->initialPacketSize_ = InitialPacketSizeFor(*s->config_, s->conn_->RemoteAddr());
  s->handshakeDestConnID_ = a.destConnID;
  s->srcConnIDLen_ = a.srcConnID.Len();
  s->tokenGenerator_ = std::move(a.tokenGenerator);
  s->perspective_ = protocol::Perspective::Server;
  s->tracer_ = std::move(a.tracer);
  s->logger_ = std::move(a.logger);
  s->version_ = a.version;
  s->resetter_ = std::move(a.resetter);
  // Logs use the original destination ID if there is one, and otherwise the current one.
  s->logID_ = a.origDestConnID.Len() > 0 ? a.origDestConnID.String() : a.destConnID.String();
  s->makeConnIDManager(a.destConnID);
  s->makeConnIDGenerator(a.srcConnID, a.clientDestConnID, std::move(a.connIDGenerator));
  s->preSetup(a.version);
  // A server numbers its packets from 0. Whether the client's address is already validated comes
  // from the caller.
  auto handlers = ackhandler::NewAckHandler(0, s->initialPacketSize_, &s->rttStats_, a.clientAddressValidated,
                                            s->conn_->capabilities().ECN, s->perspective_, s->tracer_, s->logger_,
                                            &s->ackOpts_);
  s->sentPacketHandler_ = std::move(handlers.Sent);
  s->receivedPacketHandler_ = std::move(handlers.Received);
  // Starting value for the limit in datagramFrameFor, derived from the initial packet size.
  s->currentMTUEstimate_ = estimateMaxPayloadSize(s->initialPacketSize_);
  auto params = s->ownTransportParameters(a.srcConnID);
  // Covers the first source ID, which the peer learns from packet headers and not from a frame
  // that could carry its token.
  params.StatelessResetToken = s->resetter_->GetStatelessResetToken(a.srcConnID);
  // Lets the client check that the server saw the same IDs; checkTransportParameters makes this
  // comparison on the client's side.
  params.OriginalDestinationConnectionID = a.origDestConnID;
  params.RetrySourceConnectionID = a.retrySrcConnID;
  if (s->tracer_ && s->tracer_->SentTransportParameters) s->tracer_->SentTransportParameters(params);
  auto cs = handshake::NewCryptoSetupServer(a.clientDestConnID, s->conn_->LocalAddr(), s->conn_->RemoteAddr(), params,
                                            a.tlsConf, s->config_->Allow0RTT, &s->rttStats_, s->tracer_, s->logger_,
                                            a.version, s->clock_);
  if (cs) {
    s->cryptoStreamHandler_ = std::move(*cs);
  } else {
    // A failed crypto setup does not stop the construction: the error is kept in setupErr_ and
    // cryptoStreamHandler_ stays empty. The packer and unpacker then hold a null pointer, so
    // setupErr_ has to be looked at before they are used.
    s->setupErr_ = cs.error();
  }
  s->makePacker(a.srcConnID, s->oneRTTStream_);
  // Short header packets carry no length for the connection ID, so the unpacker has to be told how
  // long this side's IDs are.
  s->unpacker_ = std::make_unique<packetUnpacker>(s->cryptoStreamHandler_.get(), s->srcConnIDLen_);
  s->cryptoStreamManager_ = newCryptoStreamManager(s->initialStream_, s->handshakeStream_, s->oneRTTStream_);
  s->packetLogger_ = std::make_unique<packetLogger>(s->logger_, s->tracer_, s->logID_);
  // The callbacks hold the connection weakly. A strong pointer would form a cycle, since the
  // connection owns the map and the map owns the callbacks, and neither would be freed. Once the
  // connection is gone, a frame is dropped and a request for a flow controller returns null.
  s->streamsMap_ = newStreamsMap(
      s->ctx_, std::weak_ptr<streamSender>(s), [w = std::weak_ptr<connection>(s)](wire::Frame f) {
        if (auto c = w.lock()) c->queueControlFrame(std::move(f));
      },
      [w = std::weak_ptr<connection>(s)](protocol::StreamID id) -> std::shared_ptr<flowcontrol::StreamFlowController> {
        auto c = w.lock();
        return c ? c->newFlowController(id) : nullptr;
      },
      static_cast<uint64_t>(s->config_->MaxIncomingStreams), static_cast<uint64_t>(s->config_->MaxIncomingUniStreams),
      s->perspective_, *s->timers_);
  return s;
}

// Follows the order of newServer, but derives its own cancellable context and ends by looking for
// a stored address token.
std::shared_ptr<connection> connection::newClient(clientArgs a) {
  std::shared_ptr<connection> s(new connection());
  s->conn_ = std::move(a.conn);
  s->runner_ = std::move(a.runner);
  s->config_ = std::move(a.config);
  s->initialPacketSize_ = InitialPacketSizeFor(*s->config_, s->conn_->RemoteAddr());
  // Both start as the ID the client chose; checkTransportParameters later compares each with what
  // the server reports.
  s->origDestConnID_ = s->handshakeDestConnID_ = a.destConnID;
  s->srcConnIDLen_ = a.srcConnID.Len();
  s->perspective_ = protocol::Perspective::Client;
  s->logID_ = a.destConnID.String();
  s->logger_ = std::move(a.logger);
  s->tracer_ = std::move(a.tracer);
  s->versionNegotiated_ = a.hasNegotiatedVersion;
  s->version_ = a.version;
  s->resetter_ = std::move(a.resetter);
  // Reads the caller's context directly because ctx_ is created further down.
  bindRuntime(a.ctx, s->executor_, s->timers_);
  s->clock_ = &s->timers_->clock();
  s->queue_ = vantle::util::SerialQueue::Create(*s->executor_, "quic connection");
  s->makeConnIDManager(a.destConnID);
  s->makeConnIDGenerator(a.srcConnID, std::nullopt, std::move(a.connIDGenerator));
  // A child of the caller's context, so cancelling that one also ends this connection's context.
  std::tie(s->ctx_, s->ctxCancel_) = vantle::util::WithCancel(a.ctx);
  s->preSetup(a.version);
  // The first packet number comes from the caller, so a new attempt can carry on the numbering of
  // an earlier one. The false says that the peer's address is not validated yet.
  auto handlers = ackhandler::NewAckHandler(a.initialPacketNumber, s->initialPacketSize_, &s->rttStats_,
                                            false, s->conn_->capabilities().ECN, s->perspective_, s->tracer_,
                                            s->logger_, &s->ackOpts_);
  s->sentPacketHandler_ = std::move(handlers.Sent);
  s->receivedPacketHandler_ = std::move(handlers.Received);
  s->currentMTUEstimate_ = estimateMaxPayloadSize(s->initialPacketSize_);
  auto oneRTTStream = newCryptoStream();
  auto params = s->ownTransportParameters(a.srcConnID);
  if (s->tracer_ && s->tracer_->SentTransportParameters) s->tracer_->SentTransportParameters(params);
  auto cs = handshake::NewCryptoSetupClient(a.destConnID, params, a.tlsConf, a.enable0RTT, &s->rttStats_, s->tracer_,
                                            s->logger_, a.version, s->clock_);
  if (cs) {
    s->cryptoStreamHandler_ = std::move(*cs);
  } else {
    s->setupErr_ = cs.error();
  }
  s->cryptoStreamManager_ = newCryptoStreamManager(s->initialStream_, s->handshakeStream_, oneRTTStream);
  s->unpacker_ = std::make_unique<packetUnpacker>(s->cryptoStreamHandler_.get(), s->srcConnIDLen_);
  s->makePacker(a.srcConnID, oneRTTStream);
  s->packetLogger_ = std::make_unique<packetLogger>(s->logger_, s->tracer_, s->logID_);
  s->streamsMap_ = newStreamsMap(
      s->ctx_, std::weak_ptr<streamSender>(s), [w = std::weak_ptr<connection>(s)](wire::Frame f) {
        if (auto c = w.lock()) c->queueControlFrame(std::move(f));
      },
      [w = std::weak_ptr<connection>(s)](protocol::StreamID id) -> std::shared_ptr<flowcontrol::StreamFlowController> {
        auto c = w.lock();
        return c ? c->newFlowController(id) : nullptr;
      },
      static_cast<uint64_t>(s->config_->MaxIncomingStreams), static_cast<uint64_t>(s->config_->MaxIncomingUniStreams),
      s->perspective_, *s->timers_);
  // The conditional yields a temporary string, and binding it to the const reference keeps it
  // alive until the function returns.
  const std::string& serverName = a.tlsConf ? a.tlsConf->ServerName : std::string();
  // Without a server name the remote address serves as the key, so tokens can still be found again
  // for the same peer.
  s->tokenStoreKey_ = !serverName.empty() ? serverName : addrString(s->conn_->RemoteAddr());
  if (s->config_->TokenStore) {
    // Needs packer_, so it comes after makePacker. The token is popped from the store, not just
    // read, so that it is not used for a second connection.
    if (auto token = s->config_->TokenStore->Pop(s->tokenStoreKey_)) s->packer_->SetToken(token->data);
  }
  return s;
}

newConnectionFunc newConnection =
    [](vantle::util::ContextPtr ctx, vantle::util::CancelFunc cancel, std::shared_ptr<sendConn> conn,
       std::shared_ptr<connRunner> runner, protocol::ConnectionID origDestConnID,
       std::optional<protocol::ConnectionID> retrySrcConnID, protocol::ConnectionID clientDestConnID,
       protocol::ConnectionID destConnID, protocol::ConnectionID srcConnID,
       std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator, std::shared_ptr<statelessResetter> resetter,
       std::shared_ptr<const Config> config, std::shared_ptr<const handshake::TLSConfig> tlsConf,
       std::shared_ptr<handshake::TokenGenerator> tokenGenerator, bool clientAddressValidated,
       std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
       protocol::Version version) -> std::shared_ptr<quicConn> {
  // The values are matched by position. Several neighbours are connection IDs, so a swapped pair
  // would still compile and would only fail in the handshake; keep this list in step with
  // serverArgs.
  return connection::newServer({std::move(ctx), std::move(cancel), std::move(conn), std::move(runner), origDestConnID,
                                retrySrcConnID, clientDestConnID, destConnID, srcConnID, std::move(connIDGenerator),
                                std::move(resetter), std::move(config), std::move(tlsConf), std::move(tokenGenerator),
                                clientAddressValidated, std::move(tracer), std::move(logger), version});
};

newClientConnectionFunc newClientConnection =
    [](vantle::util::ContextPtr ctx, std::shared_ptr<sendConn> conn, std::shared_ptr<connRunner> runner,
       protocol::ConnectionID destConnID, protocol::ConnectionID srcConnID,
       std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator, std::shared_ptr<statelessResetter> resetter,
       std::shared_ptr<const Config> config, std::shared_ptr<const handshake::TLSConfig> tlsConf,
       protocol::PacketNumber initialPacketNumber, bool enable0RTT, bool hasNegotiatedVersion,
       std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
       protocol::Version version) -> std::shared_ptr<quicConn> {
  // Matched by position as well: destConnID and srcConnID share a type, and so do the two flags
  // enable0RTT and hasNegotiatedVersion.
  return connection::newClient({std::move(ctx), std::move(conn), std::move(runner), destConnID, srcConnID,
                                std::move(connIDGenerator), std::move(resetter), std::move(config), std::move(tlsConf),
                                initialPacketNumber, enable0RTT, hasNegotiatedVersion, std::move(tracer),
                                std::move(logger), version});
};

}  // namespace quic
