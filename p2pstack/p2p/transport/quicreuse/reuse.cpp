/*
 * Shares UDP sockets between listeners and dials. Each socket is wrapped in a reference-counted
 * transport and filed in one of three tables: by IP and port for specific addresses, by port for
 * wildcard listeners, and by port for wildcard sockets opened for dialing or lent by a caller.
 * Listens and dials search the tables under mu_, open a socket only when none fits, and take a
 * reference before releasing the lock. A periodic pass unfiles transports that have been idle too
 * long and hands them to a blocking pool to be closed.
 */
#include "p2pstack/p2p/transport/quicreuse/reuse.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "util/blocking_pool.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"

namespace p2p::quicreuse {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrInvalidNetwork = Error::Sentinel("invalid network: must be either udp4 or udp6");

std::string IPText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, host, sizeof host);
  } else if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      ::inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
    }
  }
  return host;
}

// ---- refcountedTransport ----

refcountedTransport::refcountedTransport(std::shared_ptr<quic::packetSocket> sock, std::shared_ptr<quic::Transport> tr,
                                         vantle::util::Clock& clock,
                                         std::shared_ptr<vantle::util::Chan<int>> borrowDoneSignal)
    : sock_(std::move(sock)), tr_(std::move(tr)), clock_(clock), borrowDoneSignal_(std::move(borrowDoneSignal)) {}

refcountedTransport::~refcountedTransport() { (void)closeTransport(); }

Result<std::shared_ptr<quic::Listener>> refcountedTransport::Listen(TLSConfigPtr tls, const quic::Config* conf) {
  return tr_->Listen(std::move(tls), conf);
}

Result<std::shared_ptr<quic::Connection>> refcountedTransport::Dial(const vantle::util::ContextPtr& ctx,
                                                                    const sockaddr_storage& addr, TLSConfigPtr tls,
                                                                    const quic::Config* conf) {
  return tr_->Dial(ctx, addr, std::move(tls), conf);
}

Result<size_t> refcountedTransport::WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) {
  return tr_->WriteTo(b, addr);
}

Result<std::pair<size_t, sockaddr_storage>> refcountedTransport::ReadNonQUICPacket(const vantle::util::ContextPtr& ctx,
                                                                                   std::span<uint8_t> buf) {
  return tr_->ReadNonQUICPacket(ctx, buf);
}

// Clearing the idle mark together with the increment keeps a transport that is back in use from
// being collected on an old timestamp.
void refcountedTransport::IncreaseCount() {
  std::lock_guard lk(mu_);
  ++refCount_;
  unusedSince_.reset();
}

// Must pair with an earlier IncreaseCount. Only the drop to zero starts the idle period; going
// from 2 to 1 leaves the mark alone.
void refcountedTransport::DecreaseCount() {
  std::lock_guard lk(mu_);
  if (--refCount_ == 0) unusedSince_ = clock_.Now();
}

// The comparison is strict: with an idle limit of 10 s and the last release at second 100, the
// transport stays at second 110 and goes at the first pass after it.
bool refcountedTransport::ShouldGarbageCollect(vantle::util::MonoTime now, vantle::util::Duration idle) {
  std::lock_guard lk(mu_);
  return unusedSince_ && now - *unusedSince_ > idle;
}

int refcountedTransport::RefCount() {
  std::lock_guard lk(mu_);
  return refCount_;
}

void refcountedTransport::associate(Association a) {
  if (a == nullptr) return;
  std::lock_guard lk(mu_);
  assocations_.insert(a);
}

// A null association matches every transport, so a dial without one accepts the first candidate.
// associate() ignores null, so it is never stored.
bool refcountedTransport::hasAssociation(Association a) {
  if (a == nullptr) return true;
  std::lock_guard lk(mu_);
  return assocations_.contains(a);
}

Status refcountedTransport::closeTransport() {
  // A signal channel marks a borrowed transport: closing it only tells the lender that we are
  // done, and the lender's Transport and socket stay open.
  if (borrowDoneSignal_) {
    borrowDoneSignal_->Close();
    return {};
  }
  // The transport is closed before the socket it runs on, and the socket is closed even if the
  // first step fails. A socket that reports it is already closed does not count as an error.
  Status a = tr_->Close();
  Status b = sock_->Close();
  std::vector<Error> errs;
  if (!a) errs.push_back(a.error());
  if (!b && !vantle::util::Is(b.error(), quic::qerr::ErrNetClosed)) errs.push_back(b.error());
  if (errs.empty()) return {};
  return Error::Join(std::move(errs));
}

