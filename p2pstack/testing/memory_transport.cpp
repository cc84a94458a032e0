/*
 * Connects transports within one process through a shared MemoryNetwork, which maps addresses to
 * listeners. A dial strips the peer ID from the address, applies any forward, finds the listener
 * and its transport, then builds two connection ends over one MemoryPipe: side 0 goes back to the
 * dialer and side 1 into the listener's queue. Streams are FakeStream pairs whose far half is
 * queued for the other side, and datagrams are copied into its queue. The pipe records who closed
 * the connection and with what code, from which each end derives its own error. Addresses and
 * pipes have separate locks, and the network holds its listeners weakly.
 */
#include "p2pstack/testing/memory_transport.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/sec/sec.h"
#include "p2pstack/testing/fake_stream.h"
#include "util/executor.h"

namespace p2p::testing {

using multiaddr::Multiaddr;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Opening a stream does not wait for the other end to accept: once this many are queued
// unaccepted, the next open fails.
constexpr size_t kMemoryStreamBacklog = 256;
constexpr size_t kMemoryDatagramQueue = 64;

// What both ends of one connection share: the close (once, by either end) and each
// end's queues of inbound streams and datagrams.
struct MemoryPipe {
  std::mutex mu;
  std::optional<network::ConnErrorCode> code;
  // The side that closed, or -1 while the connection is open. Guarded by mu together with code.
  int closer = -1;
  vantle::util::Chan<std::shared_ptr<network::MuxedStream>> streams0{kMemoryStreamBacklog};
  vantle::util::Chan<std::shared_ptr<network::MuxedStream>> streams1{kMemoryStreamBacklog};
  vantle::util::Chan<std::vector<uint8_t>> datagrams0{kMemoryDatagramQueue};
  vantle::util::Chan<std::vector<uint8_t>> datagrams1{kMemoryDatagramQueue};

  // The index names the receiving side: an end reads from its own queue and sends into that of 1 -
  // side.
  auto& Streams(int side) { return side == 0 ? streams0 : streams1; }
  auto& Datagrams(int side) { return side == 0 ? datagrams0 : datagrams1; }

  void Close(int side, network::ConnErrorCode c) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first close decides the code and the closer; later ones from either end change
      // nothing. Both are set before the queues close, so a receiver woken by a closed queue
      // already finds the right error.
      if (code) return;
      code = c;
      closer = side;
    }
    streams0.Close();
    streams1.Close();
    datagrams0.Close();
    datagrams1.Close();
  }
  // The error `side` meets once the connection is closed.
  Error CloseError(int side) {
    std::lock_guard<std::mutex> lk(mu);
    // If side 0 closes with code 7, side 0 gets a local error and side 1 a remote one, both with
    // 7.
    return network::NewConnError(closer != side, code.value_or(0));
  }
  bool Closed() {
    std::lock_guard<std::mutex> lk(mu);
    return code.has_value();
  }
};

// One end's view of the connection.
struct MemoryEnd {
  // Dial fills this struct by position, so a change in the order of its members must be matched
  // there.
  peer::ID local_peer, remote_peer;
  crypto::PubKeyPtr remote_key;
  Multiaddr local_addr, remote_addr;
  network::ConnStats stats;
  std::weak_ptr<transport::Transport> transport;
};

