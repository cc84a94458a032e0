/*
 * Decides whether the current network calls for bypassing the tunnel, by comparing the subnet of
 * the highest-priority WAN interface with the values listed in the rules. Facts are fetched one
 * after another (rules, WAN, subnet), and a failed or empty rule list or WAN, or a failed subnet
 * lookup, ends the check with "", so the tunnel is bypassed only on a positive match.
 */
#include "internal/dataPlane/envRule/env_rule.h"

#include <algorithm>
#include <cctype>

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "util/text.h"

namespace vantle::dataplane::envrule {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string normalizeAction(std::string_view action) {
  std::string out = Lower(util::TrimSpace(action));
  // Only inner blanks are left after trimming: " Bypass Tunnel " becomes "bypass_tunnel".
  for (char& c : out) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

std::string CheckEnvRuleMatch(const Inputs& in) {
  auto log = logger::With({{"module", "env_rule"}, {"fn", "check_env_rule_match"}});
  auto rules = in.rules ? in.rules() : cfg::GetEnvRules();
  if (!rules || rules->empty()) return "";
  auto wan = in.wan ? in.wan() : network::GetHighestPriorityWAN();
  if (!wan) {
    log.Debugf("failed to get highest priority WAN: {}", wan.error().Message());
    return "";
  }
  if (wan->empty()) return "";
  auto subnet = in.subnetOf ? in.subnetOf(*wan) : address::GetSubnetForInterface(*wan);
  if (!subnet) {
    log.Debugf("failed to get subnet for interface {}: {}", *wan, subnet.error().Message());
    return "";
  }
  for (const auto& rule : *rules) {
    if (Lower(util::TrimSpace(rule.MatchCondition)) != "wan_subnet") {
      log.Debugf("unsupported match condition: {}", rule.MatchCondition);
      continue;
    }
    const auto values = model::Items(rule.ConditionValue);
    const bool matched = std::any_of(values.begin(), values.end(),
                                     [&](const std::string& v) { return util::TrimSpace(v) == *subnet; });
    if (!matched) continue;
    // A matching rule with another action is logged and passed over, so a later rule can still
    // return the bypass.
    if (normalizeAction(rule.Action) == kBypassTunnel) {
      log.Infof("matched env rule {} for WAN subnet {}, disabling dataplane", rule.Name, *subnet);
      return std::string(kBypassTunnel);
    }
    log.Debugf("unsupported action: {}", rule.Action);
  }
  return "";
}

}  // namespace vantle::dataplane::envrule
