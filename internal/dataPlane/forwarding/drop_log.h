// DropLog: the rate-limited debug line for packets that a stage of the data plane drops
// ("drop TUN packet" with reason, dst, next_hop, packet_len, peer_table_size). Each
// reason is logged at most once per second, whichever peer or stage it comes from;
// the rest are only counted. Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"

namespace vantle::dataplane::forwarding {

// Reasons named by the outbound path. Receive paths pass their own texts.
inline constexpr std::string_view kDropShortPacket = "short_packet";
inline constexpr std::string_view kDropNotIPv4 = "not_ipv4";
inline constexpr std::string_view kDropNoExitRoute = "no_exit_route";
inline constexpr std::string_view kDropPeerNotFound = "peer_not_found";
inline constexpr std::string_view kDropServiceWhitelist = "service_whitelist";
inline constexpr std::string_view kDropPeerChannelNotFound = "peer_channel_not_found";
inline constexpr std::string_view kDropFlowLimit = "flow_limit";
inline constexpr std::string_view kDropSendQueueFull = "send_queue_full";
inline constexpr std::string_view kDropPoolExhausted = "pool_exhausted";

class DropLog {
 public:
  explicit DropLog(util::Clock& clock = util::SystemClock()) : clock_(clock) {}

  // Counts the drop and logs it unless this reason was logged less than a second ago.
  void logTunDrop(std::string_view reason, std::string_view dst, std::string_view next_hop,
                  std::size_t packet_len, std::size_t peer_table_size = 0);

  // Drops of this reason so far (logged or not).
  uint64_t Count(std::string_view reason) const;

 private:
  struct Entry {
    util::MonoTime last_logged{};
    bool logged = false;
    uint64_t count = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  util::Clock& clock_;
  mutable std::mutex mu_;
  // A handful of fixed reasons.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> by_reason_;
};

}  // namespace vantle::dataplane::forwarding
