// The process-wide registry of running service proxies and the checks around it.
#include "internal/dataPlane/service/proxy.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/dataPlane/service/whitelist.h"
#include "platform/ip.h"

namespace vantle::dataplane::service {

namespace {

// Accepts one spelling per port: "080" is refused, so two texts for the same port can't make two
// registry keys. The cap of five digits keeps the sum at 99999 or less, far from overflow. "0"
// passes the leading-zero test and fails the range test.
bool IsCanonicalPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || (p.size() > 1 && p[0] == '0')) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned v = 0;
  for (char c : p) v = v * 10 + unsigned(c - '0');
  return v >= 1 && v <= 65535;
}

struct Running {
  proxyInstance instance;
  std::string target;  // listen IP and port of the service it forwards to
};

// Lock order: ops, then mu. `mu` is held only while the tables are read or changed.
struct Registry {
  // Held for the whole of a start or stop, including the slow parts, so two calls can't both start
  // a proxy for one key.
  std::mutex ops;  // serialises starts and stops
  std::mutex mu;
  // Once a start or stop has finished, a key is in at most one of the two maps: a success erases
  // the error text, and a failure is recorded only when no proxy runs under the key.
  std::map<std::string, Running, std::less<>> runningProxies;
  std::map<std::string, std::string, std::less<>> proxyErrors;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives until exit; proxies are stopped explicitly
  return *r;
}

std::string ProxyKey(std::string_view protocol, std::string_view tunnelIP, std::string_view port,
                     bool https) {
  std::string kind = https ? "https" : normalizeProtocol(protocol);
  return kind + ":" + std::string(tunnelIP) + ":" + std::string(port);
}

// Cancels before closing, the order proxyInstance requires. It may wait for the proxy's thread, so
// callers run it without holding `mu`.
void Stop(proxyInstance& p) {
  if (p.cancel) p.cancel();
  if (p.close) (void)p.close();
}

}  // namespace

std::string plainIP(std::string_view address) {
  if (address.empty()) return {};
  if (auto cidr = platform::ParseCIDR(address); cidr.ok()) return cidr->ip.String();
  return std::string(address);
}

