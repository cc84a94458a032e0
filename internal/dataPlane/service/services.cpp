/*
 * Builds the list of network services on this host by merging live listening sockets with stored
 * settings, and brings the service proxies in line with those settings as it does so. List does
 * the merge, starts or stops proxies and caches the result for a short time; Edit and
 * SetWhitelistEnabled write to the database and then drop the caches so that the next List sees
 * the change. Sockets and rows are joined on a "protocol:port" key, whereas proxies are identified
 * by scheme, tunnel address and proxy port. The cache is shared across threads and guarded by its
 * own mutex.
 */
#include "internal/dataPlane/service/services.h"

#include <map>
#include <mutex>
#include <set>

#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/service/constants.h"
#include "internal/dataPlane/service/proxy.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/database/database.h"
#include "internal/database/dataplane_tables.h"
#include "platform/socket_list.h"
#include "util/text.h"

namespace vantle::dataplane::service {

namespace db = vantle::database;
using db::dataplane::ServicesDB;
using db::dataplane::ServiceWhitelistDB;

namespace {

// The fields other than mu may be touched only while mu is held. valid tells an empty cache from a
// cached list that happens to have no services.
struct ServicesCache {
  std::mutex mu;
  ServicesOutput list;
  bool valid = false;
  std::chrono::steady_clock::time_point at{};
};

// Allocated once and never freed, so threads still running at process exit cannot use a destroyed
// mutex.
ServicesCache& Cache() {
  static ServicesCache* c = new ServicesCache;
  return *c;
}

bool IsWildcard(std::string_view ip) { return ip == "0.0.0.0" || ip == "::" || ip == "[::]"; }
bool IsSpecific(std::string_view ip) { return !ip.empty() && !IsWildcard(ip); }

// Guesses by well-known port alone, without probing: tcp 22 gives "ssh", while udp 443 gives
// "other".
std::string TypeOf(std::string_view protocol, uint16_t port) {
  if (protocol != "tcp") return "other";
  switch (port) {
    case 22: return "ssh";
    case 80: return "http";
    case 443: return "https";
    case 3389: return "rdp";
    case 5900:
    case 5901:
    case 5902: return "vnc";
    default: return "other";
  }
}

// Which of two listeners with one key the list shows.
const Service& preferServiceListenIP(const std::string& tunnelIP, const Service& existing,
                                     const Service& candidate) {
  // A slot just created by the map has an empty port, so the first listener for a key is taken as
  // it is.
  if (existing.Port.empty()) return candidate;
  bool e_tunnel = existing.ListenIP == tunnelIP;
  bool c_tunnel = candidate.ListenIP == tunnelIP;
  if (e_tunnel && !c_tunnel) return candidate;
  if (c_tunnel && !e_tunnel) return existing;
  if (IsSpecific(existing.ListenIP)) return existing;
  if (IsSpecific(candidate.ListenIP)) return candidate;
  return existing;
}

Service FromRow(const ServicesDB& r) {
  Service s;
  s.Name = r.Name;
  s.Type = r.Type;
  s.Port = r.Port;
  s.Protocol = r.Protocol;
  s.ListenIP = r.ListenIP;
  s.Username = r.Username;
  s.Whitelist = r.Whitelist;
  s.ProxyEnabled = r.ProxyEnabled;
  s.ProxyHTTPS = r.ProxyHTTPS;
  s.ProxyPort = r.ProxyPort;
  return s;
}

// Overwrites only the editable columns, so a row loaded from the database keeps its identity when
// it is saved.
void ToRow(const Service& s, ServicesDB& r) {
  r.Name = s.Name;
  r.Type = s.Type;
  r.Port = s.Port;
  r.Protocol = s.Protocol;
  r.ListenIP = s.ListenIP;
  r.Username = s.Username;
  r.Whitelist = s.Whitelist;
  r.ProxyEnabled = s.ProxyEnabled;
  r.ProxyHTTPS = s.ProxyHTTPS;
  r.ProxyPort = s.ProxyPort;
}

bool IsServicePort(std::string_view p) {
  // At most five digits means v never exceeds 99999, so the sum cannot overflow. A leading zero is
  // refused so that one port has a single spelling in keys and queries.
  if (p.empty() || p.size() > 5 || (p.size() > 1 && p[0] == '0')) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  return v >= 1 && v <= 65535;
}

std::string ProxyKeyOf(const Service& s, const std::string& tunnelIP) {
  std::string_view port = s.ProxyPort.empty() ? std::string_view(s.Port) : std::string_view(s.ProxyPort);
  return (s.ProxyHTTPS ? std::string("https") : normalizeProtocol(s.Protocol)) + ":" + tunnelIP + ":" +
         std::string(port);
}

// Steps 4 to 7: the host's listeners, one per key.
util::Status CollectListeners(const std::string& tunnelIP, std::map<std::string, Service>& out) {
  VTRY_ASSIGN(auto sockets, platform::ListSockets());
  for (const auto& e : sockets) {
    // UDP has no listening state, so a datagram socket with a wildcard remote address, that is,
    // one not connected to a peer, counts as a listener.
    bool keep = e.state == "LISTEN" ||
                (e.kind == platform::kSocketDatagram && (e.remoteIP == "::" || e.remoteIP == "0.0.0.0"));
    if (!keep) continue;
    Service c;
    c.Protocol = e.kind == platform::kSocketStream     ? "tcp"
                 : e.kind == platform::kSocketDatagram ? "udp"
                                                       : std::to_string(e.kind);
    c.Port = std::to_string(e.localPort);
    c.Name = c.Port + "/" + c.Protocol;
    c.ListenIP = e.localIP;
    c.Type = TypeOf(c.Protocol, e.localPort);
    Service& slot = out[serviceMapKey(c.Protocol, c.Port)];
    // The returned reference may be slot itself, so the choice is copied into a temporary before
    // slot is assigned.
    slot = Service(preferServiceListenIP(tunnelIP, slot, c));
  }
  return {};
}

}  // namespace

std::string serviceMapKey(std::string_view protocol, std::string_view port) {
  return normalizeProtocol(protocol) + ":" + std::string(util::TrimSpace(port));
}

// Empty when the node configuration cannot be read; callers take that as having no tunnel.
std::string TunnelIP() {
  auto node = cfg::GetCfg();
  if (!node.ok()) return {};
  return plainIP(node->IpAddr);
}

util::Result<ServicesOutput> List(std::optional<bool> refresh) {
  ServicesCache& cache = Cache();
  // Held for the whole rebuild, so concurrent callers wait and then share the result. The mutex is
  // not recursive: nothing called from here may call invalidateServicesCache.
  std::lock_guard lk(cache.mu);
  auto now = std::chrono::steady_clock::now();
  if (!refresh.value_or(false) && cache.valid && now - cache.at < kServicesCacheTTL) {
    return cache.list;
  }

  auto d = db::Database();
  VTRY((db::MigrateOnce<ServicesDB, ServiceWhitelistDB>(*d)));
  VTRY_ASSIGN(bool whitelist_on, GetWhitelistEnabled());
  const std::string tunnelIP = TunnelIP();

  std::map<std::string, Service> services;
  VTRY(CollectListeners(tunnelIP, services));

  VTRY_ASSIGN(auto rows, db::Find<ServicesDB>(*d));
  std::map<std::string, const ServicesDB*> stored;
  // The map points into rows, which must stay alive and unchanged until the merge is done. If two
  // rows share a key, the first is used.
  for (const auto& r : rows) stored.emplace(serviceMapKey(r.Protocol, r.Port), &r);
  for (const auto& [key, row] : stored) {
    // A whitelisted service stays in the list while nothing is listening; other stored rows
    // without a listener are left out.
    if (row->Whitelist && !services.count(key)) services.emplace(key, FromRow(*row));
  }

  // Merge the stored settings; note which proxy keys are meant to run, so that a
  // proxy's own listener on the tunnel IP (listed as a service of its own when the
  // proxy port differs) never stops it.
  std::set<std::string> wanted;
  for (auto& [key, s] : services) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    const ServicesDB& r = *it->second;
    if (!r.Name.empty()) s.Name = r.Name;
    if (!r.Type.empty()) s.Type = r.Type;
    if (!r.Username.empty()) s.Username = r.Username;
    s.Whitelist = r.Whitelist;
    s.ProxyEnabled = r.ProxyEnabled;
    s.ProxyHTTPS = r.ProxyHTTPS;
    s.ProxyPort = r.ProxyPort;
    // When the proxy uses the service's own port and the service is down, the only listener found
    // is the proxy itself. The stored address is put back, as otherwise the service would look
    // bound to the tunnel and its proxy unavailable.
    if (r.ProxyEnabled && s.ListenIP == tunnelIP && !r.ListenIP.empty()) s.ListenIP = r.ListenIP;
    if (s.ProxyEnabled) wanted.insert(ProxyKeyOf(s, tunnelIP));
  }