// One end of a pipe, without datagrams. The ends share the pipe's ownership, so one can be dropped
// while the other still uses it; dropping an end does not close the connection, which takes an
// explicit Close.
class MemoryConn : public virtual transport::CapableConn, public virtual network::ConnStat {
 public:
  MemoryConn(std::shared_ptr<MemoryPipe> pipe, int side, MemoryEnd end)
      : pipe_(std::move(pipe)), side_(side), end_(std::move(end)) {}

  Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    if (auto s = pipe_->Streams(side_).Recv()) return std::move(*s);
    return pipe_->CloseError(side_);
  }
  void AcceptStreamAsync(const ContextPtr& ctx, vantle::util::JobTarget& target, AcceptStreamDone done) override {
    pipe_->Streams(side_).RecvAsync(
        ctx, target,
        [pipe = pipe_, side = side_, done = std::move(done)](Result<std::shared_ptr<network::MuxedStream>> r) {
          if (!r && vantle::util::Is(r.error(), vantle::util::ErrClosed)) r = pipe->CloseError(side);
          done(std::move(r));
        });
  }
  Status Close() override { return CloseWithError(0); }
  Status CloseWithError(network::ConnErrorCode code) override {
    pipe_->Close(side_, code);
    return {};
  }
  bool IsClosed() const override { return pipe_->Closed(); }
  Result<std::shared_ptr<network::MuxedStream>> OpenStream(const ContextPtr& ctx) override {
    VTRY_ASSIGN(auto s, OpenPair(ctx));
    return std::shared_ptr<network::MuxedStream>(std::move(s));
  }

  network::ConnectionState ConnState() const override {
    network::ConnectionState st;
    st.Transport = "memory";
    return st;
  }
  peer::ID LocalPeer() const override { return end_.local_peer; }
  peer::ID RemotePeer() const override { return end_.remote_peer; }
  crypto::PubKeyPtr RemotePublicKey() const override { return end_.remote_key; }
  Multiaddr LocalMultiaddr() const override { return end_.local_addr; }
  Multiaddr RemoteMultiaddr() const override { return end_.remote_addr; }
  std::shared_ptr<network::ConnScope> Scope() const override { return network::NullScope::Get(); }
  // Null once the transport has been destroyed, as the connection does not keep it alive.
  std::shared_ptr<transport::Transport> Transport() const override { return end_.transport.lock(); }
  network::ConnStats Stat() const override { return end_.stats; }

 protected:
  // A stream pair: this end keeps one, the other end's AcceptStream gets the other.
  Result<std::shared_ptr<FakeStream>> OpenPair(const ContextPtr& ctx) {
    if (ctx && ctx->Done()) return ctx->Err();
    if (pipe_->Closed()) return pipe_->CloseError(side_);
    auto [local, remote] = FakeStream::Pair();
    // TrySend fails on a full queue and also when the other end closes after the check above, so
    // the failure path asks Closed() again to choose the error. The local half is reset because no
    // one will receive its partner.
    if (!pipe_->Streams(1 - side_).TrySend(remote)) {
      (void)local->Reset();
      return pipe_->Closed() ? pipe_->CloseError(side_) : Error::New("stream backlog full");
    }
    return local;
  }

  const std::shared_ptr<MemoryPipe> pipe_;
  const int side_;
  const MemoryEnd end_;
};

// A connection that also carries datagrams, as a QUIC connection with datagrams on.
class MemoryDatagramConn final : public MemoryConn, public transport::DatagramCapableConn {
 public:
  using MemoryConn::MemoryConn;

  // The operations that both contracts declare.
  Status Close() override { return MemoryConn::Close(); }
  Status CloseWithError(network::ConnErrorCode code) override { return MemoryConn::CloseWithError(code); }
  bool IsClosed() const override { return MemoryConn::IsClosed(); }

  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override { return {}; }
  std::string ID() const override { return end_.local_addr.String() + "->" + end_.remote_addr.String(); }
  Result<std::shared_ptr<network::Stream>> NewStream(const ContextPtr& ctx) override {
    VTRY_ASSIGN(auto s, OpenPair(ctx));
    return std::shared_ptr<network::Stream>(std::move(s));
  }

