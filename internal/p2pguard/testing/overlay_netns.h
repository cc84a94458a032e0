// Test support: a network namespace laid out as an agent with its data-plane tunnel up.
// "dp-tun0" is a real TUN device holding 100.64.0.1/10 (its prefix route included),
// "veth0" a veth end holding 10.99.0.1/24 with its peer "veth0-p" up, and an nft
// counter counts every packet the kernel sends out of dp-tun0. Everything is removed
// with the namespace. Needs root (platform::testing::HaveNetAdmin).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"
#include "platform/testing/netns.h"
#include "platform/tun_device.h"

namespace vantle::p2pguard::testing {

class OverlayNetns {
 public:
  static util::Result<std::unique_ptr<OverlayNetns>> Make();
  ~OverlayNetns();

  const platform::testing::NetNamespace& ns() const { return *ns_; }
  // `ip -n <ns> args...`.
  util::Status Ip(std::vector<std::string> args) const;
  // Packets sent out of dp-tun0 so far; -1 when the counter cannot be read.
  long TunnelPackets() const;

 private:
  OverlayNetns() = default;
  std::unique_ptr<platform::testing::NetNamespace> ns_;
  std::unique_ptr<platform::TunDevice> tun_;
};

}  // namespace vantle::p2pguard::testing
