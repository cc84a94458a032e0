/*
 * Shares one TCP socket among listeners that each take one kind of connection. ConnMgr maps
 * address strings to multiplexedListener objects, whose accept thread passes a connection through
 * the gater, the resource manager and a slot limit, then submits it to a pool. The pool task
 * samples the first bytes, wraps the connection with its scope and offers it to the
 * demultiplexedListener of that kind, where a waiting Accept takes it. Closing the last of these
 * listeners, or a failed accept, closes the socket and removes the map entries.
 */
#include "p2pstack/p2p/transport/tcpreuse/listener.h"

#include <condition_variable>
#include <deque>
#include <shared_mutex>
#include <thread>

#include "util/log_sink.h"
#include "util/wait_group.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/transport/tcpreuse/reuseport.h"

namespace p2p::tcpreuse {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using util::Error;
using util::MonoTime;
using util::Result;
using util::Status;

namespace {

const util::Logger& Log() {
  // Built on first use, which the language makes thread-safe, so the accept thread and the pool
  // tasks can log without any set-up.
  static const util::Logger l("tcp-demultiplex");
  return l;
}

void LogWithError(util::LogLevel level, std::string_view msg, const Error& err) {
  util::LogField fields[] = {{"error", err.Message()}};
  util::Log(level, Log().subsystem(), msg, fields);
}

// Copies both addresses at construction, so the gater sees them without getting the connection
// itself.
class Addrs final : public network::ConnMultiaddrs {
 public:
  explicit Addrs(const manet::Conn& c) : l_(c.LocalMultiaddr()), r_(c.RemoteMultiaddr()) {}
  Multiaddr LocalMultiaddr() const override { return l_; }
  Multiaddr RemoteMultiaddr() const override { return r_; }

 private:
  Multiaddr l_, r_;
};

// A sampled connection with the resource scope opened for it: the upgrader takes the
// scope instead of admitting the connection again, and Close releases it once.
class connWithScope final : public manet::Conn,
                            public manet::PollableReader,
                            public manet::SyscallConn,
                            public transport::RawConnScoper {
 public:
  // pr_ and sys_ are borrowed views of the object c_ owns, so c_ has to stay declared before them.
  // A failed cast would leave a null that TryRead, ReadinessFd or Control dereferences;
  // manetConnWithScope therefore checks both casts first.
  connWithScope(std::shared_ptr<manet::Conn> c, std::shared_ptr<network::ConnManagementScope> scope)
      : c_(std::move(c)), pr_(dynamic_cast<manet::PollableReader*>(c_.get())),
        sys_(dynamic_cast<manet::SyscallConn*>(c_.get())), scope_(std::move(scope)) {}

  std::shared_ptr<network::ConnManagementScope> Scope() const override { return scope_; }
  Status Close() override {
    // Close may be called repeatedly and from several threads, but the scope is given back once.
    // The close of the connection is passed on each time.
    std::call_once(done_, [&] { scope_->Done(); });
    return c_->Close();
  }
  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult TryRead(std::span<uint8_t> b) override { return pr_->TryRead(b); }
  int ReadinessFd() const override { return pr_->ReadinessFd(); }
  Status Control(const std::function<Status(int)>& fn) override { return sys_->Control(fn); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  Status SetDeadline(MonoTime t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return c_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<manet::Conn> c_;
  manet::PollableReader* const pr_;
  manet::SyscallConn* const sys_;
  const std::shared_ptr<network::ConnManagementScope> scope_;
  std::once_flag done_;
};

Result<std::shared_ptr<manet::Conn>> manetConnWithScope(std::shared_ptr<manet::Conn> c,
                                                        std::shared_ptr<network::ConnManagementScope> scope) {
  // On this failure no wrapper exists, so closing the connection and releasing the scope stay with
  // the caller.
  if (!dynamic_cast<manet::SyscallConn*>(c.get()) || !dynamic_cast<manet::PollableReader*>(c.get())) {
    return ErrNotTCPConn;
  }
  return std::shared_ptr<manet::Conn>(std::make_shared<connWithScope>(std::move(c), std::move(scope)));
}

}  // namespace

// The listener one transport gets for one kind. Hand-over has no queue: a connection
// passes only to an Accept that waits, and its classification task keeps it (and
// closes it) when none comes in time.
class demultiplexedListener final : public manet::Listener {
 public:
  demultiplexedListener(std::shared_ptr<manet::Listener> inner, std::function<void()> closeFn)
      : inner_(std::move(inner)), closeFn_(std::move(closeFn)) {}

  Result<std::shared_ptr<manet::Conn>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || !offers_.empty(); });
    // Tested before the queue, so a closed listener returns its error even while offers are
    // pending. Their Handoff calls see cancelled_ and keep the connections.
    if (cancelled_) return transport::ErrListenerClosed;
    Offer* o = offers_.front();
    offers_.pop_front();
    o->taken = true;
    cv_.notify_all();
    // The offer lives on the stack of the waiting Handoff. It is still valid here because that
    // call needs mu_ to return, and the returned copy is built before this lock is released.
    return o->conn;
  }
  manet::NetAddr Addr() const override { return inner_->Addr(); }
  multiaddr::Multiaddr Multiaddr() const override { return inner_->Multiaddr(); }
  Status Close() override {
    // Comes first so that a classification already waiting in Handoff gives up at once. closeFn_
    // may wait for such classifications, and would otherwise sit out their hand-off limit.
    Cancel();
    std::call_once(closed_, closeFn_);
    return {};
  }

