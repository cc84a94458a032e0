// What the exit node's relays share: the I/O loop, the timers, the drop log, the
// settings and the way to the running plane. Internal to the exit node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/exit_guard.h"
#include "internal/dataPlane/forwarding/exit_loop.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "util/log_sink.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

inline const util::Logger& ExitLog() {
  static const util::Logger log("dataplane");
  return log;
}

// A UDP flow's or TCP connection's key: the peer is part of it, so one peer's packets
// never reach another's flow.
struct ExitFlowKey {
  std::string peer;
  uint32_t client = 0;
  uint16_t client_port = 0;
  uint32_t dst = 0;
  uint16_t dst_port = 0;
  friend bool operator==(const ExitFlowKey&, const ExitFlowKey&) = default;
};
struct ExitFlowKeyHash {
  std::size_t operator()(const ExitFlowKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.peer);
    const uint64_t a = uint64_t{k.client} << 32 | k.dst;
    const uint64_t b = uint64_t{k.client_port} << 16 | k.dst_port;
    h ^= std::hash<uint64_t>{}(a) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(b) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

struct ExitContext {
  ExitContext(util::TimerService& t, std::function<std::shared_ptr<ExitPlane>()> running,
              std::function<std::vector<uint32_t>()> hosts)
      : timers(t), clock(t.clock()), drops(t.clock()), current_running_(std::move(running)),
        host_addresses_(std::move(hosts)), settings_(std::make_shared<const ExitSettings>()) {}

  util::TimerService& timers;
  util::Clock& clock;
  ExitLoop loop;
  DropLog drops;

  std::shared_ptr<const ExitSettings> Settings() const {
    std::lock_guard lk(mu_);
    return settings_;
  }
  void SetSettings(ExitSettings s) {
    auto p = std::make_shared<const ExitSettings>(std::move(s));
    std::lock_guard lk(mu_);
    settings_ = std::move(p);
  }
  void SetCurrentRunning(std::function<std::shared_ptr<ExitPlane>()> f) {
    std::lock_guard lk(mu_);
    current_running_ = std::move(f);
  }

  // Whether the policy refuses `dst` for a packet from a plane with this tunnel network.
  bool Refuses(uint32_t dst, const std::optional<platform::IPNet>& tunnel_network) {
    auto settings = Settings();
    auto hosts = HostAddresses();
    return ExitRefuses(dst, {.tunnel_network = tunnel_network,
                             .allow_subnets = settings->allow_subnets,
                             .host_addresses = *hosts});
  }

  // Hands a packet for `peer` to the plane running now; with none it is dropped.
  void Reply(const std::string& peer, std::vector<uint8_t> packet) {
    std::shared_ptr<ExitPlane> plane = Running();
    if (!plane) {
      drops.logTunDrop(kDropExitNoPlane, "", peer, packet.size());
      return;
    }
    plane->SendToPeer(peer, std::move(packet));
  }
  // The same for packets that travel as one batch.
  void ReplyBatch(const std::string& peer, std::vector<std::vector<uint8_t>> packets) {
    std::shared_ptr<ExitPlane> plane = Running();
    if (!plane) {
      for (const auto& p : packets) drops.logTunDrop(kDropExitNoPlane, "", peer, p.size());
      return;
    }
    plane->SendBatchToPeer(peer, std::move(packets));
  }

 private:
  std::shared_ptr<ExitPlane> Running() {
    std::function<std::shared_ptr<ExitPlane>()> running;
    {
      std::lock_guard lk(mu_);
      running = current_running_;
    }
    return running ? running() : nullptr;
  }
  std::shared_ptr<const std::vector<uint32_t>> HostAddresses() {
    std::lock_guard lk(mu_);
    const util::MonoTime now = clock.Now();
    if (!hosts_ || now - hosts_read_ >= std::chrono::seconds(1)) {
      hosts_ = std::make_shared<const std::vector<uint32_t>>(host_addresses_ ? host_addresses_()
                                                                             : ReadHostAddresses());
      hosts_read_ = now;
    }
    return hosts_;
  }

  mutable std::mutex mu_;
  std::function<std::shared_ptr<ExitPlane>()> current_running_;  // guarded by mu_
  std::function<std::vector<uint32_t>()> host_addresses_;
  std::shared_ptr<const ExitSettings> settings_;                 // guarded by mu_
  std::shared_ptr<const std::vector<uint32_t>> hosts_;           // guarded by mu_
  util::MonoTime hosts_read_{};                                  // guarded by mu_
};

}  // namespace vantle::dataplane::forwarding
