// ICMPRelay: the exit node's ICMP. One raw ICMP socket for the process (opened on the
// first ICMP packet a peer sends) carries peers' messages with their time to live;
// echo requests get an identifier of the exit's own, so requests of different peers
// never collide, and their replies, and the errors routers return about them, go back
// to the client with its identifier restored. Errors about the UDP flows are matched
// to their flow by its socket's local port. Internal to the exit node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/exit_context.h"
#include "internal/dataPlane/forwarding/exit_parse.h"
#include "internal/dataPlane/forwarding/exit_udp.h"
#include "util/fd.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

inline constexpr auto kICMPExpireEvery = std::chrono::seconds(5);
inline constexpr auto kICMPRequestLife = std::chrono::seconds(10);
inline constexpr std::size_t kICMPPendingPerPeer = 1024;
inline constexpr std::size_t kICMPPendingTotal = 16384;
inline constexpr std::size_t kICMPReadBuffer = 1500;  // of the message, after its IPv4 header
inline constexpr uint8_t kICMPDefaultTTL = 64;

class ICMPRelay {
 public:
  ICMPRelay(ExitContext& ctx, UDPRelay& udp);
  ~ICMPRelay();
  ICMPRelay(const ICMPRelay&) = delete;
  ICMPRelay& operator=(const ICMPRelay&) = delete;

  // A peer's ICMP message whose source is the peer's.
  void handleICMPPacket(const ExitICMPRequest& r, const std::string& peer,
                        const std::optional<platform::IPNet>& tunnel_network);
  // A message the raw socket read (its IPv4 header stripped).
  void processICMPReply(const HostICMPMessage& m);
  void ExpireAt(util::MonoTime now);
  std::size_t PendingCount() const;
  bool SocketOpen() const;

 private:
  struct EchoKey {
    std::string peer;
    uint32_t client = 0, dst = 0;
    uint16_t id = 0;
    friend bool operator==(const EchoKey&, const EchoKey&) = default;
  };
  struct EchoKeyHash {
    std::size_t operator()(const EchoKey& k) const;
  };
  // One client's echo session (peer, client, destination, identifier) and the
  // identifier the exit sends it under.
  struct Binding {
    EchoKey key;
    util::MonoTime last_used{};
    std::size_t pending = 0;
  };
  struct Answer {  // where an answer about a request goes
    std::string peer;
    uint32_t client = 0, dst = 0;
    uint16_t id = 0;
  };

  void initGlobalICMPConn();
  void sendICMPWithTTL(uint32_t dst, std::span<const uint8_t> message, int ttl);
  void globalICMPReceiveLoop();
  bool Remember(const std::string& peer, uint32_t client, uint32_t dst, uint16_t id, uint16_t seq,
                uint16_t& exit_id);
  std::optional<Answer> Lookup(uint16_t exit_id, uint16_t seq) const;
  void Forget(uint16_t exit_id, uint16_t seq);
  void handleICMPEchoReply(const HostICMPMessage& m);
  void handleICMPError(const HostICMPMessage& m);
  void handleICMPErrorForICMP(const HostICMPMessage& m, const ICMPErrorView& v);
  void handleICMPErrorForUDP(const HostICMPMessage& m, const ICMPErrorView& v);

  ExitContext& ctx_;
  UDPRelay& udp_;

  mutable std::shared_mutex mu_;  // the request tables; never held while sending
  std::unordered_map<EchoKey, uint16_t, EchoKeyHash> ids_;           // guarded by mu_
  std::unordered_map<uint16_t, Binding> bindings_;                    // guarded by mu_
  std::unordered_map<uint32_t, util::MonoTime> pending_;              // (exit id, seq), guarded by mu_
  std::unordered_map<std::string, std::size_t> pending_per_peer_;     // guarded by mu_
  uint16_t next_id_ = 1;                                              // guarded by mu_

  std::once_flag open_once_;
  util::UniqueFd sock_;  // set once inside open_once_
  uint64_t watch_ = 0;
  std::mutex icmpSendMu;  // serialises the time to live and the send that uses it
  std::vector<uint8_t> read_buf_;  // the loop thread's
  util::Timer expire_;
};

}  // namespace vantle::dataplane::forwarding
