// The client as a transport: relayed dials with their deduplication, the stop handler
// and its hand-off to Accept, and the relays' hop tags.
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"

#include "util/log_sink.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/circuitv2/client/conn.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"
#include "p2pstack/p2p/protocol/circuitv2/util/pbconv.h"

namespace p2p::circuitv2::client {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;

namespace {

// Built on first use, and C++ makes that initialization thread-safe, so it doesn't depend on the
// order in which static objects are set up.
const vu::Logger& clientLog() {
  static const vu::Logger l("p2p-circuit");
  return l;
}

// Uses the steady clock, so a change of the wall clock neither shortens nor stretches a deadline.
vu::MonoTime after(vu::Duration d) { return std::chrono::steady_clock::now() + d; }

// The type marks a failure that the relay itself answered with. dial() looks for it to decide
// whether a waiting caller should try the same relay again.
vu::Error relayError(std::string text) { return vu::MakeError<RelayError>(std::move(text)); }

// Releases a memory reservation of a stream scope on every way out.
struct MemoryHold {
  std::shared_ptr<network::StreamScope> scope;
  int64_t size;
  // Build this only after the reservation succeeded and with the same size, as it releases without
  // checking.
  ~MemoryHold() { scope->ReleaseMemory(size); }
};

}  // namespace

// One running dial to a destination, shared by the caller that performs it and those waiting for
// it. Waiters hold it by shared_ptr, so it outlives its entry in activeDials_.
struct Client::completion {
  vu::Chan<bool> ch{0};  // closed when the dial ends
  // The relay that the dialing caller uses. A waiter compares it with its own before giving up.
  peer::ID relay;
  vu::Error err;    // written before ch closes
  int waiters = 0;  // under mx_
};

struct Client::accept {
  std::shared_ptr<Conn> conn;
  // Runs in Accept and not in the stream handler, so the relay hears OK only once somebody has
  // taken the connection.
  std::function<vu::Status()> writeResponse;
};

Client::Client(host::Host& h, std::shared_ptr<transport::Upgrader> upgrader, Options opts)
    : host_(h), upgrader_(std::move(upgrader)), opts_(std::move(opts)) {
  // This context lasts as long as the client. Close and the destructor cancel it, which ends a
  // pending Accept.
  std::tie(ctx_, ctxCancel_) = vu::WithCancel(vu::Background());
}

Client::~Client() { ctxCancel_(); }

// Start, Dial and the stop handler obtain pointers to the client from itself, which works only if
// a shared_ptr owns it from the beginning.
vu::Result<std::shared_ptr<Client>> Client::New(host::Host& h, std::shared_ptr<transport::Upgrader> upgrader,
                                                Options opts) {
  return std::shared_ptr<Client>(new Client(h, std::move(upgrader), std::move(opts)));
}

void Client::Start() {
  // The host keeps the handler, so a strong pointer there would keep the client alive as well.
  // Streams that arrive after the client is gone are reset.
  std::weak_ptr<Client> weak = weak_from_this();
  host_.SetStreamHandler(std::string(proto::ProtoIDv2Stop), [weak](std::shared_ptr<network::Stream> s) {
    if (auto c = weak.lock()) {
      c->handleStreamV2(std::move(s));
    } else {
      (void)s->Reset();
    }
  });
}

vu::Status Client::Close() {
  ctxCancel_();
  host_.RemoveStreamHandler(std::string(proto::ProtoIDv2Stop));
  return {};
}

// Looks only for the circuit component. Whether a usable relay stands before it is checked later,
// in dial().
bool Client::CanDial(const multiaddr::Multiaddr& addr) const { return addr.HasProtocol(P_CIRCUIT); }

int Client::HopCount(const peer::ID& relay) {
  std::lock_guard<std::mutex> lk(mx_);
  auto it = hopCount_.find(relay);
  return it == hopCount_.end() ? 0 : it->second;
}

// Counts the callers waiting for a running dial and leaves out the one performing it.
int Client::DialWaiters(const peer::ID& dest) {
  std::lock_guard<std::mutex> lk(mx_);
  auto it = activeDials_.find(dest);
  return it == activeDials_.end() ? 0 : it->second->waiters;
}

// The tag is set only when the count goes from 0 to 1, so further connections through the same
// relay share it. The connection manager is called under mx_ to keep tag and count in step, so it
// must not call back into this client from there.
void Client::tagHop(const peer::ID& relay) {
  std::lock_guard<std::mutex> lk(mx_);
  if (++hopCount_[relay] == 1) host_.ConnManager()->TagPeer(relay, std::string(HopTagName), HopStreamTagWeight);
}

// With two connections through a relay, the first call lowers the count to 1 and keeps the tag,
// the second reaches 0 and removes both tag and entry. A relay that isn't counted is ignored.
void Client::untagHop(const peer::ID& relay) {
  std::lock_guard<std::mutex> lk(mx_);
  auto it = hopCount_.find(relay);
  if (it == hopCount_.end()) return;
  if (--it->second == 0) {
    host_.ConnManager()->UntagPeer(relay, std::string(HopTagName));
    hopCount_.erase(it);
  }
}

// --- outbound ---

vu::Result<std::shared_ptr<transport::CapableConn>> Client::Dial(const vu::ContextPtr& ctx,
                                                                const multiaddr::Multiaddr& addr,
                                                                const peer::ID& p) {
  if (!upgrader_) return vu::Error::New("relay client has no upgrader");
  auto rcmgr = host_.Network()->ResourceManager();
  VTRY_ASSIGN(auto scope, rcmgr->OpenConnection(network::Direction::Outbound, false, addr));
  // For failures before the upgrade, while the connection scope still belongs to this method.
  // After that the upgrader closes it, so this must not be used again.
  auto done = [&](vu::Error e) -> vu::Error {
    scope->Done();
    return e;
  };
  if (auto st = scope->SetPeer(p); !st) return done(st.error());
  auto conn = dial(ctx, addr, p);
  if (!conn) return done(conn.error());
  (*conn)->TagHop();
  // On failure the upgrader closes the raw connection (untagging it) and the scope.
  VTRY_ASSIGN(auto up, upgrader_->Upgrade(ctx, shared_from_this(), *conn, network::Direction::Outbound, p, scope));
  return std::shared_ptr<transport::CapableConn>(std::make_shared<capableConn>(std::move(up)));
}

vu::Result<std::shared_ptr<Conn>> Client::dial(const vu::ContextPtr& ctx, const multiaddr::Multiaddr& addr,
                                               const peer::ID& p) {
  // Split before the first "/p2p-circuit": the relay part, and the destination's part.
  multiaddr::Multiaddr relayPart, destPart;
  bool found = false;
  for (const auto& c : addr.Components()) {
    if (!found && c.Code() == P_CIRCUIT) {
      found = true;
      continue;
    }
    auto& part = found ? destPart : relayPart;
    part = part.Encapsulate(multiaddr::Multiaddr(c));
  }
  if (!found) return vu::Error::New(fmt::format("{} is not a relay address", addr.String()));
  if (relayPart.empty()) {
    return vu::Error::New(fmt::format("can't dial a p2p-circuit without specifying a relay: {}", addr.String()));
  }
  peer::AddrInfo dest{p, {}};
  if (!destPart.empty()) dest.Addrs.push_back(destPart);
  auto relay = peer::AddrInfoFromP2pAddr(relayPart);
  if (!relay) return vu::Errorf("error parsing relay multiaddr '{}': {}", relayPart.String(), relay.error());

  // One caller per destination dials and the others wait for it. A waiter leaves with an error or
  // comes round again, when it may become the dialing caller itself.
  for (;;) {
    std::shared_ptr<completion> c;
    bool mine = false;
    {
      std::lock_guard<std::mutex> lk(mx_);
      // Lookup and insertion happen under one lock, so two callers cannot both start. The key is
      // the destination alone, so a dial through a different relay waits as well.
      auto it = activeDials_.find(p);
      if (it == activeDials_.end()) {
        c = std::make_shared<completion>();
        c->relay = relay->ID;
        activeDials_.emplace(p, c);
        mine = true;
      } else {
        c = it->second;
        ++c->waiters;
      }
    }
    if (mine) {
      auto res = dialPeer(ctx, *relay, dest);
      {
        std::lock_guard<std::mutex> lk(mx_);
        c->err = res ? vu::Error() : res.error();
        // The entry goes before the channel is closed. In the other order a woken waiter could
        // come round, find the finished dial still listed and wait on it again.
        activeDials_.erase(p);
      }
      c->ch.Close();
      return res;
    }
    auto r = c->ch.Recv(ctx);
    vu::Error other;
    {
      std::lock_guard<std::mutex> lk(mx_);
      --c->waiters;
      other = c->err;
    }
    // A closed channel is the normal wakeup. Any other error means this caller's own wait ended
    // early, and the dial it waited for goes on.
    if (!r && !vu::Is(r.error(), vu::ErrClosed)) return r.error();
    // The connection belongs to the caller that dialed, so a waiter learns of the success as an
    // error and gets no connection.
    if (!other) return vu::Error::New("concurrent active dial succeeded");
    // A relay that has just refused would likely do so again, so the waiter stops here. After a
    // failure through another relay, or one such as a timeout, it goes round and tries its own.
    if (c->relay == relay->ID && other.As<RelayError>() != nullptr) {
      return vu::Error::New("concurrent active dial through the same relay failed with a protocol error");
    }
  }
}

vu::Result<std::shared_ptr<Conn>> Client::dialPeer(const vu::ContextPtr& ctx, const peer::AddrInfo& relay,
                                                   const peer::AddrInfo& dest) {
  clientLog().Debugf("dialing peer {} through relay {}", dest.ID.String(), relay.ID.String());
  // NewStream is given only the relay's ID, so addresses from the dialed address must be in the
  // peerstore first. The temporary lifetime lets them expire again.
  if (!relay.Addrs.empty()) host_.Peerstore()->AddAddrs(relay.ID, relay.Addrs, peerstore::TempAddrTTL);
  auto [dctx, cancel] = vu::WithTimeout(ctx, opts_.HopDialTimeout);
  const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Hop)};
  auto s = host_.NewStream(dctx, relay.ID, protos);
  // The timeout covers just the opening of the stream, and cancelling here frees its timer. The
  // handshake in connect sets its own deadline on the stream.
  cancel();
  if (!s) return vu::Errorf("error opening hop stream to relay: {}", s.error());
  return connect(*s, dest);
}

