/*
 * Opens TCP connections and listeners and passes them to the upgrader. A dial opens a resource
 * scope, connects by one of four routes, sets the socket options, optionally wraps the connection
 * for tracing, and then upgrades it; a listen picks its socket source and wraps it in the same
 * spirit. Options run inside New and write the private fields that the dial and listen paths later
 * only read. Both paths give shared_from_this to the upgrader, so the transport has to be owned by
 * a shared_ptr, as New arranges.
 */
#include "p2pstack/p2p/transport/tcp/transport.h"

#include <cerrno>

#include "util/log_sink.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/transport/tcp/metrics.h"
#include "p2pstack/p2p/transport/tcp/sockopt.h"
#include "p2pstack/p2p/transport/tcpreuse/reuseport.h"

namespace p2p::tcp {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using util::Error;
using util::Result;
using util::Status;

namespace {

constexpr util::Duration kKeepAlivePeriod = std::chrono::seconds(30);

const util::Logger& Log() {
  static const util::Logger l("tcp-tpt");
  return l;
}

// The field strings are built before Log is called, so a failed dial pays for them whatever the
// log level.
void LogDial(std::string_view msg, const peer::ID& p, const Multiaddr& a, const Error& err) {
  util::LogField fields[] = {{"peer", p.String()}, {"addr", a.String()}, {"error", err.Message()}};
  util::Log(util::LogLevel::Debug, Log().subsystem(), msg, fields);
}

// Applies linger and keep-alive to accepted connections.
class tcpListener final : public manet::Listener {
 public:
  tcpListener(std::shared_ptr<manet::Listener> l, int sec) : l_(std::move(l)), sec_(sec) {}
  // The options are set before the caller sees the connection. Neither helper returns an error, so
  // a connection whose options can't be set is still accepted; only a failure of the inner Accept
  // is passed on.
  Result<std::shared_ptr<manet::Conn>> Accept() override {
    VTRY_ASSIGN(auto c, l_->Accept());
    tryLinger(*c, sec_);
    tryKeepAlive(*c, true);
    return c;
  }
  manet::NetAddr Addr() const override { return l_->Addr(); }
  multiaddr::Multiaddr Multiaddr() const override { return l_->Multiaddr(); }
  Status Close() override { return l_->Close(); }

