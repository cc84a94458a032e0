// The upgraded listener: one accept task takes raw connections, gates and admits
// them, and starts an upgrade job per connection on the blocking pool; an upgraded
// connection goes straight to a waiting AcceptAsync, or else waits for Accept (its
// job with it), at most the accept timeout after its upgrade began. The accept task
// pauses while AcceptThreshold connections wait for Accept, and while
// MaxConcurrentUpgrades upgrades run; a connection from an address that already has
// MaxUpgradesPerAddr upgrades running is closed at once. A pending AcceptAsync holds
// no thread.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <thread>

#include "util/completion.h"
#include "util/wait_group.h"
#include "p2pstack/p2p/net/upgrader/upgrader_impl.h"

namespace p2p::upgrader {

using vantle::util::ContextPtr;
using vantle::util::Duration;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

void Threshold::Acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  ++count_;
}

void Threshold::Release() {
  std::lock_guard<std::mutex> lk(mu_);
  if (count_ == 0) {
    std::fprintf(stderr, "BUG: upgrader: negative count\n");
    std::abort();
  }
  if (count_ == threshold_) cond_.notify_all();
  --count_;
}

void Threshold::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cond_.wait(lk, [&] { return count_ < threshold_; });
}

int64_t Threshold::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

namespace {

constexpr Duration kFirstPause = std::chrono::milliseconds(1);

// The IP address of "host:port" or "[v6]:port".
std::string HostOf(const std::string& addr) {
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Upgrades in flight per remote address.
class AddrShares {
 public:
  explicit AddrShares(int limit) : limit_(limit) {}
  bool Acquire(const std::string& host) {
    std::lock_guard<std::mutex> lk(mu_);
    int& n = counts_[host];
    if (n >= limit_) return false;
    ++n;
    return true;
  }
  void Release(const std::string& host) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = counts_.find(host);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  const int limit_;
  std::mutex mu_;
  std::unordered_map<std::string, int> counts_;
};
constexpr Duration kMaxPause = std::chrono::seconds(1);

// Counts the upgrades in flight; Acquire waits for a free slot or the context's end.
class UpgradeSlots {
 public:
  explicit UpgradeSlots(int limit) : free_(limit) {}
  bool Acquire(const ContextPtr& ctx) {
    vantle::util::ScopedDoneCallback wake(ctx, &UpgradeSlots::Wake, this);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx->Done(); });
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  static void Wake(void* self) {
    auto* s = static_cast<UpgradeSlots*>(self);
    std::lock_guard<std::mutex> lk(s->mu_);
    s->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

class UpgradedListener final : public transport::Listener,
                               public std::enable_shared_from_this<UpgradedListener> {
 public:
  UpgradedListener(std::shared_ptr<UpgraderImpl> u, std::shared_ptr<transport::Transport> t,
                   std::shared_ptr<manet::Listener> raw)
      : raw_(std::move(raw)),
        transport_(std::move(t)),
        upgrader_(std::move(u)),
        rcmgr_(upgrader_->rcmgr),
        threshold_(upgrader_->settings.AcceptThreshold),
        slots_(upgrader_->settings.MaxConcurrentUpgrades),
        addrShares_(upgrader_->settings.MaxUpgradesPerAddr) {
    std::tie(ctx_, cancel_) = vantle::util::WithCancel(vantle::util::Background());
  }

  void Start() {
    // Its own thread, which holds the listener until the task has ended; Close
    // waits for that, so nothing is left to join.
    std::thread([self = shared_from_this()] { self->HandleIncoming(); }).detach();
  }

  Result<std::shared_ptr<transport::CapableConn>> Accept() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto c = TakeReadyLocked(lk)) return c;
      if (ended_) return EndErrorLocked();
      cv_.wait(lk);
    }
  }

  void AcceptAsync(const ContextPtr& ctx, vantle::util::JobTarget& target, AcceptDone done) override {
    auto a = vantle::util::Completion<std::shared_ptr<transport::CapableConn>>::New(target, std::move(done));
    if (ctx && ctx->Done()) {
      a->Complete(ctx->Err());
      return;
    }
    {
      std::unique_lock lk(mu_);
      if (auto c = TakeReadyLocked(lk)) {
        a->Complete(std::move(c));
        return;
      }
      if (ended_) {
        a->Complete(EndErrorLocked());
        return;
      }
      accepters_.Push(a);
    }
    a->EndWith(ctx);
  }

  manet::NetAddr Addr() const override { return raw_->Addr(); }
  multiaddr::Multiaddr Multiaddr() const override { return raw_->Multiaddr(); }

  // Waits until the accept task has ended: every upgrade has finished, and the
  // connections nobody accepted are closed.
  Status Close() override {
    Status st = raw_->Close();
    cancel_();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return st;
  }

