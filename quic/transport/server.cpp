// The server's packet task: admission of Initials, 0-RTT queues, creation of
// connections and the hand-over to the accept queue.
#include <condition_variable>
#include <tuple>

#include "quic/internal/utils/invariant.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"
#include "quic/sys/send_conn.h"
#include "quic/transport/params.h"
#include "quic/transport/server.h"
#include "quic/transport/server_internal.h"
#include "quic/transport/server_replies.h"
#include "quic/transport/transport.h"

namespace quic {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;
using logging::PacketDropReason;
using logging::PacketType;

namespace {

// Takes the packets that no connection claims, decides which Initials may open a connection, and
// passes ready connections to Accept. Packets go through a bounded queue to one serial packet
// task, which alone touches the 0-RTT queues; version negotiation, Retry and refusal replies run
// on a second task. The handshake tables are shared with connection callbacks and guarded by
// handshakeMu_, while closeMx_ guards the close error. A connection is registered for routing,
// counted as half-open, then started, and its callbacks later release the counts and feed the
// accept queue. Closing drains the packet task before it refuses the pending handshakes.
class serverClosedError final : public vantle::util::ErrorPayload {
 public:
  std::string Message() const override { return "quic: server closed"; }
  // Built on first use: the global this error backs is made during static initialisation,
  // possibly before ErrNetClosed.
  const std::vector<Error>* Causes() const override {
    // Listing ErrNetClosed as a cause ties this error to the general closed-network error, so that
    // callers need not know the server's own one.
    static const auto* causes = new std::vector<Error>{qerr::ErrNetClosed};  // never destroyed
    return causes;
  }
};

std::atomic<uint64_t> lastConnectionTracingID{0};

// Returns once every job posted to q before this call has run.
void waitForSerialQueue(vantle::util::SerialQueue& q) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // The state is shared with the job, so it outlives whichever side finishes last. The done flag
  // covers a job that runs before the wait begins: the predicate is then true at once and no
  // wake-up is needed.
  auto st = std::make_shared<state>();
  if (!q.Post([st] {
        std::lock_guard<std::mutex> lk(st->mu);
        st->done = true;
        st->cv.notify_all();
      })) {
    return;  // the executor has shut down: nothing runs any more
  }
  std::unique_lock<std::mutex> lk(st->mu);
  st->cv.wait(lk, [&] { return st->done; });
}

}  // namespace

const Error& ErrServerClosed = Error::Sentinel(Error(std::make_shared<const serverClosedError>()));