  intptr_t MaxDatagramSize() const override { return transport::kQUICMaxDatagramSize; }
  Result<std::vector<uint8_t>> ReceiveDatagram(const ContextPtr& ctx) override {
    // A null context means waiting without a limit, for which the background context stands in.
    auto d = pipe_->Datagrams(side_).Recv(ctx ? ctx : vantle::util::Background());
    if (d.ok()) return std::move(*d);
    // The receive failed either through the context or through the close. The context is checked
    // first, so a caller whose context has ended gets that error even if the connection is closed
    // too.
    if (ctx && ctx->Done()) return ctx->Err();
    return pipe_->CloseError(side_);
  }
  // The readiness forms: a datagram that the pipe handed to a waiting notification
  // is kept here until TryReceiveDatagram takes it, so none is lost or reordered.
  Result<vantle::util::Buffer> TryReceiveDatagram() override {
    std::optional<std::vector<uint8_t>> d;
    {
      std::lock_guard lk(ready_->mu);
      // Kept datagrams left the pipe before those still queued there, so they go first to preserve
      // the order.
      if (!ready_->kept.empty()) {
        d = std::move(ready_->kept.front());
        ready_->kept.pop_front();
      }
    }
    if (!d) d = pipe_->Datagrams(side_).TryRecv();
    if (!d) {
      // Checked only after both sources came up empty, so datagrams that arrived before the close
      // are still delivered. On an open connection an empty buffer means that nothing has arrived
      // yet.
      if (pipe_->Closed()) return pipe_->CloseError(side_);
      return vantle::util::Buffer();
    }
    auto b = vantle::util::DefaultBufferPool().Get(d->size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!d->empty()) std::memcpy(b.Data(), d->data(), d->size());
    (void)b.SetLen(d->size());
    return b;
  }
  void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) override {
    auto st = ready_;
    std::unique_lock lk(st->mu);
    // Each call replaces the previous registration, and an empty job just cancels it. A receive
    // already registered with the pipe is left in place and serves the next registration.
    st->target = nullptr;
    st->job = nullptr;
    if (!job) return;
    // Already readable, or closed, which TryReceiveDatagram also has to report: the job is posted
    // at once, after the unlock so that it does not run under this mutex.
    if (!st->kept.empty() || pipe_->Closed()) {
      lk.unlock();
      target.Post(std::move(job));
      return;
    }
    // Held as a bare pointer, so the target has to outlive the registration.
    st->target = &target;
    st->job = std::move(job);
    // One receive at a time is enough. If job A and then job B are registered before a datagram
    // comes, the single pending receive posts B alone; a second receive would pull a further
    // datagram out of the pipe with no job to announce it.
    if (st->waiting) return;
    st->waiting = true;
    // Released before the receive is registered, because the callback locks the same mutex.
    lk.unlock();
    // There is no context, so this receive ends with a datagram or with the closing of the pipe.
    // The callback runs on the default executor and passes the job on to the caller's target.
    pipe_->Datagrams(side_).RecvAsync(nullptr, vantle::util::DefaultExecutor(),
                                      [st](Result<std::vector<uint8_t>> r) {
                                        vantle::util::Job j;
                                        vantle::util::JobTarget* t;
                                        {
                                          std::lock_guard lk(st->mu);
                                          st->waiting = false;
                                          // After a close nothing is kept, but the job is still
                                          // posted, so that its owner calls TryReceiveDatagram and
                                          // meets the close error.
                                          if (r) st->kept.push_back(std::move(*r));
                                          t = std::exchange(st->target, nullptr);
                                          j = std::move(st->job);
                                          st->job = nullptr;
                                        }
                                        // Posted outside the lock, so the job can register again.
                                        // After a cancel there is no job, and the datagram waits
                                        // in kept for the next TryReceiveDatagram.
                                        if (t && j) t->Post(std::move(j));
                                      });
  }
  Status TrySendDatagram(std::span<const uint8_t> datagram) override { return SendDatagram(datagram); }
  Status SendDatagram(std::span<const uint8_t> datagram) override {
    if (pipe_->Closed()) return pipe_->CloseError(side_);
    // A datagram of exactly the maximum size is accepted.
    if (datagram.size() > static_cast<size_t>(transport::kQUICMaxDatagramSize)) {
      return vantle::util::Errorf("datagram of {} bytes exceeds the maximum of {}", datagram.size(),
                                  transport::kQUICMaxDatagramSize);
    }
    (void)pipe_->Datagrams(1 - side_).TrySend(std::vector<uint8_t>(datagram.begin(), datagram.end()));
    // Success is reported even when the other end's queue is full and the datagram was dropped:
    // delivery is unreliable, and the sender is not told.
    return {};
  }
  Status SetDatagramReadDeadline(vantle::util::MonoTime) override { return {}; }

 private:
  struct Readiness {
    std::mutex mu;
    std::deque<std::vector<uint8_t>> kept;
    vantle::util::JobTarget* target = nullptr;
    vantle::util::Job job;
    bool waiting = false;  // an asynchronous receive is registered with the pipe
  };
  // Shared with the pending callback, which may run after the connection is gone.
  const std::shared_ptr<Readiness> ready_ = std::make_shared<Readiness>();
};

