// Interface links, addresses and routes of this host, through rtnetlink: the Linux
// stand-in for `ifconfig` and `route`. Every call opens its own netlink socket, so it
// acts on the network namespace of the calling thread, and waits for the kernel's
// answer with a deadline (5 s). Failures carry the kernel's errno (SysError, see
// ErrnoOf) and the kernel's explanation when it gives one; callers phrase them as the
// equivalent `ip` command. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "platform/ip.h"

namespace vantle::platform {

// A failed system call or kernel request. Message(): the errno text in lower case
// ("file exists"); detail(): the kernel's own message, "" when it gave none.
class SysError final : public util::ErrorPayload {
 public:
  SysError(int code, std::string detail);
  std::string Message() const override { return text_; }
  bool Timeout() const override;
  int code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  int code_;
  std::string text_;
  std::string detail_;
};

// The errno of the first SysError in the cause tree, or 0.
int ErrnoOf(const util::Error& err);
// The kernel's message of the first SysError in the cause tree, or "".
std::string KernelDetail(const util::Error& err);
util::Error MakeSysError(int code, std::string detail = "");

// The index of interface `name`; fails with "no such network interface".
util::Result<int> LinkIndex(std::string_view name);
// The name of interface `ifindex`; fails with "no such device" (ENODEV) when none has it.
util::Result<std::string> LinkName(int ifindex);

util::Status SetLinkUp(int ifindex, bool up);
util::Status SetLinkMTU(int ifindex, int mtu);

// One address of an interface. `peer` is set for point-to-point addresses.
struct IfAddr {
  IPAddr local;
  int prefix = 32;
  IPAddr peer;
  friend bool operator==(const IfAddr&, const IfAddr&) = default;
};

// Addresses of one interface in the kernel's order; af is AF_INET, AF_INET6 or
// AF_UNSPEC for both.
util::Result<std::vector<IfAddr>> ListAddresses(int ifindex, int af);

// One address of this host and the interface that carries it.
struct HostAddr {
  int ifindex = 0;
  IfAddr addr;
  friend bool operator==(const HostAddr&, const HostAddr&) = default;
};
// The addresses of every interface (loopback included), in the kernel's order; af as
// for ListAddresses.
util::Result<std::vector<HostAddr>> ListAllAddresses(int af);
// One network interface and the state the kernel reports for it.
struct Interface {
  int index = 0;
  std::string name;
  bool up = false;         // administratively up (IFF_UP)
  bool running = false;    // carrier present (IFF_RUNNING)
  bool loopback = false;   // IFF_LOOPBACK
  bool multicast = false;  // can send and receive multicast (IFF_MULTICAST)
  bool point_to_point = false;  // IFF_POINTOPOINT (tunnels)
};
// Every interface of the namespace in the kernel's order.
util::Result<std::vector<Interface>> ListInterfaces();
// Adds the address; when it is already there, refreshes it (no error).
util::Status AddAddress(int ifindex, const IfAddr& a);
// ESRCH/EADDRNOTAVAIL when the interface does not carry it.
util::Status DeleteAddress(int ifindex, const IfAddr& a);

enum class RouteKind : uint8_t { Unicast, Unreachable, Blackhole, Prohibit, Local, Other };

struct Route {
  IPNet dst;
  IPAddr gateway;        // invalid for a route on the link
  IPAddr prefsrc;        // the preferred source the route names; invalid when none (ignored when adding)
  int oif = 0;           // output interface, 0 for none
  uint32_t metric = 0;
  RouteKind kind = RouteKind::Unicast;
  uint32_t table = 254;  // main
};

// Routes of the main table for AF_INET or AF_INET6, in the kernel's order.
util::Result<std::vector<Route>> ListRoutes(int af);
// The way the kernel would send a packet to one destination (`ip route get`).
struct RouteChoice {
  int oif = 0;             // outgoing interface
  IPAddr gateway;          // invalid when the destination is on the link
  IPAddr preferred_source;  // invalid when the route names none
  RouteKind kind = RouteKind::Unicast;
};
// One RTM_GETROUTE query for `dst` (IPv4 or IPv6). Fails as the kernel does, e.g.
// ENETUNREACH when no route covers it; a caller then has no preferred source. Gives up
// with ETIMEDOUT when the kernel has not answered within `limit`.
util::Result<RouteChoice> LookupRoute(const IPAddr& dst,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));
// LookupRoute, and the name of the outgoing interface asked on the same socket (so in
// the same namespace, and without a second socket). `name` is "" when the route has no
// output interface, or when the name could not be had (`name_errno` then says why).
struct RouteDevice {
  RouteChoice route;
  std::string name;
  int name_errno = 0;
};
util::Result<RouteDevice> LookupRouteDevice(const IPAddr& dst,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5));
// Creates the route; EEXIST when one with the same key is there.
util::Status AddRoute(const Route& r);
// Deletes the route that matches every field set (dst, kind, and when given oif,
// gateway, metric); ESRCH when none does.
util::Status DeleteRoute(const Route& r);

}  // namespace vantle::platform
