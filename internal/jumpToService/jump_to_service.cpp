/*
 * Keeps one process-wide table of TCP proxies by port and runs each on a detached thread. Enabling
 * stores the plane that later starts use, cancels the earlier proxies, then loads the entries and
 * starts them one by one. An entry leaves the table when its proxy is stopped, replaced by a new
 * plane or ends by itself.
 */
#include "internal/jumpToService/jump_to_service.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/webServer/server.h"

namespace vantle::jumptoservice {
namespace {

struct Proxy {
  util::CancelFunc cancel;
  std::uint64_t generation = 0;  // tells a proxy's own entry from a later one's
};

struct Proxies {
  std::mutex mu;
  Loader loader;
  util::ContextPtr ctx;
  std::shared_ptr<ProxyStack> stack;
  std::shared_ptr<util::WaitGroup> wg;
  std::map<std::string, Proxy> running;
  std::uint64_t generation = 0;
};

Proxies& State() {
  static auto* s = new Proxies;  // reached by proxy tasks until exit
  return *s;
}

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "jump_to_service"}, {"fn", std::string(fn)}}); }

// The control plane's stack as the manager runs it.
class TunStack final : public ProxyStack {
 public:
  explicit TunStack(std::shared_ptr<controlplane::UserspaceTUN> tun) : tun_(std::move(tun)) {}
  void StartTCPProxy(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string_view port,
                     const ProxyTarget& target) override {
    tun_->StartTCPProxy(ctx, wg, port, target.unixSocket);
  }

 private:
  std::shared_ptr<controlplane::UserspaceTUN> tun_;
};

// The proxy's entry leaves the table when its task ends, unless a later start took
// the port over in between.
void Forget(const std::string& port, std::uint64_t generation) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  auto it = s.running.find(port);
  // Suppose port 2222 ran as generation 1, was stopped and started again as 2: when the first task
  // ends late, the numbers differ and the new entry stays.
  if (it != s.running.end() && it->second.generation == generation) s.running.erase(it);
}

// The caller holds s.mu. A task that fails at once therefore waits in Forget until its entry is in
// the table and its start is logged.
void StartLocked(Proxies& s, const std::string& port) {
  if (port.empty() || port == "none") return;
  if (!s.stack) {
    Log("start_proxy").WithFields({{"port", port}}).Warn("Skip starting TCP proxy before jump-to-service is initialized");
    return;
  }
  if (s.running.contains(port)) return;
  // The child context ends with the plane's context or through its own cancel, so one proxy can
  // stop without the others.
  auto [child, cancel] = util::WithCancel(s.ctx);
  const std::uint64_t generation = ++s.generation;
  s.running.emplace(port, Proxy{cancel, generation});
  // Counted before the thread exists, so that a wait on the group cannot miss a proxy about to
  // start; the stack takes the count off when it returns.
  s.wg->Add(1);
  // A proxy lives as long as its plane: a thread of its own, which waits on the
  // listener's end without polling.
  std::thread([stack = s.stack, wg = s.wg, child = child, port, generation, target = TargetFor(port)] {
    // The thread holds its own shares of the stack and the wait group, so a newly enabled plane
    // does not free them under a running proxy.
    stack->StartTCPProxy(child, *wg, port, target);
    Forget(port, generation);
  }).detach();
  Log("start_proxy").Infof("started TCP proxy on port {}", port);
}

}  // namespace

void SetLoader(Loader loader) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.loader = std::move(loader);
}

ProxyTarget TargetFor(std::string_view port) {
  const auto cfg = config::VANTLEAGENTCFG();
  if (port == cfg.MgmtPortHttp) {
    return {config::VANTLEAGENTRUNPATH() + std::string(webserver::kControllerHTTPSocket)};
  }
  if (port == cfg.MgmtPortHttps) {
    return {config::VANTLEAGENTRUNPATH() + std::string(webserver::kControllerHTTPSSocket)};
  }
  return {};
}

util::Status EnableJumpToService(const util::ContextPtr& ctx, std::shared_ptr<controlplane::UserspaceTUN> stack,
                                 std::shared_ptr<util::WaitGroup> wg) {
  // A TunStack pointer converts to ProxyStack but not to UserspaceTUN, so this picks the overload
  // below and does not call itself.
  return EnableJumpToService(ctx, std::make_shared<TunStack>(std::move(stack)), std::move(wg));
}

util::Status EnableJumpToService(const util::ContextPtr& ctx, std::shared_ptr<ProxyStack> stack,
                                 std::shared_ptr<util::WaitGroup> wg) {
  auto& s = State();
  Loader loader;
  {
    std::lock_guard lk(s.mu);
    s.ctx = ctx;
    s.stack = std::move(stack);
    s.wg = std::move(wg);
    // The proxies of an earlier run of the plane.
    for (auto& [port, proxy] : s.running) proxy.cancel();
    // Cleared without waiting for the tasks to end, since StartLocked skips a port that is still
    // listed.
    s.running.clear();
    // Copied so that it can run after the lock is released.
    loader = s.loader;
  }
  if (!loader) return util::Error::New("LoadJumpToServiceConfigProvider not initialized");
  auto entries = loader();
  if (!entries) return entries.error();
  const auto cfg = config::VANTLEAGENTCFG();
  for (const auto& e : *entries) {
    if (e.Port == cfg.MgmtPortHttp || e.Port == cfg.MgmtPortHttps) continue;
    // StartProxy takes the lock itself, and the mutex is not recursive, so it must be free here.
    StartProxy(e.Port);
  }
  return {};
}

void StartProxy(std::string_view port) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  StartLocked(s, std::string(port));
}

void StopProxy(std::string_view port) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  auto it = s.running.find(std::string(port));
  if (it == s.running.end()) return;
  it->second.cancel();
  s.running.erase(it);
  Log("stop_proxy").Infof("stopped TCP proxy on port {}", port);
}

std::vector<std::string> ProxyPorts() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  std::vector<std::string> out;
  // The order is that of text, not of numbers: "18080" comes before "2222".
  for (auto& [port, proxy] : s.running) out.push_back(port);
  return out;
}

}  // namespace vantle::jumptoservice
