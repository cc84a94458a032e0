/*
 * Adds and deletes kernel routes through the default gateway and keeps one text key for each in a
 * set. Add records the key only after the kernel has the route; the removals take keys out first,
 * delete the routes with the lock released, and put back those that failed. A route is rebuilt
 * from its key alone, so the format written by Add and the parsing in deleteKey must stay in step.
 */
#include "internal/dataPlane/tun/endpoint_routes.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/dataPlane/tun/tun_log.h"
#include "internal/network/wan/wan.h"
#include "platform/ip.h"
#include "platform/net_config.h"

namespace vantle::dataplane::tun {
namespace {

std::string routeIpFailed(std::string_view verb, const std::string& destination,
                          const std::string& gateway, const util::Error& err) {
  return fmt::format("ip route {} {} via {} failed: {}, output: {}", verb, destination, gateway,
                     err, platform::KernelDetail(err));
}

}  // namespace

util::Status EndpointRoutes::Add(std::string_view endpoint) {
  VTRY_ASSIGN(auto cidr, platform::ParseCIDR(endpoint));
  VTRY_ASSIGN(std::string gateway, network::GetDefaultGateway());
  // The key uses the text of the parsed network rather than the caller's, so that Remove, which
  // builds its prefix the same way, finds it.
  const std::string destination = cidr.net.String();
  const std::string key = destination + " " + gateway;
  {
    std::lock_guard lk(mu_);
    // Two threads adding the same endpoint can both pass this check, as the lock is released
    // before the kernel is asked. The later request then gets EEXIST, which counts as success, and
    // the set holds the key once.
    if (keys_.count(key)) return {};
  }
  detail::Log(util::LogLevel::Debug, "SetRoute",
              fmt::format("Adding route for subnet {} via gateway {}", destination, gateway));
  auto gw = platform::ParseIP(gateway);
  if (!gw) return util::Errorf("failed to add route for endpoint {}: bad gateway {}", endpoint, gateway);
  platform::Route route;
  route.dst = cidr.net;
  route.gateway = *gw;
  auto st = platform::AddRoute(route);
  // A host route left by an earlier run is adopted, so that it is removed with ours.
  if (!st.ok() && platform::ErrnoOf(st.error()) != EEXIST) {
    return util::Errorf("failed to add route for endpoint {}: {}", endpoint,
                        routeIpFailed("add", destination, gateway, st.error()));
  }
  std::lock_guard lk(mu_);
  keys_.insert(key);
  return {};
}

util::Status EndpointRoutes::deleteKey(const std::string& key) {
  auto space = key.find(' ');
  // A key has exactly one space. Other text is reported as deleted, so the callers drop it instead
  // of putting it back for another try.
  if (space == std::string::npos || key.find(' ', space + 1) != std::string::npos) return {};
  std::string destination = key.substr(0, space), gateway = key.substr(space + 1);
  auto cidr = platform::ParseCIDR(destination);
  auto gw = platform::ParseIP(gateway);
  if (!cidr.ok() || !gw) return {};  // not a key this class writes: nothing to delete
  detail::Log(util::LogLevel::Debug, "SetRoute",
              fmt::format("Removing route for subnet {} via gateway {}", destination, gateway));
  platform::Route route;
  route.dst = cidr->net;
  route.gateway = *gw;
  auto st = platform::DeleteRoute(route);
  if (st.ok() || platform::ErrnoOf(st.error()) == ESRCH) return {};
  return util::Error::New(routeIpFailed("del", destination, gateway, st.error()));
}

util::Status EndpointRoutes::Remove(std::string_view endpoint) {
  VTRY_ASSIGN(auto cidr, platform::ParseCIDR(endpoint));
  const std::string prefix = cidr.net.String() + " ";
  std::vector<std::string> mine;
  {
    std::lock_guard lk(mu_);
    // The set is sorted, so keys with this prefix stand next to each other from lower_bound on,
    // and the loop can stop at the first that differs.
    for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->starts_with(prefix);) {
      mine.push_back(*it);
      it = keys_.erase(it);
    }
  }
  util::Status result;
  for (const auto& key : mine) {
    auto st = deleteKey(key);
    if (st.ok()) continue;
    {
      std::lock_guard lk(mu_);
      keys_.insert(key);
    }
    // Only the first error is returned, but the remaining keys are still tried.
    if (result.ok()) {
      result = util::Errorf("failed to remove route for endpoint {}: {}", endpoint, st.error());
    }
  }
  return result;
}

util::Status EndpointRoutes::RemoveAll() {
  std::set<std::string> taken;
  {
    std::lock_guard lk(mu_);
    // The swap empties the set in one step; keys that other threads add during the deletes go into
    // the new set and are not touched.
    taken.swap(keys_);
  }
  for (const auto& key : taken) {
    auto st = deleteKey(key);
    if (st.ok()) continue;
    detail::Log(util::LogLevel::Warn, "SetRoute",
                fmt::format("route delete for {} failed or timed out: {}",
                            key.substr(0, key.find(' ')), st.error()));
    std::lock_guard lk(mu_);
    keys_.insert(key);
  }
  return {};
}

std::set<std::string> EndpointRoutes::Keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

}  // namespace vantle::dataplane::tun