// fetch_add returns the old value, so the first ID is 1 and 0 is never the first one handed out.
// Relaxed order is enough because only the distinctness of the numbers matters.
uint64_t nextConnectionTracingID() { return lastConnectionTracingID.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- Listeners ----

Listener::~Listener() = default;
EarlyListener::~EarlyListener() = default;

Result<std::shared_ptr<Connection>> Listener::Accept(const ContextPtr& ctx) {
  VTRY_ASSIGN(auto c, s_->accept(ctx));
  return std::shared_ptr<Connection>(std::move(c));
}
Status Listener::Close() {
  // Closing through a listener asks for the onClose callback as well. A second Close finds
  // closeErr_ set and changes nothing, so it still returns success.
  s_->close(ErrServerClosed, true);
  return {};
}
sockaddr_storage Listener::Addr() const { return s_->Addr(); }

Result<std::shared_ptr<EarlyConnection>> EarlyListener::Accept(const ContextPtr& ctx) {
  VTRY_ASSIGN(auto c, s_->accept(ctx));
  return std::shared_ptr<EarlyConnection>(std::move(c));
}
Status EarlyListener::Close() {
  s_->close(ErrServerClosed, true);
  return {};
}
sockaddr_storage EarlyListener::Addr() const { return s_->Addr(); }

// ---- Set-up and close ----

baseServer::baseServer(serverOptions opts)
    : opts_(std::move(opts)),
      config_(opts_.config),
      conn_(opts_.conn),
      tokenGenerator_(std::make_shared<handshake::TokenGenerator>(opts_.tokenGeneratorKey)),
      maxTokenAge_(opts_.maxTokenAge > std::chrono::nanoseconds::zero() ? opts_.maxTokenAge
                                                                        : std::chrono::nanoseconds(kDefaultMaxTokenAge)),
      logger_(utils::DefaultLogger().WithPrefix("server")),
      connQueue_(kAcceptQueueLen) {}

// The queues are made in start() and not in the constructor, hence the null checks.
baseServer::~baseServer() {
  // Only reached once no task holds the server any more; drop what still waits.
  for (auto* q : {&receivedPackets_, &versionNegotiationQueue_}) {
    if (*q) (*q)->Close();
  }
  for (auto* q : {&invalidTokenQueue_, &connectionRefusedQueue_, &retryQueue_}) {
    if (*q) (*q)->Close();
  }
}

// Construction takes two steps because start() needs weak_from_this(), which yields nothing useful
// until a shared_ptr owns the object.
std::shared_ptr<baseServer> baseServer::newServer(serverOptions opts) {
  std::shared_ptr<baseServer> s(new baseServer(std::move(opts)));
  s->start();
  s->logger_.Debugf("Listening for {} connections on {}", "udp", addrString(s->conn_->LocalAddr()));
  return s;
}

// The server owns the queues and their handlers refer back to it, so the handlers hold it weakly:
// a strong pointer would form a cycle that keeps it alive for good. Each handler locks the pointer
// for the length of one job, and a job that finds the server gone does nothing. Replies have their
// own task so that sending them does not hold up the admission of packets.
void baseServer::start() {
  auto& ex = vantle::util::DefaultExecutor();
  packetTask_ = vantle::util::SerialQueue::Create(ex, "quic server");
  replyTask_ = vantle::util::SerialQueue::Create(ex, "quic server replies");
  std::weak_ptr<baseServer> w = weak_from_this();
  receivedPackets_ = boundedJobQueue<receivedPacket>::Create(
      packetTask_, kServerReceiveQueueLen,
      [w](receivedPacket&& p) {
        if (auto s = w.lock()) s->run(std::move(p));
      },
      kServerPacketsPerTurn);
  versionNegotiationQueue_ =
      boundedJobQueue<receivedPacket>::Create(replyTask_, kVersionNegotiationQueueLen, [w](receivedPacket&& p) {
        if (auto s = w.lock()) s->maybeSendVersionNegotiationPacket(std::move(p));
      });
  invalidTokenQueue_ = boundedJobQueue<rejectedPacket>::Create(replyTask_, kInvalidTokenQueueLen, [w](rejectedPacket&& p) {
    if (auto s = w.lock()) s->maybeSendInvalidToken(std::move(p));
  });
  connectionRefusedQueue_ =
      boundedJobQueue<rejectedPacket>::Create(replyTask_, kConnectionRefusedQueueLen, [w](rejectedPacket&& p) {
        if (auto s = w.lock()) s->sendConnectionRefused(std::move(p));
      });
  retryQueue_ = boundedJobQueue<rejectedPacket>::Create(replyTask_, kRetryQueueLen, [w](rejectedPacket&& p) {
    if (auto s = w.lock()) s->sendRetry(std::move(p));
  });
}

// The first caller's error is kept and later calls return early. This must not be called from the
// packet task: it waits for a job queued behind the running one, which could then never start. A
// concurrent second caller blocks on closeMx_ until that wait is over.
void baseServer::close(Error err, bool notify) {
  {
    std::lock_guard<std::mutex> lk(closeMx_);
    if (closeErr_) return;
    closeErr_ = err;
    // The flag is set before the wait so that packets already queued are skipped by run() instead
    // of being processed. Once the wait returns, no Initial is halfway through creating a
    // connection.
    closing_.store(true, std::memory_order_release);
    receivedPackets_->Close();
    waitForSerialQueue(*packetTask_);
  }
  // The reply task ends with the packet task: what still waits goes unanswered.
  versionNegotiationQueue_->Close();
  invalidTokenQueue_->Close();
  connectionRefusedQueue_->Close();
  retryQueue_->Close();

  // The callback runs after closeMx_ is released, so it may call back into close() or accept()
  // without deadlocking on that mutex.
  if (notify && opts_.onClose) opts_.onClose();

  std::unordered_map<uint64_t, pendingHandshake> pending;
  {
    std::lock_guard<std::mutex> lk(handshakeMu_);
    // Setting refusing_ and taking the table happen under one lock, so a new connection is either
    // in the swapped table and refused below, or sees the flag in handleNewConn and is refused
    // there. None slips between the two.
    refusing_ = true;
    pending.swap(handshaking_);
  }
  for (auto& [id, h] : pending) {
    // The connections are closed from the local copy, without handshakeMu_, because their end
    // triggers callbacks that take that mutex. Those callbacks find no entry left in handshaking_
    // and so do not queue the connection for Accept. An expired weak pointer means the connection
    // has already gone.
    if (auto c = h.conn.lock()) c->closeWithTransportError(qerr::TransportErrorCode::ConnectionRefused);
  }
  connQueue_.Close();
}

// A null context waits without a deadline or cancellation. When the queue is closed, its generic
// error is replaced by the one given to close(); other errors, such as an expired context, pass
// through unchanged.
Result<std::shared_ptr<quicConn>> baseServer::accept(const ContextPtr& ctx) {
  auto r = connQueue_.Recv(ctx ? ctx : vantle::util::Background());
  if (r.ok()) return std::move(*r);
  if (Is(r.error(), vantle::util::ErrClosed)) {
    std::lock_guard<std::mutex> lk(closeMx_);
    return closeErr_;
  }
  return r.error();
}

// Counts connections that are neither handed to the accept queue nor ended. In early mode this can
// be lower than halfOpenCount(), since an early connection is handed over before its handshake
// completes.
std::size_t baseServer::handshakingCount() const {
  std::lock_guard<std::mutex> lk(handshakeMu_);
  return handshaking_.size();
}

// ---- Receiving ----

void baseServer::dropped(const receivedPacket& p, PacketType t, PacketDropReason r) const {
  if (opts_.tracer && opts_.tracer->DroppedPacket) {
    opts_.tracer->DroppedPacket(p.remoteAddr, t, static_cast<protocol::ByteCount>(p.Size()), r);
  }
}

void baseServer::handlePacket(receivedPacket p) {
  if (closing_.load(std::memory_order_acquire)) return;
  // The address and size are copied first because the push moves the packet, and the log and
  // tracer need them when the queue is full.
  const sockaddr_storage from = p.remoteAddr;
  const size_t size = p.Size();
  if (receivedPackets_->TryPush(std::move(p))) return;
  if (logger_.Debug()) {
    logger_.Debugf("Dropping packet from {} ({} bytes). Server receive queue full.", addrString(from), size);
  }
  if (opts_.tracer && opts_.tracer->DroppedPacket) {
    opts_.tracer->DroppedPacket(from, PacketType::NotDetermined, static_cast<protocol::ByteCount>(size),
                                PacketDropReason::DoSPrevention);
  }
}

void baseServer::run(receivedPacket&& p) {
  // Checked again here because the packet may have waited in the queue while close() began.
  if (closing_.load(std::memory_order_acquire)) return;
  handlePacketImpl(p);
}

// The checks run from cheap to costly, and each one guards what the next reads. The result says
// whether the packet was taken on, but an Initial yields true even when it was dropped or refused;
// run() ignores it.
bool baseServer::handlePacketImpl(receivedPacket& p) {
  // Expired 0-RTT queues are found only when some packet reaches the server.
  struct cleanupOnReturn {
    baseServer* s;
    std::optional<MonoTime> at;
    ~cleanupOnReturn() {
      if (at) s->cleanupZeroRTTQueues(*at);
    }
  } cleanup{this, std::nullopt};
  // The time is copied because the packet may be moved away before the clean-up runs. Cleaning on
  // return also lets a late Initial claim its queue: with an expiry at 100 ms and an Initial at
  // 120 ms, the queued packets reach the new connection first and only then are other expired
  // queues dropped.
  if (nextZeroRTTCleanup_ != MonoTime{} && p.rcvTime > nextZeroRTTCleanup_) cleanup.at = p.rcvTime;

  const auto data = p.data;
  // This test comes before the version check: a Version Negotiation packet carries version 0,
  // which would otherwise look like an unsupported version and be answered with another
  // negotiation.
  if (wire::IsVersionNegotiationPacket(data)) {
    logger_.Debugf("Dropping Version Negotiation packet.");
    dropped(p, PacketType::VersionNegotiation, PacketDropReason::UnexpectedPacket);
    return false;
  }
  if (data.empty()) return false;
  // Callers must route only long-header packets here; a short header means the routing itself is
  // broken, and is treated as fatal and not as bad input.
  if (!wire::IsLongHeaderPacket(data[0])) {
    Fatalf("baseServer", "misrouted packet: {:02x}", fmt::join(data, " "));
  }
  // The version occupies the four bytes after the first, so at least 5 are needed before the
  // result of ParseVersion may be dereferenced.
  if (data.size() <= 4) {
    logger_.Debugf("Dropping a packet with an unknown version");
    dropped(p, PacketType::NotDetermined, PacketDropReason::UnexpectedPacket);
    return false;
  }
  const auto v = *wire::ParseVersion(data);
  if (!protocol::IsSupportedVersion(config_->Versions, v)) {
    if (opts_.disableVersionNegotiation) return false;
    // Small datagrams get no reply, so that a sender cannot draw an answer with less than a client
    // must spend on a padded Initial.
    if (data.size() < protocol::kMinInitialPacketSize) {
      logger_.Debugf("Dropping a packet with an unsupported version number {} that is too small ({} bytes)", v.value,
                     data.size());
      dropped(p, PacketType::NotDetermined, PacketDropReason::UnexpectedPacket);
      return false;
    }
    return versionNegotiationQueue_->TryPush(std::move(p));
  }
  if (wire::Is0RTTPacket(data)) {
    if (!opts_.acceptEarlyConns) {
      dropped(p, PacketType::ZeroRTT, PacketDropReason::UnexpectedPacket);
      return false;
    }
    return handle0RTTPacket(p);
  }

  wire::Header hdr;
  std::span<const uint8_t> packet, rest;
  if (auto st = wire::ParsePacket(data, hdr, packet, rest); !st.ok()) {
    dropped(p, PacketType::NotDetermined, PacketDropReason::HeaderParseError);
    logger_.Debugf("Error parsing packet: {}", st.error());
    return false;
  }
  // The size tested is that of the whole datagram, not of the Initial packet within it, since the
  // padding may lie in packets coalesced behind it.
  if (hdr.Type == protocol::PacketType::Initial && data.size() < protocol::kMinInitialPacketSize) {
    logger_.Debugf("Dropping a packet that is too small to be a valid Initial ({} bytes)", data.size());
    dropped(p, PacketType::Initial, PacketDropReason::UnexpectedPacket);
    return false;
  }
  if (hdr.Type != protocol::PacketType::Initial) {
    // Handshake and Retry packets for no known connection: no stateless reset for them.
    if (logger_.Debug()) {
      logger_.Debugf("Dropping long header packet of type {} ({} bytes)", hdr.PacketType(), data.size());
    }
    dropped(p, logging::PacketTypeFromHeader(hdr), PacketDropReason::UnexpectedPacket);
    return false;
  }
  logger_.Debugf("<- Received Initial packet.");
  if (auto st = handleInitialImpl(p, hdr); !st.ok()) {
    logger_.Errorf("Error occurred handling initial packet: {}", st.error());
  }
  return true;
}

// Holds 0-RTT packets that overtook their Initial, keyed by destination ID. Both bounds are hard:
// a queue keeps 31 packets and drops the 32nd, and with 32 queues at most 992 packets wait in all.
bool baseServer::handle0RTTPacket(receivedPacket& p) {
  auto id = wire::ParseConnectionID(p.data, 0);
  if (!id.ok()) {
    dropped(p, PacketType::ZeroRTT, PacketDropReason::HeaderParseError);
    return false;
  }
  // The Initial was processed meanwhile.
  if (auto h = opts_.connHandler->Get(*id)) {
    h->handlePacket(std::move(p));
    return true;
  }
  if (auto it = zeroRTTQueues_.find(*id); it != zeroRTTQueues_.end()) {
    if (it->second.packets.size() >= kMaxZeroRTTQueueLen) {
      dropped(p, PacketType::ZeroRTT, PacketDropReason::DoSPrevention);
      return false;
    }
    it->second.packets.push_back(std::move(p));
    return true;
  }
  if (zeroRTTQueues_.size() >= kMaxZeroRTTQueues) {
    dropped(p, PacketType::ZeroRTT, PacketDropReason::DoSPrevention);
    return false;
  }
  zeroRTTQueue q;
  q.packets.reserve(kInitialZeroRTTQueueCap);
  // The expiry is fixed by the first packet and later ones do not extend it. nextZeroRTTCleanup_
  // holds the earliest expiry of all queues, with the zero time meaning that none is due.
  q.expiration = p.rcvTime + kZeroRTTQueueDuration;
  if (nextZeroRTTCleanup_ == MonoTime{} || nextZeroRTTCleanup_ > q.expiration) nextZeroRTTCleanup_ = q.expiration;
  q.packets.push_back(std::move(p));
  zeroRTTQueues_.emplace(*id, std::move(q));
  return true;
}

// Drops the expired queues and recomputes the next due time from the rest. With expiries at 100 ms
// and 130 ms and now at 110 ms, the first queue goes and the next clean-up is set to 130 ms; with
// none left it stays zero.
void baseServer::cleanupZeroRTTQueues(MonoTime now) {
  nextZeroRTTCleanup_ = MonoTime{};
  for (auto it = zeroRTTQueues_.begin(); it != zeroRTTQueues_.end();) {
    if (it->second.expiration > now) {
      if (nextZeroRTTCleanup_ == MonoTime{} || it->second.expiration < nextZeroRTTCleanup_) {
        nextZeroRTTCleanup_ = it->second.expiration;
      }
      ++it;
      continue;
    }
    for (const auto& pkt : it->second.packets) dropped(pkt, PacketType::ZeroRTT, PacketDropReason::DoSPrevention);
    logger_.Debugf("Removing 0-RTT queue for {}.", it->first);
    it = zeroRTTQueues_.erase(it);
  }
}

bool baseServer::validateToken(const handshake::Token& token, const sockaddr_storage& addr,
                               const std::shared_ptr<const Config>& config) const {
  // The address is checked before the age for both kinds of token. A Retry token then lives for
  // twice the handshake idle timeout, so 10 s for a timeout of 5 s, while other tokens last up to
  // maxTokenAge_.
  if (!token.ValidateRemoteAddr(addr)) return false;
  const auto age = std::chrono::system_clock::now() - token.SentTime;
  if (token.IsRetryToken) return age <= 2 * config->HandshakeIdleTimeout;
  return age <= maxTokenAge_;
}

// Both the packet and the header are moved from, so callers must finish using them first. That is
// why they erase the 0-RTT queue by hdr.DestConnectionID before calling this.
void baseServer::refuse(std::shared_ptr<boundedJobQueue<rejectedPacket>>& q, receivedPacket& p, wire::Header& hdr) {
  // A full queue drops the packet, and with it its buffer.
  q->TryPush(rejectedPacket{std::move(p), std::move(hdr)});
}

ContextPtr baseServer::makeConnContext(vantle::util::CancelFunc& cancel) {
  ContextPtr ctx;
  if (!opts_.connContext) {
    std::tie(ctx, cancel) = vantle::util::WithCancel(vantle::util::Background());
  } else {
    auto [base, cancelBase] = vantle::util::WithCancel(vantle::util::Background());
    ContextPtr derived = opts_.connContext(base);
    if (!derived) Fatal("baseServer", "quic: ConnContext returned nil");
    std::tie(ctx, cancel) = vantle::util::WithCancel(derived);
    // Cancelling the connection also ends the context the application's function was given.
    ctx->AfterDone([cancelBase = cancelBase] { cancelBase(); }).Release();
  }
  return vantle::util::WithValue(ctx, ConnectionTracingKey, nextConnectionTracingID());
}

Status baseServer::handleInitialImpl(receivedPacket& p, wire::Header& hdr) {
  // A token exempts the packet from the length rule, because after a Retry the client addresses an
  // ID chosen by the server, which may be shorter.
  if (hdr.Token.empty() && hdr.DestConnectionID.Len() < protocol::kMinConnectionIDLenInitial) {
    // Bad input from outside: no error of this server's.
    logger_.Debugf("Dropping an Initial with a too short connection ID ({} bytes)", hdr.DestConnectionID.Len());
    dropped(p, PacketType::Initial, PacketDropReason::UnexpectedPacket);
    return {};
  }
  // A repeated Initial of a connection created already.
  if (auto h = opts_.connHandler->Get(hdr.DestConnectionID)) {
    h->handlePacket(std::move(p));
    return {};
  }
  // Only an Initial that opens under its keys may cost a connection (or a Retry): junk
  // would otherwise hold a connection for the handshake time-out, and under a flood
  // the time spent building those would back up every datagram behind them.
  if (const auto check = authenticateInitial(hdr, p.data); !check.authentic) {
    logger_.Debugf("Dropping an Initial for {} that does not open ({} bytes)", hdr.DestConnectionID, p.Size());
    dropped(p, PacketType::Initial, check.reason);
    return {};
  }

  // After a Retry the header carries the ID that the Retry supplied, so the client's first choice
  // has to come back from the token. Without a valid Retry token the two are the same.
  protocol::ConnectionID origDestConnID = hdr.DestConnectionID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  bool clientAddrVerified = false;
  if (!hdr.Token.empty()) {
    auto decoded = tokenGenerator_->DecodeToken(hdr.Token);
    if (decoded.ok() && decoded->has_value()) {
      const handshake::Token& token = **decoded;
      if (validateToken(token, p.remoteAddr, config_)) {
        clientAddrVerified = true;
        if (token.IsRetryToken) {
          origDestConnID = token.OriginalDestConnectionID;
          retrySrcConnID = token.RetrySrcConnectionID;
        }
      } else if (token.IsRetryToken) {
        refuse(invalidTokenQueue_, p, hdr);
        return {};
      }
      // A NEW_TOKEN token that fails counts as none.
    }
  }

  const auto sourceBytes = handshake::encodeRemoteAddr(p.remoteAddr);
  std::string source(sourceBytes.begin(), sourceBytes.end());
  if (!clientAddrVerified) {
    // Unproven clients meet three tests, and failing one leads to a Retry. For example, an address
    // with 8 unproven half-open handshakes gets a Retry for its ninth; when it returns with the
    // token it is counted among the proven ones, where it may hold another 8. Past those it is
    // refused, since a further Retry would prove nothing new.
    bool retry = opts_.verifySourceAddress && opts_.verifySourceAddress(p.remoteAddr);
    // Beyond the cap on half-open handshakes, or the address's share of them, a client
    // must prove its address first, so that a flood of spoofed Initials creates no
    // connection state.
    if (!retry && halfOpenCount() >= kMaxHalfOpenHandshakes) retry = true;
    if (!retry && !withinSourceShare(source, false)) retry = true;
    if (retry) {
      zeroRTTQueues_.erase(hdr.DestConnectionID);
      refuse(retryQueue_, p, hdr);
      return {};
    }
  } else if (!withinSourceShare(source, true)) {
    logger_.Debugf("Refusing an Initial from {}: its address holds its share of handshakes", addrString(p.remoteAddr));
    zeroRTTQueues_.erase(hdr.DestConnectionID);
    refuse(connectionRefusedQueue_, p, hdr);
    return {};
  }

  std::shared_ptr<const Config> config = config_;
  if (config_->GetConfigForClient) {
    ClientHelloInfo info;
    info.RemoteAddr = p.remoteAddr;
    info.AddrVerified = clientAddrVerified;
    auto chosen = config_->GetConfigForClient(info);
    if (!chosen.ok()) {
      logger_.Debugf("Rejecting new connection due to GetConfigForClient callback");
      zeroRTTQueues_.erase(hdr.DestConnectionID);
      refuse(connectionRefusedQueue_, p, hdr);
      return {};
    }
    config = populateConfig(chosen->get());
  }

  vantle::util::CancelFunc cancel;
  ContextPtr ctx = makeConnContext(cancel);
  std::shared_ptr<logging::ConnectionTracer> tracer;
  if (config->Tracer) {
    tracer = config->Tracer(ctx, protocol::Perspective::Server,
                            origDestConnID.Len() > 0 ? origDestConnID : hdr.DestConnectionID);
  }
  VTRY_ASSIGN(protocol::ConnectionID connID, opts_.connIDGenerator->GenerateConnectionID());
  logger_.Debugf("Changing connection ID to {}.", connID);

  auto sc = newSendConn(conn_, p.remoteAddr, p.info, logger_);
  std::shared_ptr<quicConn> conn =
      newConnection(ctx, cancel, std::move(sc), opts_.connHandler, origDestConnID, retrySrcConnID,
                    hdr.DestConnectionID, hdr.SrcConnectionID, connID, opts_.connIDGenerator, opts_.statelessResetter,
                    config, opts_.tlsConf, tokenGenerator_, clientAddrVerified, tracer, logger_, hdr.Version);
  // The Initial is given to the connection before its IDs are registered. Once they are, other
  // threads can route packets to it, and those must come after the Initial.
  conn->handlePacket(std::move(p));

  if (!opts_.connHandler->AddWithConnID(hdr.DestConnectionID, connID, conn)) {
    // Two Initials with the same ID raced. The loop is started so that the refusal is
    // carried out and the connection ends, instead of leaving it waiting for a run that
    // never comes.
    zeroRTTQueues_.erase(hdr.DestConnectionID);
    conn->closeWithTransportError(qerr::TransportErrorCode::ConnectionRefused);
    conn->run([](Error) {});
    return {};
  }
  // The held 0-RTT packets follow the Initial, whose contents the connection needs to derive the
  // keys that open them.
  if (auto it = zeroRTTQueues_.find(hdr.DestConnectionID); it != zeroRTTQueues_.end()) {
    for (auto& pkt : it->second.packets) conn->handlePacket(std::move(pkt));
    zeroRTTQueues_.erase(it);
  }
  // The entries are made before the connection starts, so that its completion callbacks find
  // something to release.
  handleNewConn(conn, ++nextHandshakeID_, halfOpenEntry{std::move(source), clientAddrVerified});
  // With no other Initial waiting, the connection's first pass runs right here: the
  // first flight leaves without waking another worker. Under a burst each connection
  // starts on its own queue, so that the handshakes proceed in parallel.
  if (receivedPackets_->Len() == 0) {
    conn->runHere([](Error) {});
  } else {
    conn->run([](Error) {});
  }
  return {};
}

bool baseServer::withinSourceShare(const std::string& source, bool proven) const {
  std::lock_guard<std::mutex> lk(handshakeMu_);
  auto it = halfOpenBySource_.find(source);
  if (it == halfOpenBySource_.end()) return true;
  return (proven ? it->second.proven : it->second.unproven) < kMaxHalfOpenHandshakesPerAddr;
}

// Enters the connection in both tables under one lock and then attaches the callbacks that take it
// out. When the server is closing, it is only marked as refused; the caller still starts it, which
// lets the refusal be carried out.
void baseServer::handleNewConn(const std::shared_ptr<quicConn>& conn, uint64_t id, halfOpenEntry entry) {
  {
    std::lock_guard<std::mutex> lk(handshakeMu_);
    if (refusing_) {
      conn->closeWithTransportError(qerr::TransportErrorCode::ConnectionRefused);
      return;
    }
    handshaking_.emplace(id, pendingHandshake{conn});
    auto& share = halfOpenBySource_[entry.source];
    ++(entry.proven ? share.proven : share.unproven);
    halfOpen_.emplace(id, std::move(entry));
  }
  // The callbacks hold the server and the connection weakly: a connection that never
  // becomes ready keeps neither alive.
  std::weak_ptr<baseServer> w = weak_from_this();
  if (opts_.acceptEarlyConns) {
    conn->earlyConnReady()
        ->AfterDone([w, id] {
          if (auto s = w.lock()) s->finishHandshake(id, true);
        })
        .Release();
  }
  // An early connection is ready before its handshake completed; until then it still
  // counts as half-open: a spoofed Initial is enough to make it ready.
  conn->HandshakeComplete()
      ->AfterDone([w, id, early = opts_.acceptEarlyConns] {
        if (auto s = w.lock()) {
          s->finishHalfOpen(id);
          if (!early) s->finishHandshake(id, true);
        }
      })
      .Release();
  // This covers connections that fail before they are ready: both tables are cleared and nothing
  // reaches the accept queue. After a success the same calls find no entry and do nothing.
  conn->Context()
      ->AfterDone([w, id] {
        if (auto s = w.lock()) {
          s->finishHalfOpen(id);
          s->finishHandshake(id, false);
        }
      })
      .Release();
}

// Gives back the address's place in the group it was counted in, and erases the address when both
// groups reach zero, so the map holds only sources with half-open handshakes. Removing the entry
// by ID ensures that each connection is subtracted once, though completion and end both call this.
void baseServer::finishHalfOpen(uint64_t id) {
  std::lock_guard<std::mutex> lk(handshakeMu_);
  auto it = halfOpen_.find(id);
  if (it == halfOpen_.end()) return;  // completed, then ended
  auto share = halfOpenBySource_.find(it->second.source);
  if (share != halfOpenBySource_.end()) {
    --(it->second.proven ? share->second.proven : share->second.unproven);
    if (share->second.proven == 0 && share->second.unproven == 0) halfOpenBySource_.erase(share);
  }
  halfOpen_.erase(it);
}

std::size_t baseServer::halfOpenCount() const {
  std::lock_guard<std::mutex> lk(handshakeMu_);
  return halfOpen_.size();
}

// Whichever callback comes first removes the entry and decides the outcome, so a connection is
// queued at most once.
void baseServer::finishHandshake(uint64_t id, bool ready) {
  std::shared_ptr<quicConn> c;
  {
    std::lock_guard<std::mutex> lk(handshakeMu_);
    auto it = handshaking_.find(id);
    if (it == handshaking_.end()) return;  // decided already
    c = it->second.conn.lock();
    handshaking_.erase(it);
  }
  if (!ready || !c) return;
  // TrySend does not wait: when 32 connections already await Accept, the next one is refused
  // instead of blocking the callback.
  if (!connQueue_.TrySend(c)) c->closeWithTransportError(qerr::TransportErrorCode::ConnectionRefused);
}

}  // namespace quic
