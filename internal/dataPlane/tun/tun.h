// The data plane's TUN device "dp-tun0": packet I/O, and the interface's addresses,
// routes and DNS in the system.
//
// `TUN` owns its `Interface`, which owns the platform device; destroying the TUN (or
// Close) removes the interface from the system, so a TUN that its owner drops never
// leaks the device. The data plane's control creates one per start.
//
// Packet I/O: one reader task (ReadBatch) and any number of writers may call at
// once; the device takes each packet in one call. The batch size is 1: a batch read
// returns one packet, callers loop for more. Close wakes a blocked reader. Callers
// stop their reader and writers before they destroy the TUN.
//
// Configuration goes through rtnetlink (platform/net_config.h) in the network
// namespace of the calling thread; every request has a deadline. Failures name the
// equivalent `ip` command: "ip [link set dev dp-tun0 mtu 1280] failed: invalid
// argument, output: <the kernel's message>". The configuration operations may be
// called from any thread; the endpoint routes and the DNS value have locks of their
// own, never held while the kernel is asked.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "internal/dataPlane/tun/endpoint_routes.h"
#include "platform/tun_device.h"

namespace vantle::dataplane::tun {

// The name the data plane asks for; Linux honours it.
inline constexpr std::string_view kDefaultName = "dp-tun0";

// The outcome of a batch write: packets written before the first failure, and it.
struct BatchResult {
  int n = 0;
  util::Error err;
};

class Interface {
 public:
  explicit Interface(std::unique_ptr<platform::TunDevice> device);

  // One packet into `buffer`; its length.
  util::Result<size_t> Read(std::span<uint8_t> buffer);
  // One packet into buffers[0] from byte `offset` on, its length into sizes[0];
  // returns the number of packets (0 or 1). No buffers or no size slots: 0. An offset
  // past the first buffer: "tun read offset %d exceeds buffer length %d".
  util::Result<int> ReadBatch(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                              size_t offset);
  // One packet; an empty packet writes nothing and returns 0.
  util::Result<size_t> Write(std::span<const uint8_t> packet);
  // Each buffer longer than `offset` is written from `offset` on, in order; shorter
  // ones are skipped and not counted. Stops at the first failure.
  BatchResult WriteBatch(std::span<const std::span<const uint8_t>> buffers, size_t offset);
  // Virtio-net framed I/O is not offered by this device.
  util::Result<size_t> ReadRawVNet(std::span<uint8_t> buffer);
  util::Result<size_t> WriteRawVNet(std::span<const uint8_t> frame);
  util::Result<size_t> WriteRawVNetBatch(std::span<const std::span<const uint8_t>> frames);

  int BatchSize() const { return batchSize > 0 ? batchSize : 1; }
  // The device itself, for a reader that drains queued packets without waiting.
  platform::TunDevice* Device() const { return device_.get(); }
  const std::string& Name() const { return name; }
  // The raw device file for virtio-net I/O: never present here.
  std::optional<int> File() const { return std::nullopt; }
  util::Status Close();

 private:
  std::string name;
  std::unique_ptr<platform::TunDevice> device_;
  int batchSize = 1;
};

class TUN;
// A creation option; options run once, in order, at creation.
using Option = std::function<util::Status(TUN&)>;

class TUN {
 public:
  // Creates the device under `name` (kDefaultName for the data plane) and applies the
  // options. Device failure: its error. An option failure closes the device again
  // and returns the option's error. `offload`: TCP segmentation offload through the
  // virtio-net header (platform/tun_device.h); packet I/O looks the same.
  static util::Result<std::unique_ptr<TUN>> New(std::string_view name,
                                                const std::vector<Option>& options = {},
                                                bool offload = false);
  ~TUN();
  TUN(const TUN&) = delete;
  TUN& operator=(const TUN&) = delete;

  // Runs the options in order, skipping empty ones; the first error stops the run.
  util::Status Apply(const std::vector<Option>& options);
  // The name the system gave the device.
  std::string Name() const;
  util::Result<size_t> Read(std::span<uint8_t> buffer) { return Iface->Read(buffer); }
  util::Result<size_t> Write(std::span<const uint8_t> packet) { return Iface->Write(packet); }
  util::Status Close() { return Iface->Close(); }

  // Addresses and link state. Up: "source address not set" / "destination address
  // not set"; both "0.0.0.0" only brings the link up; otherwise the point-to-point
  // address Src peer Dst replaces the interface's IPv4 addresses and the link goes up.
  util::Status Up();
  // Removes the IPv4 addresses and brings the link down.
  util::Status Down();
  // Replaces `oldAddress` with `newAddress` (CIDR text), routes the new address's
  // network through the device and brings it up. `name` is not used.
  util::Status UpdateTunAddr(std::string_view name, std::string_view oldAddress,
                             std::string_view newAddress);

  // Routes through this device. `action` "add" or "remove"; other actions only parse.
  // A route already present on add, or already absent on remove, counts as done;
  // every other failure is returned, all of them joined. An unparsable subnet is
  // skipped with a warning and the others are handled. `flag` is not used.
  util::Status SetRoute(std::string_view action, const std::vector<std::string>& subnets,
                        bool flag = false);
  // "enable" adds unreachable routes for ::/1 and 8000::/1, "disable" removes those
  // (only unreachable ones); other actions do nothing. Failures are logged as
  // warnings and returned, except on a host with IPv6 disabled.
  util::Status SetIPv6LeakProtection(std::string_view action);
  // Policy rules are not used on this platform: always succeeds.
  util::Status SetIPRule(std::string_view rule, int priority);

  // Host routes through the default gateway (endpoint_routes.h): add one, remove the
  // routes of one destination, remove all.
  util::Status AddEndPointRoute(std::string_view endpoint);
  util::Status RemoveEndPointRoute(std::string_view endpoint);
  util::Status RemoveAllEndPointRoute();

  // Applies the DNS value (one address or a comma-separated list; "" removes it) to
  // the network service of the WAN; the value is recorded once it was applied.
  util::Status SetDNS(std::string_view dns);
  // The DNS value last applied; "" at creation.
  std::string DNS() const;

  std::unique_ptr<Interface> Iface;
  int MTU = 0;  // reserved; the MTU option sets the system interface only
  std::string Src;
  std::string Dst;
  EndpointRoutes EndPointRoutes;

 private:
  TUN(std::string name, std::unique_ptr<Interface> iface);
  util::Status setDNS(std::string_view dns);
  util::Result<int> index() const;

  std::string name;
  mutable std::mutex dnsMu_;
  std::string dns_;
};

// Options.
Option Address(std::string address);     // Src (and Dst while empty), prefix dropped
Option MTU(int mtu);                      // the interface's MTU in the system
Option DestAddress(std::string address);  // Dst, prefix dropped

// The DNS "network service" of a device: on Linux the interface itself. Fails with
// "no network service found for device %s" when there is no such interface.
util::Result<std::string> getNetworkServiceByDevice(std::string_view device);

}  // namespace vantle::dataplane::tun