  std::string String() const {
    std::string text = TransportText(transport_.get());
    if (!text.empty()) return fmt::format("<stream.Listener[{}] {}>", text, Multiaddr().String());
    return fmt::format("<stream.Listener {}>", Multiaddr().String());
  }

 private:
  // An upgraded connection waiting for Accept; its upgrade job waits until taken.
  struct Ready {
    std::shared_ptr<transport::CapableConn> conn;
    bool taken = false;
  };
  // The oldest waiting connection whose remote has not gone meanwhile, or null.
  std::shared_ptr<transport::CapableConn> TakeReadyLocked(std::unique_lock<std::mutex>& lk) {
    while (!ready_.empty()) {
      std::shared_ptr<Ready> r = std::move(ready_.front());
      ready_.pop_front();
      r->taken = true;
      cv_.notify_all();
      lk.unlock();
      const bool gone = r->conn->IsClosed();
      lk.lock();
      if (!gone) return r->conn;
    }
    return nullptr;
  }
  Error EndErrorLocked() const {
    if (err_.Message().find("use of closed network connection") != std::string::npos) {
      return transport::ErrListenerClosed;
    }
    return err_;
  }
  // Hands `c` to a waiting AcceptAsync, or else waits (at most until `ctx` ends) for
  // an Accept to take it; false when nobody did.
  bool HandOver(const std::shared_ptr<transport::CapableConn>& c, const ContextPtr& ctx);
  void End();
  void HandleIncoming();
  void Pause(Duration& pause, vantle::util::MonoTime& last);
  void StartUpgrade(std::shared_ptr<manet::Conn> conn, std::shared_ptr<network::ConnManagementScope> scope);
  void RunUpgrade(const std::shared_ptr<manet::Conn>& conn,
                  const std::shared_ptr<network::ConnManagementScope>& scope, const std::string& host);
  const Settings& settings() const { return upgrader_->settings; }

  const std::shared_ptr<manet::Listener> raw_;
  const std::shared_ptr<transport::Transport> transport_;
  const std::shared_ptr<UpgraderImpl> upgrader_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  std::mutex mu_;
  std::condition_variable cv_;  // a connection waits or was taken, or the task ended
  std::deque<std::shared_ptr<Ready>> ready_;  // guarded by mu_
  vantle::util::CompletionQueue<std::shared_ptr<transport::CapableConn>> accepters_;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_; set once the accept task has ended
  Error err_;  // written by the accept task before ended_ is set
  Threshold threshold_;
  UpgradeSlots slots_;
  AddrShares addrShares_;
  ContextPtr ctx_;
  vantle::util::CancelFunc cancel_;
  vantle::util::WaitGroup upgrades_;  // upgrade jobs in flight
};

void UpgradedListener::Pause(Duration& pause, vantle::util::MonoTime& last) {
  vantle::util::Clock& clock = settings().Clock ? *settings().Clock : vantle::util::SystemClock();
  const auto now = clock.Now();
  if (pause == Duration::zero() || now - last > 5 * pause) {
    pause = kFirstPause;
  } else {
    pause = std::min(2 * pause, kMaxPause);
  }
  last = now;
  if (settings().Sleep) {
    settings().Sleep(ctx_, pause);
  } else {
    ctx_->Wait(std::chrono::steady_clock::now() + pause);
  }
}

void UpgradedListener::HandleIncoming() {
  Duration pause = Duration::zero();
  vantle::util::MonoTime last{};
  while (!ctx_->Done()) {
    auto accepted = raw_->Accept();
    if (!accepted) {
      if (accepted.error().Temporary()) {
        Log().Infof("temporary accept error: {}", accepted.error().Message());
        Pause(pause, last);
        continue;
      }
      err_ = accepted.error();
      break;
    }
    pause = Duration::zero();
    std::shared_ptr<manet::Conn> conn = std::move(*accepted);

    std::shared_ptr<network::ConnManagementScope> scope;
    if (auto* own = dynamic_cast<transport::RawConnScoper*>(conn.get())) scope = own->Scope();
    if (!scope) {
      if (upgrader_->connGater && !upgrader_->connGater->InterceptAccept(RawAddrs(*conn))) {
        Log().Debugf("gater blocked incoming connection on local addr {} from {}", conn->LocalMultiaddr().String(),
                     conn->RemoteMultiaddr().String());
        if (Status st = conn->Close(); !st) {
          Log().Warnf("failed to close incoming connection rejected by gater: {}", st.error().Message());
        }
        continue;
      }
      auto opened = rcmgr_->OpenConnection(network::Direction::Inbound, true, conn->RemoteMultiaddr());
      if (!opened) {
        vantle::util::LogField fields[] = {{"error", opened.error().Message()}};
        vantle::util::Log(vantle::util::LogLevel::Debug, Log().subsystem(),
                          "resource manager blocked accept of new connection", fields);
        if (Status st = conn->Close(); !st) {
          Log().Warnf("failed to open incoming connection. Rejected by resource manager: {}",
                      st.error().Message());
        }
        continue;
      }
      scope = std::move(*opened);
    }

    const std::string host = HostOf(conn->RemoteAddr().Address);
    if (!addrShares_.Acquire(host)) {
      Log().Debugf("too many upgrades in flight from {}: closing {}", host, conn->RemoteMultiaddr().String());
      (void)conn->Close();
      scope->Done();
      continue;
    }
    threshold_.Wait();
    if (!slots_.Acquire(ctx_)) {
      addrShares_.Release(host);
      (void)conn->Close();
      scope->Done();
      break;
    }
    Log().Debugf("listener {} got connection: {} <---> {}", String(), conn->LocalMultiaddr().String(),
                 conn->RemoteMultiaddr().String());
    StartUpgrade(std::move(conn), std::move(scope));
  }

  (void)raw_->Close();
  // Ended by Close before the raw listener reported it: the listener is closed.
  if (!err_) err_ = transport::ErrListenerClosed;
  upgrades_.Wait();
  End();
}

