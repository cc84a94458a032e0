/*
 * Dials, accepts and hole-punches QUIC connections through a shared socket manager and wraps them
 * as conn objects. Dial opens a resource scope and lets dialWithScope connect, check the peer and
 * register the result; listener::Accept does the same through wrapAccepted and track, then offers
 * the connection to a Dial waiting in holePunch. The connection table lets window growth be
 * charged to the right scope. Before track runs, a failing path must release the scope itself;
 * afterwards the callback that track installs does it. Connections, pending punches and listeners
 * each have their own mutex.
 */
#include "p2pstack/p2p/transport/quic/transport.h"

#include <fmt/format.h>

#include "util/clock.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/security/tls/certificate.h"
#include "p2pstack/p2p/transport/quic/transport_impl.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"
#include "quic/streams/stream_errors.h"
#include "quic/sys/addr.h"

namespace p2p::libp2pquic {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::LogLevel;
using vantle::util::Result;
using vantle::util::Status;

// Built on first use, which C++ makes thread-safe, and shared by the transport's source files.
const vantle::util::Logger& Log() {
  static const vantle::util::Logger log("quic-transport");
  return log;
}

namespace {
// A debug entry with the fields a refusal is logged with.
void LogRefusal(std::string_view msg, std::vector<vantle::util::LogField> fields) {
  if (Log().Enabled(LogLevel::Debug)) vantle::util::Log(LogLevel::Debug, Log().subsystem(), msg, fields);
}
}  // namespace

Option WithDatagrams() {
  return [](TransportConfig& c) -> Status {
    c.enableDatagrams = true;
    return {};
  };
}

// An empty error comes back as it is, so callers can convert without testing first. The stream and
// connection checks run one after the other, and the second returns directly, so a ConnError wins
// when both match. The original error is passed into the new one as its cause.
Error ParseStreamError(const Error& err) {
  if (!err) return err;
  if (Is(err, quic::quicvarint::ErrEOF)) return manet::ErrEOF;
  Error out = err;
  if (const auto* se = err.As<quic::StreamError>()) {
    // QUIC codes can have up to 62 bits. Plain narrowing would turn 0x100000000 into 0, which
    // looks like an ordinary close, so such codes become 0x1009 instead.
    const uint32_t code = se->ErrorCode > UINT32_MAX ? kStreamErrorCodeTooLarge : static_cast<uint32_t>(se->ErrorCode);
    out = vantle::util::MakeError<network::StreamError>(code, se->Remote, err);
  }
  if (const auto* ae = out.As<quic::qerr::ApplicationError>()) {
    const uint32_t code = ae->ErrorCode > UINT32_MAX ? kConnErrorCodeTooLarge : static_cast<uint32_t>(ae->ErrorCode);
    Error appErr = err;
    return vantle::util::MakeError<network::ConnError>(ae->Remote, code, appErr);
  }
  return out;
}

// Attempt 0 gives n = 10 and a wait of 10 to 19 ms; attempt 3 gives n = 160 and 10 to 169 ms; from
// attempt 4 on, 250 is cut to 200, for 10 to 209 ms. The attempt must not be negative: -1 would
// make n 0 and the distribution's range invalid.
std::chrono::milliseconds HolePunchWait(int attempt, std::mt19937_64& rng) {
  const int64_t n = std::min<int64_t>(10 * int64_t(attempt + 1) * (attempt + 1), 200);
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  return std::chrono::milliseconds(10 + d(rng));
}

Result<std::shared_ptr<transport::Transport>> NewTransport(const crypto::PrivKeyPtr& key,
                                                           quicreuse::ConnManager* connManager, const pnet::PSK& psk,
                                                           std::shared_ptr<connmgr::ConnectionGater> gater,
                                                           std::shared_ptr<network::ResourceManager> rcmgr,
                                                           std::vector<Option> opts) {
  if (!psk.empty()) {
    Log().Logf(LogLevel::Error, "QUIC doesn't support private networks yet.");
    return Error::New("QUIC doesn't support private networks yet");
  }
  if (!key || !connManager) return Error::New("a key and a socket manager are required");
  VTRY_ASSIGN(auto self, peer::IDFromPrivateKey(*key));
  VTRY_ASSIGN(auto identity, libp2ptls::NewIdentity(*key));
  // A null resource manager is replaced by one that stands in for it, so rcmgr_ is called without
  // a check. The gater stays null and is tested at each use.
  if (!rcmgr) rcmgr = std::make_shared<network::NullResourceManager>();
  TransportConfig cfg;
  // Options run in the order given, so a later one can override an earlier one, and the first
  // failure ends the construction.
  for (auto& o : opts) VTRY(o(cfg));
  return std::shared_ptr<transport::Transport>(std::make_shared<quicTransport>(
      key, std::move(self), std::move(identity), connManager, std::move(gater), std::move(rcmgr), cfg));
}

quicTransport::quicTransport(crypto::PrivKeyPtr key, peer::ID self, std::shared_ptr<libp2ptls::Identity> identity,
                             quicreuse::ConnManager* cm, std::shared_ptr<connmgr::ConnectionGater> gater,
                             std::shared_ptr<network::ResourceManager> rcmgr, TransportConfig cfg)
    : privKey_(std::move(key)),
      localPeer_(std::move(self)),
      identity_(std::move(identity)),
      connManager_(cm),
      gater_(std::move(gater)),
      rcmgr_(std::move(rcmgr)),
      cfg_(cfg),
      rnd_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(vantle::util::SystemClock().WallNow().time_since_epoch())
              .count())) {}