Multiaddr WithoutP2P(const Multiaddr& a) {
  // Only a trailing peer ID is removed: "/memory/5/p2p/<id>" becomes "/memory/5", while an address
  // that ends in "/p2p-circuit" stays whole.
  auto [head, last] = a.SplitLast();
  return last && last->Code() == multiaddr::P_P2P ? head : a;
}

}  // namespace

std::shared_ptr<MemoryNetwork> MemoryNetwork::New() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork()); }

std::shared_ptr<MemoryListener> MemoryNetwork::ListenerAt(const Multiaddr& addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = listeners_.find(addr);
  // A listener that was destroyed without Close leaves an expired entry, which gives null just
  // like an unknown address.
  return it == listeners_.end() ? nullptr : it->second.lock();
}

void MemoryNetwork::Forward(const Multiaddr& outside, const Multiaddr& inside) {
  std::lock_guard<std::mutex> lk(mu_);
  forwards_[outside] = inside;
}

Multiaddr MemoryNetwork::Inside(const Multiaddr& addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = forwards_.find(addr);
  // Follows a single step: with A forwarded to B and B to C, a dial of A arrives at B.
  return it == forwards_.end() ? addr : it->second;
}

Status MemoryNetwork::Register(const Multiaddr& addr, const std::shared_ptr<MemoryListener>& l) {
  std::lock_guard<std::mutex> lk(mu_);
  // Creates an empty slot for a new address. Its lock() gives null, as does that of a destroyed
  // listener, so both cases count as free.
  auto& slot = listeners_[addr];
  if (slot.lock()) return vantle::util::Errorf("listen {}: address already in use", addr.String());
  slot = l;
  return {};
}

void MemoryNetwork::Unregister(const Multiaddr& addr, const MemoryListener* l) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = listeners_.find(addr);
  if (it == listeners_.end()) return;
  auto cur = it->second.lock();
  // The comparison protects a successor: if a listener is closed again after another has taken its
  // address, the newer entry stays.
  if (!cur || cur.get() == l) listeners_.erase(it);
}

std::shared_ptr<MemoryTransport> MemoryTransport::New(std::shared_ptr<MemoryNetwork> net,
                                                      MemoryTransportParams params) {
  return std::shared_ptr<MemoryTransport>(new MemoryTransport(std::move(net), std::move(params)));
}

std::shared_ptr<MemoryTransport> MemoryTransport::Relay(std::shared_ptr<MemoryNetwork> net, peer::ID local,
                                                        crypto::PubKeyPtr key) {
  MemoryTransportParams p;
  p.local_peer = std::move(local);
  p.local_key = std::move(key);
  p.protocols = {static_cast<int>(multiaddr::P_CIRCUIT)};
  p.proxy = true;
  p.limited = true;
  p.skip_resolve = true;
  return New(std::move(net), std::move(p));
}

bool MemoryTransport::CanDial(const Multiaddr& addr) const {
  return std::any_of(params_.protocols.begin(), params_.protocols.end(),
                     [&](int code) { return addr.HasProtocol(static_cast<uint64_t>(code)); });
}

Status MemoryTransport::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  // Just counts the call; listeners and connections of this transport stay open.
  ++closes_;
  return {};
}

Result<std::shared_ptr<transport::CapableConn>> MemoryTransport::Dial(const ContextPtr& ctx, const Multiaddr& raddr,
                                                                      const peer::ID& p) {
  return DialWithUpdates(ctx, raddr, p, nullptr);
}

