/*
 * Accepts QUIC connections on one socket and sorts them by negotiated ALPN protocol into bounded
 * queues, one for each registered Listener. Start installs TLS and flow-control callbacks that
 * look registrations up at call time, so protocols can come and go while the socket stays open.
 * The accept thread looks the protocol up again after the handshake and queues the connection,
 * which Listener::Accept then takes out. `protocolsMu_` guards the registrations, and `running_`,
 * shared with the Listeners, is closed when the accept thread ends, which wakes their waiting
 * Accept calls.
 */
#include "p2pstack/p2p/transport/quicreuse/quic_listener.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log_sink.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"

namespace p2p::quicreuse {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;


Result<TLSConfigPtr> ChooseTLSConfig(const quic::handshake::ClientHelloInfo& hello, const ProtocolLookup& lookup) {
  for (const auto& proto : hello.SupportedProtos) {
    TLSConfigPtr conf = lookup(proto);
    if (!conf) continue;
    if (conf->GetConfigForClient) {
      // An error from the hook ends the search instead of moving on to the next offer. A null
      // answer means the registered settings themselves apply.
      VTRY_ASSIGN(auto chosen, conf->GetConfigForClient(hello));
      return chosen ? chosen : conf;
    }
    return conf;
  }
  return Error::New(fmt::format("no supported protocol found. offered: [{}]", fmt::join(hello.SupportedProtos, " ")));
}

// ---- Listener ----

Listener::Listener(size_t queueLen, std::shared_ptr<vantle::util::Chan<int>> running, sockaddr_storage addr,
                   std::vector<multiaddr::Multiaddr> addrs)
    : queue_(queueLen), running_(std::move(running)), addr_(addr), addrs_(std::move(addrs)) {}

// Registrations hold weak pointers, so dropping the caller's last reference gets here and
// unregisters the protocols.
Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<quic::Connection>> Listener::Accept(const vantle::util::ContextPtr& ctx) {
  vantle::util::RecvCase<std::shared_ptr<quic::Connection>> conn(queue_);
  vantle::util::RecvCase<int> ended(*running_);
  // Waits for a connection, the end of the accept loop or the context, whichever comes first. Case
  // 0 without a value means that the queue was closed.
  auto which = vantle::util::Select(ctx, conn, ended);
  if (!which) return which.error();
  if (*which == 0 && conn.value) return *conn.value;
  // A connection queued just before the accept loop ended is still handed out.
  if (auto c = queue_.TryRecv()) return *c;
  return transport::ErrListenerClosed;
}

Status Listener::Close() {
  // The order matters: the queue is closed before it is drained, so the accept thread cannot slip
  // a connection in behind the drain. Such a connection would stay open with nobody to take it.
  std::call_once(closeOnce_, [&] {
    if (remove_) remove_();
    queue_.Close();
    while (auto c = queue_.TryRecv()) (void)(*c)->CloseWithError(kCodeClosing, "closing");
  });
  return {};
}

// ---- quicListener ----

quicListener::quicListener(TransportPtr t, size_t queueLen)
    : transport_(std::move(t)), running_(std::make_shared<vantle::util::Chan<int>>()), queueLen_(queueLen) {}

quicListener::~quicListener() { Close(); }

Result<std::shared_ptr<quicListener>> quicListener::Start(TransportPtr t, const quic::Config& serverConfig,
                                                          size_t queueLen) {
  auto self = std::shared_ptr<quicListener>(new quicListener(std::move(t), queueLen));
  VTRY_ASSIGN(auto ma, ToQuicMultiaddr(self->transport_->LocalAddr(), quic::protocol::Version1));
  self->addrs_ = {ma};
  // The callbacks are stored in the QUIC listener that this object owns. A strong pointer in them
  // would form a cycle and keep both alive.
  std::weak_ptr<quicListener> weak = self;
  auto tls = std::make_shared<quic::handshake::TLSConfig>();
  tls->SessionTicketsDisabled = true;
  tls->GetConfigForClient = [weak](const quic::handshake::ClientHelloInfo& hello) -> Result<TLSConfigPtr> {
    auto ql = weak.lock();
    if (!ql) return Error::New("listener closed");
    return ChooseTLSConfig(hello, [&](const std::string& proto) -> TLSConfigPtr {
      // The lock covers only the lookup, so a registration's own GetConfigForClient hook runs
      // without it.
      std::lock_guard lk(ql->protocolsMu_);
      auto it = ql->protocols_.find(proto);
      return it == ql->protocols_.end() ? nullptr : it->second.tlsConf;
    });
  };
  quic::Config conf = serverConfig.Clone();
  conf.AllowConnectionWindowIncrease = [weak](quic::Connection& c, uint64_t n) {
    auto ql = weak.lock();
    if (!ql) return false;
    const std::string proto = c.ConnectionState().TLS.NegotiatedProtocol;
    // The callback is copied out and called after the lock is released, so it may itself add or
    // remove protocols without deadlock. A missing registration refuses the increase; a
    // registration without a callback allows it.
    AllowWindowIncreaseFunc allow;
    {
      std::lock_guard lk(ql->protocolsMu_);
      auto it = ql->protocols_.find(proto);
      if (it == ql->protocols_.end()) return false;
      allow = it->second.allowWindowIncrease;
    }
    return !allow || allow(c, n);
  };
  VTRY_ASSIGN(self->l_, self->transport_->Listen(tls, &conf));
  // The thread holds a strong reference, so the object cannot be destroyed while the loop runs.
  self->thread_ = std::thread([self] { self->acceptLoop(); });
  return self;
}

void quicListener::acceptLoop() {
  for (;;) {
    auto c = l_->Accept(vantle::util::Background());
    if (!c) {
      // These two errors are the ordinary ways for the loop to end, so they are not logged.
      if (!Is(c.error(), quic::ErrServerClosed) &&
          c.error().Message().find("use of closed network connection") == std::string::npos) {
        QuicUtilsLog().Logf(vantle::util::LogLevel::Debug, "accept loop ended: {}", c.error().Message());
      }
      break;
    }
    auto conn = *c;
    const std::string proto = conn->ConnectionState().TLS.NegotiatedProtocol;
    // Declared outside the locked block on purpose. If this turns out to be the last reference,
    // the Listener's destructor runs its removal callback, and Remove takes the same mutex.
    std::shared_ptr<Listener> ln;
    {
      std::lock_guard lk(protocolsMu_);
      auto it = protocols_.find(proto);
      if (it != protocols_.end()) ln = it->second.ln.lock();
    }
    // No registration: its listener closed while the handshake ran.
    if (!ln || ln->queue_.Closed()) {
      (void)conn->CloseWithError(kCodeClosing, "closing");
      continue;
    }
    if (!ln->queue_.TrySend(conn)) {
      // TrySend fails both on a full queue and on one closed since the check above, so the state
      // is read again to send the peer the matching code.
      if (ln->queue_.Closed()) {
        (void)conn->CloseWithError(kCodeClosing, "closing");
      } else {
        (void)conn->CloseWithError(kCodeQueueFull, "queue full");
      }
    }
  }
  // The socket's reference is given back before `running_` closes, so whoever is woken by the
  // close finds it already released.
  transport_->DecreaseCount();
  running_->Close();
}

Result<std::shared_ptr<Listener>> quicListener::Add(TLSConfigPtr tls, AllowWindowIncreaseFunc allow,
                                                    std::function<void()> remove) {
  std::lock_guard lk(protocolsMu_);
  if (!tls || tls->NextProtos.empty()) return Error::New("no ALPN configured");
  // All names are checked before one is inserted, so a clash leaves the map unchanged.
  for (const auto& p : tls->NextProtos) {
    if (protocols_.contains(p)) return Error::New(fmt::format("already listening for protocol {}", p));
  }
  auto ln = std::shared_ptr<Listener>(new Listener(queueLen_, running_, transport_->LocalAddr(), addrs_));
  ln->remove_ = std::move(remove);
  // Each name leads to the same Listener: with "a" and "b" there are two entries but one queue.
  for (const auto& p : tls->NextProtos) protocols_[p] = protoConf{ln, tls, allow};
  return ln;
}

void quicListener::Remove(const std::vector<std::string>& protos) {
  std::lock_guard lk(protocolsMu_);
  for (const auto& p : protos) protocols_.erase(p);
}

void quicListener::Close() {
  // Closing the QUIC listener makes the pending accept fail, which ends the loop; without it the
  // join below would never return. `l_` is null if Start failed early.
  if (l_) (void)l_->Close();
  if (thread_.joinable()) {
    // The accept thread may drop the last reference and so run the destructor itself. A thread
    // cannot join itself, so it is detached.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace p2p::quicreuse
