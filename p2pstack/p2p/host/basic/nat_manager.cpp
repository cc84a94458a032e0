/*
 * One task owns the gateway from start to end: background discovers it, publishes it in nat_ and
 * in found_, subscribes to listen changes, and runs doSync at each wake-up until its context is
 * cancelled, when it unsubscribes and closes the gateway. doSync compares the ports of the current
 * listen addresses with tracked_ and requests only the difference. Other threads come in through
 * GetMapping, which puts the external IP and port in place of those in a listen address, and
 * through Generation, which shows when an answer may have changed.
 */
#include "p2pstack/p2p/host/basic/nat_manager.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "util/chan.h"
#include "util/go.h"
#include "util/wait_group.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/basic/host_log.h"

namespace p2p::basichost {

namespace util = vantle::util;
namespace platform = vantle::platform;
using multiaddr::Component;
using multiaddr::Multiaddr;

namespace {

// nat::NAT as the manager drives it.
class natMapper final : public PortMapper {
 public:
  explicit natMapper(std::unique_ptr<nat::NAT> n) : nat_(std::move(n)) {}
  util::Status AddMapping(const util::ContextPtr& ctx, std::string_view protocol, uint16_t port) override {
    return nat_->AddMapping(ctx, protocol, port);
  }
  util::Status Close() override { return nat_->Close(); }
  std::optional<External> GetMapping(std::string_view protocol, uint16_t port) override {
    auto m = nat_->GetMapping(protocol, port);
    if (!m) return std::nullopt;
    return External{m->Addr(), m->port};
  }
  util::Status RemoveMapping(const util::ContextPtr& ctx, std::string_view protocol, uint16_t port) override {
    return nat_->RemoveMapping(ctx, protocol, port);
  }
  std::optional<uint64_t> Generation() override { return nat_->Generation(); }

 private:
  std::unique_ptr<nat::NAT> nat_;
};

// The key carries no IP: listeners on the same protocol and port at different IPs share one entry,
// just as the gateway is asked by protocol and port alone.
struct entry {
  std::string protocol;  // "tcp" or "udp"
  uint16_t port = 0;
  friend auto operator<=>(const entry&, const entry&) = default;
};

platform::IPAddr ipOf(const Component& c) {
  auto raw = c.RawValue();
  return platform::IPAddr::FromBytes(raw.data(), raw.size());
}

// The value is two bytes, high byte first: 0x0F 0xA1 gives 15 * 256 + 161 = 4001. Any other length
// gives 0.
uint16_t portOf(const Component& c) {
  auto raw = c.RawValue();
  return raw.size() == 2 ? static_cast<uint16_t>(raw[0] << 8 | raw[1]) : 0;
}

bool isIP(const Component& c) { return c.Code() == multiaddr::P_IP4 || c.Code() == multiaddr::P_IP6; }
bool isPort(const Component& c) { return c.Code() == multiaddr::P_TCP || c.Code() == multiaddr::P_UDP; }
bool mappable(const platform::IPAddr& ip) { return ip.IsGlobalUnicast() || ip.IsUnspecified(); }

// The port a listen address asks to be mapped, if any.
std::optional<entry> entryFor(const Multiaddr& a) {
  auto comps = a.Components();
  // The order matters: the size check guards both indexes, and ipOf runs only on a component known
  // to be an IP. Whatever follows the port is ignored, so tcp 4001 with or without a ws after it
  // gives the same entry.
  if (comps.size() < 2 || !isIP(comps[0]) || !mappable(ipOf(comps[0])) || !isPort(comps[1])) return std::nullopt;
  return entry{std::string(comps[1].protocol().name), portOf(comps[1])};
}

Multiaddr join(const std::vector<Component>& comps, size_t from, size_t to) {
  std::vector<Multiaddr> parts;
  for (size_t i = from; i < to; ++i) parts.emplace_back(comps[i]);
  return Multiaddr::Join(parts);
}

class natManager final : public NATManager {
 public:
  natManager(network::Network& net, NATManagerOptions opts) : net_(net), opts_(std::move(opts)) {
    if (!opts_.timers) opts_.timers = &util::DefaultTimerService();
    if (!opts_.discover) {
      opts_.discover = [natOpts = opts_.nat](const util::ContextPtr& ctx) -> util::Result<std::unique_ptr<PortMapper>> {
        VTRY_ASSIGN(auto n, nat::DiscoverNAT(ctx, natOpts));
        return NATPortMapper(std::move(n));
      };
    }
    auto bundle = std::make_shared<network::NotifyBundle>();
    // The callback holds the channel, not the manager. Dropping a signal when the one slot is full
    // loses nothing, because the signal already waiting leads to a doSync that reads the whole
    // current address list.
    bundle->ListenF = [flag = syncFlag_](network::Network&, const Multiaddr&) { (void)flag->TrySend({}); };
    bundle->ListenCloseF = bundle->ListenF;
    notifiee_ = bundle;
    std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
    util::Go(ctx_, refCount_, util::TaskExit("", util::LogLevel::Debug, "basichost"),
             [this](const util::ContextPtr& c) { background(c); });
  }
  ~natManager() override { (void)Close(); }