bool quicTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  const auto comps = addr.Components();
  return comps.size() == 3 && (comps[0].Code() == multiaddr::P_IP4 || comps[0].Code() == multiaddr::P_IP6) &&
         comps[1].Code() == multiaddr::P_UDP && comps[2].Code() == multiaddr::P_QUIC_V1;
}

// Answers whether a connection may grow its receive window by n bytes, by reserving them in its
// scope. A connection that is not yet tracked, or is already closed, gets no increase.
bool quicTransport::allowWindowIncrease(quic::Connection& qc, uint64_t n) {
  // Declared outside the locked block: if this turns out to be the last reference, conn's
  // destructor calls untrack, which takes connMx_ again and would deadlock under the lock.
  std::shared_ptr<conn> c;
  {
    std::lock_guard lk(connMx_);
    auto it = conns_.find(&qc);
    if (it == conns_.end()) return false;
    c = it->second.lock();
  }
  // Above INT64_MAX the cast below would yield a negative reservation.
  if (!c || n > static_cast<uint64_t>(INT64_MAX)) return false;
  return c->managementScope()->ReserveMemory(static_cast<int64_t>(n), 152).ok();
}

void quicTransport::track(const std::shared_ptr<conn>& c) {
  const quic::Connection* key = c->quicConn().get();
  {
    std::lock_guard lk(connMx_);
    // The table holds the connection weakly, so being listed doesn't keep it alive; the raw
    // pointer serves as a key and is not dereferenced.
    conns_[key] = c;
  }
  std::weak_ptr<quicTransport> weak = weak_from_this();
  auto scope = c->managementScope();
  // The callback owns the scope but holds the transport weakly, so the scope is released even if
  // the transport and the conn are gone by then.
  auto h = c->quicConn()->Context()->AfterDone([weak, key, scope] {
    if (auto t = weak.lock()) t->untrack(key);
    scope->Done();
  });
  h.Release();
}

void quicTransport::untrack(const quic::Connection* qc) {
  std::lock_guard lk(connMx_);
  conns_.erase(qc);
}

Result<std::shared_ptr<transport::CapableConn>> quicTransport::Dial(const ContextPtr& ctx,
                                                                    const multiaddr::Multiaddr& raddr,
                                                                    const peer::ID& p) {
  const auto sim = network::GetSimultaneousConnect(ctx);
  // Only the side marked as not being the client punches; the client side, like any unmarked dial,
  // connects normally, and its connection is what the punching side waits for.
  if (sim.Set && !sim.IsClient) return holePunch(ctx, raddr, p);
  auto scope = rcmgr_->OpenConnection(network::Direction::Outbound, false, raddr);
  if (!scope) {
    LogRefusal("resource manager blocked outgoing connection",
               {{"peer", p.String()}, {"addr", raddr.String()}, {"error", scope.error().Message()}});
    return scope.error();
  }
  auto c = dialWithScope(ctx, raddr, p, *scope);
  // One release covers every failing return of dialWithScope. That works because track is its last
  // step before success, so no callback exists yet that would release the scope a second time.
  if (!c) (*scope)->Done();
  return c;
}

