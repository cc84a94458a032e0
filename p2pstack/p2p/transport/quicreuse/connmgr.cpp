/*
 * Sends listens and dials to one of two socket tables, udp4 or udp6, and counts the listeners that
 * share each listening address. A listen finds or starts the quicListener of its address,
 * registers its protocols there and gives the Listener a closure that undoes this. A dial borrows
 * a referenced socket from the family table and returns the reference when the attempt fails or
 * the connection ends. quicListenersMu_ guards the listener map and closed_; dials take neither.
 */
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

#include <fmt/format.h>

#include "platform/net_config.h"
#include "p2pstack/p2p/transport/quicreuse/quic_listener.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2pstack/p2p/transport/quicreuse/reuse.h"
#include "p2pstack/p2p/transport/quicreuse/tracer.h"
#include "quic/sys/addr.h"

namespace p2p::quicreuse {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

Result<std::shared_ptr<quic::packetSocket>> PlainListenUDP(const std::string& network, const sockaddr_storage& addr) {
  return quic::packetSocket::ListenUDP(addr, network == "udp6");
}

// One kernel route query per dial.
Result<SourceIPSelector> NetrouteSourceIPSelector() {
  return SourceIPSelector([](const sockaddr_storage& dst) -> Result<vantle::platform::IPAddr> {
    // The address passes through its text form to become the platform's IPAddr type.
    auto ip = vantle::platform::ParseIP(IPText(dst));
    if (!ip) return Error::New("not an IP address");
    VTRY_ASSIGN(auto route, vantle::platform::LookupRoute(*ip));
    return route.preferred_source;
  });
}

}  // namespace

Result<std::unique_ptr<ConnManager>> ConnManager::New(quic::StatelessResetKey srk,
                                                      quic::handshake::TokenProtectorKey tokenKey,
                                                      ConnManagerOptions opts) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ConnManager> m(new ConnManager());
  m->params_ = opts.params;
  auto& timers = opts.timers ? *opts.timers : vantle::util::DefaultTimerService();
  TracerSettings ts;
  ts.enableMetrics = opts.enableMetrics;
  ts.registerer = opts.registerer;
  // A directory given in the options wins even when it is empty; the environment is read only when
  // the option is unset.
  ts.qlogDir = opts.qlogDir ? *opts.qlogDir : QlogDirFromEnvironment();
  m->clientConfig_ = DefaultQUICConfig().Clone();
  m->clientConfig_.Tracer = NewTracerFactory(ts);
  // Cloned after the tracer is set, so accepted and dialled connections are traced by the same
  // factory.
  m->serverConfig_ = m->clientConfig_.Clone();
  ListenUDPFunc listen = opts.listenUDP ? opts.listenUDP : ListenUDPFunc(PlainListenUDP);
  auto selector = opts.sourceIPSelectorFn ? opts.sourceIPSelectorFn
                                          : std::function<Result<SourceIPSelector>()>(NetrouteSourceIPSelector);
  m->reuseUDP4_ = std::make_shared<reuse>("udp4", srk, tokenKey, listen, selector, timers, opts.params);
  m->reuseUDP6_ = std::make_shared<reuse>("udp6", srk, tokenKey, listen, selector, timers, opts.params);
  m->reuseUDP4_->Start();
  m->reuseUDP6_->Start();
  return m;
}

ConnManager::~ConnManager() { (void)Close(); }

// Null for any name but these two; the dial and lend paths turn that into ErrInvalidNetwork.
reuse* ConnManager::reuseFor(const std::string& network) {
  if (network == "udp4") return reuseUDP4_.get();
  if (network == "udp6") return reuseUDP6_.get();
  return nullptr;
}