  util::Status Close() override {
    // The task closes the gateway on its way out, so Wait covers that too. The destructor calls
    // this again after an explicit Close and then finds nothing to wait for. Calling it from the
    // task itself would wait forever.
    cancel_();
    refCount_.Wait();
    return {};
  }

  bool HasDiscoveredNAT() override {
    std::shared_lock lk(natMx_);
    return nat_ != nullptr;
  }

  std::optional<Multiaddr> GetMapping(const Multiaddr& addr) override;

  // 0 before a gateway is known; then one more than the gateway's, which only grows.
  std::optional<uint64_t> Generation() override {
    // The acquire pairs with the release store in background, so a non-null pointer leads to a
    // fully built gateway without taking natMx_. A gateway that reports 0 reads as 1 here, so
    // discovery alone already changes the number.
    PortMapper* m = found_.load(std::memory_order_acquire);
    if (!m) return 0;
    auto g = m->Generation();
    if (!g) return std::nullopt;
    return *g + 1;
  }

 private:
  void background(const util::ContextPtr& ctx);
  void doSync(const util::ContextPtr& ctx);

  network::Network& net_;
  NATManagerOptions opts_;
  std::shared_ptr<util::Chan<std::monostate>> syncFlag_ = std::make_shared<util::Chan<std::monostate>>(1);
  std::shared_ptr<network::Notifiee> notifiee_;
  std::shared_mutex natMx_;
  std::unique_ptr<PortMapper> nat_;
  std::atomic<PortMapper*> found_{nullptr};  // nat_ once stored; it stays until the manager goes
  std::map<entry, bool> tracked_;  // the task's alone; during a sync: still wanted
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  util::WaitGroup refCount_;
};

void natManager::background(const util::ContextPtr& ctx) {
  auto [dctx, dcancel] = util::WithTimeout(ctx, opts_.discoveryTimeout, *opts_.timers);
  auto found = opts_.discover(dctx);
  if (!found) {
    dcancel();
    hostLog().Infof("DiscoverNAT error: {}", found.error().Message());
    return;
  }
  {
    // Only this task writes nat_, so doSync reads it without the lock, and slow mapping requests
    // do not hold up GetMapping. The gateway must therefore accept calls from several threads at
    // once.
    std::unique_lock lk(natMx_);
    nat_ = std::move(*found);
    found_.store(nat_.get(), std::memory_order_release);
  }
  // Listen changes from before this are covered by the first synchronisation.
  net_.Notify(notifiee_);
  doSync(ctx);
  while (syncFlag_->Recv(ctx).ok()) doSync(ctx);
  net_.StopNotify(notifiee_);
  dcancel();
  // The lock keeps the closing apart from a running GetMapping. nat_ is closed but not reset,
  // since Generation may still follow found_ without a lock.
  std::unique_lock lk(natMx_);
  (void)nat_->Close();
}

void natManager::doSync(const util::ContextPtr& ctx) {
  // Mark and sweep: with tcp 4001 and udp 4001 tracked and listeners now on tcp 4001 and tcp 4002,
  // the first stays marked, udp 4001 is removed and tcp 4002 is added.
  for (auto& [e, wanted] : tracked_) wanted = false;
  std::vector<entry> added;
  for (const auto& a : net_.ListenAddresses()) {
    auto e = entryFor(a);
    if (!e) continue;
    if (auto it = tracked_.find(*e); it != tracked_.end()) {
      it->second = true;
    } else {
      added.push_back(*e);
    }
  }
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (it->second) {
      ++it;
      continue;
    }
    (void)nat_->RemoveMapping(ctx, it->first.protocol, it->first.port);
    it = tracked_.erase(it);
  }
  for (const auto& e : added) {
    if (auto st = nat_->AddMapping(ctx, e.protocol, e.port); !st.ok()) {
      hostLog().Errorf("failed to port-map {} port {}: {}", e.protocol, e.port, st.error().Message());
    }
    // Recorded even after a failed request, so the port's removal is still sent once nobody
    // listens on it. The value does not matter here, as the next sync clears it first.
    tracked_[e] = false;
  }
}

std::optional<Multiaddr> natManager::GetMapping(const Multiaddr& addr) {
  std::unique_lock lk(natMx_);
  if (!nat_) return std::nullopt;
  std::vector<Component> comps;
  comps.reserve(4);
  addr.ForEach([&](const Component& c) {
    comps.push_back(c);
    return true;
  });
  // The front ends with the first tcp or udp component; the rest follows it.
  size_t cut = comps.size();
  for (size_t i = 0; i < comps.size(); ++i) {
    if (isPort(comps[i])) {
      cut = i + 1;
      break;
    }
  }
  size_t ip = 0;
  if (ip < cut && comps[ip].Code() == multiaddr::P_IP6ZONE) ++ip;
  if (ip >= cut || !isIP(comps[ip])) return std::nullopt;
  // An IP followed by something else, such as a peer ID, is no error and just has no mapping. Two
  // IPs in a row pass this test and are logged below.
  if (ip + 1 < cut && !isPort(comps[ip + 1]) && !isIP(comps[ip + 1])) return std::nullopt;
  if (ip + 1 == cut) return std::nullopt;  // an IP without a port
  if (ip + 2 != cut || !isPort(comps[ip + 1])) {
    hostLog().Errorf("error parsing net multiaddr \"{}\": not a tcp or udp address", join(comps, 0, cut).String());
    return std::nullopt;
  }
  const auto listenIP = ipOf(comps[ip]);
  if (!mappable(listenIP)) return std::nullopt;
  const std::string_view proto = comps[ip + 1].protocol().name;
  auto mapped = nat_->GetMapping(proto, portOf(comps[ip + 1]));
  if (!mapped) return std::nullopt;

  // From the raw values: no text round trip.
  auto ipc = Component::FromRaw(mapped->ip.is4() ? multiaddr::P_IP4 : multiaddr::P_IP6,
                                ByteView(mapped->ip.data(), mapped->ip.size()));
  const uint8_t port[2] = {static_cast<uint8_t>(mapped->port >> 8), static_cast<uint8_t>(mapped->port)};
  auto portc = Component::FromRaw(comps[ip + 1].Code(), ByteView(port, 2));
  if (!ipc || !portc) {
    hostLog().Errorf("mapped addr can't be turned into a multiaddr \"{}:{}\": {}", mapped->ip.String(), mapped->port,
                 (!ipc ? ipc.error() : portc.error()).Message());
    return std::nullopt;
  }
  // The result starts afresh from the external IP, so a leading zone is dropped. An unspecified
  // IPv4 with tcp 4001 and ws, mapped at port 1024, becomes the external IP with tcp 1024 and ws.
  Multiaddr out = Multiaddr(*ipc).Encapsulate(Multiaddr(*portc));
  for (size_t i = cut; i < comps.size(); ++i) out = out.Encapsulate(Multiaddr(comps[i]));
  return out;
}

}  // namespace

std::unique_ptr<PortMapper> NATPortMapper(std::unique_ptr<nat::NAT> n) {
  return std::make_unique<natMapper>(std::move(n));
}

std::unique_ptr<NATManager> NewNATManager(network::Network& net, NATManagerOptions opts) {
  return std::make_unique<natManager>(net, std::move(opts));
}

std::function<std::unique_ptr<NATManager>(network::Network&)> NATManagerConstructor(NATManagerOptions opts) {
  // Each call copies the options, so one constructor can serve several networks.
  return [opts = std::move(opts)](network::Network& net) { return NewNATManager(net, opts); };
}

}  // namespace p2p::basichost
