// p2p-testnode agent: one agent's data plane under its own VANTLE_AGENT_ROOT, enabled
// and disabled through the daemon's lifecycle, for tests that run agents in network
// namespaces.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/p2p-testnode/commands.h"
#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/network/network.h"

namespace p2ptestnode {

namespace {

namespace cfg = vantle::dataplane::cfg;
namespace dp = vantle::dataplane::dataplane;
namespace util = vantle::util;

constexpr const char* kAgentUsage = "usage: p2p-testnode agent --root DIR --port N --tun ADDR/LEN [--mtu N]\n";

struct AgentArgs {
  std::string root;
  std::string port;
  std::string tun;
  bool tunGiven = false;
  int mtu = 0;
};

bool ParseAgentArgs(int argc, char** argv, AgentArgs& a) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--root") {
      a.root = value;
    } else if (arg == "--port") {
      a.port = value;
    } else if (arg == "--tun") {
      a.tun = value;
      a.tunGiven = true;
    } else if (arg == "--mtu") {
      a.mtu = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return !a.root.empty() && !a.port.empty() && a.tunGiven;
}

sigset_t AgentStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  return set;
}

// The agent's stored state: its configuration with the tunnel port, its node record
// with the tunnel address, and the MTU.
util::Status StoreAgent(const AgentArgs& a) {
  VTRY(vantle::config::EnsureDirectories());
  vantle::config::ConfigOutput c = vantle::config::LoadConfig().config;
  VTRY(vantle::config::SaveConfig(c.ProvisionKey, c.HostName, c.DisableCheckUpdate, c.EnableIntranetMode,
                                  c.MgmtPortHttp, c.MgmtPortHttps, c.ControlPlaneTunPort, a.port));
  VTRY_ASSIGN(auto self, cfg::GetOrInitCfg(cfg::kDataPlaneIface));
  vantle::model::dataplane::Node node;
  node.Id = self.Id;
  node.IpAddr = a.tun;
  VTRY(cfg::UpdateCfg(node));
  if (a.mtu > 0) VTRY(cfg::UpdateMTU(a.mtu));
  return {};
}

}  // namespace

int Agent(int argc, char** argv) {
  AgentArgs a;
  if (!ParseAgentArgs(argc, argv, a)) {
    std::fputs(kAgentUsage, stderr);
    return 2;
  }
  ::setenv("VANTLE_AGENT_ROOT", a.root.c_str(), 1);
  sigset_t stop = AgentStopSignals();
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Info);
  if (auto st = StoreAgent(a); !st) {
    std::fprintf(stderr, "agent: %s\n", st.error().Message().c_str());
    return 1;
  }
  dp::InstallAgentToAgentHooks();
  if (auto st = dp::SetStatus("enable", false); !st) {
    std::printf("error %s\n", st.error().Message().c_str());
    return 1;
  }
  dp::DataPlanePtr plane = dp::CurrentRunning();
  if (!plane || !plane->Host) {
    std::printf("error the data plane is not running\n");
    return 1;
  }
  std::printf("peer %s\n", plane->Host->ID().String().c_str());
  for (const auto& m : plane->Host->Network()->ListenAddresses()) std::printf("listen %s\n", m.String().c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  const auto start = std::chrono::steady_clock::now();
  (void)dp::SetStatus("disable", false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("disabled in %lld ms\n", static_cast<long long>(ms.count()));
  std::fflush(stdout);
  plane.reset();
  return 0;
}

}  // namespace p2ptestnode
