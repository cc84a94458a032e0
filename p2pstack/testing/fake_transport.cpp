/*
 * Scripts the two directions of a transport separately: a dial makes a FakeCapableConn on the spot
 * without reaching any listener, while a listener hands out what the test pushes into its queue.
 * Each dial is recorded first, then checked against its context and the scripted errors, and only
 * then reported as progressed and answered with a connection. The transport's mutex guards the
 * script, the records and the listener list; the parameters are const and are read without it.
 */
#include "p2pstack/testing/fake_transport.h"

#include <algorithm>

namespace p2p::testing {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

FakeListener::FakeListener(multiaddr::Multiaddr addr) : addr_(std::move(addr)) {}

Result<std::shared_ptr<transport::CapableConn>> FakeListener::Accept() {
  auto c = accepted_.Recv();
  if (c) return std::move(*c);
  return transport::ErrListenerClosed;
}

void FakeListener::AcceptAsync(const ContextPtr& ctx, vantle::util::JobTarget& target, AcceptDone done) {
  accepted_.RecvAsync(ctx, target, [done = std::move(done)](Result<std::shared_ptr<transport::CapableConn>> r) {
    // Only the queue's closed error is translated, to match what Accept returns; other failures,
    // such as a cancelled context, reach the caller unchanged.
    if (!r && vantle::util::Is(r.error(), vantle::util::ErrClosed)) r = transport::ErrListenerClosed;
    done(std::move(r));
  });
}

Status FakeListener::Close() {
  accepted_.Close();
  return {};
}

bool FakeListener::Push(std::shared_ptr<transport::CapableConn> c) {
  return accepted_.Send(std::move(c)).ok();
}

std::shared_ptr<FakeTransport> FakeTransport::New(FakeTransportParams params) {
  return std::shared_ptr<FakeTransport>(new FakeTransport(std::move(params)));
}

std::shared_ptr<FakeTransport> FakeTransport::RelayLike() {
  FakeTransportParams p;
  p.protocols = {static_cast<int>(multiaddr::P_CIRCUIT)};
  p.proxy = true;
  p.skip_resolve = true;
  p.conn_stats.Stats.Limited = true;
  return New(std::move(p));
}

std::shared_ptr<FakeTransport> FakeTransport::Ordered(std::vector<int> protocols, int listen_order) {
  FakeTransportParams p;
  p.protocols = std::move(protocols);
  p.listen_order = listen_order;
  return New(std::move(p));
}

bool FakeTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  // A predicate replaces the protocol check entirely; the codes are not consulted as well.
  if (params_.can_dial) return params_.can_dial(addr);
  return std::any_of(params_.protocols.begin(), params_.protocols.end(),
                     [&](int code) { return addr.HasProtocol(static_cast<uint64_t>(code)); });
}

Status FakeTransport::Close() {
  std::vector<std::shared_ptr<FakeListener>> listeners;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++closes_;
    // Works on a copy so that the listeners are closed without holding the mutex. They stay in the
    // list, so Listeners() still returns them afterwards.
    listeners = listeners_;
  }
  for (auto& l : listeners) (void)l->Close();
  return {};
}

Result<std::shared_ptr<transport::CapableConn>> FakeTransport::Dial(const ContextPtr& ctx,
                                                                    const multiaddr::Multiaddr& raddr,
                                                                    const peer::ID& p) {
  return DialWithUpdates(ctx, raddr, p, nullptr);
}

Result<std::shared_ptr<transport::CapableConn>> FakeTransport::DialWithUpdates(
    const ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
    transport::DialUpdateQueue* updates) {
  Error scripted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before any check, so dials that are cancelled or scripted to fail also appear in
    // Dials().
    dials_.push_back({raddr, p});
    // The lookup needs the exact address: an error scripted for an address without its "/p2p" part
    // does not apply to a dial that includes it.
    if (auto it = dial_errors_.find(raddr); it != dial_errors_.end()) scripted = it->second;
  }
  // Cancellation takes precedence over a scripted error. Both return before the progress update is
  // offered, so a failed dial offers none.
  if (ctx && ctx->Done()) return ctx->Err();
  if (scripted) return scripted;
  transport::DialUpdate progressed;
  progressed.Kind = transport::DialUpdateKind::UpdateKindHandshakeProgressed;
  progressed.Addr = raddr;
  transport::OfferDialUpdate(updates, std::move(progressed));

  FakeCapableConnParams cp;
  cp.local_peer = params_.local_peer;
  cp.remote_peer = p;
  cp.remote_addr = raddr;
  cp.stats = params_.conn_stats;
  // Set after the copy, so a direction given in conn_stats is overridden while the other
  // statistics, such as Limited, carry through.
  cp.stats.Stats.Direction = network::Direction::Outbound;
  // Works because New puts each transport in a shared_ptr.
  cp.transport = weak_from_this();
  return std::shared_ptr<transport::CapableConn>(std::make_shared<FakeCapableConn>(std::move(cp)));
}

Result<std::shared_ptr<transport::Listener>> FakeTransport::Listen(const multiaddr::Multiaddr& laddr) {
  auto l = std::make_shared<FakeListener>(laddr);
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.push_back(l);
  return std::shared_ptr<transport::Listener>(l);
}

Result<std::vector<multiaddr::Multiaddr>> FakeTransport::Resolve(const ContextPtr&,
                                                                 const multiaddr::Multiaddr& maddr) {
  if (params_.resolve) return params_.resolve(maddr);
  return std::vector<multiaddr::Multiaddr>{maddr};
}

void FakeTransport::SetDialError(const multiaddr::Multiaddr& addr, Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (err) {
    dial_errors_[addr] = std::move(err);
  } else {
    // Erasing, rather than storing the empty error, keeps the map to addresses that have a failure
    // scripted.
    dial_errors_.erase(addr);
  }
}

std::vector<FakeTransport::DialRecord> FakeTransport::Dials() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dials_;
}

std::vector<std::shared_ptr<FakeListener>> FakeTransport::Listeners() const {
  std::lock_guard<std::mutex> lk(mu_);
  return listeners_;
}

int FakeTransport::CloseCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closes_;
}

}  // namespace p2p::testing
