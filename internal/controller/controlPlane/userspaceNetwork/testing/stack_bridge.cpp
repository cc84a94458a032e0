/*
 * Hides a user-space stack or a kernel device behind three callables, so one pump loop serves
 * both. StackBridge first configures the kernel device, then gives both ends to a PacketWire,
 * whose two threads each read one end and write the other. Teardown stops both ends before joining
 * the threads.
 */
#include "internal/controller/controlPlane/userspaceNetwork/testing/stack_bridge.h"

#include <vector>

namespace vantle::controlplane::testing {

PacketEnd StackEnd(UserspaceTUN& stack) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  PacketEnd e;
  // The stack is held by reference, so it must outlive these callables; cancelling the context
  // ends reads only.
  e.read = [&stack, ctx = ctx](std::span<std::uint8_t> buf) { return stack.Read(buf, ctx); };
  e.write = [&stack](std::span<const std::uint8_t> pkt) { return stack.Write(pkt); };
  e.stop = [cancel = cancel] { cancel(); };
  return e;
}

util::Result<std::shared_ptr<platform::TunDevice>> KernelTun(const platform::testing::NetNamespace& ns,
                                                             const std::string& name,
                                                             const std::string& cidr, int mtu) {
  auto dev = ns.Run([&] { return platform::TunDevice::Open(name); });
  if (!dev.ok()) return dev.error();
  std::shared_ptr<platform::TunDevice> tun = std::move(*dev);
  VTRY(ns.Ip({"addr", "add", cidr, "dev", tun->Name()}));
  VTRY(ns.Ip({"link", "set", tun->Name(), "mtu", std::to_string(mtu), "up"}));
  return tun;
}

PacketEnd KernelEnd(std::shared_ptr<platform::TunDevice> tun) {
  PacketEnd e;
  // Each callable shares ownership, so the device lives until the last of them is gone.
  e.read = [tun](std::span<std::uint8_t> buf) { return tun->Read(buf); };
  e.write = [tun](std::span<const std::uint8_t> pkt) { return tun->Write(pkt); };
  e.stop = [tun] { (void)tun->Close(); };
  return e;
}

PacketWire::PacketWire(PacketEnd a, PacketEnd b) : a_(std::move(a)), b_(std::move(b)) {
  ab_ = std::thread([this] { pump(a_, b_, a_to_b_); });
  ba_ = std::thread([this] { pump(b_, a_, b_to_a_); });
}

void PacketWire::pump(PacketEnd& from, PacketEnd& to, std::atomic<std::uint64_t>& count) {
  std::vector<std::uint8_t> buf(65535);
  while (!stop_) {
    auto n = from.read(buf);
    if (!n.ok()) return;
    // A failed write drops that packet uncounted and the pump goes on; only a read error or stop_
    // ends it.
    if (to.write(std::span(buf.data(), *n)).ok()) ++count;
  }
}

PacketWire::~PacketWire() {
  // Set before the reads are woken, so a pump coming back with a packet also leaves its loop.
  stop_ = true;
  if (a_.stop) a_.stop();
  if (b_.stop) b_.stop();
  ab_.join();
  ba_.join();
}

StackBridge::StackBridge(const platform::testing::NetNamespace& ns, PacketEnd end,
                         const std::string& name, const std::string& cidr, int mtu) {
  auto tun = KernelTun(ns, name, cidr, mtu);
  if (!tun.ok()) {
    // wire_ stays null here, so both packet counts read 0.
    error_ = tun.error();
    return;
  }
  wire_ = std::make_unique<PacketWire>(std::move(end), KernelEnd(*tun));
}

StackBridge::~StackBridge() = default;

}  // namespace vantle::controlplane::testing