// Asks the relay for a circuit to the destination and reads its verdict. Each failure resets the
// stream, and on success the stream becomes the data path of the returned Conn.
vu::Result<std::shared_ptr<Conn>> Client::connect(const std::shared_ptr<network::Stream>& s,
                                                  const peer::AddrInfo& dest) {
  auto scope = s->Scope();
  constexpr int64_t kMem = proto::kMaxMessageSize;
  if (auto st = scope->ReserveMemory(kMem, network::kReservationPriorityAlways); !st) {
    (void)s->Reset();
    return st.error();
  }
  // Holds the reservation for the handshake only. It is released on return, also when the
  // connection goes on to be used.
  MemoryHold hold{scope, kMem};
  util::DelimitedReader reader(*s);

  pb::HopMessage req;
  req.set_type(pb::HopMessage::CONNECT);
  auto* peerMsg = req.mutable_peer();
  const ByteView id = dest.ID.bytes();
  peerMsg->set_id(id.data(), id.size());
  for (const auto& a : dest.Addrs) peerMsg->add_addrs(std::string(a.bytes().begin(), a.bytes().end()));

  (void)s->SetDeadline(after(opts_.CircuitConnectTimeout));
  if (auto st = msgio::WriteDelimited(*s, req); !st) {
    (void)s->Reset();
    return st.error();
  }
  pb::HopMessage reply;
  // Failed reads and writes come back as plain errors and not as RelayError, since the relay gave
  // no verdict. Callers waiting on this dial may therefore try again.
  if (auto st = reader.ReadMsg(reply); !st) {
    (void)s->Reset();
    return st.error();
  }
  (void)s->SetDeadline(manet::kNoDeadline);
  if (reply.type() != pb::HopMessage::STATUS) {
    (void)s->Reset();
    return relayError(
        fmt::format("unexpected relay response; not a status message ({})", static_cast<int>(reply.type())));
  }
  if (reply.status() != pb::OK) {
    (void)s->Reset();
    return relayError(fmt::format("error opening relay circuit: {} ({})", proto::StatusName(reply.status()),
                                  static_cast<int>(reply.status())));
  }
  return std::make_shared<Conn>(s, dest, StatFromLimit(reply.has_limit() ? &reply.limit() : nullptr),
                                shared_from_this());
}