bool proxyAvailable(std::string_view listenIP, std::string_view tunnelIP,
                    std::string_view protocol) {
  std::string proto(protocol);
  std::transform(proto.begin(), proto.end(), proto.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (proto != "tcp" && proto != "udp") return false;
  if (tunnelIP.empty() || !platform::ParseIP(tunnelIP)) return false;
  // A service bound to a wildcard address already answers on the tunnel address, so a proxy there
  // would compete for the same port.
  if (listenIP.empty() || listenIP == "0.0.0.0" || listenIP == "::" || listenIP == "[::]") return false;
  if (!platform::ParseIP(listenIP)) return false;
  return listenIP != tunnelIP;
}

util::Status validateProxyPort(std::string_view port) {
  if (!IsCanonicalPort(port)) return util::Error::New("invalid proxy port");
  return {};
}

// Checks the arguments, retires a proxy with another target, starts the new one and records the
// outcome. Arguments refused by the checks return before the registry is touched, so proxyStatus
// doesn't show those errors.
util::Status ensureProxy(std::string_view protocol, std::string_view tunnelIP,
                         std::string_view listenIP, std::string_view port, bool https,
                         std::string_view proxyPort) {
  if (!proxyAvailable(listenIP, tunnelIP, protocol)) {
    return util::Error::New("proxy is only available for tcp/udp services bound to a specific non-tunnel IP");
  }
  std::string proto = normalizeProtocol(protocol);
  if (https && proto != "tcp") return util::Error::New("https proxy is only available for tcp services");
  std::string_view effective = proxyPort.empty() ? port : proxyPort;
  VTRY(validateProxyPort(effective));
  VTRY(validateProxyPort(port));

  Registry& r = TheRegistry();
  std::string key = ProxyKey(protocol, tunnelIP, effective, https);
  std::string target = std::string(listenIP) + "|" + std::string(port);
  std::lock_guard ops(r.ops);
  std::optional<proxyInstance> replaced;
  {
    std::lock_guard lk(r.mu);
    auto it = r.runningProxies.find(key);
    if (it != r.runningProxies.end()) {
      if (it->second.target == target) {
        r.proxyErrors.erase(key);
        return {};
      }
      // The service moved: the proxy starts again towards the new address.
      replaced = std::move(it->second.instance);
      r.runningProxies.erase(it);
    }
  }
  // Must come before the start, because the new proxy listens on the same address and port. `mu`
  // is already released, so proxyStatus still answers meanwhile and reports the key as not
  // running.
  if (replaced) Stop(*replaced);

  // Stays the result when none of the branches below matches the protocol.
  util::Result<proxyInstance> started = util::Error::New(fmt::format("unsupported proxy protocol {}", protocol));
  if (https) {
    started = startHTTPSProxy(tunnelIP, listenIP, port, proxyPort);
  } else if (proto == "tcp") {
    started = startTCPProxy(tunnelIP, listenIP, port, proxyPort);
  } else if (proto == "udp") {
    started = startUDPProxy(tunnelIP, listenIP, port, proxyPort);
  }
  std::lock_guard lk(r.mu);
  if (!started.ok()) {
    // The replaced proxy is gone by now, so a failed restart leaves the key with an error and
    // nothing running.
    r.proxyErrors[key] = started.error().Message();
    return started.error();
  }
  r.runningProxies[key] = Running{std::move(started).value(), std::move(target)};
  r.proxyErrors.erase(key);
  return {};
}

// `port` and `https` must be those the proxy was started with, as both are part of the key. With
// nothing running, just the error text is dropped.
void stopProxy(std::string_view protocol, std::string_view tunnelIP, std::string_view port,
               bool https) {
  Registry& r = TheRegistry();
  std::string key = ProxyKey(protocol, tunnelIP, port, https);
  std::lock_guard ops(r.ops);
  std::optional<proxyInstance> instance;
  {
    std::lock_guard lk(r.mu);
    r.proxyErrors.erase(key);
    auto it = r.runningProxies.find(key);
    if (it != r.runningProxies.end()) {
      instance = std::move(it->second.instance);
      r.runningProxies.erase(it);
    }
  }
  if (instance) Stop(*instance);
}

void stopServiceProxies(std::string_view protocol, std::string_view tunnelIP,
                        std::string_view port, std::string_view proxyPort, bool https) {
  std::string_view effective = proxyPort.empty() ? port : proxyPort;
  stopProxy(protocol, tunnelIP, effective, https);
  // With port 8080 and proxy port 443 this also stops a proxy left on 8080 from a time when no
  // proxy port was set.
  if (effective != port) stopProxy(protocol, tunnelIP, port, https);
}

void stopAllProxies() {
  Registry& r = TheRegistry();
  // Keeps new starts out until the last proxy has stopped; a later ensureProxy can fill the
  // registry again.
  std::lock_guard ops(r.ops);
  std::vector<proxyInstance> all;
  {
    std::lock_guard lk(r.mu);
    for (auto& [key, running] : r.runningProxies) all.push_back(std::move(running.instance));
    r.runningProxies.clear();
    r.proxyErrors.clear();
  }
  for (auto& p : all) Stop(p);
}

// Takes `mu` but not `ops`, so it doesn't wait for a start or stop in progress. `port` is the
// listening port here too.
ProxyStatus proxyStatus(std::string_view protocol, std::string_view tunnelIP,
                        std::string_view port, bool https) {
  Registry& r = TheRegistry();
  std::string key = ProxyKey(protocol, tunnelIP, port, https);
  std::lock_guard lk(r.mu);
  ProxyStatus st;
  st.running = r.runningProxies.find(key) != r.runningProxies.end();
  if (auto it = r.proxyErrors.find(key); it != r.proxyErrors.end()) st.error = it->second;
  return st;
}

}  // namespace vantle::dataplane::service
