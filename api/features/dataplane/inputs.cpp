/*
 * Turns request text and bodies into checked values and keeps no state between calls. A node's
 * optional addresses pass when empty, and checking stops at the first bad value, so a caller gets
 * one reason at a time. The IPv4 tests rest on two local helpers, while LAN and exit subnets are
 * judged by the agent-to-agent rules.
 */
#include "api/features/dataplane/inputs.h"

#include <algorithm>
#include <climits>

#include "internal/dataPlane/agentToAgent/rules.h"
#include "model/codec.h"
#include "platform/ip.h"

namespace vantle::api::features::dataplane {
namespace {

namespace a2a = vantle::dataplane::agenttoagent;

bool IsV4(std::string_view text) {
  auto ip = platform::ParseIP(text);
  return ip && ip->is4() && text.find(':') == std::string_view::npos;
}

bool IsV4OrCIDR(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return IsV4(text);
  auto cidr = platform::ParseCIDR(text);
  return cidr && cidr->ip.is4() && text.find(':') == std::string_view::npos;
}

}  // namespace

bool RefreshFlag(std::string_view value) { return value == "true" || value == "1"; }

util::Status CheckStatusValue(std::string_view status) {
  if (status == "enable" || status == "disable") return {};
  return util::Errorf("invalid status: {}", status);
}

util::Result<RelayAddrsRequest> DecodeRelayAddrs(std::string_view body) {
  VTRY_ASSIGN(auto doc, model::codec::Document::Parse(body));
  RelayAddrsRequest r;
  model::codec::Decoder d;
  if (!model::codec::Decode(doc.root(), r.in, d)) return d.error();
  // Presence is asked of the document, because the decoded record shows 0 both for a missing rate
  // limit and for one sent as 0.
  r.hasIdentification = doc.root().Find("identification_multi_addrs").present();
  r.hasRateLimit = doc.root().Find("rate_limit_mbps").present();
  return r;
}

util::Status PrepareRouteToExit(md::RouteToExitInput& in) {
  std::string& ip = in.ExitNode.IP;
  // The cut edits the caller's record and must come before the check, since IsV4 refuses a prefix
  // length; "/24" becomes empty and passes.
  if (auto slash = ip.find('/'); slash != std::string::npos) ip.resize(slash);
  if (!ip.empty() && !IsV4(ip)) return util::Errorf("invalid exit node ip: {}", ip);
  return {};
}

util::Status CheckNode(const md::Node& node) {
  if (!node.DNS.empty() && !IsV4(node.DNS)) return util::Error::New("dns must be an IPv4 address");
  if (!node.IpAddr.empty() && !IsV4OrCIDR(node.IpAddr)) {
    return util::Errorf("invalid tunnel address: {}", node.IpAddr);
  }
  if (!node.RouteToExit.empty() && !IsV4(node.RouteToExit)) {
    return util::Errorf("invalid route_to_exit address: {}", node.RouteToExit);
  }
  for (const auto& subnet : model::Items(node.LAN)) VTRY(a2a::CheckLANSubnet(subnet));
  return {};
}

util::Status CheckNodes(const std::vector<md::Node>& nodes) {
  for (const auto& n : nodes) VTRY(CheckNode(n));
  return {};
}

util::Status CheckSubnets(const std::vector<std::string>& subnets) {
  // The list travels in an otherwise default route input, so the shared route-to-exit rule judges
  // it.
  md::RouteToExitInput only;
  only.Subnets = subnets;
  return a2a::CheckRouteToExit(only, nullptr);
}

// A plain cast would wrap 4294968716 (2^32 + 1420) to 1420; the clamp gives 2147483647 instead.
int MTUValue(std::int64_t mtu) { return static_cast<int>(std::clamp<std::int64_t>(mtu, INT_MIN, INT_MAX)); }

}  // namespace vantle::api::features::dataplane
