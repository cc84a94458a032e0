// Environment rules: conditions on the network the host is in that keep the tunnel out
// of the routing table. The one condition is "wan_subnet" (the WAN interface's subnet,
// network text with host bits zero, equals one of the rule's values after trimming);
// the one action is "bypass_tunnel". Conditions compare trimmed and lower-cased,
// actions also with every blank made "_" (normalizeAction).
//
// Log lines carry module "env_rule", fn "check_env_rule_match". Thread safety: no
// state; callable from any thread that may block (it reads the store and the
// routing table).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::envrule {

inline constexpr std::string_view kBypassTunnel = "bypass_tunnel";

// Where the check reads its facts; unset members take the real ones (the stored rules,
// the highest-priority WAN, the interface's subnet).
struct Inputs {
  std::function<util::Result<std::vector<model::dataplane::EnvRule>>()> rules;
  std::function<util::Result<std::string>()> wan;
  std::function<util::Result<std::string>(std::string_view iface)> subnetOf;
};

// "bypass_tunnel" when the first rule whose condition holds has that action, else "".
// Rules are read first: none, and the WAN is not looked at.
std::string CheckEnvRuleMatch(const Inputs& in = {});

std::string normalizeAction(std::string_view action);

}  // namespace vantle::dataplane::envrule