// ---- reuse ----

reuse::reuse(std::string network, quic::StatelessResetKey srk, quic::handshake::TokenProtectorKey tokenKey,
             ListenUDPFunc listenUDP, std::function<Result<SourceIPSelector>()> sourceIPSelectorFn,
             vantle::util::TimerService& timers, Params params)
    : network_(std::move(network)),
      srk_(srk),
      tokenKey_(tokenKey),
      listenUDP_(std::move(listenUDP)),
      sourceIPSelectorFn_(std::move(sourceIPSelectorFn)),
      timers_(timers),
      params_(params) {}

void reuse::Start() {
  // The timer callback holds only a weak reference, so an armed timer does not keep this object
  // alive. weak_from_this() needs an existing shared_ptr owner, which is why this cannot be done
  // in the constructor.
  std::weak_ptr<reuse> weak = weak_from_this();
  gcTimer_ = vantle::util::Timer(timers_, [weak] {
    if (auto self = weak.lock()) self->collect();
  });
  gcTimer_.ResetPeriodic(timers_.clock().Now() + params_.collectPeriod, params_.collectPeriod);
}

// Opens a socket and wraps it, but neither files it nor takes a reference; the caller does both
// under mu_. Listening sockets are made without the token key, dialing sockets with it.
Result<TransportPtr> reuse::newTransport(const sockaddr_storage& laddr, bool withTokenKey) {
  VTRY_ASSIGN(auto sock, listenUDP_(network_, laddr));
  auto tr = std::make_unique<quic::Transport>();
  tr->Conn = sock;
  tr->StatelessResetKey = srk_;
  if (withTokenKey) tr->TokenGeneratorKey = tokenKey_;
  return std::make_shared<refcountedTransport>(std::move(sock), std::move(tr), timers_.clock());
}

// Call with mu_ held, after the set of IPs in unicast_ has changed. Without specific-IP sockets
// there is no source address to choose, so the selector is dropped. If making one fails, routes_
// stays empty and dials use the wildcard tables.
void reuse::rebuildRoutesLocked() {
  if (unicast_.empty() || !sourceIPSelectorFn_) {
    routes_.reset();
    return;
  }
  auto sel = sourceIPSelectorFn_();
  if (sel) {
    routes_ = std::move(*sel);
  } else {
    routes_.reset();
  }
}

Result<TransportPtr> reuse::TransportForListen(Association a, const sockaddr_storage& laddr) {
  std::lock_guard lk(mu_);
  if (closed_) return vantle::util::ErrClosed;
  const uint16_t port = quic::addrPort(laddr);
  if (quic::addrIsUnspecified(laddr)) {
    auto it = port == 0 ? globalDialers_.begin() : globalDialers_.find(port);
    if (it != globalDialers_.end()) {
      TransportPtr t = it->second;
      // The transport moves from one table to the other, so it is filed only once. It was copied
      // out first because erase invalidates the iterator.
      globalDialers_.erase(it);
      globalListeners_[quic::addrPort(t->LocalAddr())] = t;
      t->IncreaseCount();
      t->associate(a);
      return t;
    }
  }
  // A socket still filed at exactly this address (idle, or carrying dials) serves the
  // new listener: opening a second one would fail with "address in use".
  if (port != 0) {
    TransportPtr filed;
    if (quic::addrIsUnspecified(laddr)) {
      auto it = globalListeners_.find(port);
      if (it != globalListeners_.end()) filed = it->second;
    } else if (auto ip = unicast_.find(IPText(laddr)); ip != unicast_.end()) {
      auto it = ip->second.find(port);
      if (it != ip->second.end()) filed = it->second;
    }
    if (filed) {
      filed->IncreaseCount();
      filed->associate(a);
      return filed;
    }
  }
  VTRY_ASSIGN(auto t, newTransport(laddr, false));
  t->IncreaseCount();
  t->associate(a);
  // The bound address is read back because a request for port 0 only gets its real port from the
  // system, and the tables are keyed by that port.
  const auto local = t->LocalAddr();
  if (quic::addrIsUnspecified(local)) {
    globalListeners_[quic::addrPort(local)] = t;
  } else {
    const std::string ip = IPText(local);
    // Must be computed before operator[] below inserts the IP. Routes depend on the set of IPs, so
    // a second port on a known IP needs no rebuild.
    const bool fresh = !unicast_.contains(ip);
    unicast_[ip][quic::addrPort(local)] = t;
    if (fresh) rebuildRoutesLocked();
  }
  return t;
}