  // Ends waiting and later Accepts with "listener closed".
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // Waits until an Accept takes `c` (true) or `deadline` passes or the listener ends.
  bool Handoff(std::shared_ptr<manet::Conn> c, MonoTime deadline) {
    Offer o{std::move(c)};
    std::unique_lock lock(mu_);
    if (cancelled_) return false;
    offers_.push_back(&o);
    // Accept and Handoff wait on the same condition variable, so waking a single waiter could
    // reach another Handoff instead of an Accept.
    cv_.notify_all();
    cv_.wait_until(lock, deadline, [&] { return o.taken || cancelled_; });
    // Tested first because a deadline or a cancellation can coincide with an Accept. Once taken,
    // the connection belongs to the acceptor and the caller must not close it.
    if (o.taken) return true;
    // Removed under the lock before o goes out of scope, so no later Accept can reach a dead
    // offer.
    std::erase(offers_, &o);
    return false;
  }

 private:
  struct Offer {
    std::shared_ptr<manet::Conn> conn;
    bool taken = false;
  };
  const std::shared_ptr<manet::Listener> inner_;
  const std::function<void()> closeFn_;
  std::once_flag closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;     // guarded by mu_
  std::deque<Offer*> offers_;  // guarded by mu_; each lives in its waiting Handoff
};

// The shared listener of one TCP address.
class multiplexedListener : public std::enable_shared_from_this<multiplexedListener> {
 public:
  multiplexedListener(std::shared_ptr<manet::Listener> l, std::weak_ptr<ConnMgr> mgr, std::string asked,
                      std::shared_ptr<connmgr::ConnectionGater> gater,
                      std::shared_ptr<network::ResourceManager> rcmgr, const ConnMgrOptions& opts)
      : Listener(std::move(l)), mgr_(std::move(mgr)), asked_(std::move(asked)), bound_(Listener->Multiaddr().String()),
        connGater_(std::move(gater)), rcmgr_(std::move(rcmgr)), opts_(opts) {}

  const std::string& bound() const { return bound_; }

  // With the manager's lock held. "closing" when this listener is on its way out, so
  // that the manager opens a new one.
  Result<std::shared_ptr<manet::Listener>> DemultiplexedListen(DemultiplexedConnType kind) {
    std::unique_lock lock(mx_);
    if (closing_) return ErrClosing();
    if (listeners_.contains(kind)) return Error::New("listener already exists for this conn type on this address");
    // Weak because this object's map owns dl and dl owns the callback: a shared pointer here would
    // form a cycle that keeps both alive.
    std::weak_ptr<multiplexedListener> weak = weak_from_this();
    auto dl = std::make_shared<demultiplexedListener>(Listener, [weak, kind] {
      if (auto ml = weak.lock()) ml->removeDemultiplexedListener(kind);
    });
    listeners_[kind] = dl;
    return std::shared_ptr<manet::Listener>(dl);
  }

  static const Error& ErrClosing() {
    static const Error& e = Error::Sentinel("shared listener closing");
    return e;
  }