Result<std::shared_ptr<Listener>> ConnManager::ListenQUICAndAssociate(Association a, const multiaddr::Multiaddr& addr,
                                                                      TLSConfigPtr tls, AllowWindowIncreaseFunc allow) {
  VTRY_ASSIGN(auto parsed, FromQuicMultiaddr(addr));
  const sockaddr_storage laddr = parsed.first;
  const std::string network = NetworkOf(laddr);
  // Held until the entry is filed, so two listens on one address cannot both miss the lookup and
  // start two listeners.
  std::lock_guard lk(quicListenersMu_);
  if (closed_) return vantle::util::ErrClosed;
  reuse* table = reuseFor(network);
  std::string key = quic::addrString(laddr);
  auto found = quicListeners_.find(key);
  bool fresh = false;
  std::shared_ptr<quicListener> ql;
  if (found != quicListeners_.end()) {
    ql = found->second.ln;
    // A null association skips both the check and the record: the listen joins the socket without
    // claiming it for a user.
    if (a != nullptr) {
      if (auto st = table->AssertTransportExists(ql->transport()); !st) {
        return vantle::util::Errorf("reuse assert transport failed: {}", st.error());
      }
      ql->transport()->associate(a);
    }
  } else {
    VTRY_ASSIGN(auto t, table->TransportForListen(a, laddr));
    auto started = quicListener::Start(t, serverConfig_, params_.acceptQueueLen);
    if (!started) {
      // The socket listening just obtained gives its reference back; a socket made for
      // this listen is closed at once.
      t->DecreaseCount();
      // A count still above zero means someone else, such as a dial, uses this socket, so it stays
      // filed.
      if (t->RefCount() == 0) table->Discard(t);
      return started.error();
    }
    ql = *started;
    // The key is taken again from the bound address. A listen on port 0 that was given port 40001
    // is filed under 40001, where later listens, removals and SharedNonQUICPacketConn look for it.
    key = quic::addrString(t->LocalAddr());
    fresh = true;
  }
  // The closure below holds only a weak pointer, so an unclosed Listener does not by itself keep
  // the quicListener alive.
  std::weak_ptr<quicListener> weakQl = ql;
  const std::vector<std::string> protos = tls ? tls->NextProtos : std::vector<std::string>{};
  // Unregisters the protocols before taking the table's lock, then drops this listener's share of
  // the entry. With two listeners on an address the count goes from 2 to 1 and the socket keeps
  // accepting; the second removal reaches 0, erases the entry and closes the quicListener.
  auto remove = [this, key, weakQl, protos] {
    auto q = weakQl.lock();
    if (q) q->Remove(protos);
    // Declared outside the locked block, so this reference is released only after the lock is.
    std::shared_ptr<quicListener> toClose;
    {
      std::lock_guard lk(quicListenersMu_);
      auto it = quicListeners_.find(key);
      // The entry may be gone after the manager's Close, or the address may hold a newer
      // quicListener; comparing pointers keeps a late removal from lowering the newer one's count.
      if (it == quicListeners_.end() || it->second.ln != q) return;
      if (--it->second.refCount == 0) {
        toClose = it->second.ln;
        quicListeners_.erase(it);
        // Waits for the accept loop under the table's lock; the loop never takes it.
        toClose->Close();
      }
    }
  };
  auto ln = ql->Add(tls, allow, remove);
  if (!ln) {
    // A listener started by this call is not in the map yet, so nobody else would close it. An
    // existing one still serves its other users and is left running.
    if (fresh) ql->Close();
    return ln.error();
  }
  // A new entry starts at count 0 and becomes 1 here; a further listener on the same address makes
  // it 2.
  auto& entry = quicListeners_[key];
  entry.ln = ql;
  ++entry.refCount;
  return *ln;
}

Result<std::shared_ptr<quic::Connection>> ConnManager::DialQUIC(const vantle::util::ContextPtr& ctx,
                                                                const multiaddr::Multiaddr& raddr, TLSConfigPtr tls,
                                                                AllowWindowIncreaseFunc allow) {
  VTRY_ASSIGN(auto parsed, FromQuicMultiaddr(raddr));
  const sockaddr_storage addr = parsed.first;
  // A copy for each dial, so this caller's window callback does not reach other dials.
  quic::Config conf = clientConfig_.Clone();
  conf.AllowConnectionWindowIncrease = std::move(allow);
  conf.Versions = {quic::protocol::Version1};
  const Association* a = ctx ? ctx->Value(associationKey) : nullptr;
  // The socket arrives with one reference for this dial, and every path from here must give it
  // back exactly once.
  VTRY_ASSIGN(auto t, TransportWithAssociationForDial(a ? *a : nullptr, NetworkOf(addr), addr));
  auto conn = t->Dial(ctx, addr, std::move(tls), &conf);
  if (!conn) {
    t->DecreaseCount();
    return conn.error();
  }
  // The socket stays referenced while the connection lives, not longer, so it can be
  // collected (and its port listened on again) once everything on it ended.
  auto done = (*conn)->Context()->AfterDone([t] { t->DecreaseCount(); });
  done.Release();
  return *conn;
}

Result<TransportPtr> ConnManager::TransportWithAssociationForDial(Association a, const std::string& network,
                                                                  const sockaddr_storage& raddr) {
  // The table pointers are set in New and not reassigned, so reading them needs no lock.
  reuse* table = reuseFor(network);
  if (!table) return ErrInvalidNetwork;
  return table->TransportWithAssociationForDial(a, raddr);
}

