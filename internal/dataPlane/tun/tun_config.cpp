// Addresses, routes and DNS of the TUN interface.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "internal/dataPlane/tun/tun.h"
#include "internal/dataPlane/tun/tun_log.h"
#include "internal/network/wan/wan.h"
#include "platform/command.h"
#include "platform/dns_config.h"
#include "platform/ip.h"
#include "platform/net_config.h"

namespace vantle::dataplane::tun {
namespace {

using platform::FormatArgs;
using platform::IfAddr;
using platform::IPAddr;
using platform::ParseIP;
using util::LogLevel;

// "ip [words] failed: <errno text>, output: <kernel message>".
util::Error IpFailed(const std::vector<std::string>& words, const util::Error& err) {
  // The words are shown in brackets, as in "ip [link set dev dp-tun0 up] failed: ...". They only
  // describe the step as an `ip` command; the calls themselves go through the platform functions.
  return util::Errorf("ip {} failed: {}, output: {}", FormatArgs(words), err,
                      platform::KernelDetail(err));
}

// An add that finds the route present counts as done, which lets callers repeat an add or enable
// without an error.
bool RouteExists(const util::Error& e) { return platform::ErrnoOf(e) == EEXIST; }
// The counterpart for deletes: a route that is already absent is the wanted result.
bool NoSuchRoute(const util::Error& e) { return platform::ErrnoOf(e) == ESRCH; }

// Deletes every address of the interface whose local address is `ip`.
util::Status DeleteLocal(int index, const IPAddr& ip) {
  // Asks for the family of `ip`, so an IPv6 address is looked up among the IPv6 ones.
  VTRY_ASSIGN(auto addrs, platform::ListAddresses(index, ip.af()));
  std::vector<util::Error> errs;
  for (const auto& a : addrs) {
    if (!(a.local == ip)) continue;
    auto st = platform::DeleteAddress(index, a);
    // EADDRNOTAVAIL means the address vanished after the listing. Other failures are collected so
    // that the remaining matches still get their delete.
    if (!st.ok() && platform::ErrnoOf(st.error()) != EADDRNOTAVAIL) errs.push_back(st.error());
  }
  return util::Error::Join(std::move(errs));
}

// Puts `want` on the interface and removes its other IPv4 addresses, as assigning an
// interface's address does.
util::Status ReplaceIPv4(int index, const std::string& ifname, const IfAddr& want) {
  // These words serve the error text alone; AddAddress makes the change.
  std::vector<std::string> words{"addr", "replace", want.local.String()};
  if (want.peer.valid()) {
    words.push_back("peer");
    words.push_back(want.peer.String());
  }
  words.push_back("dev");
  words.push_back(ifname);
  // The new address goes on before the old ones come off, so a failure here leaves the interface's
  // addresses as they were.
  if (auto st = platform::AddAddress(index, want); !st.ok()) return IpFailed(words, st.error());
  auto addrs = platform::ListAddresses(index, AF_INET);
  if (!addrs.ok()) return {};  // the new address is in place; the rest is tidying
  for (const auto& a : *addrs) {
    bool same = a.local == want.local && a.prefix == want.prefix &&
                (a.peer == want.peer || (!a.peer.valid() && want.peer == want.local));
    if (same) continue;
    // A leftover address is logged and does not fail the call, since the wanted one is already in
    // place.
    if (auto st = platform::DeleteAddress(index, a); !st.ok()) {
      detail::Log(LogLevel::Warn, "Up",
                  fmt::format("Failed to remove old address {} from {}: {}", a.local.String(),
                              ifname, st.error()));
    }
  }
  return {};
}

// The link is found by index; the name is used for the error text.
util::Status LinkUp(int index, const std::string& ifname, bool up) {
  if (auto st = platform::SetLinkUp(index, up); !st.ok()) {
    return IpFailed({"link", "set", "dev", ifname, up ? "up" : "down"}, st.error());
  }
  return {};
}

bool IPv6Disabled() {
  std::ifstream all("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  if (!all) return true;  // no IPv6 in this kernel or namespace
  // Content that does not parse as a number leaves v at 0, which reads as IPv6 enabled, so the
  // caller then reports its failure instead of excusing it.
  int v = 0;
  all >> v;
  return v == 1;
}

// The first half covers addresses whose top bit is 0, the second those whose top bit is 1,
// together the whole IPv6 space. Being longer than ::/0, they win over a default route without
// replacing it.
constexpr const char* kLeakPrefixes[] = {"::/1", "8000::/1"};

}  // namespace

util::Status TUN::Up() {
  if (Src.empty()) return util::Error::New("source address not set");
  if (Dst.empty()) return util::Error::New("destination address not set");
  const std::string ifname = Name();
  VTRY_ASSIGN(int idx, index());
  if (Src == "0.0.0.0" && Dst == "0.0.0.0") return LinkUp(idx, ifname, true);
  auto src = ParseIP(Src), dst = ParseIP(Dst);
  if (!src || !dst || !src->is4() || !dst->is4()) {
    return IpFailed({"addr", "replace", Src, "peer", Dst, "dev", ifname},
                    util::Error::New("invalid address"));
  }
  // With prefix 32 the address does not bring a route for the tunnel subnet; subnets are routed
  // through SetRoute.
  VTRY(ReplaceIPv4(idx, ifname, IfAddr{*src, 32, *dst}));
  return LinkUp(idx, ifname, true);
}

util::Status TUN::Down() {
  const std::string ifname = Name();
  VTRY_ASSIGN(int idx, index());
  auto addrs = platform::ListAddresses(idx, AF_INET);
  if (!addrs.ok()) return IpFailed({"-4", "addr", "flush", "dev", ifname}, addrs.error());
  // IPv4 addresses are removed one by one before the link goes down. A failed delete returns at
  // once and leaves the link state alone; IPv6 addresses are not touched.
  for (const auto& a : *addrs) {
    auto st = platform::DeleteAddress(idx, a);
    // Deleting one address can make the kernel drop secondary ones of the same subnet, so a listed
    // address may already be absent.
    if (!st.ok() && platform::ErrnoOf(st.error()) != EADDRNOTAVAIL) {
      return IpFailed({"-4", "addr", "flush", "dev", ifname}, st.error());
    }
  }
  return LinkUp(idx, ifname, false);
}

util::Status TUN::UpdateTunAddr(std::string_view, std::string_view oldAddress,
                                std::string_view newAddress) {
  if (newAddress.empty()) return util::Error::New("new IP address cannot be empty");
  auto cidr = platform::ParseCIDR(newAddress);
  if (!cidr.ok()) {
    return util::Errorf("invalid new tun ip address {:?}: {}", std::string(newAddress),
                        cidr.error());
  }
  const std::string network = cidr->net.String();
  const std::string oldIP = detail::CutPrefix(oldAddress);
  const std::string newIP = detail::CutPrefix(newAddress);
  const std::string ifname = Name();
  VTRY_ASSIGN(int idx, index());

  // An empty old address means there is nothing to remove. A failed removal, or an old address
  // that does not parse, is logged and the new address is still added.
  if (!oldIP.empty()) {
    auto old = ParseIP(oldIP);
    util::Status st = old ? DeleteLocal(idx, *old) : util::Status(util::Error::New("invalid address"));
    if (!st.ok()) {
      detail::Log(LogLevel::Warn, "UpdateTunAddr",
                  fmt::format("Failed to remove old tun ip address {}: {}", oldIP, st.error()));
    }
  }
  if (!cidr->ip.is4()) {
    return util::Errorf("failed to add new tun ip address: {}",
                        IpFailed({"addr", "add", newIP, "peer", newIP, "dev", ifname},
                                 util::Error::New("not an IPv4 address")));
  }
  if (auto st = platform::AddAddress(idx, IfAddr{cidr->ip, 32, cidr->ip}); !st.ok()) {
    return util::Errorf("failed to add new tun ip address: {}",
                        IpFailed({"addr", "add", newIP, "peer", newIP, "dev", ifname}, st.error()));
  }
  // The /32 address does not route the subnet, so that is done here. SetRoute accepts a route that
  // exists already, as when old and new address share a subnet.
  if (auto st = SetRoute("add", {network}); !st.ok()) {
    return util::Errorf("error setting route rule: {}", st.error());
  }
  if (auto st = platform::SetLinkUp(idx, true); !st.ok()) {
    return util::Errorf("failed to bring up tun interface: {}",
                        IpFailed({"link", "set", "dev", ifname, "up"}, st.error()));
  }
  return {};
}

util::Status TUN::SetRoute(std::string_view action, const std::vector<std::string>& subnets,
                           bool) {
  const std::string ifname = Name();
  std::vector<util::Error> failures;
  std::optional<int> idx;
  for (const auto& subnet : subnets) {
    auto cidr = platform::ParseCIDR(subnet);
    if (!cidr.ok()) {
      // One bad entry must not leave the routes of the others in place.
      detail::Log(LogLevel::Warn, "SetRoute", fmt::format("Skipping subnet {:?}: {}", subnet, cidr.error().Message()));
      continue;
    }
    // An unknown action changes nothing and reports success. Subnets are parsed first, so a bad
    // one is still logged.
    if (action != "add" && action != "remove") continue;
    // The index is looked up for the first subnet that needs it and then reused. An empty list or
    // an unknown action needs no device.
    if (!idx) {
      auto i = index();
      if (!i.ok()) {
        failures.push_back(i.error());
        return util::Error::Join(std::move(failures));
      }
      idx = *i;
    }
    const std::string net = cidr->net.String();
    platform::Route route;
    route.dst = cidr->net;
    route.oif = *idx;
    if (action == "add") {
      detail::Log(LogLevel::Debug, "SetRoute",
                  fmt::format("Adding route for subnet {} via interface {}", net, ifname));
      auto st = platform::AddRoute(route);
      if (st.ok()) continue;
      if (!RouteExists(st.error())) {
        failures.push_back(IpFailed({"route", "add", net, "dev", ifname}, st.error()));
        continue;
      }
      // Present already. Say so when it is not ours: traffic then goes elsewhere.
      auto routes = platform::ListRoutes(route.dst.ip.af());
      bool ours = false;
      if (routes.ok()) {
        // Ours means the same destination on this interface. If the listing fails, no warning is
        // given because the owner is not known.
        for (const auto& r : *routes) ours |= r.dst == route.dst && r.oif == *idx;
      }
      if (!ours && routes.ok()) {
        detail::Log(LogLevel::Warn, "SetRoute",
                    fmt::format("A route for subnet {} already exists through another interface; "
                                "leaving it in place",
                                net));
      }
    } else {
      detail::Log(LogLevel::Debug, "SetRoute",
                  fmt::format("Removing route for subnet {} via interface {}", net, ifname));
      // route.oif names this device, so the same subnet routed through another interface is not
      // removed.
      auto st = platform::DeleteRoute(route);
      if (!st.ok() && !NoSuchRoute(st.error())) {
        failures.push_back(IpFailed({"route", "del", net, "dev", ifname}, st.error()));
      }
    }
  }
  return util::Error::Join(std::move(failures));
}

util::Status TUN::SetIPv6LeakProtection(std::string_view action) {
  if (action != "enable" && action != "disable") return {};
  const bool enable = action == "enable";
  std::vector<util::Error> failures;
  std::vector<platform::Route> present;
  // Disabling works from the routes really present. If they can't be listed, `present` stays
  // empty, nothing is deleted and the failure is reported below.
  if (!enable) {
    auto routes = platform::ListRoutes(AF_INET6);
    if (!routes.ok()) {
      failures.push_back(routes.error());
    } else {
      present = std::move(*routes);
    }
  }
  for (const char* prefix : kLeakPrefixes) {
    platform::Route want;
    want.dst = platform::ParseCIDR(prefix)->net;
    want.kind = platform::RouteKind::Unreachable;
    util::Status st;
    if (enable) {
      st = platform::AddRoute(want);
      if (!st.ok() && RouteExists(st.error())) st = {};
    } else {
      for (const auto& r : present) {
        // Matching on the kind as well as the prefix spares another interface's ::/1, such as one
        // set up by a different VPN.
        if (r.kind != platform::RouteKind::Unreachable || !(r.dst == want.dst)) continue;
        auto d = platform::DeleteRoute(r);
        if (!d.ok() && !NoSuchRoute(d.error())) st = d;
      }
    }
    if (st.ok()) continue;
    failures.push_back(util::Errorf("IPv6 leak protection {} for {} returned: {}, output: {}",
                                    action, prefix, st.error(),
                                    platform::KernelDetail(st.error())));
  }
  util::Error err = util::Error::Join(std::move(failures));
  if (!err) return {};
  // Checked only after a failure: without IPv6 there is nothing to leak, so the errors become an
  // info line and the call succeeds.
  if (IPv6Disabled()) {
    detail::Log(LogLevel::Info, "SetIPv6LeakProtection",
                fmt::format("IPv6 is disabled on this host; no leak protection needed ({})", err));
    return {};
  }
  detail::Log(LogLevel::Warn, "SetIPv6LeakProtection", err.Message());
  return err;
}

util::Status TUN::SetIPRule(std::string_view, int) { return {}; }

util::Status TUN::AddEndPointRoute(std::string_view endpoint) {
  return EndPointRoutes.Add(endpoint);
}

util::Status TUN::RemoveEndPointRoute(std::string_view endpoint) {
  return EndPointRoutes.Remove(endpoint);
}

util::Status TUN::RemoveAllEndPointRoute() { return EndPointRoutes.RemoveAll(); }

util::Status TUN::SetDNS(std::string_view dns) {
  // Held through the whole change, so two callers can't interleave between the comparison, the
  // system change and the record.
  std::lock_guard lk(dnsMu_);
  if (dns == dns_) return {};
  VTRY(setDNS(dns));
  // Recorded after success only, so a failed value can be tried again.
  dns_ = std::string(dns);
  return {};
}

util::Status TUN::setDNS(std::string_view dns) {
  // Parsed first, so text that is not a server list fails before the WAN is looked up or the
  // system changed.
  VTRY_ASSIGN(auto servers, platform::ParseDNSServers(dns));
  auto wan = network::GetHighestPriorityWAN();
  if (!wan.ok()) return util::Errorf("failed to get highest priority WAN: {}", wan.error());
  auto service = getNetworkServiceByDevice(*wan);
  if (!service.ok()) {
    return util::Errorf("failed to find network service for device {}: {}", *wan, service.error());
  }
  if (auto st = platform::SetInterfaceDNS(*service, servers); !st.ok()) {
    // Output exists only when the error came from a command; for other errors the text ends with
    // an empty output.
    const auto* ce = st.error().As<platform::CommandError>();
    return util::Errorf("failed to set dns on service {}: {}, output: {}", *service, st.error(),
                        ce ? ce->output() : std::string());
  }
  detail::Log(LogLevel::Debug, "setDNS",
              fmt::format("Set DNS to {:?} on network service {:?} (device: {})", std::string(dns),
                          *service, *wan));
  return {};
}

util::Result<std::string> getNetworkServiceByDevice(std::string_view device) {
  // The device name itself serves as the service name here, once a link of that name is known to
  // exist.
  if (!platform::LinkIndex(device).ok()) {
    return util::Errorf("no network service found for device {}", device);
  }
  return std::string(device);
}

}  // namespace vantle::dataplane::tun
