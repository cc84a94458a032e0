// Any bytes a neighbour sends on the agent-to-agent protocol, through the handler's
// whole parsing and the value checks it applies before acting: no crash, no leak.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/agentToAgent/rules.h"

namespace a2a = vantle::dataplane::agenttoagent;
namespace md = vantle::model::dataplane;

namespace {

void CheckValues(const a2a::Request& req) {
  static const std::vector<std::string> neighbours{"100.64.0.2"};
  static const std::vector<vantle::platform::IPNet> own{{vantle::platform::IPAddr::V4(192, 168, 1, 0), 24}};
  std::vector<std::string> dropped;
  if (auto* r = std::get_if<md::RenameInput>(&req.payload)) (void)a2a::CheckDeviceName(r->DeviceName);
  if (auto* t = std::get_if<md::TunnelModeInput>(&req.payload)) (void)a2a::CheckTunnelMode(t->Mode);
  if (auto* r = std::get_if<md::RouteToExitInput>(&req.payload)) (void)a2a::CheckRouteToExit(*r, &neighbours);
  if (auto* l = std::get_if<md::LANSubnetSharingInput>(&req.payload)) {
    (void)a2a::CheckLANSubnetSharing(vantle::model::Items(l->List));
  }
  if (auto* s = std::get_if<md::Service>(&req.payload)) (void)a2a::WhitelistOnlyEdit({*s}, *s);
  if (auto* info = std::get_if<md::AgentToAgentInfo>(&req.payload)) {
    (void)a2a::CheckDeviceName(info->DeviceInfo.DeviceName);
    (void)a2a::CheckTunnelMode(info->TunnelMode.Mode);
    (void)a2a::CheckRouteToExit(info->RouteToExit, nullptr);
    (void)a2a::FilterAnnouncedSubnets(vantle::model::Items(info->LANSubnetSharing.List), own, dropped);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = a2a::DecodeRequest(bytes);
  if (req) CheckValues(*req);
  // A reply as the asking side reads it.
  (void)a2a::ParseCtlMsg(bytes);
  return 0;
}
