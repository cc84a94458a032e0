// Controller name resolution: turns the on-premises controller's host name into an
// IPv4 address, in up to three ways, because name service on a freshly woken or badly
// configured network is unreliable:
//   1. the name servers of the system's resolver configuration (or the configured
//      servers), 1.2 s for the whole look-up;
//   2. the fallback resolvers over UDP ("1.1.1.1:53", then "8.8.8.8:53" by default;
//      a setting), again 1.2 s;
//   3. the last answer of step 1 kept in the cache file "controller-domain-cache.json"
//      in the support directory.
// Only answers of step 1 are cached: an answer of the unauthenticated public fallback
// resolvers is used once but never kept. Cache entries older than 24 hours are
// ignored (and dropped at the next write). The file is written whole (temporary file
// and rename) with mode 0600: {"<name>": {"ipv4": "<a.b.c.d>", "updated_at": <unix s>}}.
//
// Thread safety: all functions and ControllerResolver's methods may be called from
// any thread. The cache is guarded by the resolver's mutex; look-ups run outside it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace vantle::network {

inline constexpr std::string_view kControllerDomainCacheFile = "controller-domain-cache.json";
inline constexpr std::chrono::milliseconds kDNSAttemptTimeout{1200};
inline constexpr std::chrono::hours kControllerCacheMaxAge{24};

// The fallback resolvers: a process-wide setting, "ip:port" texts tried in order.
// The default is {"1.1.1.1:53", "8.8.8.8:53"}.
std::vector<std::string> DefaultFallbackResolvers();
std::vector<std::string> FallbackResolvers();
void SetFallbackResolvers(std::vector<std::string> servers);

// One DNS look-up of the IPv4 addresses of a name.
struct IPv4LookupOptions {
  // Name servers as "ip", "ip:port" or "[ipv6]:port"; empty: the system's resolver
  // configuration (the resolver file of platform/paths.h) and the hosts file.
  std::vector<std::string> servers;
  bool udp_only = false;    // never retry a truncated answer over TCP
  bool use_search = true;   // apply the resolver configuration's search domains
  util::Duration timeout = kDNSAttemptTimeout;  // for the whole look-up
  util::ContextPtr ctx;     // optional: ends the look-up early when done
};

// The IPv4 addresses of `name` in dotted text, in the resolver's order: the A
// records of platform::LookupIPAddrs. Errors: "resolver returned no IPv4 address" (an
// answer without A records), otherwise the platform's "lookup <name>: <reason>" (no
// such host, time-out, cancellation, bad server list).
util::Result<std::vector<std::string>> LookupIPv4(std::string_view name,
                                                  const IPv4LookupOptions& opts);

// `text` as dotted IPv4 when it is an IPv4 address or an IPv4-mapped IPv6 address.
std::optional<std::string> ParseIPv4Literal(std::string_view text);

class ControllerResolver {
 public:
  struct Options {
    std::vector<std::string> servers;  // step 1; empty: the system's configuration
    // Step 2; unset: FallbackResolvers() at the time of each resolution.
    std::optional<std::vector<std::string>> fallback;
    util::Duration attempt_timeout = kDNSAttemptTimeout;
    std::string cache_path;  // empty: the support directory + kControllerDomainCacheFile
    util::Clock* clock = nullptr;  // wall clock for the cache's ages; null: system
  };

  ControllerResolver();
  explicit ControllerResolver(Options opts);

  // The cleaned name's IPv4 address (see the header comment). Errors: "domain is
  // empty", "no valid IPv4 address found for domain %s".
  util::Result<std::string> Resolve(std::string_view name);

 private:
  struct Entry {
    std::string ipv4;
    int64_t updated_at = 0;  // Unix seconds
  };
  void LoadCacheLocked();
  bool FreshLocked(const Entry& e, int64_t now) const;
  void Store(const std::string& name, const std::string& ipv4);
  int64_t NowUnix() const;

  Options opts_;
  std::string cache_path_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, Entry> cache_;
};

// The process-wide resolver (system configuration, fallback setting, default cache
// file) that provisioning uses.
util::Result<std::string> resolveDomainToIPv4(std::string_view name);

}  // namespace vantle::network
