// The upgrade of one raw connection: protection, security, gater, scope, multiplexer.
#include <fmt/format.h>

#include "p2pstack/p2p/net/pnet/protector.h"
#include "p2pstack/p2p/net/upgrader/upgrader_impl.h"

namespace p2p::upgrader {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

// The logger is built on the first call, which C++ makes safe across threads, so it does not
// depend on the initialisation order of other globals.
const vantle::util::Logger& Log() {
  static const vantle::util::Logger log("upgrader");
  return log;
}

Result<std::shared_ptr<transport::Upgrader>> New(std::vector<std::shared_ptr<sec::SecureTransport>> security,
                                                 std::vector<StreamMuxer> muxers,
                                                 std::optional<pnet::PSK> psk,
                                                 std::shared_ptr<network::ResourceManager> rcmgr,
                                                 std::shared_ptr<connmgr::ConnectionGater> gater,
                                                 std::vector<Option> options) {
  auto u = std::make_shared<UpgraderImpl>();
  u->psk = std::move(psk);
  u->connGater = std::move(gater);
  u->rcmgr = std::move(rcmgr);
  u->muxers = std::move(muxers);
  u->security = std::move(security);
  // Options see only the settings, and the first one that fails ends New with its error before any
  // protocol is registered.
  for (const auto& opt : options) VTRY(opt(u->settings));
  // From here on rcmgr is never null, so its users need no check.
  if (!u->rcmgr) u->rcmgr = network::NullResourceManager::Get();
  for (const auto& m : u->muxers) {
    // Each identifier is registered twice: in the handler table used to answer an inbound peer,
    // and in a list that keeps the order of preference for outbound proposals. The handler is
    // empty because only the agreed name is used; the object is looked up by it later.
    u->muxerMuxer.AddHandler(m.ID, {});
    u->muxerIDs.push_back(m.ID);
  }
  for (const auto& s : u->security) {
    u->securityMuxer.AddHandler(s->ID(), {});
    u->securityIDs.push_back(s->ID());
  }
  return std::shared_ptr<transport::Upgrader>(u);
}

namespace {

// Closes `conn` when `ctx` ends while a negotiation runs on it, which ends the
// negotiation; the caller then reports the context's error.
class CloseOnDone {
 public:
  // The callback keeps conn as a plain pointer, so the caller must hold the connection for as long
  // as the guard exists.
  CloseOnDone(const ContextPtr& ctx, manet::ReadWriteCloser* conn)
      : cb_(ctx, [](void* c) { (void)static_cast<manet::ReadWriteCloser*>(c)->Close(); }, conn) {}

