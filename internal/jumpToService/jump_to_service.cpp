#include "internal/jumpToService/jump_to_service.h"

#include <map>
#include <mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/logger/logger.h"

namespace vantle::jumptoservice {
namespace {

struct Proxies {
  std::mutex mu;
  EntrySource source;
  util::ContextPtr ctx;
  std::shared_ptr<controlplane::UserspaceTUN> stack;
  std::shared_ptr<util::WaitGroup> wg;
  std::map<std::string, util::CancelFunc> running;
};

Proxies& State() {
  static auto* s = new Proxies;  // reached by plane tasks until exit
  return *s;
}

logger::Entry Log() { return logger::With({{"module", "jumptoservice"}}); }

void StartLocked(Proxies& s, const std::string& port) {
  if (port.empty() || port == "none") return;
  if (!s.stack) {
    Log().Warn("Skip starting TCP proxy before jump-to-service is initialized");
    return;
  }
  if (s.running.contains(port)) return;
  auto [child, cancel] = util::WithCancel(s.ctx);
  s.running.emplace(port, cancel);
  s.wg->Add(1);
  std::thread([stack = s.stack, wg = s.wg, child = child, port] {
    stack->StartTCPProxy(child, *wg, port);
  }).detach();
  Log().Infof("started TCP proxy on port {}", port);
}

}  // namespace

void SetEntrySource(EntrySource source) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.source = std::move(source);
}

util::Status EnableJumpToService(const util::ContextPtr& ctx, std::shared_ptr<controlplane::UserspaceTUN> stack,
                                 std::shared_ptr<util::WaitGroup> wg) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  for (auto& [port, cancel] : s.running) cancel();
  s.running.clear();
  s.ctx = ctx;
  s.stack = std::move(stack);
  s.wg = std::move(wg);
  if (!s.source) return util::Error::New("jump-to-service entries are not set up");
  auto ports = s.source();
  if (!ports) return ports.error();
  const auto cfg = config::VANTLEAGENTCFG();
  for (const auto& port : *ports) {
    if (port == cfg.MgmtPortHttp || port == cfg.MgmtPortHttps) continue;
    StartLocked(s, port);
  }
  return {};
}

void StartProxy(std::string_view port) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  StartLocked(s, std::string(port));
}

std::vector<std::string> ProxyPorts() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  std::vector<std::string> out;
  for (auto& [port, cancel] : s.running) out.push_back(port);
  return out;
}

}  // namespace vantle::jumptoservice