  void Start() {
    // Counted before the thread exists, so a Close right after Start cannot find zero and return
    // early. The detached thread keeps the object alive through self.
    wg_.Add(1);
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  Status Close() {
    // Copied so that Cancel, which takes each listener's own lock, runs without mx_. closing_ is
    // set under the same lock, so no kind can register after the copy and miss its cancellation.
    std::vector<std::shared_ptr<demultiplexedListener>> kinds;
    {
      std::unique_lock lock(mx_);
      closing_ = true;
      for (auto& [_, dl] : listeners_) kinds.push_back(dl);
    }
    for (auto& dl : kinds) dl->Cancel();
    Status st = closeListener();
    wg_.Wait();
    return st;
  }

 private:
  void removeDemultiplexedListener(DemultiplexedConnType kind) {
    bool last = false;
    {
      std::unique_lock lock(mx_);
      listeners_.erase(kind);
      last = listeners_.empty();
      // Set in the critical section that finds the map empty. A concurrent DemultiplexedListen
      // either registers before the erase and keeps the socket, or gets ErrClosing.
      if (last) closing_ = true;
    }
    if (!last) return;
    (void)closeListener();
    // Waits for samples still being read, since closing the socket does not interrupt them. One
    // silent client can hold this for peekTimeout, 5 s by default.
    wg_.Wait();
  }

  // Exactly once, whichever path comes first: ends the classifications' waits, closes
  // the socket (which ends the accept thread), then leaves the manager's registry.
  Status closeListener() {
    std::call_once(closeOnce_, [&] {
      {
        std::lock_guard lock(slotMu_);
        // Set before the socket closes, so that run finds Ended() true when its Accept fails and
        // does not log an ordinary shutdown as a failure. It also wakes an accept thread waiting
        // in TakeSlot.
        ended_ = true;
        slotCv_.notify_all();
      }
      closeErr_ = Listener->Close();
      // A socket that was already closed counts as success.
      if (!closeErr_ && closeErr_.error() == manet::ErrNetClosing) closeErr_ = {};
      // unregister takes the manager's lock, so no caller may arrive here holding it. If the
      // manager is gone, there is no registry left to leave.
      if (auto mgr = mgr_.lock()) mgr->unregister(this, asked_, bound_);
    });
    return closeErr_;
  }

  bool Ended() {
    std::lock_guard lock(slotMu_);
    return ended_;
  }

  void run() {
    for (;;) {
      auto accepted = Listener->Accept();
      if (!accepted) {
        if (!Ended()) Log().Debugf("accept failed, closing shared listener: {}", accepted.error().Message());
        break;
      }
      auto conn = std::move(*accepted);
      // The gater comes before the resource manager, so a refused connection has no scope to
      // release.
      if (connGater_ && !connGater_->InterceptAccept(Addrs(*conn))) {
        Log().Debugf("gater blocked incoming connection on local addr {} from {}", conn->LocalMultiaddr().String(),
                     conn->RemoteMultiaddr().String());
        if (Status st = conn->Close(); !st) {
          Log().Warnf("failed to close incoming connection rejected by gater: {}", st.error().Message());
        }
        continue;
      }
      auto scope = rcmgr_->OpenConnection(network::Direction::Inbound, true, conn->RemoteMultiaddr());
      if (!scope) {
        LogWithError(util::LogLevel::Debug, "resource manager blocked accept of new connection", scope.error());
        if (Status st = conn->Close(); !st) {
          Log().Warnf("failed to open incoming connection. Rejected by resource manager: {}", st.error().Message());
        }
        continue;
      }
      // The scope is already open during this wait, so the waiting connection stays admitted by
      // the resource manager. With the default limit, the 65th concurrent connection waits here.
      if (!TakeSlot()) {
        (void)conn->Close();
        (*scope)->Done();
        Log().Debugf("accept queue full, dropping connection: {}", conn->RemoteMultiaddr().String());
        continue;
      }
      // The accept thread still holds its own count, so this Add never starts from zero while
      // another thread is in Wait.
      wg_.Add(1);
      // Taken after the slot wait, which therefore does not shorten the hand-off. Time in the pool
      // and in sampling does: with the 30 s default, a sample ready after 4 s leaves 26 s.
      const MonoTime started = std::chrono::steady_clock::now();
      auto& pool = opts_.pool ? *opts_.pool : util::DefaultBlockingPool();
      auto self = shared_from_this();
      Status submitted = pool.Submit([self, conn, sc = *scope, started] { self->classify(conn, sc, started); });
      // The task will not run, so everything classify would have released is released here:
      // connection, scope, slot and count.
      if (!submitted) {
        (void)conn->Close();
        (*scope)->Done();
        Log().Debugf("error demultiplexing connection: {}", submitted.error().Message());
        GiveSlot();
        wg_.Done();
      }
    }
    // The thread's own count has to go before Close, which waits for zero and would otherwise wait
    // for the thread it runs on.
    wg_.Done();
    (void)Close();
  }

  // Waits for a free classification slot; false once the listener ended.
  bool TakeSlot() {
    std::unique_lock lock(slotMu_);
    // maxClassifications has to be at least 1; at 0 or below this waits until the listener ends.
    slotCv_.wait(lock, [&] { return ended_ || inFlight_ < opts_.maxClassifications; });
    if (ended_) return false;
    ++inFlight_;
    return true;
  }
  void GiveSlot() {
    std::lock_guard lock(slotMu_);
    --inFlight_;
    slotCv_.notify_all();
  }

  Result<std::pair<DemultiplexedConnType, std::shared_ptr<manet::Conn>>> identifyConnType(
      std::shared_ptr<manet::Conn> c) {
    // A failed sample closes the connection here, which leaves classify only the scope to release.
    // A close error is joined to the first error instead of replacing it.
    auto closeWith = [&](Error err) {
      Status cl = c->Close();
      return cl ? err : Error::Join({err, cl.error()});
    };
    if (Status st = c->SetReadDeadline(std::chrono::steady_clock::now() + opts_.peekTimeout); !st) {
      return closeWith(st.error());
    }
    auto peeked = PeekBytes(c);
    if (!peeked) return closeWith(peeked.error());
    // Without this the sampling deadline would stay on the connection and time out the transport's
    // later reads.
    if (Status st = peeked->conn->SetReadDeadline(manet::kNoDeadline); !st) {
      Status cl = peeked->conn->Close();
      return cl ? st.error() : Error::Join({st.error(), cl.error()});
    }
    return std::pair{ClassifyPrefix(peeked->bytes), std::move(peeked->conn)};
  }

  void classify(std::shared_ptr<manet::Conn> raw, std::shared_ptr<network::ConnManagementScope> scope,
                MonoTime started) {
    // Declared first, so it is destroyed after the locals below on every return path. The raw
    // pointer stays valid because the submitted task holds a shared one.
    struct Exit {
      multiplexedListener* ml;
      ~Exit() {
        ml->GiveSlot();
        ml->wg_.Done();
      }
    } exit{this};
    auto typed = identifyConnType(raw);
    if (!typed) {
      scope->Done();
      Log().Debugf("error demultiplexing connection: {}", typed.error().Message());
      return;
    }
    auto [kind, sampled] = std::move(*typed);
    // Once wrapped, Close also releases the scope, so the paths further down do not call Done
    // themselves.
    auto withScope = manetConnWithScope(sampled, scope);
    if (!withScope) {
      scope->Done();
      Status cl = sampled->Close();
      Log().Debugf("error wrapping connection with scope: {}",
                   (cl ? withScope.error() : Error::Join({withScope.error(), cl.error()})).Message());
      return;
    }
    std::shared_ptr<demultiplexedListener> dl;
    {
      std::shared_lock lock(mx_);
      // The pointer is copied so that Handoff, which may wait for seconds, runs without mx_. If
      // the kind is closed in between, Cancel makes Handoff return false and the connection is
      // dropped.
      if (auto it = listeners_.find(kind); it != listeners_.end()) dl = it->second;
    }
    if (dl) {
      if (!dl->Handoff(*withScope, started + opts_.handoffTimeout)) {
        Log().Debugf("accept timeout; dropping connection from: {}", (*withScope)->RemoteMultiaddr().String());
        (void)(*withScope)->Close();
      }
      return;
    }
    if (Status st = (*withScope)->Close(); !st) {
      Log().Debugf("no registered listener for demultiplex connection {}. Error closing the connection {}",
                   String(kind), st.error().Message());
    } else {
      Log().Debugf("no registered listener for demultiplex connection {}", String(kind));
    }
  }

  // Declared before bound_, whose initialiser asks it for the address. For a port-0 request bound_
  // holds the port the system chose, while asked_ keeps the 0.
  const std::shared_ptr<manet::Listener> Listener;
  const std::weak_ptr<ConnMgr> mgr_;
  const std::string asked_, bound_;
  const std::shared_ptr<connmgr::ConnectionGater> connGater_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  const ConnMgrOptions opts_;

  std::shared_mutex mx_;
  std::map<DemultiplexedConnType, std::shared_ptr<demultiplexedListener>> listeners_;  // guarded by mx_
  bool closing_ = false;                                                               // guarded by mx_

  std::mutex slotMu_;
  std::condition_variable slotCv_;
  int inFlight_ = 0;    // guarded by slotMu_
  bool ended_ = false;  // guarded by slotMu_

  std::once_flag closeOnce_;
  Status closeErr_;
  util::WaitGroup wg_;  // the accept thread and the classifications in flight
};

Result<Multiaddr> getTCPAddr(const Multiaddr& ma) {
  std::vector<Multiaddr> parts;
  for (const auto& c : ma.Components()) {
    parts.emplace_back(c);
    if (c.Code() == multiaddr::P_TCP) return Multiaddr::Join(parts);
  }
  return Error::New(fmt::format("invalid listen addr {}, need tcp address", ma.String()));
}

std::shared_ptr<ConnMgr> ConnMgr::New(bool enableReuseport, std::shared_ptr<connmgr::ConnectionGater> gater,
                                      std::shared_ptr<network::ResourceManager> rcmgr, ConnMgrOptions opts) {
  return std::make_shared<ConnMgr>(enableReuseport, std::move(gater), std::move(rcmgr), opts);
}

// A null resource manager is replaced here, so run uses rcmgr_ without a check. A null gater stays
// null, and run tests for it.
ConnMgr::ConnMgr(bool enableReuseport, std::shared_ptr<connmgr::ConnectionGater> gater,
                 std::shared_ptr<network::ResourceManager> rcmgr, ConnMgrOptions opts)
    : enableReuseport_(enableReuseport), connGater_(std::move(gater)),
      rcmgr_(rcmgr ? std::move(rcmgr) : network::NullResourceManager::Get()), opts_(opts) {}

ConnMgr::~ConnMgr() = default;

bool ConnMgr::useReuseport() const { return enableReuseport_ && ReuseportIsAvailable(); }

Result<std::shared_ptr<manet::Listener>> ConnMgr::maListen(const Multiaddr& laddr) {
  if (useReuseport()) return reuse_.Listen(laddr);
  return manet::ListenTCP(laddr);
}

Result<std::shared_ptr<manet::Conn>> ConnMgr::DialContext(const util::ContextPtr& ctx, const Multiaddr& raddr) {
  if (useReuseport()) return reuse_.DialContext(ctx, raddr);
  return manet::DialTCP(ctx, raddr);
}

Result<std::shared_ptr<manet::Listener>> ConnMgr::DemultiplexedListen(const Multiaddr& laddr,
                                                                      DemultiplexedConnType kind) {
  VTRY_ASSIGN(auto cut, getTCPAddr(laddr));
  const std::string asked = cut.String();
  // Held across the lookup and the bind, so two callers asking for one address cannot both open a
  // socket.
  std::unique_lock lock(mx_);
  if (auto it = listeners_.find(asked); it != listeners_.end()) {
    auto l = it->second->DemultiplexedListen(kind);
    if (l || l.error() != multiplexedListener::ErrClosing()) return l;
    // On its way out: its keys go now, and a new socket takes the address.
    const std::string bound = it->second->bound();
    listeners_.erase(asked);
    listeners_.erase(bound);
  }
  VTRY_ASSIGN(auto sock, maListen(cut));
  auto ml = std::make_shared<multiplexedListener>(std::move(sock), weak_from_this(), asked, connGater_, rcmgr_, opts_);
  auto l = ml->DemultiplexedListen(kind);
  if (!l) {  // cannot happen on a fresh listener; closed without the lock it takes
    lock.unlock();
    Status st = ml->Close();
    return st ? l.error() : Error::Join({l.error(), st.error()});
  }
  listeners_[asked] = ml;
  listeners_[ml->bound()] = ml;
  // Starts once the kind is registered, so the first connection already finds its listener.
  ml->Start();
  return l;
}

void ConnMgr::unregister(const multiplexedListener* ml, const std::string& asked, const std::string& bound) {
  std::lock_guard lock(mx_);
  for (const auto& key : {asked, bound}) {
    // A replacement may already hold the same key when an old listener finishes closing. Comparing
    // pointers keeps the old one from removing it.
    if (auto it = listeners_.find(key); it != listeners_.end() && it->second.get() == ml) listeners_.erase(it);
  }
}

}  // namespace p2p::tcpreuse
