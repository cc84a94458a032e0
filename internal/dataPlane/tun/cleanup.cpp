/*
 * Clears DNS servers and deletes routes that an earlier run may have left on the host. The two
 * parts share no state and report only through the log, so a failure in the DNS part does not keep
 * the route part from running. DNS is cleared only after the stored tunnel value and the servers
 * in force were both read and found equal. Routes are recognised by destination together with the
 * interface (IPv4) or the unreachable kind (IPv6).
 */
#include "internal/dataPlane/tun/cleanup.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "internal/dataPlane/tun/tun.h"
#include "internal/dataPlane/tun/tun_log.h"
#include "internal/network/wan/wan.h"
#include "platform/command.h"
#include "platform/dns_config.h"
#include "platform/ip.h"
#include "platform/net_config.h"
#include "util/text.h"

namespace vantle::dataplane::tun {
namespace {

using util::LogLevel;

std::string Joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

void Note(LogLevel level, std::string_view fn, std::string msg,
         std::vector<util::LogField> extra = {}) {
  detail::Log(level, fn, std::move(msg), std::move(extra));
}

constexpr const char* kDNSFn = "cleanup_stale_dns";
constexpr const char* kRoutesFn = "cleanup_stale_routes";

// Each early return leaves the system DNS as it is; the clearing call is reached only when the
// stored value, the WAN, its service and its listing were all read. Exceptions are left to
// cleanupStaleDNS.
void CleanupDNSSteps(const TunnelDNSReader& readTunnelDNS) {
  auto stored = readTunnelDNS();
  if (!stored.ok()) {
    Note(LogLevel::Warn, kDNSFn,
        "Unable to read the dataplane configuration; skipping stale DNS cleanup",
        {{"error", stored.error().Message()}});
    return;
  }
  if (util::TrimSpace(*stored).empty()) {
    Note(LogLevel::Info, kDNSFn, "No tunnel DNS configured; nothing to clean up");
    return;
  }
  auto wan = network::GetHighestPriorityWAN();
  if (!wan.ok()) {
    Note(LogLevel::Warn, kDNSFn, "Unable to identify WAN for stale DNS cleanup",
        {{"error", wan.error().Message()}});
    return;
  }
  auto service = getNetworkServiceByDevice(*wan);
  if (!service.ok()) {
    Note(LogLevel::Warn, kDNSFn, "Unable to identify network service for stale DNS cleanup",
        {{"error", service.error().Message()}});
    return;
  }
  auto listing = platform::InterfaceDNSListing(*service);
  if (!listing.ok()) {
    Note(LogLevel::Warn, kDNSFn, "Unable to inspect DNS servers for stale DNS cleanup",
        {{"error", listing.error().Message()}});
    return;
  }
  std::vector<std::string> current = parseDNSValues(*listing);
  std::vector<std::string> tunnel = parseDNSValues(*stored);
  // Without this check a stored value with no address in it would equal a service that has no DNS
  // servers, as both lists would be empty, and the clearing would go ahead.
  if (tunnel.empty()) {
    Note(LogLevel::Info, kDNSFn,
        "Configured tunnel DNS did not parse to any address; leaving system DNS untouched",
        {{"service", *service}, {"configured_dns", *stored}});
    return;
  }
  if (current != tunnel) {
    Note(LogLevel::Info, kDNSFn, "System DNS does not match the tunnel DNS; leaving it untouched",
        {{"service", *service}, {"current_dns", Joined(current)}, {"tunnel_dns", Joined(tunnel)}});
    return;
  }
  Note(LogLevel::Warn, kDNSFn, "Found stale tunnel DNS still applied to the system; clearing it",
      {{"service", *service}, {"tunnel_dns", Joined(tunnel)}});
  auto st = platform::SetInterfaceDNS(*service, {});
  if (!st.ok()) {
    // A CommandError carries the output of the command, which is preferred for the log text; other
    // errors supply their message.
    const auto* ce = st.error().As<platform::CommandError>();
    Note(LogLevel::Warn, kDNSFn,
        fmt::format("Failed to clear stale tunnel DNS on {}: {}", *service,
                    util::TrimSpace(ce ? ce->output() : st.error().Message())),
        {{"error", st.error().Message()}});
    return;
  }
  Note(LogLevel::Info, kDNSFn, fmt::format("Cleared stale tunnel DNS from network service {}", *service));
}

}  // namespace

std::vector<std::string> parseDNSValues(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : platform::SplitDNSList(text)) {
    while (!word.empty() && (word.front() == '[' || word.front() == ']')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '[' || word.back() == ']')) word.remove_suffix(1);
    // ParseIP only decides whether the word stays; the text itself is passed on unchanged. A word
    // made up only of brackets is empty by now and is dropped.
    if (!word.empty() && platform::ParseIP(word)) out.emplace_back(word);
  }
  return out;
}

