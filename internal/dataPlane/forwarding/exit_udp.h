// UDPRelay: the exit node's UDP flows. One connected, non-blocking UDP socket per flow
// (peer, client address and port, destination address and port) carries the client's
// datagrams; what the destination sends back becomes an IPv4/UDP packet for the
// client. Internal to the exit node; thread safety as ExitNode's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/dataPlane/forwarding/exit_context.h"
#include "internal/dataPlane/forwarding/exit_parse.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

inline constexpr std::size_t kExitUDPFlowsTotal = 16384;
inline constexpr std::size_t kExitUDPQueuePayloads = 4096;
inline constexpr std::size_t kExitUDPQueueBytes = 1 << 20;
inline constexpr int kExitUDPSocketBuffer = 4 << 20;
inline constexpr std::size_t kExitUDPReadBuffer = 65535;
inline constexpr auto kExitUDPReadIdle = std::chrono::seconds(30);  // one idle check
inline constexpr auto kExitUDPIdleEnd = std::chrono::seconds(60);   // idle past this: ends
inline constexpr auto kExitUDPSweepEvery = std::chrono::seconds(30);
inline constexpr auto kExitUDPSweepIdle = std::chrono::seconds(120);
inline constexpr std::size_t kExitUDPShards = 64;

using UDPFlowKey = ExitFlowKey;
using UDPFlowKeyHash = ExitFlowKeyHash;

struct UDPFlow;

class UDPRelay {
 public:
  explicit UDPRelay(ExitContext& ctx);
  ~UDPRelay();
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  // A datagram whose source is the peer's; `tunnel_network` is that of the plane that
  // handed it over (the policy refuses it).
  void handleUDPPacket(const ExitUDPDatagram& d, const std::string& peer,
                       const std::optional<platform::IPNet>& tunnel_network);

  // The flow whose socket has this local port, for the ICMP relay.
  std::optional<UDPFlowKey> GetByLocalPort(uint16_t local_port) const;
  uint16_t LocalPortOf(const UDPFlowKey& key) const;
  std::size_t FlowCount() const;
  void SweepAt(util::MonoTime now);

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<UDPFlowKey, std::shared_ptr<UDPFlow>, UDPFlowKeyHash> entries;
  };
  Shard& ShardOf(const UDPFlowKey& key);
  void Create(const std::shared_ptr<UDPFlow>& flow, uint8_t ttl);
  void OnReady(const std::shared_ptr<UDPFlow>& flow, uint32_t events);
  void DrainReads(const std::shared_ptr<UDPFlow>& flow);
  void IdleCheck(const std::shared_ptr<UDPFlow>& flow);
  // Takes the flow out of the tables (if they still hold it) and closes it.
  void Remove(const std::shared_ptr<UDPFlow>& flow, const char* why);
  void Close(UDPFlow& flow);
  void Enqueue(UDPFlow& flow, std::span<const uint8_t> payload);
  void Flush(UDPFlow& flow);  // flow.mu held

  ExitContext& ctx_;
  std::array<Shard, kExitUDPShards> shards_;
  mutable std::mutex index_mu_;  // after a shard's lock when both are held
  std::unordered_map<uint16_t, std::shared_ptr<UDPFlow>> by_local_port_;  // guarded by index_mu_
  std::unordered_map<std::string, std::size_t> per_peer_;                 // guarded by index_mu_
  std::size_t total_ = 0;                                                 // guarded by index_mu_
  std::vector<uint8_t> read_buf_;  // the loop thread's
  util::Timer sweep_;
};

}  // namespace vantle::dataplane::forwarding
