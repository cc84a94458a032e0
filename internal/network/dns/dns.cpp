#include "internal/network/dns/dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace vantle::network {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr mode_t kCacheFileMode = 0600;

struct FallbackSetting {
  std::mutex mu;
  std::vector<std::string> servers = DefaultFallbackResolvers();
};
FallbackSetting& Fallback() {
  static FallbackSetting* s = new FallbackSetting();
  return *s;
}

void InitAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// What the look-up callback leaves behind.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      if (n->ai_family != AF_INET || !n->ai_addr) continue;
      char text[INET_ADDRSTRLEN];
      const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) st->addrs.emplace_back(text);
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// Owns a c-ares channel.
struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

// Wakes the lookup's poll when its context ends; `arg` is the eventfd's owner.
void SignalEventFd(void* arg) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<util::UniqueFd*>(arg)->get(), &one, sizeof one);
}

std::string JoinServers(const std::vector<std::string>& servers) {
  std::string csv;
  for (const auto& s : servers) {
    if (!csv.empty()) csv += ',';
    csv += s;
  }
  return csv;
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

util::Result<std::vector<std::string>> LookupIPv4(std::string_view name_view,
                                                  const IPv4LookupOptions& opts) {
  InitAresOnce();
  const std::string name(name_view);
  const auto deadline = SteadyClock::now() + opts.timeout;

  // Three tries per server within the attempt's time, so a lost datagram is resent.
  const auto per_try = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout) / 3;
  ares_options o{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  o.flags = (opts.udp_only ? ARES_FLAG_IGNTC : 0) | (opts.use_search ? 0 : ARES_FLAG_NOSEARCH);
  o.timeout = static_cast<int>(std::max<int64_t>(per_try.count(), 50));
  o.tries = 3;
  std::string lookups = opts.servers.empty() ? "fb" : "b";
  o.lookups = lookups.data();
  std::string resolv_conf = platform::ResolverFile();
  if (opts.servers.empty()) {
    mask |= ARES_OPT_RESOLVCONF;
    o.resolvconf_path = resolv_conf.data();
  }
  Channel channel;
  if (int rc = ares_init_options(&channel.ch, &o, mask); rc != ARES_SUCCESS) {
    channel.ch = nullptr;
    return util::Errorf("lookup {}: {}", name, ares_strerror(rc));
  }
  if (!opts.servers.empty()) {
    std::string csv = JoinServers(opts.servers);
    if (int rc = ares_set_servers_ports_csv(channel.ch, csv.c_str()); rc != ARES_SUCCESS) {
      return util::Errorf("lookup {}: bad name server list {:?}: {}", name, csv, ares_strerror(rc));
    }
  }

  util::UniqueFd cancel;
  std::optional<util::ScopedDoneCallback> on_done;
  if (opts.ctx) {
    cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancel) on_done.emplace(opts.ctx, &SignalEventFd, &cancel);
  }

  LookupState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  ares_getaddrinfo(channel.ch, name.c_str(), nullptr, &hints, &OnAddrInfo, &st);

  bool timed_out = false, canceled = false;
  while (!st.done) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ares_cancel(channel.ch);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> pfds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds.push_back(pollfd{socks[i], ev, 0});
    }
    if (cancel) pfds.push_back(pollfd{cancel.get(), POLLIN, 0});

    timeval maxtv{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv{};
    timeval* t = ares_timeout(channel.ch, &maxtv, &tv);
    int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int r = ::poll(pfds.data(), pfds.size(), ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const pollfd& p : pfds) {
      if (!p.revents) continue;
      if (p.fd == cancel.get()) {
        canceled = true;
        continue;
      }
      bool rd = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = p.revents & POLLOUT;
      ares_process_fd(channel.ch, rd ? p.fd : ARES_SOCKET_BAD, wr ? p.fd : ARES_SOCKET_BAD);
    }
    if (canceled && !st.done) {
      ares_cancel(channel.ch);
      break;
    }
  }
  on_done.reset();

  if (timed_out) return util::Errorf("lookup {}: i/o timeout", name);
  if (canceled && st.status == ARES_ECANCELLED) {
    return util::Errorf("lookup {}: operation was canceled", name);
  }
  if (!st.done) return util::Errorf("lookup {}: {}", name, "poll failed");
  if (st.status == ARES_ENODATA || (st.status == ARES_SUCCESS && st.addrs.empty())) {
    return util::Error::New("resolver returned no IPv4 address");
  }
  if (st.status != ARES_SUCCESS) {
    std::string why = st.status == ARES_ENOTFOUND ? "no such host" : ares_strerror(st.status);
    return util::Errorf("lookup {}: {}", name, why);
  }
  return std::move(st.addrs);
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
