// Test helper: rewrites the configuration and the database as fast as it can, writing
// one byte to file descriptor 3 after each finished round, until it is killed (or after
// a bounded number of rounds). Run by daemon_test under its own VANTLE_AGENT_ROOT.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/database/tables.h"

namespace db = vantle::database;

int main() {
  constexpr int kProgressFd = 3;
  constexpr int kMaxRounds = 20000;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto handle = db::Database();
  if (!db::MigrateOnce<db::dataplane::PeerCfgDB>(*handle).ok()) return 2;
  std::vector<uint8_t> key(68, 7);
  for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < give_up; ++round) {
    std::string n = std::to_string(round);
    if (!vantle::config::SetProvisionKey("key-" + n).ok()) return 3;
    if (!vantle::config::SaveConfig("key-" + n, "host-" + n, round % 2 == 0, false, "0", "0", "0",
                                    "0")
             .ok()) {
      return 4;
    }
    if (!db::controlplane::SaveNodeCfg("cp-tun0", "100.64.0.2/10", "peer-" + n, key, "onprem").ok()) {
      return 5;
    }
    if (!db::controlplane::UpdateRelayAddrs({"/ip4/1.2.3.4/udp/" + n + "/quic-v1"}, std::nullopt, round)
             .ok()) {
      return 6;
    }
    db::dataplane::PeerCfgDB peer;
    peer.Id = "peer-" + n;
    peer.LAN = {"10.0.0.0/8", "192.168.0.0/16"};
    if (!db::Save(*handle, peer).ok()) return 7;
    if (::write(kProgressFd, "x", 1) != 1) return 8;
  }
  return 0;
}
