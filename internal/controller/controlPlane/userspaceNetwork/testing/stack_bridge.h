// Test support: a wire between a packet device and a kernel TUN inside a network
// namespace, so that a user-space stack reaches real kernel sockets. The bridge makes
// the TUN (its name, address and MTU given), brings it up, and pumps packets both ways
// on two threads until it is destroyed.
//
// PacketEnd is what the bridge pumps to: a UserspaceTUN (StackEnd), or another kernel
// TUN in another namespace (KernelEnd, for comparing with the kernel's own TCP).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "platform/testing/netns.h"
#include "platform/tun_device.h"
#include "util/context.h"
#include "util/result.h"

namespace vantle::controlplane::testing {

struct PacketEnd {
  // Blocks for the next packet; an error ends the pump.
  std::function<util::Result<std::size_t>(std::span<std::uint8_t>)> read;
  std::function<util::Result<std::size_t>(std::span<const std::uint8_t>)> write;
  // Wakes a blocked read for good.
  std::function<void()> stop;
};

// The stack's device; stop ends its reads without closing the stack.
PacketEnd StackEnd(UserspaceTUN& stack);

// A kernel TUN `name` with `cidr` and `mtu`, up, inside `ns`.
util::Result<std::shared_ptr<platform::TunDevice>> KernelTun(const platform::testing::NetNamespace& ns,
                                                             const std::string& name,
                                                             const std::string& cidr, int mtu);
PacketEnd KernelEnd(std::shared_ptr<platform::TunDevice> tun);

// Pumps packets between two ends on two threads until destroyed.
class PacketWire {
 public:
  PacketWire(PacketEnd a, PacketEnd b);
  ~PacketWire();
  PacketWire(const PacketWire&) = delete;
  PacketWire& operator=(const PacketWire&) = delete;
  std::uint64_t a_to_b() const { return a_to_b_; }
  std::uint64_t b_to_a() const { return b_to_a_; }

 private:
  void pump(PacketEnd& from, PacketEnd& to, std::atomic<std::uint64_t>& count);
  PacketEnd a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> a_to_b_{0}, b_to_a_{0};
  std::thread ab_, ba_;
};

class StackBridge {
 public:
  // The controller's side: "ctl0" with 100.64.0.1/10 in `ns`, MTU 1280.
  StackBridge(const platform::testing::NetNamespace& ns, PacketEnd end,
              const std::string& name = "ctl0", const std::string& cidr = "100.64.0.1/10",
              int mtu = 1280);
  ~StackBridge();
  StackBridge(const StackBridge&) = delete;
  StackBridge& operator=(const StackBridge&) = delete;

  const util::Error& error() const { return error_; }
  bool ok() const { return !error_; }
  std::uint64_t to_kernel() const { return wire_ ? wire_->a_to_b() : 0; }
  std::uint64_t from_kernel() const { return wire_ ? wire_->b_to_a() : 0; }

 private:
  util::Error error_;
  std::unique_ptr<PacketWire> wire_;
};

}  // namespace vantle::controlplane::testing