Result<std::shared_ptr<transport::CapableConn>> quicTransport::dialWithScope(
    const ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
    const std::shared_ptr<network::ConnManagementScope>& scope) {
  // The peer's limits are applied before dialling, so a refusal costs no network traffic.
  if (auto st = scope->SetPeer(p); !st) {
    LogRefusal("resource manager blocked outgoing connection for peer",
               {{"peer", p.String()}, {"addr", raddr.String()}, {"error", st.error().Message()}});
    return st.error();
  }
  auto pc = identity_->ConfigForPeer(p);
  // Passes this transport as the association, the same one Listen registers, so the manager can
  // match the dial with the socket it listens on.
  auto dialCtx = vantle::util::WithValue(ctx, quicreuse::associationKey,
                                         static_cast<quicreuse::Association>(this));
  std::weak_ptr<quicTransport> weak = weak_from_this();
  // The connection keeps this callback, so it holds the transport weakly; once the transport is
  // gone, every increase is refused.
  auto allow = [weak](quic::Connection& qc, uint64_t n) {
    auto t = weak.lock();
    return t && t->allowWindowIncrease(qc, n);
  };
  VTRY_ASSIGN(auto qc, connManager_->DialQUIC(dialCtx, raddr, pc.Config, allow));
  // Does not wait: the handshake has to have delivered the peer's key by the time DialQUIC
  // returns, and a missing key is reported as a bug.
  auto key = pc.Keys->TryRecv();
  if (!key || !*key) {
    (void)qc->CloseWithError(kErrorCodeSetupFailedOutbound, "");
    return Error::New("p2p/transport/quic BUG: expected remote pub key to be set");
  }
  auto localMA = quicreuse::ToQuicMultiaddr(qc->LocalAddr(), qc->ConnectionState().Version);
  if (!localMA) {
    (void)qc->CloseWithError(kErrorCodeSetupFailedOutbound, "");
    return localMA.error();
  }
  // The conn is built before the gater is asked because the gater inspects it. On a refusal it was
  // never tracked, so Dial releases the scope.
  auto c = std::make_shared<conn>(qc, shared_from_this(), localPeer_, *localMA, p, raddr, *key, scope);
  if (gater_ && !gater_->InterceptSecured(network::Direction::Outbound, p, *c)) {
    (void)qc->CloseWithError(kErrorCodeGated, "connection gated");
    return Error::New("secured connection gated");
  }
  track(c);
  return std::shared_ptr<transport::CapableConn>(c);
}