void cleanupStaleDNS(const TunnelDNSReader& readTunnelDNS) {
  // The reader is supplied by the caller and may throw; an empty std::function does so too, with
  // std::bad_function_call. Catching here lets the route clean-up still run.
  try {
    CleanupDNSSteps(readTunnelDNS);
  } catch (const std::exception& e) {
    Note(LogLevel::Warn, kDNSFn,
        fmt::format("Stale DNS cleanup skipped after configuration lookup panic: {}", e.what()));
  } catch (...) {
    Note(LogLevel::Warn, kDNSFn,
        "Stale DNS cleanup skipped after configuration lookup panic: unknown exception");
  }
}

void cleanupStaleRoutes(std::string_view ifname) {
  int removed = 0;
  // Logs the outcome of a request that has already been made; words serve only as its text. ESRCH
  // stays silent because a missing route is the normal case on a clean host, and other failures do
  // not stop the remaining deletes.
  auto report = [&](const std::vector<std::string>& words, const util::Status& st) {
    if (st.ok()) {
      Note(LogLevel::Warn, kRoutesFn, fmt::format("Removed stale route: {}", platform::FormatArgs(words)));
      ++removed;
      return;
    }
    if (platform::ErrnoOf(st.error()) == ESRCH) return;  // not there
    Note(LogLevel::Warn, kRoutesFn,
        fmt::format("Failed to remove stale route {}: {}", platform::FormatArgs(words),
                    util::TrimSpace(platform::KernelDetail(st.error()))),
        {{"error", st.error().Message()}});
  };

  // The split default routes can only be ours when they go through our interface;
  // another VPN's are left alone. Without the interface there are none of ours.
  const std::string dev(ifname);
  // The index limits the delete to routes leaving through this interface. A failed look-up skips
  // only the IPv4 part, since the IPv6 routes below are not tied to the interface.
  if (auto idx = platform::LinkIndex(dev); idx.ok()) {
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      platform::Route r;
      r.dst = platform::ParseCIDR(half)->net;
      r.oif = *idx;
      report({"route", "del", half, "dev", dev}, platform::DeleteRoute(r));
    }
  }

  // IPv6 leak protection: only the unreachable halves, whatever their metric.
  auto routes = platform::ListRoutes(AF_INET6);
  if (!routes.ok()) {
    report({"-6", "route", "show"}, routes.error());
  } else {
    for (const char* half : {"::/1", "8000::/1"}) {
      auto net = platform::ParseCIDR(half)->net;
      for (const auto& r : *routes) {
        if (r.kind != platform::RouteKind::Unreachable || !(r.dst == net)) continue;
        // The listed route itself is handed back for deletion, so copies of the same half that
        // differ in metric each get their own request.
        report({"-6", "route", "del", "unreachable", half}, platform::DeleteRoute(r));
      }
    }
  }
  if (removed == 0) Note(LogLevel::Info, kRoutesFn, "No stale routes found");
}

void CleanupStaleState(const TunnelDNSReader& readTunnelDNS, std::string_view ifname) {
  Note(LogLevel::Info, "CleanupStaleState",
      "Checking for vantle-agent DNS and route state left behind by a previous run");
  cleanupStaleDNS(readTunnelDNS);
  cleanupStaleRoutes(ifname);
}

}  // namespace vantle::dataplane::tun