void UpgradedListener::End() {
  std::vector<std::shared_ptr<vantle::util::Completion<std::shared_ptr<transport::CapableConn>>>> waiting;
  Error err;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    waiting = accepters_.ClaimAll();
    err = EndErrorLocked();
    cv_.notify_all();
  }
  for (auto& a : waiting) a->Finish(err);
}

bool UpgradedListener::HandOver(const std::shared_ptr<transport::CapableConn>& c, const ContextPtr& ctx) {
  auto entry = std::make_shared<Ready>(Ready{c});
  {
    std::lock_guard lk(mu_);
    if (auto a = accepters_.ClaimNext()) {
      a->Finish(c);
      return true;
    }
    ready_.push_back(entry);
    cv_.notify_all();
  }
  vantle::util::ScopedDoneCallback wake(
      ctx,
      [](void* p) {
        auto* self = static_cast<UpgradedListener*>(p);
        std::lock_guard lk(self->mu_);
        self->cv_.notify_all();
      },
      this);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return entry->taken || ctx->Done(); });
  if (entry->taken) return true;
  ready_.erase(std::find(ready_.begin(), ready_.end(), entry));
  return false;
}

void UpgradedListener::StartUpgrade(std::shared_ptr<manet::Conn> conn,
                                    std::shared_ptr<network::ConnManagementScope> scope) {
  upgrades_.Add(1);
  vantle::util::BlockingPool& pool = settings().Pool ? *settings().Pool : vantle::util::DefaultBlockingPool();
  const std::string host = HostOf(conn->RemoteAddr().Address);
  Status submitted = pool.Submit([self = shared_from_this(), conn, scope, host] {
    self->RunUpgrade(conn, scope, host);
    self->upgrades_.Done();
  });
  if (!submitted) {
    // No thread to upgrade on: this connection fails, the listener goes on.
    Log().Debugf("accept upgrade error: {} ({} <--> {})", submitted.error().Message(),
                 conn->LocalMultiaddr().String(), conn->RemoteMultiaddr().String());
    (void)conn->Close();
    scope->Done();
    slots_.Release();
    addrShares_.Release(host);
    upgrades_.Done();
  }
}

void UpgradedListener::RunUpgrade(const std::shared_ptr<manet::Conn>& conn,
                                  const std::shared_ptr<network::ConnManagementScope>& scope,
                                  const std::string& host) {
  auto [ctx, cancel] = vantle::util::WithTimeout(ctx_, settings().AcceptTimeout);
  auto upgraded = upgrader_->Upgrade(ctx, transport_, conn, network::Direction::Inbound, {}, scope);
  slots_.Release();
  addrShares_.Release(host);
  if (!upgraded) {
    Log().Debugf("accept upgrade error: {} ({} <--> {})", upgraded.error().Message(),
                 conn->LocalMultiaddr().String(), conn->RemoteMultiaddr().String());
    cancel();
    return;
  }
  std::shared_ptr<transport::CapableConn> c = std::move(*upgraded);
  threshold_.Acquire();  // counted before it is logged, so the log shows it waiting
  auto* text = dynamic_cast<Describer*>(c.get());
  Log().Debugf("listener {} accepted connection: {}", String(), text ? text->String() : std::string());
  if (!HandOver(c, ctx)) {
    if (!ctx_->Done()) Log().Warnf("listener dropped connection due to slow accept");
    (void)c->CloseWithError(network::kConnAcceptQueueFull);
  }
  threshold_.Release();
  cancel();
}

}  // namespace

std::shared_ptr<transport::Listener> UpgraderImpl::UpgradeListener(std::shared_ptr<transport::Transport> t,
                                                                   std::shared_ptr<manet::Listener> raw) {
  auto l = std::make_shared<UpgradedListener>(shared_from_this(), std::move(t), std::move(raw));
  l->Start();
  return l;
}

}  // namespace p2p::upgrader