 private:
  const std::shared_ptr<manet::Listener> l_;
  const int sec_;
};

// A socket connection from a dialler of the caller's, with its multiaddresses.
class maConn final : public manet::Conn {
 public:
  // Both multiaddresses are worked out beforehand by customDial, because a NetConn reports only
  // NetAddr values. The class doesn't implement SyscallConn, so tryLinger skips it and
  // tryKeepAlive logs and returns.
  maConn(std::shared_ptr<manet::NetConn> c, Multiaddr l, Multiaddr r)
      : c_(std::move(c)), l_(std::move(l)), r_(std::move(r)) {}
  Status Close() override { return c_->Close(); }
  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(util::MonoTime t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(util::MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(util::MonoTime t) override { return c_->SetWriteDeadline(t); }
  Multiaddr LocalMultiaddr() const override { return l_; }
  Multiaddr RemoteMultiaddr() const override { return r_; }

 private:
  const std::shared_ptr<manet::NetConn> c_;
  const Multiaddr l_, r_;
};

}  // namespace

void tryLinger(manet::Conn& c, int seconds) {
  if (auto* s = dynamic_cast<manet::SyscallConn*>(&c)) (void)s->Control([&](int fd) { return SetLinger(fd, seconds); });
}

void tryKeepAlive(manet::Conn& c, bool on) {
  auto* s = dynamic_cast<manet::SyscallConn*>(&c);
  if (!s) {
    Log().Errorf("Can't set TCP keepalives.");
    return;
  }
  // Carries the errno out of the lambda, since the Status alone doesn't give it. It stays 0 if
  // Control fails without running the lambda, and such a failure is logged at Error level.
  int err_no = 0;
  if (Status st = s->Control([&](int fd) { return SetKeepAlive(fd, on, &err_no); }); !st) {
    util::LogField fields[] = {{"error", st.error().Message()}};
    // EINVAL: the peer reset the connection before we got to it.
    util::Log(err_no == EINVAL ? util::LogLevel::Debug : util::LogLevel::Error, Log().subsystem(),
              "failed to enable TCP keepalive", fields);
    return;
  }
  // The period is set only once the switch itself has succeeded. A failure here leaves keep-alive
  // enabled and is only logged.
  if (Status st = s->Control([&](int fd) { return SetKeepAlivePeriod(fd, kKeepAlivePeriod); }); !st) {
    util::LogField fields[] = {{"error", st.error().Message()}};
    util::Log(util::LogLevel::Error, Log().subsystem(), "failed set keepalive period", fields);
  }
}

// The duration is captured by value, so the option can outlive the caller's variable. New applies
// options in order, so when this one is given twice the later value stands.
Option WithConnectionTimeout(util::Duration d) {
  return [d](TcpTransport& t) -> Status {
    t.connectTimeout_ = d;
    return {};
  };
}

Option DisableReuseport() {
  return [](TcpTransport& t) -> Status {
    t.disableReuseport_ = true;
    return {};
  };
}

Option WithMetrics(std::shared_ptr<aggregatingCollector> collector) {
  return [collector](TcpTransport& t) -> Status {
    // Tracing has a flag of its own because a null collector is a valid choice, so the pointer
    // can't tell whether metrics are on.
    t.enableMetrics_ = true;
    t.metricsCollector_ = collector;
    return {};
  };
}

Option WithDialerForAddr(DialerForAddr d) {
  return [d](TcpTransport& t) -> Status {
    t.overrideDialerForAddr_ = d;
    return {};
  };
}

Result<std::shared_ptr<TcpTransport>> TcpTransport::New(std::shared_ptr<transport::Upgrader> upgrader,
                                                        std::shared_ptr<network::ResourceManager> rcmgr,
                                                        std::shared_ptr<tcpreuse::ConnMgr> sharedTcp,
                                                        std::vector<Option> opts) {
  auto t = std::make_shared<TcpTransport>();
  t->upgrader_ = std::move(upgrader);
  // The replacement for null lets the dial path call rcmgr_ without a check.
  t->rcmgr_ = rcmgr ? std::move(rcmgr) : network::NullResourceManager::Get();
  t->sharedTcp_ = std::move(sharedTcp);
  // Options run after the collaborators are in place. The first one to fail ends New with its
  // error, and the half-configured transport is dropped.
  for (auto& o : opts) VTRY(o(*t));
  return t;
}

bool TcpTransport::CanDial(const Multiaddr& addr) const {
  const auto comps = addr.Components();
  return comps.size() == 2 && (comps[0].Code() == multiaddr::P_IP4 || comps[0].Code() == multiaddr::P_IP6) &&
         comps[1].Code() == multiaddr::P_TCP;
}

std::vector<int> TcpTransport::Protocols() const { return {static_cast<int>(multiaddr::P_TCP)}; }

// Takes no account of the shared-port manager, which maDial and Listen consult before asking this.
bool TcpTransport::UseReuseport() const { return !disableReuseport_ && tcpreuse::ReuseportIsAvailable(); }

Result<std::shared_ptr<transport::CapableConn>> TcpTransport::Dial(const util::ContextPtr& ctx, const Multiaddr& raddr,
                                                                   const peer::ID& p) {
  return DialWithUpdates(ctx, raddr, p, nullptr);
}

Result<std::shared_ptr<transport::CapableConn>> TcpTransport::DialWithUpdates(const util::ContextPtr& ctx,
                                                                              const Multiaddr& raddr,
                                                                              const peer::ID& p,
                                                                              transport::DialUpdateQueue* updates) {
  // The scope comes before any socket work, so a dial refused by the resource manager sends
  // nothing.
  auto scope = rcmgr_->OpenConnection(network::Direction::Outbound, true, raddr);
  if (!scope) {
    LogDial("resource manager blocked outgoing connection", p, raddr, scope.error());
    return scope.error();
  }
  // The scope is copied into the call, which keeps a reference here for the release below. That is
  // why the early returns in dialWithScope don't call Done themselves.
  auto c = dialWithScope(ctx, raddr, p, updates, *scope);
  // The upgrader releases the scope on its own failures too; a second Done is harmless.
  if (!c) (*scope)->Done();
  return c;
}

Result<std::shared_ptr<transport::CapableConn>> TcpTransport::dialWithScope(
    const util::ContextPtr& ctx, const Multiaddr& raddr, const peer::ID& p, transport::DialUpdateQueue* updates,
    std::shared_ptr<network::ConnManagementScope> scope) {
  // The peer is attached before connecting, so a refusal for this peer also costs no network
  // traffic.
  if (Status st = scope->SetPeer(p); !st) {
    LogDial("resource manager blocked outgoing connection for peer", p, raddr, st.error());
    return st.error();
  }
  VTRY_ASSIGN(auto c, maDial(ctx, raddr));
  // Both helpers find the socket by casting the object they are given to SyscallConn, so they run
  // on the connection as dialled, before tracing wraps it.
  tryLinger(*c, 0);
  tryKeepAlive(*c, true);
  if (enableMetrics_) {
    // Passes a copy of c, so that the connection can still be closed here if tracing fails.
    auto traced = newTracingConn(c, metricsCollector_, true);
    if (!traced) {
      (void)c->Close();
      return traced.error();
    }
    c = std::move(*traced);
  }
  // Sent once the TCP connection exists and before the handshake starts, so a caller can tell a
  // slow upgrade from a slow connect. Dial passes a null queue.
  transport::OfferDialUpdate(updates, {transport::DialUpdateKind::UpdateKindHandshakeProgressed, raddr, nullptr, {}});
  const auto sim = network::GetSimultaneousConnect(ctx);
  // The handshake needs one side to act as server even when both dialled. A mark with IsClient
  // false gives Inbound; a mark with IsClient true, or no mark, gives Outbound.
  const auto dir = sim.Set && !sim.IsClient ? network::Direction::Inbound : network::Direction::Outbound;
  return upgrader_->Upgrade(ctx, shared_from_this(), std::move(c), dir, p, std::move(scope));
}

Result<std::shared_ptr<manet::Conn>> TcpTransport::maDial(const util::ContextPtr& ctx, const Multiaddr& raddr) {
  util::ContextPtr dctx = ctx;
  util::CancelFunc cancel;
  // With a limit of zero or less, dctx stays the caller's context and cancel stays empty, which
  // the guard below tests for.
  if (connectTimeout_ > util::Duration::zero()) std::tie(dctx, cancel) = util::WithTimeout(ctx, connectTimeout_);
  // Cancels the derived context on every return path, so the connect limit ends with this step and
  // doesn't reach into the upgrade. It is declared after cancel, and so destroyed before the
  // function it refers to.
  struct Cancel {
    util::CancelFunc& f;
    ~Cancel() {
      if (f) f();
    }
  } onReturn{cancel};
  // The order sets the precedence: a caller's dialer wins even over the shared-port manager, and
  // port reuse is considered only when neither is present.
  if (overrideDialerForAddr_) return customDial(dctx, raddr);
  if (sharedTcp_) return sharedTcp_->DialContext(dctx, raddr);
  if (UseReuseport()) return reuse_.DialContext(dctx, raddr);
  return manet::DialTCP(dctx, raddr);
}

Result<std::shared_ptr<manet::Conn>> TcpTransport::customDial(const util::ContextPtr& ctx, const Multiaddr& raddr) {
  VTRY_ASSIGN(auto na, manet::ToNetAddr(raddr));
  VTRY_ASSIGN(auto dialer, overrideDialerForAddr_(raddr));
  // The callback can succeed and still return a null dialer; this turns that case into an error
  // before the pointer is used.
  if (!dialer) return Error::New(fmt::format("dialer for address {} is nil", raddr.String()));
  const std::string network = raddr.HasProtocol(multiaddr::P_IP6) ? "tcp6" : "tcp4";
  static constexpr const char* kKnown[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix"};
  if (std::find(std::begin(kKnown), std::end(kKnown), network) == std::end(kKnown)) {
    return Error::New(fmt::format("unrecognized network: {}", network));
  }
  VTRY_ASSIGN(auto nc, dialer->DialContext(ctx, network, na.Address));
  // Both conversions are checked before the wrapper is built. If either fails, the new connection
  // is closed here because nobody else will own it, and the local error is the one reported when
  // both fail.
  auto local = manet::FromNetAddr(nc->LocalAddr());
  auto remote = manet::FromNetAddr(nc->RemoteAddr());
  if (!local || !remote) {
    (void)nc->Close();
    return local ? remote.error() : local.error();
  }
  return std::shared_ptr<manet::Conn>(std::make_shared<maConn>(std::move(nc), std::move(*local), std::move(*remote)));
}

Result<std::shared_ptr<manet::Listener>> TcpTransport::unsharedMAListen(const Multiaddr& laddr) {
  if (UseReuseport()) return reuse_.Listen(laddr);
  return manet::ListenTCP(laddr);
}

Result<std::shared_ptr<transport::Listener>> TcpTransport::Listen(const Multiaddr& laddr) {
  std::shared_ptr<manet::Listener> l;
  if (sharedTcp_) {
    // Asks for the multistream-select connections only, which leaves other protocols on the same
    // port to other listeners of the manager.
    VTRY_ASSIGN(l, sharedTcp_->DemultiplexedListen(laddr, tcpreuse::DemultiplexedConnType::MultistreamSelect));
  } else {
    VTRY_ASSIGN(l, unsharedMAListen(laddr));
  }
  // The option-setting listener sits beneath the tracing one, so linger and keep-alive are applied
  // to the connection before it is traced.
  if (enableMetrics_) l = newTracingListener(std::make_shared<tcpListener>(std::move(l), 0), metricsCollector_);
  return upgrader_->UpgradeListener(shared_from_this(), std::move(l));
}

}  // namespace p2p::tcp