// Opens no scope of its own: the connection it returns was wrapped and tracked by listener::Accept
// before handToHolePunch sent it here.
Result<std::shared_ptr<transport::CapableConn>> quicTransport::holePunch(const ContextPtr& ctx,
                                                                         const multiaddr::Multiaddr& raddr,
                                                                         const peer::ID& p) {
  VTRY_ASSIGN(auto parsed, quicreuse::FromQuicMultiaddr(raddr));
  const sockaddr_storage addr = parsed.first;
  VTRY_ASSIGN(auto tr, connManager_->TransportWithAssociationForDial(this, quicreuse::NetworkOf(addr), addr));
  // Gives the shared socket's use count back on every way out, including the early return for a
  // duplicate punch.
  struct release {
    quicreuse::TransportPtr t;
    ~release() { t->DecreaseCount(); }
  } giveBack{tr};

  auto& timers = cfg_.timers ? *cfg_.timers : vantle::util::DefaultTimerService();
  auto [bound, cancelBound] =
      vantle::util::WithDeadline(ctx, timers.clock().Now() + cfg_.holePunchTimeout, timers);
  // handToHolePunch builds the same pair from an accepted connection, so both must format the
  // address and the peer alike or the hand-over finds nothing.
  const auto key = std::make_pair(quic::addrString(addr), p.String());
  std::shared_ptr<vantle::util::Chan<std::shared_ptr<conn>>> connCh;
  {
    std::lock_guard lk(holePunchingMx_);
    if (holePunching_.contains(key)) return Error::New(fmt::format("already punching hole for {}", key.first));
    // Room for one connection lets handToHolePunch send without blocking while it holds the mutex,
    // even when this thread is not waiting at that moment.
    connCh = std::make_shared<vantle::util::Chan<std::shared_ptr<conn>>>(1);
    holePunching_[key] = activeHolePunch{connCh, false};
  }
  // Removes the entry and empties the channel under the mutex that handToHolePunch sends under. A
  // connection is therefore either found here or finds no entry and goes to the listener; none is
  // lost in between.
  auto finish = [&]() -> std::shared_ptr<conn> {
    std::lock_guard lk(holePunchingMx_);
    holePunching_.erase(key);
    auto c = connCh->TryRecv();
    return c ? *c : nullptr;
  };
  static thread_local std::mt19937_64 waitRng{std::random_device{}()};
  Error err;
  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 64> payload;
    {
      // Punches to different peers may run at once and share this generator, so drawing the
      // payload is serialised.
      std::lock_guard lk(rndMx_);
      for (auto& b : payload) b = static_cast<uint8_t>(rnd_());
    }
    if (auto w = tr->WriteTo(payload, addr); !w) {
      err = w.error();
      break;
    }
    const auto pause = HolePunchWait(attempt, waitRng);
    if (cfg_.holePunchObserver) cfg_.holePunchObserver(attempt, pause);
    // Each pause is derived from the overall bound, so the punch's time limit or the caller's
    // cancellation also cuts a pause short.
    auto [wait, cancelWait] = vantle::util::WithDeadline(bound, timers.clock().Now() + pause, timers);
    vantle::util::RecvCase<std::shared_ptr<conn>> got(*connCh);
    auto r = vantle::util::Select(wait, got);
    cancelWait();
    if (r && got.value) {
      // The channel has already been emptied by the select; here the call just removes the entry,
      // so that a later punch to the same peer can start.
      finish();
      cancelBound();
      return std::shared_ptr<transport::CapableConn>(*got.value);
    }
    // Tells the end of the whole punch from the end of one pause; in the latter case the loop
    // sends the next packet.
    if (bound->Done()) {
      err = Error::New("hole punching attempted; no active dial");
      break;
    }
  }
  cancelBound();
  // A connection that arrived in the last moment still counts.
  if (auto c = finish()) return std::shared_ptr<transport::CapableConn>(c);
  return err;
}

bool quicTransport::handToHolePunch(const std::shared_ptr<conn>& c) {
  auto parsed = quicreuse::FromQuicMultiaddr(c->RemoteMultiaddr());
  if (!parsed) return false;
  std::lock_guard lk(holePunchingMx_);
  auto it = holePunching_.find(std::make_pair(quic::addrString(parsed->first), c->RemotePeer().String()));
  // A punch takes one connection. A second one from the same peer, arriving before the entry is
  // erased, is declined and goes to the listener.
  if (it == holePunching_.end() || it->second.fulfilled) return false;
  it->second.fulfilled = it->second.connCh->TrySend(c);
  return it->second.fulfilled;
}