  ServicesOutput out;
  out.WhitelistEnabled = whitelist_on;
  out.Status = true;
  out.Services.emplace();
  for (auto& [key, s] : services) {
    s.ProxyAvailable = proxyAvailable(s.ListenIP, tunnelIP, s.Protocol);
    if (s.ProxyEnabled && s.ProxyAvailable) {
      (void)ensureProxy(s.Protocol, tunnelIP, s.ListenIP, s.Port, s.ProxyHTTPS, s.ProxyPort);
    } else if (!s.ProxyEnabled && !tunnelIP.empty()) {
      Service stop = s;
      // Tries the configured proxy port and the service's own. Say tcp 80 is proxied on 8080: the
      // proxy's listener shows up as a disabled tcp 8080 service, but its key is in wanted, so the
      // proxy is left running.
      for (const std::string& port : {s.ProxyPort.empty() ? s.Port : s.ProxyPort, s.Port}) {
        stop.ProxyPort = port;
        if (!wanted.count(ProxyKeyOf(stop, tunnelIP))) stopProxy(s.Protocol, tunnelIP, port, s.ProxyHTTPS);
      }
    }
    // Read after the start or stop above, so the list shows the outcome, including the error of a
    // start that failed.
    auto st = proxyStatus(s.Protocol, tunnelIP, s.ProxyPort.empty() ? s.Port : s.ProxyPort, s.ProxyHTTPS);
    s.ProxyRunning = st.running;
    s.ProxyError = st.error;
    out.Services->push_back(s);
  }

