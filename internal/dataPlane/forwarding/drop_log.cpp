/*
 * Counts dropped packets per reason and writes a debug line for some of them. One mutex guards the
 * table that both methods use, and whether to log is decided inside the same locked section as the
 * count.
 */
#include "internal/dataPlane/forwarding/drop_log.h"

#include <fmt/format.h>

#include "internal/dataPlane/forwarding/outbound_constants.h"
#include "util/log_sink.h"

namespace vantle::dataplane::forwarding {

void DropLog::logTunDrop(std::string_view reason, std::string_view dst,
                         std::string_view next_hop, std::size_t packet_len,
                         std::size_t peer_table_size) {
  const util::MonoTime now = clock_.Now();
  {
    std::lock_guard lk(mu_);
    auto it = by_reason_.find(reason);
    if (it == by_reason_.end()) it = by_reason_.emplace(std::string(reason), Entry{}).first;
    Entry& e = it->second;
    // Counting comes before the period check, so suppressed drops still show up in Count. With a
    // one-second period, drops at 0.0, 0.4 and 1.0 s log twice and count three.
    ++e.count;
    if (e.logged && now - e.last_logged < kDropLogPeriod) return;
    e.logged = true;
    e.last_logged = now;
  }
  // The lock is already released here, so formatting and logging don't hold up other threads'
  // drops.
  const util::LogField fields[] = {
      {"module", "dataplane"},
      {"fn", "log_tun_drop"},
      {"reason", std::string(reason)},
      {"dst", std::string(dst)},
      {"next_hop", std::string(next_hop)},
      {"packet_len", fmt::format("{}", packet_len)},
      {"peer_table_size", fmt::format("{}", peer_table_size)},
  };
  util::Log(util::LogLevel::Debug, "dataplane", "drop TUN packet", fields);
}

uint64_t DropLog::Count(std::string_view reason) const {
  std::lock_guard lk(mu_);
  auto it = by_reason_.find(reason);
  return it == by_reason_.end() ? 0 : it->second.count;
}

}  // namespace vantle::dataplane::forwarding