 private:
  vantle::util::ScopedDoneCallback cb_;
};

// Closes the raw connection after a refusal. A failure to close is logged rather than returned, so
// the caller still reports why it refused; "already closed" is not worth a log entry.
void CloseRaw(manet::Conn& raw, const peer::ID& p) {
  if (Status st = raw.Close(); !st && !vantle::util::Is(st.error(), manet::ErrNetClosing)) {
    vantle::util::LogField fields[] = {{"peer", p.String()},
                                       {"addr", raw.RemoteMultiaddr().String()},
                                       {"error", st.error().Message()}};
    vantle::util::Log(vantle::util::LogLevel::Error, Log().subsystem(), "failed to close connection", fields);
  }
}

}  // namespace

Result<std::shared_ptr<transport::CapableConn>> UpgraderImpl::Upgrade(
    const ContextPtr& ctx, std::shared_ptr<transport::Transport> t, std::shared_ptr<manet::Conn> maconn,
    network::Direction dir, const peer::ID& p, std::shared_ptr<network::ConnManagementScope> scope) {
  // DoUpgrade has many error exits, so the scope is released here, once, for all of them. On
  // success it is not released: the new connection carries it. A null ctx becomes the background
  // context, so the steps below can use it unchecked.
  auto c = DoUpgrade(ctx ? ctx : vantle::util::Background(), t, maconn, dir, p, scope);
  if (!c && scope) scope->Done();
  return c;
}

Result<std::shared_ptr<transport::CapableConn>> UpgraderImpl::DoUpgrade(
    const ContextPtr& ctx, const std::shared_ptr<transport::Transport>& t,
    const std::shared_ptr<manet::Conn>& maconn, network::Direction dir, const peer::ID& p,
    const std::shared_ptr<network::ConnManagementScope>& scope) {
  // A dialler must know whom it expects. An inbound p may be empty, since the handshake reveals
  // the peer.
  if (dir == network::Direction::Outbound && p.empty()) return Error::New("nil peer");
  const bool isServer = dir == network::Direction::Inbound;

  network::ConnStats stat;
  // Statistics are optional: a raw connection that does not offer them leaves stat at its
  // defaults.
  if (auto* s = dynamic_cast<transport::RawConnStat*>(maconn.get())) stat = s->Stat();

  // conn is the layer the negotiations run on and may become the protected wrapper; maconn remains
  // the raw connection, used for addresses and by the gater.
  std::shared_ptr<manet::NetConn> conn = maconn;
  if (psk) {
    auto protected_conn = pnet::NewProtectedConn(*psk, maconn);
    if (!protected_conn) {
      (void)maconn->Close();
      return Errorf("failed to setup private network protector: {}", protected_conn.error());
    }
    conn = *protected_conn;
  } else if (pnet::ForcePrivateNetwork()) {
    // Without a key the connection would go out unprotected, so a forced private network ends the
    // upgrade before any byte is negotiated.
    Log().Errorf(
        "tried to dial with no Private Network Protector but usage of Private Networks is forced by "
        "the environment");
    (void)maconn->Close();
    return pnet::ErrNotInPrivateNetwork;
  }

  auto secured = SetupSecurity(ctx, conn, p, isServer);
  if (!secured) {
    (void)conn->Close();
    return Errorf("failed to negotiate security protocol: {}", secured.error());
  }
  const std::shared_ptr<sec::SecureConn>& sconn = secured->conn;
  // Taken from the secured connection, not from p, so the gater and the resource scope judge the
  // identity the handshake yielded.
  const peer::ID remote = sconn->RemotePeer();

  // The gater can be asked only now that the remote ID is known; without a gater nothing is
  // refused. The RawAddrs temporary refers to maconn and lasts just for this call.
  if (connGater && !connGater->InterceptSecured(dir, remote, RawAddrs(*maconn))) {
    CloseRaw(*maconn, p);
    return Errorf("gater rejected connection with peer {} and addr {} with direction {}", remote,
                  maconn->RemoteMultiaddr().String(), static_cast<intptr_t>(dir));
  }

  // A scope that already belongs to a peer is left as it is; otherwise it is attached now, because
  // the multiplexer needs the peer scope next.
  if (!scope->PeerScope()) {
    if (Status st = scope->SetPeer(remote); !st) {
      vantle::util::LogField fields[] = {{"peer", remote.String()},
                                         {"addr", conn->RemoteAddr().String()},
                                         {"error", st.error().Message()}};
      vantle::util::Log(vantle::util::LogLevel::Debug, Log().subsystem(),
                        "resource manager blocked connection for peer", fields);
      CloseRaw(*maconn, p);
      return Errorf("resource manager connection with peer {} and addr {} with direction {}", remote,
                    maconn->RemoteMultiaddr().String(), static_cast<intptr_t>(dir));
    }
  }

  // PeerScope is read again here because SetPeer may just have set it.
  auto muxed = SetupMuxer(ctx, sconn, isServer, scope->PeerScope());
  if (!muxed) {
    (void)sconn->Close();
    return Errorf("failed to negotiate stream multiplexer: {}", muxed.error());
  }

  // sconn is a reference into secured, so secured must stay alive up to here; its connection is
  // copied and only its id is moved out.
  return NewTransportConn(TransportConnParts{
      .muxed = std::move(muxed->conn),
      .raw = maconn,
      .secured = sconn,
      .transport = t,
      .scope = scope,
      .stat = std::move(stat),
      .muxer = std::move(muxed->id),
      .security = std::move(secured->id),
      .usedEarlyMuxerNegotiation = sconn->ConnState().UsedEarlyMuxerNegotiation,
  });
}

Result<UpgraderImpl::Secured> UpgraderImpl::SetupSecurity(const ContextPtr& ctx,
                                                         const std::shared_ptr<manet::NetConn>& conn,
                                                         const peer::ID& p, bool isServer) {
  Result<std::string> proto = Error::New("not negotiated");
  {
    // The guard covers just the protocol selection, which takes no context of its own. The
    // handshake below receives ctx directly.
    CloseOnDone guard(ctx, conn.get());
    if (isServer) {
      auto n = securityMuxer.Negotiate(*conn);
      proto = n ? Result<std::string>(std::move(n->protocol)) : Result<std::string>(n.error());
    } else {
      // Proposes our identifiers in order until one is accepted. In the loopback test "/noise" is
      // refused and "/plaintext/2.0.0" is taken.
      proto = multistream::SelectOneOf(securityIDs, *conn);
    }
  }
  // Checked before proto: if the guard closed the connection, proto holds just the resulting I/O
  // error, and the context's error is the real cause. It also stops a selection that succeeded as
  // the context ended.
  if (ctx->Done()) return ctx->Err();
  if (!proto) return proto.error();
  auto st = GetSecurityByID(*proto);
  if (!st) return Errorf("selected unknown security transport: {}", *proto);
  auto sconn = isServer ? st->SecureInbound(ctx, conn, p) : st->SecureOutbound(ctx, conn, p);
  if (!sconn) return sconn.error();
  return Secured{std::move(*sconn), st->ID()};
}

Result<UpgraderImpl::Muxed> UpgraderImpl::SetupMuxer(const ContextPtr& ctx,
                                                    const std::shared_ptr<sec::SecureConn>& conn,
                                                    bool isServer,
                                                    const std::shared_ptr<network::PeerScope>& scope) {
  // If the security handshake has already settled the multiplexer, the multistream exchange is
  // skipped and the session starts at once.
  if (auto early = conn->ConnState().StreamMultiplexer; !early.empty()) {
    const auto* m = GetMuxerByID(early);
    if (!m) return Errorf("selected a muxer we don't know: {}", early);
    VTRY_ASSIGN(auto mc, (*m)->NewConn(conn, isServer, scope));
    return Muxed{std::move(mc), early};
  }
  Result<network::ProtocolID> proto = Error::New("not negotiated");
  {
    CloseOnDone guard(ctx, conn.get());
    proto = NegotiateMuxer(*conn, isServer);
  }
  if (ctx->Done()) return ctx->Err();
  if (!proto) return proto.error();
  // The lookup needs no null check, because NegotiateMuxer returns only identifiers it has found
  // in muxers.
  VTRY_ASSIGN(auto mc, (*GetMuxerByID(*proto))->NewConn(conn, isServer, scope));
  return Muxed{std::move(mc), *proto};
}

Result<network::ProtocolID> UpgraderImpl::NegotiateMuxer(sec::SecureConn& conn, bool isServer) {
  // One absolute deadline bounds the whole exchange, not each read, so a peer that trickles bytes
  // cannot stretch it. With the default, all of it must be done 60 s from now.
  VTRY(conn.SetDeadline(std::chrono::steady_clock::now() + settings.MuxerNegotiationTimeout));
  Result<std::string> proto = Error::New("not negotiated");
  if (isServer) {
    auto n = muxerMuxer.Negotiate(conn);
    proto = n ? Result<std::string>(std::move(n->protocol)) : Result<std::string>(n.error());
  } else {
    proto = multistream::SelectOneOf(muxerIDs, conn);
  }
  if (!proto) return proto.error();
  // The deadline must be lifted before the session takes over, or its reads and writes would start
  // failing once the 60 s were up. The error return above leaves it set, as DoUpgrade then closes
  // the connection.
  VTRY(conn.SetDeadline(manet::kNoDeadline));
  if (!GetMuxerByID(*proto)) return Error::New("selected protocol we don't have a transport for");
  return *proto;
}

// Returns a pointer into muxers, valid because the list does not change after New. If an
// identifier occurs twice the first entry wins; null means unknown.
const std::shared_ptr<network::Multiplexer>* UpgraderImpl::GetMuxerByID(const std::string& id) const {
  for (const auto& m : muxers) {
    if (m.ID == id) return &m.Muxer;
  }
  return nullptr;
}

std::shared_ptr<sec::SecureTransport> UpgraderImpl::GetSecurityByID(const std::string& id) const {
  for (const auto& s : security) {
    if (s->ID() == id) return s;
  }
  return nullptr;
}

// Empty both for a transport that does not describe itself and for a null t, since dynamic_cast
// turns a null pointer into null.
std::string TransportText(const transport::Transport* t) {
  if (auto* d = dynamic_cast<const Describer*>(t)) return d->String();
  return {};
}

}  // namespace p2p::upgrader