  cache.list = out;
  cache.valid = true;
  cache.at = now;
  return out;
}

// Stores the settings first and then applies them to the proxy. A proxy failure is returned, but
// the row remains saved.
util::Status Edit(const Service& in) {
  Service s = in;
  s.Protocol = normalizeProtocol(s.Protocol);
  s.Port = std::string(util::TrimSpace(s.Port));
  s.ProxyPort = std::string(util::TrimSpace(s.ProxyPort));
  if (!IsServicePort(s.Port)) return util::Error::New("invalid service port");
  if (s.Protocol != "tcp" && s.Protocol != "udp") return util::Error::New("unsupported service protocol");

  auto d = db::Database();
  VTRY(db::MigrateOnce<ServicesDB>(*d));
  const std::string tunnelIP = TunnelIP();
  if (s.ProxyPort.empty()) s.ProxyPort = s.Port;

  Service earlier;  // proxy settings before this edit; disabled for a new row
  auto row = db::First<ServicesDB>(*d, db::Sql("port = ? AND protocol = ?", s.Port, s.Protocol));
  if (row.ok()) {
    // Must be copied before ToRow overwrites the row, since stopping the old proxy needs its
    // former port and scheme.
    earlier = FromRow(*row);
    ToRow(s, *row);
    VTRY(db::Save(*d, *row));
  } else if (util::Is(row.error(), db::ErrRecordNotFound)) {
    ServicesDB fresh;
    ToRow(s, fresh);
    VTRY(db::Create(*d, fresh));
  } else {
    return row.error();
  }

  util::Status result;
  if (s.ProxyEnabled) {
    if (earlier.ProxyEnabled) {
      // A changed proxy port or scheme gives a different key, so ensureProxy would not replace the
      // old proxy; it has to be stopped under its earlier settings.
      stopServiceProxies(s.Protocol, tunnelIP, s.Port, earlier.ProxyPort, earlier.ProxyHTTPS);
    }
    result = ensureProxy(s.Protocol, tunnelIP, s.ListenIP, s.Port, s.ProxyHTTPS, s.ProxyPort);
  } else {
    // The submitted port and scheme may differ from those the proxy was started with, so both sets
    // are stopped.
    stopServiceProxies(s.Protocol, tunnelIP, s.Port, s.ProxyPort, s.ProxyHTTPS);
    stopServiceProxies(s.Protocol, tunnelIP, s.Port, earlier.ProxyPort, earlier.ProxyHTTPS);
  }
  // The stored settings changed whatever the proxy did.
  invalidateServicesCache();
  invalidateWhitelistCache();
  return result;
}

// A missing row means the whitelist was never set and reads as off; any other database error is
// passed on.
util::Result<bool> GetWhitelistEnabled() {
  auto d = db::Database();
  VTRY(db::MigrateOnce<ServiceWhitelistDB>(*d));
  auto row = db::First<ServiceWhitelistDB>(*d);
  if (row.ok()) return row->Enable;
  if (util::Is(row.error(), db::ErrRecordNotFound)) return false;
  return row.error();
}

util::Status SetWhitelistEnabled(bool enable) {
  auto d = db::Database();
  VTRY(db::MigrateOnce<ServiceWhitelistDB>(*d));
  auto row = db::First<ServiceWhitelistDB>(*d);
  if (row.ok()) {
    row->Enable = enable;
    VTRY(db::Save(*d, *row));
  } else if (util::Is(row.error(), db::ErrRecordNotFound)) {
    ServiceWhitelistDB fresh;
    fresh.Enable = enable;
    VTRY(db::Create(*d, fresh));
  } else {
    return row.error();
  }
  invalidateServicesCache();
  invalidateWhitelistCache();
  return {};
}

// Waits for a List in progress, because that holds the same mutex until its result is stored.
void invalidateServicesCache() {
  ServicesCache& cache = Cache();
  std::lock_guard lk(cache.mu);
  cache.list = {};
  cache.valid = false;
  cache.at = {};
}

}  // namespace vantle::dataplane::service
