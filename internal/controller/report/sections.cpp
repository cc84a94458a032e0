// The report's sections and the real services behind the default environment.
#include "internal/controller/report/sections.h"

#include "internal/config/config.h"
#include "internal/dataPlane/service/services.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/network/wan/wan.h"
#include "internal/system/hub/hub.h"
#include "internal/system/system.h"

namespace vantle::report {

namespace ctl = model::controller;
namespace md = model::dataplane;

namespace {

// Every agent reports its highest-priority WAN as this kind.
constexpr ctl::WanType kWanType = 4;
constexpr std::string_view kHeartBeatStatus = "3";
constexpr std::string_view kModel = "VantleAgent";

}  // namespace

// The readers are stored as callables and run when a section is built, so each report gets current
// figures. Only the value of each system reading is kept; its error is dropped, and whatever text
// the reader gave goes into the report.
Environment DefaultEnvironment() {
  Environment env;
  env.clock = &util::SystemClock();
  env.timers = &util::DefaultTimerService();
  env.host.usage = [] {
    return ctl::Usage{system::GetCpuPercent().value, system::GetMemPercent().value,
                      system::GetDiskPercent("/").value};
  };
  env.host.bootTime = [] { return system::GetBootTime().value; };
  env.host.architecture = [] { return system::GetArchitecture(); };
  env.host.os = [] { return system::GetOS().value; };
  // Either step can fail, and both failures give nullopt. The dashboard section then shows an
  // empty address and the network section gets no WAN entry.
  env.wanIPv4 = []() -> std::optional<std::string> {
    auto wan = network::GetHighestPriorityWAN();
    if (!wan) return std::nullopt;
    auto ip = network::GetInterfaceIpv4Addr(*wan);
    if (!ip) return std::nullopt;
    return *ip;
  };
  env.services = []() -> model::List<md::Service> {
    auto list = dataplane::service::List();
    // A failed listing looks the same as no services to whoever calls this.
    return list ? list->Services : model::List<md::Service>();
  };
  env.fastPoll = [] { return deviceauth::FastPollInterval(); };
  return env;
}

// Any reader in the environment may be unset. Calling an empty std::function throws, so each one
// is tested first and replaced by a fixed value.
ctl::Dashboard generateDashboard(const Environment& env) {
  ctl::Dashboard d;
  d.Status = std::string(kHeartBeatStatus);
  d.DeviceName = config::VANTLEAGENTCFG().HostName;
  if (env.wanIPv4) d.IpAddress = env.wanIPv4().value_or("");
  d.Usage = env.host.usage ? env.host.usage() : ctl::Usage{"0", "0", "0"};
  d.SystemInfo.Uptime = env.host.bootTime ? env.host.bootTime() : "0";
  d.SystemInfo.Version = std::string(system::ProgramVersion());
  return d;
}

ctl::HardwareInfo generateHardware(const Environment& env) {
  ctl::HardwareInfo h;
  h.Model = std::string(kModel);
  h.SystemModel = std::string(kModel);
  if (env.host.architecture) h.Architecture = env.host.architecture();
  h.OS = env.host.os ? env.host.os() : "unknown";
  return h;
}

ctl::Network generateWANInfo(const Environment& env) {
  ctl::Network n;
  // An unset reader and a reader without an address both end as nullopt, leaving WANs at its
  // default. Otherwise the list holds exactly one entry.
  if (auto ip = env.wanIPv4 ? env.wanIPv4() : std::nullopt) {
    n.WANs = std::vector<ctl::Wan>{ctl::Wan{kWanType, *ip}};
  }
  return n;
}

ctl::APIService generateAPIService() {
  // Both ports are taken from one copy of the configuration.
  const auto cfg = config::VANTLEAGENTCFG();
  return ctl::APIService{cfg.MgmtPortHttp, cfg.MgmtPortHttps};
}

ctl::DataPlane generateDataPlaneNodeInfo(const DataPlaneAccess& dp) {
  ctl::DataPlane out;
  // Set before the early return below, so the failure path also carries a list, though an empty
  // one.
  out.Neighbors = std::vector<md::Node>{};
  // A missing accessor is turned into an error result, so the single check below covers both it
  // and a failed call.
  auto node = dp.GetNode ? dp.GetNode() : util::Result<md::GetNodeOutput>(util::Error::New("no data plane"));
  if (!node) return out;
  // Assigns only the md::Node base of the output; the members that DataPlane adds are filled
  // separately. The expiry must be cleared after this copy, which would otherwise bring the node's
  // own value back.
  static_cast<md::Node&>(out) = node->Node;
  out.ExpireTime.clear();  // only a neighbour's link ends
  out.Neighbors = model::Items(node->Neighbor);
  out.SecureOption = node->SecureOption;
  return out;
}

// Same pattern as the node section: without a status, the default-constructed value is returned,
// with no ID and no neighbour traffic filled in.
ctl::DataPlaneTraffic generateDataPlaneTraffic(const DataPlaneAccess& dp) {
  ctl::DataPlaneTraffic t;
  auto st = dp.GetStatus ? dp.GetStatus() : util::Result<md::StatusOutput>(util::Error::New("no data plane"));
  if (!st) return t;
  t.ID = st->Id;
  t.NodeStatus = st->NodeStatus;
  t.DataPlaneTrafficList = st->NeighborStatus;
  return t;
}

}  // namespace vantle::report