// --- inbound ---

namespace {

// The write deadline is cleared again because after an OK the same stream carries the relayed
// connection, which would otherwise start failing once the timeout passed.
vu::Status writeStopStatus(network::Stream& s, pb::Status status, vu::Duration timeout) {
  pb::StopMessage msg;
  msg.set_type(pb::StopMessage::STATUS);
  msg.set_status(status);
  (void)s.SetWriteDeadline(after(timeout));
  auto st = msgio::WriteDelimited(s, msg);
  (void)s.SetWriteDeadline(manet::kNoDeadline);
  return st;
}

// Closes after a written status so that the relay can still read it, and resets only when the
// status could not be written.
void refuse(network::Stream& s, pb::Status status, vu::Duration timeout) {
  clientLog().Debugf("protocol error: {} ({})", proto::StatusName(status), static_cast<int>(status));
  if (auto st = writeStopStatus(s, status, timeout); !st) {
    (void)s.Reset();
    clientLog().Debugf("error writing circuit response: {}", st.error().Message());
    return;
  }
  (void)s.Close();
}

}  // namespace

// Reads the relay's CONNECT, builds a Conn from it and offers that to Accept. Nothing is written
// on the good path here, so each failure can still send its own status as the first answer.
void Client::handleStreamV2(std::shared_ptr<network::Stream> s) {
  clientLog().Debugf("new relay/v2 stream from: {}", s->Conn()->RemotePeer().String());
  pb::StopMessage msg;
  {
    util::DelimitedReader reader(*s);
    (void)s->SetReadDeadline(after(opts_.StopStreamTimeout));
    if (auto st = reader.ReadMsg(msg); !st) return refuse(*s, pb::MALFORMED_MESSAGE, opts_.StopStreamTimeout);
    (void)s->SetReadDeadline(manet::kNoDeadline);
  }
  if (msg.type() != pb::StopMessage::CONNECT) return refuse(*s, pb::UNEXPECTED_MESSAGE, opts_.StopStreamTimeout);
  // A message without a peer goes in as null and is answered as malformed, just like a peer that
  // cannot be converted.
  auto src = util::PeerToPeerInfoV2(msg.has_peer() ? &msg.peer() : nullptr);
  if (!src) return refuse(*s, pb::MALFORMED_MESSAGE, opts_.StopStreamTimeout);
  auto stat = StatFromLimit(msg.has_limit() ? &msg.limit() : nullptr);
  clientLog().Debugf("incoming relay connection from: {}", src->ID.String());

  auto item = std::make_shared<accept>();
  item->conn = std::make_shared<Conn>(s, std::move(*src), std::move(stat), shared_from_this());
  const vu::Duration timeout = opts_.StopStreamTimeout;
  // Holds the stream and the timeout by value, as it runs later on the thread that calls Accept.
  item->writeResponse = [s, timeout] { return writeStopStatus(*s, pb::OK, timeout); };
  // Waits a limited time for an Accept to take the item. If none does, the relay is told that the
  // connection failed instead of being left without an answer.
  if (auto st = incoming_.Send(item, after(opts_.AcceptHandoffTimeout)); !st) {
    refuse(*s, pb::CONNECTION_FAILED, opts_.StopStreamTimeout);
  }
}

vu::Result<std::shared_ptr<Conn>> Client::Accept() {
  for (;;) {
    // Fails once Close has cancelled the client's context, which callers see as a closed listener.
    auto item = incoming_.Recv(ctx_);
    if (!item) return transport::ErrListenerClosed;
    auto& a = *item;
    // A relay that can no longer be answered costs only its own connection. The loop moves on to
    // the next one instead of ending the listener with an error.
    if (auto st = a->writeResponse(); !st) {
      clientLog().Debugf("error writing relay response: {}", st.error().Message());
      (void)a->conn->Stream()->Reset();
      continue;
    }
    clientLog().Debugf("accepted relay connection from {} through {}", a->conn->Remote().ID.String(),
                       a->conn->RemoteMultiaddr().String());
    // Tagged only after the OK was written, so connections dropped above never raise the relay's
    // count.
    a->conn->TagHop();
    return a->conn;
  }
}

}  // namespace p2p::circuitv2::client
