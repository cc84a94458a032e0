#include "internal/dataPlane/forwarding/lan_subnets.h"

#include <regex>

#include "platform/ip.h"

namespace vantle::dataplane::forwarding {

namespace {

// Four dotted groups of digits, a "/" and a one- or two-digit prefix, standing alone:
// the candidates, which the CIDR parser then judges.
const std::regex& CandidateSubnet() {
  static const auto* re = new std::regex(R"(\b(\d{1,3}\.){3}\d{1,3}/\d{1,2}\b)", std::regex::optimize);
  return *re;
}

bool IsNetworkCIDR(const std::string& text) {
  auto cidr = platform::ParseCIDR(text);
  return cidr.ok() && cidr->ip.is4() && cidr->ip == cidr->net.ip;
}

}  // namespace

std::vector<std::string> LANSubnets(std::string_view lan) {
  std::vector<std::string> out;
  const std::string text(lan);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), CandidateSubnet()); it != std::sregex_iterator();
       ++it) {
    std::string s = it->str();
    if (IsNetworkCIDR(s)) out.push_back(std::move(s));
  }
  return out;
}

std::string TunnelIPv4(std::string_view ipAddr) { return std::string(ipAddr.substr(0, ipAddr.find('/'))); }

}  // namespace vantle::dataplane::forwarding
