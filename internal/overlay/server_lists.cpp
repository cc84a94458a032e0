#include "internal/config/config.h"
#include "internal/overlay/overlay.h"

namespace vantle::overlay {

// Made once, from the configuration the daemon loaded at start; read without a lock.
const PeerTable& BootstrapNodeInfos() {
  static const PeerTable table = GenUsableAddress(config::VANTLEAGENTCFG().Overlay.BootstrapAddrs);
  return table;
}

const PeerTable& RelayNodeInfos() {
  static const PeerTable table = GenUsableAddress(config::VANTLEAGENTCFG().Overlay.RelayAddrs);
  return table;
}

std::vector<std::string> DefaultIdentificationRelayAddrs() {
  return config::VANTLEAGENTCFG().Overlay.IdentificationAddrs;
}

}  // namespace vantle::overlay