// Dialing sockets are not searched, so a transport filed only in globalDialers_ is reported as not
// found.
Status reuse::AssertTransportExists(const TransportPtr& t) {
  std::lock_guard lk(mu_);
  const auto local = t->LocalAddr();
  const uint16_t port = quic::addrPort(local);
  if (quic::addrIsUnspecified(local)) {
    auto it = globalListeners_.find(port);
    if (it == globalListeners_.end()) return Error::New("transport not found");
    if (it->second != t) return Error::New("two global listeners on the same port");
    return {};
  }
  auto ip = unicast_.find(IPText(local));
  if (ip == unicast_.end()) return Error::New("transport not found");
  auto it = ip->second.find(port);
  if (it == ip->second.end()) return Error::New("transport not found");
  if (it->second != t) return Error::New("two unicast listeners on same ip:port");
  return {};
}

Result<TransportPtr> reuse::TransportWithAssociationForDial(Association a, const sockaddr_storage& raddr) {
  std::optional<SourceIPSelector> routes;
  {
    // The selector is copied under the lock and called without it, so a route lookup does not hold
    // up other users of the tables.
    std::lock_guard lk(mu_);
    routes = routes_;
  }
  std::string preferred;
  if (routes) {
    auto ip = (*routes)(raddr);
    if (ip && ip->valid() && !ip->IsUnspecified()) preferred = ip->String();
  }
  std::lock_guard lk(mu_);
  // The tables may have changed while the lock was free. The preferred IP is therefore looked up
  // afresh, and if its sockets are gone the search falls through to the wildcard tables.
  if (closed_) return vantle::util::ErrClosed;
  auto pick = [&](std::map<uint16_t, TransportPtr>& table, bool needAssociation) -> TransportPtr {
    for (auto& [port, t] : table) {
      if (!needAssociation || t->hasAssociation(a)) return t;
    }
    return nullptr;
  };
  TransportPtr t;
  if (!preferred.empty()) {
    auto it = unicast_.find(preferred);
    if (it != unicast_.end() && !it->second.empty()) {
      t = pick(it->second, true);
      if (!t) t = it->second.begin()->second;
    }
  }
  if (!t) t = pick(globalListeners_, true);
  if (!t) t = pick(globalListeners_, false);
  if (!t) t = pick(globalDialers_, false);
  if (!t) {
    // Zeroed address and port mean the wildcard address and a port picked by the system; only the
    // family has to be set.
    sockaddr_storage any{};
    any.ss_family = network_ == "udp6" ? AF_INET6 : AF_INET;
    VTRY_ASSIGN(t, newTransport(any, true));
    globalDialers_[quic::addrPort(t->LocalAddr())] = t;
  }
  // The reference is taken while mu_ is still held, so a collection pass cannot remove the
  // transport between choosing it and counting it.
  t->IncreaseCount();
  return t;
}

Result<std::shared_ptr<vantle::util::Chan<int>>> reuse::AddTransport(std::shared_ptr<quic::Transport> tr,
                                                                      std::shared_ptr<quic::packetSocket> conn) {
  std::lock_guard lk(mu_);
  if (closed_) return vantle::util::ErrClosed;
  const auto local = conn->LocalAddr();
  if (!quic::addrIsUnspecified(local)) return Error::New("adding transport for specific IP not supported");
  const uint16_t port = quic::addrPort(local);
  if (globalDialers_.contains(port)) return vantle::util::Errorf("already have global dialer for port {}", port);
  // Handing this channel to the wrapper is what marks the transport as borrowed; the caller learns
  // from its closing that the socket is no longer used here.
  auto done = std::make_shared<vantle::util::Chan<int>>();
  globalDialers_[port] = std::make_shared<refcountedTransport>(std::move(conn), std::move(tr), timers_.clock(), done);
  return done;
}

