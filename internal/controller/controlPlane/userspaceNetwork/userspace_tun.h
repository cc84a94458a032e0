// The control plane's in-process TCP/IP stack "cp-tun0": an interface whose only
// address is the agent's tunnel address and whose wire is a packet device that the
// control plane reads (packets the stack sends) and writes (packets for the stack).
// Around it: HTTP clients that dial through the stack, TCP proxies from the tunnel
// address to the same port on 127.0.0.1, and host routes that pin endpoints to the
// WAN gateway.
//
// One stack library serves the process (one protocol thread with a core lock); each
// UserspaceTUN is one interface on it, and its connections and listeners are bound to
// that interface, so two UserspaceTUNs never see each other's traffic. Only IPv4 is
// configured; the stack has no resolver and dials address literals only.
//
// The device: Write takes one IPv4 packet addressed to the stack's address (others are
// dropped); what the stack sends waits in a queue of kDeviceQueue packets (the oldest
// dropped when full) that Read (or TryRead) takes. Close removes the interface, fails
// every waiting and later call of its connections and ends Read.
//
// Thread safety: every method may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/dataPlane/tun/endpoint_routes.h"
#include "internal/network/web/http_client.h"
#include "util/context.h"
#include "util/result.h"
#include "util/wait_group.h"

namespace vantle::controlplane {

inline constexpr std::size_t kDeviceQueue = 256;
// Connections one proxy listener carries at once; more are refused (reset).
inline constexpr std::size_t kProxyConnections = 256;
// The dial of a proxy's local side.
inline constexpr std::chrono::seconds kLocalDialTimeout{10};

namespace detail {
struct Stack;
}

class UserspaceTUN {
 public:
  // `ipAddr` is "address/prefix" ("100.64.0.7/10"); `name` is not used by the stack.
  // Errors: the address before the first "/" is not an IPv4 address
  // (`ParseAddr("abc"): unable to parse IP`), or the interface cannot be created.
  static util::Result<std::unique_ptr<UserspaceTUN>> New(std::string_view name,
                                                          std::string_view ipAddr, int mtu);
  ~UserspaceTUN();  // Close
  UserspaceTUN(const UserspaceTUN&) = delete;
  UserspaceTUN& operator=(const UserspaceTUN&) = delete;

  // The next packet the stack sent, copied into `buf` (cut to its size); waits until
  // one comes, `ctx` ends (its error) or the device closes (util::ErrClosed).
  util::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                 const util::ContextPtr& ctx = util::Background());
  // Readiness-driven reading, for a reader that also takes packets on the threads that
  // make them (SetLender). TryRead never waits: the next packet as Read gives it, 0
  // when none is queued. WaitReadable waits until a packet is queued, WakeReader is
  // called, `ctx` ends (its error) or the device closes (util::ErrClosed).
  util::Result<std::size_t> TryRead(std::span<std::uint8_t> buf);
  util::Status WaitReadable(const util::ContextPtr& ctx);
  void WakeReader();
  // `lend` runs on a thread that queued packets, once the stack call that queued them
  // is done and holds no lock of the stack (never on the library's own thread, whose
  // packets wake the reader): true when it took care of them, so the reader is not
  // woken. It must not wait. Null removes it; Close does too.
  void SetLender(std::function<bool()> lend);
  // One packet into the stack. Anything but an IPv4 packet for the stack's address is
  // dropped; returns the packet's length either way. util::ErrClosed once closed.
  util::Result<std::size_t> Write(std::span<const std::uint8_t> packet);
  // Idempotent.
  void Close();
  bool Closed() const;

  // A TCP connection through the stack to `host` (an IPv4 literal) and `port`.
  util::Result<std::unique_ptr<util::HTTPConn>> Dial(const std::string& host, std::uint16_t port,
                                                     util::HTTPDeadline deadline);
  util::HTTPDialer Dialer();
  // A new client each call dialling through this stack; 0 keeps the client's 10 s.
  std::shared_ptr<util::HTTPClient> HTTPClient(std::chrono::nanoseconds timeout);

  // Serves one proxy until `ctx` ends: connections to `ip`:`listenPort` on the stack
  // are joined to 127.0.0.1:`localPort`, or to the unix socket `localSocket` when one
  // is named. Error only when the listener cannot be opened: "failed to listen on TCP
  // %s:%d: %v". Ending it closes the listener, not the connections being proxied; they
  // end when either side closes or on Close.
  util::Status RunTCPListener(const util::ContextPtr& ctx, std::string_view ip,
                              std::uint16_t listenPort, std::uint16_t localPort,
                              std::string_view localSocket = {});
  // Task body: a proxy from the tunnel address to the same port on 127.0.0.1 (or to
  // the unix socket `localSocket`), `port` in decimal. Takes one from `wg` when it
  // ends, on every path.
  void StartTCPProxy(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string_view port,
                     std::string_view localSocket = {});
  // Connections the proxies of this stack carry now.
  std::size_t ProxyConnections() const;

  // Host routes via the WAN gateway (dataplane::tun::EndpointRoutes).
  util::Status AddEndPointRoute(std::string_view endpoint);
  util::Status RemoveAllEndPointRoute();
  const dataplane::tun::EndpointRoutes& EndPointRoutes() const { return routes_; }

  // Interfaces of all UserspaceTUNs of the process that are not closed yet.
  static std::size_t Interfaces();

  int MTU() const { return mtu_; }
  // The tunnel address as given to New, prefix included.
  const std::string& ipAddr() const { return ipAddr_; }
  // The stack's address ("100.64.0.7").
  std::string Address() const;

 private:
  UserspaceTUN(std::shared_ptr<detail::Stack> stack, std::string ipAddr, int mtu);

  std::shared_ptr<detail::Stack> stack_;
  int mtu_;
  std::string ipAddr_;
  dataplane::tun::EndpointRoutes routes_;
};

}  // namespace vantle::controlplane