Result<std::shared_ptr<transport::CapableConn>> MemoryTransport::DialWithUpdates(
    const ContextPtr& ctx, const Multiaddr& raddr, const peer::ID& p, transport::DialUpdateQueue* updates) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    dials_.push_back(raddr);
  }
  if (ctx && ctx->Done()) return ctx->Err();
  // With "/memory/9" forwarded to "/memory/1", a dial of "/memory/9/p2p/<id>" has target
  // "/memory/9" and inside "/memory/1". The dialer's end shows the first as its remote address,
  // and the accepting end shows the second as its local one.
  const Multiaddr target = WithoutP2P(raddr);
  const Multiaddr inside = net_->Inside(target);
  auto listener = net_->ListenerAt(inside);
  // The listener holds its transport weakly, so a listener whose transport is gone refuses the
  // dial just as a missing one does.
  auto remote = listener ? listener->transport_.lock() : nullptr;
  if (!remote) return vantle::util::Errorf("dial {}: connection refused", raddr.String());
  const MemoryTransportParams& rp = remote->params();
  // An empty peer ID accepts whoever listens there. Otherwise the configured identities are
  // compared directly, in place of a security handshake.
  if (!p.empty() && !(rp.local_peer == p)) return sec::NewErrPeerIDMismatch(p, rp.local_peer);
  if (params_.progress) {
    transport::OfferDialUpdate(updates, {transport::DialUpdateKind::UpdateKindHandshakeProgressed, raddr, nullptr, {}});
  }

  auto pipe = std::make_shared<MemoryPipe>();
  const Multiaddr local_addr =
      params_.dial_from.empty() ? *Multiaddr::FromString("/memory/0") : params_.dial_from;
  auto make = [&](int side, MemoryEnd end) -> std::shared_ptr<transport::CapableConn> {
    // A limit on either transport marks both ends Limited, whereas datagrams need both transports
    // to have them on.
    end.stats.Stats.Limited = params_.limited || rp.limited;
    if (params_.datagrams && rp.datagrams) return std::make_shared<MemoryDatagramConn>(pipe, side, std::move(end));
    return std::make_shared<MemoryConn>(pipe, side, std::move(end));
  };
  auto dialer = make(0, {params_.local_peer, rp.local_peer, rp.local_key, local_addr, target, {}, weak_from_this()});
  // Through a relay the accepting side sees a circuit address, as a real relay's
  // connection shows the relay followed by "/p2p-circuit".
  const Multiaddr seen_from = params_.proxy ? *Multiaddr::FromString("/memory/0/p2p-circuit") : local_addr;
  auto accepted = make(1, {rp.local_peer, params_.local_peer, params_.local_key, inside, seen_from, {},
                           std::weak_ptr<transport::Transport>(remote)});
  // If the listener does not take the connection, the pipe is closed so that neither end is left
  // open.
  if (!listener->Push(accepted)) {
    pipe->Close(0, 0);
    return vantle::util::Errorf("dial {}: listener backlog full", raddr.String());
  }
  return dialer;
}

Result<std::vector<Multiaddr>> MemoryTransport::Resolve(const ContextPtr&, const Multiaddr& maddr) {
  if (params_.resolve) return params_.resolve(maddr);
  return std::vector<Multiaddr>{maddr};
}

Result<std::shared_ptr<transport::Listener>> MemoryTransport::Listen(const Multiaddr& laddr) {
  auto l = std::shared_ptr<MemoryListener>(new MemoryListener(weak_from_this(), net_, laddr));
  // On failure the new listener is simply dropped. On success the network keeps only a weak
  // reference, so the caller's pointer is what keeps the address in use.
  VTRY(net_->Register(laddr, l));
  return std::shared_ptr<transport::Listener>(l);
}

std::vector<Multiaddr> MemoryTransport::Dials() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dials_;
}

int MemoryTransport::CloseCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closes_;
}

Result<std::shared_ptr<transport::CapableConn>> MemoryListener::Accept() {
  if (auto c = accepted_.Recv()) return std::move(*c);
  return transport::ErrListenerClosed;
}

void MemoryListener::AcceptAsync(const ContextPtr& ctx, vantle::util::JobTarget& target, AcceptDone done) {
  accepted_.RecvAsync(ctx, target, [done = std::move(done)](Result<std::shared_ptr<transport::CapableConn>> r) {
    if (!r && vantle::util::Is(r.error(), vantle::util::ErrClosed)) r = transport::ErrListenerClosed;
    done(std::move(r));
  });
}

Status MemoryListener::Close() {
  // The address goes first, so new dials are refused while the queue is emptied. The queue is
  // closed before it is drained, so that nothing can be added behind the drain. The accepting end
  // does the closing, so a waiting dialer sees a remote close with code 0.
  net_->Unregister(addr_, this);
  // Connections dialled but not accepted close with the listener.
  accepted_.Close();
  while (auto c = accepted_.TryRecv()) (void)(*c)->Close();
  return {};
}

}  // namespace p2p::testing