void reuse::Discard(const TransportPtr& t) {
  {
    std::lock_guard lk(mu_);
    const auto local = t->LocalAddr();
    const uint16_t port = quic::addrPort(local);
    auto drop = [&](std::map<uint16_t, TransportPtr>& table) {
      auto it = table.find(port);
      // The pointer comparison keeps a different transport filed under the same port in place.
      if (it != table.end() && it->second == t) table.erase(it);
    };
    drop(globalListeners_);
    drop(globalDialers_);
    auto ip = unicast_.find(IPText(local));
    if (ip != unicast_.end()) {
      drop(ip->second);
      // An IP without sockets must leave the map, or its key would still look known and a later
      // listen on it would skip the route rebuild.
      if (ip->second.empty()) {
        unicast_.erase(ip);
        rebuildRoutesLocked();
      }
    }
  }
  (void)t->closeTransport();
}

void reuse::collect() {
  // Expired transports are unfiled under mu_, so no listen or dial can pick them any more, and are
  // closed after the lock is released.
  std::vector<TransportPtr> doomed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    const auto now = timers_.clock().Now();
    auto sweep = [&](std::map<uint16_t, TransportPtr>& table) {
      for (auto it = table.begin(); it != table.end();) {
        if (it->second->ShouldGarbageCollect(now, params_.idleTimeout)) {
          doomed.push_back(it->second);
          it = table.erase(it);
        } else {
          ++it;
        }
      }
    };
    sweep(globalListeners_);
    sweep(globalDialers_);
    // Routes are rebuilt once after the sweep, however many IPs lost their last socket.
    bool emptied = false;
    for (auto it = unicast_.begin(); it != unicast_.end();) {
      sweep(it->second);
      if (it->second.empty()) {
        it = unicast_.erase(it);
        emptied = true;
      } else {
        ++it;
      }
    }
    if (emptied) rebuildRoutesLocked();
  }
  closeLater(std::move(doomed));
}

// Closing a socket joins its read thread: done on the blocking pool, never on the
// timer thread that runs the pass.
void reuse::closeLater(std::vector<TransportPtr> ts) {
  if (ts.empty()) return;
  {
    std::lock_guard lk(closingMu_);
    // The whole batch is counted before the first job is submitted, so a waiter cannot see zero
    // while jobs are still to come.
    closing_ += static_cast<int>(ts.size());
  }
  // Each job holds a strong reference, since it uses closingMu_ and closing_ after the transport
  // is closed.
  auto self = shared_from_this();
  for (auto& t : ts) {
    auto job = [self, t] {
      (void)t->closeTransport();
      std::lock_guard lk(self->closingMu_);
      if (--self->closing_ == 0) self->closingCv_.notify_all();
    };
    // A job the pool does not accept runs here at once; otherwise closing_ would never return to
    // zero.
    if (!vantle::util::DefaultBlockingPool().Submit(job)) job();
  }
}

bool reuse::WaitClosesForTesting(vantle::util::MonoTime deadline) {
  std::unique_lock lk(closingMu_);
  return closingCv_.wait_until(lk, deadline, [&] { return closing_ == 0; });
}

void reuse::Close() {
  // Released now: the timer service may end before the last close job lets go of us.
  gcTimer_ = vantle::util::Timer();
  std::vector<TransportPtr> all;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that empties the tables: later listens and dials get ErrClosed, and
    // a pass that starts afterwards returns without touching anything.
    closed_ = true;
    for (auto& [p, t] : globalListeners_) all.push_back(t);
    for (auto& [p, t] : globalDialers_) all.push_back(t);
    for (auto& [ip, m] : unicast_) {
      for (auto& [p, t] : m) all.push_back(t);
    }
    globalListeners_.clear();
    globalDialers_.clear();
    unicast_.clear();
    routes_.reset();
  }
  for (auto& t : all) (void)t->closeTransport();
  // Waits up to 30 seconds for sockets that an earlier pass gave to the pool. The outcome is
  // ignored, so Close returns even if some are still closing.
  WaitClosesForTesting(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

size_t reuse::Count() {
  std::lock_guard lk(mu_);
  size_t n = globalListeners_.size() + globalDialers_.size();
  for (auto& [ip, m] : unicast_) n += m.size();
  return n;
}

}  // namespace p2p::quicreuse
