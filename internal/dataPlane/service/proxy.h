// Service proxies: a local service that listens only on one specific address of the
// host (127.0.0.1, a LAN address) is published on the tunnel address, as TCP byte
// streams, UDP datagram exchanges, or HTTPS (TLS in front of a plain-HTTP service,
// with a self-signed certificate made at each start and kept in memory only).
//
// The services list decides which proxies run; this is the process-wide registry it
// drives. A proxy key is "<kind>:<tunnel IP>:<listen port>", kind "https", "tcp" or
// "udp". A running proxy keeps its target; ensureProxy with a different target
// restarts it.
//
// Safety rules of every proxy:
//   - It never forwards to the daemon's own management ports (the HTTP and HTTPS
//     ports of the current configuration), whatever the target address.
//   - Its connections to the target leave from the tunnel address (when the target
//     has the tunnel address's family; a loopback target of the other family is
//     refused), so the target, and in particular the management interface, never
//     sees a loopback caller for traffic that came from a peer.
//   - Simultaneous TCP/HTTPS connections and UDP exchanges are capped (a connection
//     beyond the cap is closed at once, a datagram beyond it dropped); accept and
//     receive failures are retried after a back-off of 5 ms doubling to 1 s.
//
// Each TCP or UDP proxy is one thread polling its sockets; an HTTPS proxy has an
// accept thread and serves each connection on a thread of its own bounded pool.
//
// Thread safety: every function may be called from any thread. Starts and stops are
// serialised by one mutex; proxyStatus takes only the registry's table lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/dataPlane/service/constants.h"
#include "util/result.h"

namespace vantle::dataplane::service {

// An address without a prefix length: "10.8.0.5/16" gives "10.8.0.5"; a text that is
// not CIDR is returned unchanged.
std::string plainIP(std::string_view address);

// True for a tcp/udp service (any case) on a specific, parseable listen IP other
// than the (valid) tunnel IP.
bool proxyAvailable(std::string_view listenIP, std::string_view tunnelIP,
                    std::string_view protocol);

// A decimal port 1-65535; otherwise "invalid proxy port".
util::Status validateProxyPort(std::string_view port);

// Starts the proxy on the tunnel IP and the proxy port (the service port when empty)
// towards listenIP:port, unless it runs already with that target. A failed start is
// remembered as the key's error text. Errors: "proxy is only available for tcp/udp
// services bound to a specific non-tunnel IP", "https proxy is only available for
// tcp services", "invalid proxy port", "unsupported proxy protocol %s", "proxy target
// is a management port of this daemon", "proxy target must have the tunnel address's
// family", and listen failures from the system.
util::Status ensureProxy(std::string_view protocol, std::string_view tunnelIP,
                         std::string_view listenIP, std::string_view port, bool https,
                         std::string_view proxyPort);

// Stops the proxy listening on `port` and forgets the key's error text.
void stopProxy(std::string_view protocol, std::string_view tunnelIP, std::string_view port,
               bool https);
// Stops the proxy on the effective port and, when that differs, the one on `port`.
void stopServiceProxies(std::string_view protocol, std::string_view tunnelIP,
                        std::string_view port, std::string_view proxyPort, bool https);
// Stops every proxy (daemon shutdown).
void stopAllProxies();

struct ProxyStatus {
  bool running = false;
  std::string error;  // the last failed start, "" when none
};
ProxyStatus proxyStatus(std::string_view protocol, std::string_view tunnelIP,
                        std::string_view port, bool https);

// ---- Building blocks (used by ensureProxy; exposed for tests) ----------------------

struct ProxyLimits {
  std::size_t max_connections = kMaxProxyConnections;  // TCP and HTTPS
  std::size_t max_udp_exchanges = kMaxUDPExchanges;
  std::chrono::milliseconds udp_reply_timeout = kUDPReplyTimeout;
};

// One running proxy. `cancel` stops its work (TCP: closes every connection; UDP:
// running exchanges drop their replies; HTTPS: stops accepting and lets active
// requests finish within 2 s); `close` then closes the listening socket and waits
// for the proxy's thread to end. Both may be called once each, in that order.
struct proxyInstance {
  std::function<void()> cancel;
  std::function<util::Status()> close;
};

util::Result<proxyInstance> startTCPProxy(std::string_view tunnelIP, std::string_view listenIP,
                                          std::string_view port, std::string_view proxyPort,
                                          const ProxyLimits& limits = {});
util::Result<proxyInstance> startUDPProxy(std::string_view tunnelIP, std::string_view listenIP,
                                          std::string_view port, std::string_view proxyPort,
                                          const ProxyLimits& limits = {});
util::Result<proxyInstance> startHTTPSProxy(std::string_view tunnelIP, std::string_view listenIP,
                                            std::string_view port, std::string_view proxyPort,
                                            const ProxyLimits& limits = {});

// A self-signed certificate for `host` (RSA 2048, SHA-256, random 128-bit serial,
// valid from one hour ago to one calendar year from now, CN = host, SAN = the IP
// address or DNS name, key usage digital signature + key encipherment, extended key
// usage server authentication, not a CA), PEM encoded.
struct ProxyCertificate {
  std::string certificate_pem;
  std::string private_key_pem;  // memory only; never written or logged
};
util::Result<ProxyCertificate> generateProxyCertificate(std::string_view host);

}  // namespace vantle::dataplane::service
