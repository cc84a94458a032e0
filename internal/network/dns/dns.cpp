#include "internal/network/dns/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dns_resolver.h"
#include "platform/paths.h"
#include "util/file.h"
#include "util/text.h"

namespace vantle::network {
namespace {

constexpr mode_t kCacheFileMode = 0600;

struct FallbackSetting {
  std::mutex mu;
  std::vector<std::string> servers = DefaultFallbackResolvers();
};
FallbackSetting& Fallback() {
  static FallbackSetting* s = new FallbackSetting();
  return *s;
}

}  // namespace

std::vector<std::string> DefaultFallbackResolvers() { return {"1.1.1.1:53", "8.8.8.8:53"}; }

std::vector<std::string> FallbackResolvers() {
  auto& s = Fallback();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.servers;
}

void SetFallbackResolvers(std::vector<std::string> servers) {
  auto& s = Fallback();
  std::lock_guard<std::mutex> lk(s.mu);
  s.servers = std::move(servers);
}

std::optional<std::string> ParseIPv4Literal(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    char out[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &a4, out, sizeof out));
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char out[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out));
  }
  return std::nullopt;
}

util::Result<std::vector<std::string>> LookupIPv4(std::string_view name,
                                                  const IPv4LookupOptions& opts) {
  platform::DNSQueryOptions o;
  o.servers = opts.servers;
  o.udp_only = opts.udp_only;
  o.use_search = opts.use_search;
  o.timeout = opts.timeout;
  o.ctx = opts.ctx;
  auto addrs = platform::LookupIPAddrs(name, AF_INET, o);
  if (!addrs.ok()) {
    if (util::Is(addrs.error(), platform::ErrDNSNoData)) {
      return util::Error::New("resolver returned no IPv4 address");
    }
    return addrs.error();
  }
  std::vector<std::string> out;
  out.reserve(addrs->size());
  for (const auto& a : *addrs) out.push_back(a.String());
  return out;
}

// ---- ControllerResolver ----------------------------------------------------------

ControllerResolver::ControllerResolver() : ControllerResolver(Options{}) {}

ControllerResolver::ControllerResolver(Options opts) : opts_(std::move(opts)) {
  cache_path_ = opts_.cache_path.empty()
                    ? platform::SupportDir() + std::string(kControllerDomainCacheFile)
                    : opts_.cache_path;
}

int64_t ControllerResolver::NowUnix() const {
  util::Clock& c = opts_.clock ? *opts_.clock : util::SystemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

bool ControllerResolver::FreshLocked(const Entry& e, int64_t now) const {
  const int64_t max_age = std::chrono::seconds(kControllerCacheMaxAge).count();
  // A time ahead of the clock (the clock was set back) ages from the clock's time.
  // Bounds around the clock, so that no time read from the file can overflow.
  return e.updated_at > now - max_age && e.updated_at < now + max_age;
}

void ControllerResolver::LoadCacheLocked() {
  if (loaded_) return;
  loaded_ = true;  // even when reading fails: a file made later waits for the next start
  auto text = util::ReadFile(cache_path_);
  if (!text) return;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  const int64_t now = NowUnix();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& v = it.value();
    // An entry without its time (the older plain-text form) has an unknown age.
    if (!v.is_object()) continue;
    auto ip = v.find("ipv4");
    auto at = v.find("updated_at");
    if (ip == v.end() || !ip->is_string() || at == v.end() || !at->is_number_integer()) continue;
    auto dotted = ParseIPv4Literal(ip->get<std::string>());
    if (!dotted) continue;
    Entry e{*dotted, at->get<int64_t>()};
    if (FreshLocked(e, now)) cache_.emplace(it.key(), std::move(e));
  }
}

void ControllerResolver::Store(const std::string& name, const std::string& ipv4) {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(mu_);
    LoadCacheLocked();
    const int64_t now = NowUnix();
    cache_[name] = Entry{ipv4, now};
    nlohmann::json doc = nlohmann::json::object();  // keys come out sorted
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!FreshLocked(it->second, now)) {
        it = cache_.erase(it);
        continue;
      }
      doc[it->first] = {{"ipv4", it->second.ipv4}, {"updated_at", it->second.updated_at}};
      ++it;
    }
    try {
      text = doc.dump();
    } catch (const nlohmann::json::exception&) {
      return;  // a name that is not UTF-8: keep the entry in memory only
    }
  }
  // The write runs outside the lock; of two resolutions ending together the later
  // write wins. A failed write leaves the in-memory entry.
  if (!util::EnsureDirExists(cache_path_).ok()) return;
  (void)util::WriteFileAtomic(cache_path_, text, kCacheFileMode);
}

util::Result<std::string> ControllerResolver::Resolve(std::string_view raw) {
  std::string_view v = raw;
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  const std::string name(util::TrimSpace(v));
  if (name.empty()) return util::Error::New("domain is empty");
  if (auto lit = ParseIPv4Literal(name)) return *lit;

  IPv4LookupOptions first;
  first.servers = opts_.servers;
  first.timeout = opts_.attempt_timeout;
  if (auto r = LookupIPv4(name, first); r.ok()) {
    Store(name, r->front());
    return r->front();
  }

  IPv4LookupOptions second;
  second.servers = opts_.fallback ? *opts_.fallback : FallbackResolvers();
  second.udp_only = true;
  second.use_search = false;
  second.timeout = opts_.attempt_timeout;
  if (!second.servers.empty()) {
    // Not cached: public resolvers are not authenticated, and their answer for a
    // private name must not outlive this use.
    if (auto r = LookupIPv4(name, second); r.ok()) return r->front();
  }

  std::lock_guard<std::mutex> lk(mu_);
  LoadCacheLocked();
  if (auto it = cache_.find(name); it != cache_.end() && FreshLocked(it->second, NowUnix())) {
    return it->second.ipv4;
  }
  return util::Errorf("no valid IPv4 address found for domain {}", name);
}

util::Result<std::string> resolveDomainToIPv4(std::string_view name) {
  static ControllerResolver* resolver = new ControllerResolver();  // lives until exit
  return resolver->Resolve(name);
}

}  // namespace vantle::network
