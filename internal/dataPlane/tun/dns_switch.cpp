/*
 * Switches DNS between the tunnel's servers and the system's by one of two paths. With a TUN the
 * value goes to its SetDNS and the caller gets success in either case; without one the resolver
 * file is written or restored, and errors are returned.
 */
#include "internal/dataPlane/tun/dns_switch.h"

#include <fmt/format.h>

#include "internal/dataPlane/tun/tun.h"
#include "platform/dns_config.h"
#include "util/log_sink.h"

namespace vantle::dataplane::tun {

util::Status ModifyReslovConf(std::string_view dns, TUN* tun) {
  if (tun) {
    // The TUN records a value only once it was applied, so a failed change is tried again by the
    // next call.
    if (dns == tun->DNS()) return {};
    if (auto st = tun->SetDNS(dns); !st.ok()) {
      util::LogField fields[] = {{"module", "dataplane"}, {"fn", "set_node"}};
      util::Log(util::LogLevel::Error, "dataplane",
                fmt::format("failed to update tunnel dns: {}", st.error()), fields);
    }
    return {};
  }
  if (!dns.empty()) {
    VTRY_ASSIGN(auto servers, platform::ParseDNSServers(dns));
    if (servers.empty()) return util::Errorf("invalid DNS server address {:?}", std::string(dns));
    return platform::WriteResolverFile(servers);
  }
  VTRY_ASSIGN(platform::RestoreOutcome outcome, platform::RestoreResolverFile());
  if (outcome == platform::RestoreOutcome::FileChanged) {
    util::LogField fields[] = {{"module", "dataplane"}, {"fn", "set_node"}};
    util::Log(util::LogLevel::Warn, "dataplane",
              "The resolver file changed since the tunnel DNS was written; leaving it as it is",
              fields);
  }
  return {};
}

}  // namespace vantle::dataplane::tun