Result<std::shared_ptr<conn>> quicTransport::wrapAccepted(const std::shared_ptr<quic::Connection>& qc,
                                                          const multiaddr::Multiaddr& localMA) {
  const auto state = qc->ConnectionState();
  VTRY_ASSIGN(auto remoteMA, quicreuse::ToQuicMultiaddr(qc->RemoteAddr(), state.Version));
  // Opened before the peer is known, so limits on the address apply first; SetPeer adds the peer
  // once the certificate has named it.
  auto scope = rcmgr_->OpenConnection(network::Direction::Inbound, false, remoteMA);
  if (!scope) {
    LogRefusal("resource manager blocked incoming connection",
               {{"addr", remoteMA.String()}, {"error", scope.error().Message()}});
    return scope.error();
  }
  // Every failure after the scope was opened must leave through here, since the caller closes only
  // the QUIC connection.
  auto fail = [&](Error e) -> Result<std::shared_ptr<conn>> {
    (*scope)->Done();
    return e;
  };
  auto key = libp2ptls::PubKeyFromCertChain(state.TLS.PeerCertificates);
  if (!key) return fail(key.error());
  auto remote = peer::IDFromPublicKey(**key);
  if (!remote) return fail(remote.error());
  if (auto st = (*scope)->SetPeer(*remote); !st) {
    LogRefusal("resource manager blocked incoming connection for peer",
               {{"peer", remote->String()}, {"addr", remoteMA.String()}, {"error", st.error().Message()}});
    return fail(st.error());
  }
  // ConnState reports "quic-v1" for every connection, so other versions are turned away here.
  if (state.Version != quic::protocol::Version1) {
    return fail(Error::New("unknown QUIC version:" + state.Version.String()));
  }
  return std::make_shared<conn>(qc, shared_from_this(), localPeer_, localMA, *remote, remoteMA, *key, *scope);
}

Result<std::shared_ptr<transport::Listener>> quicTransport::Listen(const multiaddr::Multiaddr& laddr) {
  // Works on a copy of the template, so the changes below don't reach the identity's shared
  // configuration.
  auto tls = std::make_shared<quic::handshake::TLSConfig>(*identity_->Template());
  std::shared_ptr<libp2ptls::Identity> identity = identity_;
  // Each client gets a configuration of its own. The key channel that comes with it is not kept,
  // because wrapAccepted reads the key from the certificate chain.
  tls->GetConfigForClient =
      [identity](const quic::handshake::ClientHelloInfo&) -> Result<std::shared_ptr<const quic::handshake::TLSConfig>> {
    return std::shared_ptr<const quic::handshake::TLSConfig>(identity->ConfigForPeer(peer::ID()).Config);
  };
  tls->NextProtos = {std::string(libp2ptls::kALPN)};
  VTRY_ASSIGN(auto parsed, quicreuse::FromQuicMultiaddr(laddr));
  // Held from the duplicate check to the insertion, so two calls for one address can't both pass
  // the check.
  std::lock_guard lk(listenersMu_);
  std::string requested = quic::addrString(parsed.first);
  // Port 0 is exempt because each such request is given a port of its own, so two of them don't
  // collide.
  if (quic::addrPort(parsed.first) != 0 && listeners_.contains(requested)) {
    return Error::New(fmt::format("already listening on {} for QUIC version {}", requested, parsed.second.String()));
  }
  std::weak_ptr<quicTransport> weak = weak_from_this();
  auto allow = [weak](quic::Connection& qc, uint64_t n) {
    auto t = weak.lock();
    return t && t->allowWindowIncrease(qc, n);
  };
  VTRY_ASSIGN(auto rl, connManager_->ListenQUICAndAssociate(this, laddr, tls, allow));
  multiaddr::Multiaddr localMA;
  for (const auto& m : rl->Multiaddrs()) {
    if (m.HasProtocol(multiaddr::P_QUIC_V1)) localMA = m;
  }
  const std::string key = quic::addrString(rl->Addr());
  auto l = std::make_shared<listener>(rl, shared_from_this(), localMA);
  listeners_[key] = l;
  return std::shared_ptr<transport::Listener>(std::make_shared<virtualListener>(l, key, shared_from_this()));
}

void quicTransport::closeVirtualListener(const std::string& key, virtualListener*) {
  // Keeps the listener alive past the erase, and being declared outside the block, drops its
  // reference only after the mutex is released.
  std::shared_ptr<listener> l;
  {
    std::lock_guard lk(listenersMu_);
    auto it = listeners_.find(key);
    if (it == listeners_.end()) return;
    l = it->second;
    listeners_.erase(it);
    // Closing the socket manager's listener takes its locks under ours, as listening does.
    (void)l->Close();
  }
}

}  // namespace p2p::libp2pquic
