// Test support: a home network in two namespaces. "gw" is the gateway: its LAN side
// 192.168.77.1/24 on a veth, its WAN side 11.0.0.1/24 (an address gateways take as
// public; it exists only inside the namespace). "lan" is the node: 192.168.77.10/24,
// default route through the gateway. MiniUPnPd runs Debian's miniupnpd (UPnP IGD and
// NAT-PMP) in "gw" with a configuration it writes, and ends it by PID.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/result.h"

namespace p2p::nat::testkit {

namespace util = vantle::util;
namespace ptest = vantle::platform::testing;

inline constexpr const char* kGatewayLanIP = "192.168.77.1";
inline constexpr const char* kNodeIP = "192.168.77.10";
inline constexpr const char* kWanIP = "11.0.0.1";

class HomeNetwork {
 public:
  HomeNetwork();
  bool ok() const { return error_.ok(); }
  const util::Error& error() const { return error_; }
  ptest::NetNamespace& gw() { return gw_; }
  ptest::NetNamespace& lan() { return lan_; }
  // The gateway's LAN interface name (inside "gw").
  std::string gw_lan_if() const { return gw_if_; }

 private:
  util::Status Build();
  ptest::NetNamespace gw_{"ngw"};
  ptest::NetNamespace lan_{"nln"};
  std::string gw_if_, lan_if_;
  util::Error error_;
};

class MiniUPnPd {
 public:
  // Starts miniupnpd in `net`'s gateway namespace and waits until it serves.
  explicit MiniUPnPd(HomeNetwork& net, int http_port = 5000);
  ~MiniUPnPd();  // SIGTERM to its PID, then waits for it
  MiniUPnPd(const MiniUPnPd&) = delete;
  MiniUPnPd& operator=(const MiniUPnPd&) = delete;
  bool ok() const { return error_.ok(); }
  const util::Error& error() const { return error_; }
  std::string log() const;

 private:
  util::Status Start(HomeNetwork& net, int http_port);
  ptest::TempDir dir_{"miniupnpd"};
  pid_t pid_ = -1;
  util::Error error_;
};

}  // namespace p2p::nat::testkit
