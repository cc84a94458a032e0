/*
 * An in-memory network that keeps a list of connections supplied by the caller and answers peer
 * queries from it, without dialing or opening a listener. mu_ guards the connections, addresses
 * and stream handler; notify_mu_ guards the notifiees. Changes are made under mu_, which is
 * released before NotifyAll, so a callback sees the new state and can query the network.
 */
#include "p2pstack/testing/fake_network.h"

#include <algorithm>

#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"

namespace p2p::testing {

using vantle::util::ContextPtr;
using vantle::util::Result;
using vantle::util::Status;

void FakeNetwork::NotifyAll(const std::function<void(network::Notifiee&)>& f) {
  // The shared lock is held during the callbacks, so a notifiee must not call Notify or StopNotify
  // from one: both need the exclusive lock. In return, once StopNotify returns, no callback made
  // here to that notifiee is still running.
  std::shared_lock<std::shared_mutex> lk(notify_mu_);
  for (auto& n : notifiees_) f(*n);
}

void FakeNetwork::AddConn(std::shared_ptr<network::Conn> c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back(c);
  }
  NotifyAll([&](network::Notifiee& n) { n.Connected(*this, c); });
}

void FakeNetwork::RemoveConn(const std::shared_ptr<network::Conn>& c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(conns_.begin(), conns_.end(), c);
    // Only the call that erases the entry reports it, so removing a connection already gone sends
    // no Disconnected.
    if (it == conns_.end()) return;
    conns_.erase(it);
  }
  NotifyAll([&](network::Notifiee& n) { n.Disconnected(*this, c); });
}

Status FakeNetwork::Close() {
  // Conns returns a copy, which keeps the loop valid while RemoveConn erases from conns_.
  for (auto& c : Conns()) {
    (void)c->Close();
    RemoveConn(c);
  }
  return {};
}

Status FakeNetwork::ClosePeer(const peer::ID& p) {
  for (auto& c : ConnsToPeer(p)) {
    (void)c->Close();
    RemoveConn(c);
  }
  return {};
}

network::Connectedness FakeNetwork::Connectedness(const peer::ID& p) {
  auto conns = ConnsToPeer(p);
  if (conns.empty()) return network::Connectedness::NotConnected;
  // One unlimited connection is enough: a limited and a direct one together give Connected.
  bool direct = std::any_of(conns.begin(), conns.end(),
                            [](const auto& c) { return !c->Stat().Stats.Limited; });
  return direct ? network::Connectedness::Connected : network::Connectedness::Limited;
}

std::vector<std::shared_ptr<network::Conn>> FakeNetwork::Conns() {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_;
}

std::vector<std::shared_ptr<network::Conn>> FakeNetwork::ConnsToPeer(const peer::ID& p) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::shared_ptr<network::Conn>> out;
  for (auto& c : conns_) {
    if (c->RemotePeer() == p) out.push_back(c);
  }
  return out;
}

Result<std::shared_ptr<network::Conn>> FakeNetwork::DialPeer(const ContextPtr& ctx, const peer::ID& p) {
  bool allow_limited = network::GetAllowLimitedConn(ctx).has_value();
  std::shared_ptr<network::Conn> limited;
  // The first open direct connection wins. A limited one is remembered and returned only if no
  // direct one is found and the context allows it; otherwise the error tells whether a limited one
  // existed.
  for (auto& c : ConnsToPeer(p)) {
    if (c->IsClosed()) continue;
    if (!c->Stat().Stats.Limited) return c;
    limited = c;
  }
  if (limited && allow_limited) return limited;
  return limited ? network::ErrLimitedConnection : network::ErrNoUsableConn;
}

Result<std::vector<multiaddr::Multiaddr>> FakeNetwork::InterfaceListenAddresses() { return ListenAddresses(); }

Status FakeNetwork::Listen(std::span<const multiaddr::Multiaddr> addrs) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    listen_.insert(listen_.end(), addrs.begin(), addrs.end());
  }
  for (const auto& a : addrs) NotifyAll([&](network::Notifiee& n) { n.Listen(*this, a); });
  return {};
}

std::vector<multiaddr::Multiaddr> FakeNetwork::ListenAddresses() {
  std::lock_guard<std::mutex> lk(mu_);
  return listen_;
}

Result<std::shared_ptr<network::Stream>> FakeNetwork::NewStream(const ContextPtr& ctx, const peer::ID& p) {
  auto c = DialPeer(ctx, p);
  if (!c) return c.error();
  return (*c)->NewStream(ctx);
}

void FakeNetwork::Notify(std::shared_ptr<network::Notifiee> n) {
  std::unique_lock<std::shared_mutex> lk(notify_mu_);
  if (std::find(notifiees_.begin(), notifiees_.end(), n) == notifiees_.end()) notifiees_.push_back(std::move(n));
}

void FakeNetwork::StopNotify(const std::shared_ptr<network::Notifiee>& n) {
  std::unique_lock<std::shared_mutex> lk(notify_mu_);
  notifiees_.erase(std::remove(notifiees_.begin(), notifiees_.end(), n), notifiees_.end());
}

std::vector<peer::ID> FakeNetwork::Peers() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<peer::ID> out;
  for (auto& c : conns_) {
    // The linear search keeps first-seen order: connections to A, B, A give A, B.
    if (std::find(out.begin(), out.end(), c->RemotePeer()) == out.end()) out.push_back(c->RemotePeer());
  }
  return out;
}

std::shared_ptr<network::ResourceManager> FakeNetwork::ResourceManager() {
  return network::NullResourceManager::Get();
}

void FakeNetwork::SetStreamHandler(network::StreamHandler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(handler);
}

bool FakeNetwork::DeliverStream(std::shared_ptr<network::Stream> s) {
  network::StreamHandler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copying the handler lets it run without mu_, so it may call back into the network or replace
    // itself.
    h = handler_;
  }
  if (!h) return false;
  h(std::move(s));
  return true;
}

}  // namespace p2p::testing