Result<std::unique_ptr<NonQUICPacketConn>> ConnManager::SharedNonQUICPacketConn(const std::string&,
                                                                              const sockaddr_storage& laddr) {
  std::lock_guard lk(quicListenersMu_);
  // The network name is ignored; the address alone selects the entry, so it must carry the real
  // bound port, as Listener::Addr returns it.
  auto it = quicListeners_.find(quic::addrString(laddr));
  if (it == quicListeners_.end()) {
    return Error::New(
        "expected to be able to share with a QUIC listener, but no QUIC listener found. The QUIC listener should start "
        "first");
  }
  auto t = it->second.ln->transport();
  // Taken while the table is locked: removing the last listener needs the same lock, so it cannot
  // close the socket between the lookup and this. The new object owns the reference and drops it
  // in its Close.
  t->IncreaseCount();
  return std::unique_ptr<NonQUICPacketConn>(new NonQUICPacketConn(t));
}

Result<std::shared_ptr<vantle::util::Chan<int>>> ConnManager::LendTransport(const std::string& network,
                                                                             std::shared_ptr<quic::Transport> tr,
                                                                             std::shared_ptr<quic::packetSocket> conn) {
  std::lock_guard lk(quicListenersMu_);
  if (closed_) return vantle::util::ErrClosed;
  // A null socket is given AF_UNSPEC and so fails the same check as a socket that is neither IPv4
  // nor IPv6.
  const int family = conn ? conn->Family() : AF_UNSPEC;
  if (family != AF_INET && family != AF_INET6) {
    return Error::New("lent packet connection's local address is not a UDP address");
  }
  reuse* table = reuseFor(network);
  if (!table) return ErrInvalidNetwork;
  return table->AddTransport(std::move(tr), std::move(conn));
}

Status ConnManager::Close() {
  {
    std::lock_guard lk(quicListenersMu_);
    if (closed_) return {};
    // Set before anything is closed, so later listens and lends get ErrClosed. A second Close
    // returns at once, even while the first is still working.
    closed_ = true;
  }
  reuseUDP6_->Close();
  reuseUDP4_->Close();
  std::map<std::string, quicListenerEntry> lns;
  {
    std::lock_guard lk(quicListenersMu_);
    // The entries are moved out and closed without the lock. A Listener removed meanwhile finds no
    // entry and leaves the closing to the loop below.
    lns.swap(quicListeners_);
  }
  for (auto& [k, e] : lns) e.ln->Close();
  return {};
}

size_t ConnManager::SocketCountForTesting() { return reuseUDP4_->Count() + reuseUDP6_->Count(); }

bool ConnManager::WaitClosesForTesting(vantle::util::MonoTime deadline) {
  // Both waits share one absolute deadline; if the udp4 wait fails, udp6 is not waited for.
  return reuseUDP4_->WaitClosesForTesting(deadline) && reuseUDP6_->WaitClosesForTesting(deadline);
}

// ---- NonQUICPacketConn ----

NonQUICPacketConn::NonQUICPacketConn(TransportPtr t) : owningTransport_(std::move(t)) {
  std::tie(ctx_, cancel_) = vantle::util::WithCancel(vantle::util::Background());
}

NonQUICPacketConn::~NonQUICPacketConn() { (void)Close(); }

Result<std::pair<size_t, sockaddr_storage>> NonQUICPacketConn::ReadFrom(std::span<uint8_t> buf) {
  vantle::util::ContextPtr ctx;
  {
    std::lock_guard lk(mu_);
    // Chosen under the lock but waited on outside it, so SetReadDeadline and Close can run during
    // a blocked read.
    ctx = readCtx_ ? readCtx_ : ctx_;
  }
  return owningTransport_->ReadNonQUICPacket(ctx, buf);
}

Result<size_t> NonQUICPacketConn::WriteTo(std::span<const uint8_t> b, const sockaddr_storage& addr) {
  return owningTransport_->WriteTo(b, addr);
}

sockaddr_storage NonQUICPacketConn::LocalAddr() const { return owningTransport_->LocalAddr(); }

Status NonQUICPacketConn::SetReadDeadline(vantle::util::MonoTime t) {
  std::lock_guard lk(mu_);
  // Ends a read still waiting under the previous deadline before that context is dropped.
  if (readCancel_) readCancel_();
  readCtx_.reset();
  readCancel_ = {};
  // Derived from ctx_, so cancelling ctx_ in Close also ends reads that have a deadline.
  if (t != vantle::util::MonoTime{}) std::tie(readCtx_, readCancel_) = vantle::util::WithDeadline(ctx_, t);
  return {};
}

Status NonQUICPacketConn::Close() {
  std::lock_guard lk(mu_);
  // The destructor calls Close again; without this check the socket's reference would be given
  // back twice.
  if (closed_) return {};
  closed_ = true;
  cancel_();
  if (readCancel_) readCancel_();
  owningTransport_->DecreaseCount();
  return {};
}

}  // namespace p2p::quicreuse
