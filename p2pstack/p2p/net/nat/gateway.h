// The gateway layer: one home gateway reached over UPnP IGD (WANIPConnection 1 and 2,
// WANPPPConnection 1) or NAT-PMP, that adds and deletes port mappings and reports its
// addresses; and the discovery that finds such gateways and picks one.
//
// A gateway object is not thread safe: its table of remembered external ports is
// guarded by the caller (the mapping layer's gateway mutex). Discovery is thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip.h"
#include "util/context.h"
#include "util/log_sink.h"
#include "util/result.h"

namespace p2p::nat {
namespace util = vantle::util;
namespace platform = vantle::platform;
}  // namespace p2p::nat

namespace p2p::nat::internal {

// An external address exactly as the gateway layer gives it: 4 bytes for IPv4, 16 for
// IPv6 or an IPv4-mapped IPv6 address (the form both gateway kinds return); any other
// length is no address.
using IPBytes = std::vector<std::uint8_t>;

// Errors of the gateway layer.
extern const util::Error& ErrNoInternalAddress;  // "no internal address"
extern const util::Error& ErrNoExternalAddress;  // "no external address"
extern const util::Error& ErrV2ServiceOnV1Device;  // "found V2 service on V1 device"

// A UPnP action answered with an error code; 725 is OnlyPermanentLeasesSupported.
class UPnPError final : public util::ErrorPayload {
 public:
  UPnPError(std::string action, int code) : action_(std::move(action)), code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }

 private:
  std::string action_;
  int code_;
};
inline constexpr int kOnlyPermanentLeasesSupported = 725;
bool IsOnlyPermanentLeases(const util::Error& err);

// No gateway was found: every error of the discovery, in order.
class NoNATFoundError final : public util::ErrorPayload {
 public:
  explicit NoNATFoundError(std::vector<util::Error> errs) : errs_(std::move(errs)) {}
  // "no NAT found: [<err>; <err>; ...]"
  std::string Message() const override;
  const std::vector<util::Error>* Causes() const override { return &errs_; }
  const std::vector<util::Error>& Errs() const { return errs_; }

 private:
  std::vector<util::Error> errs_;
};

class NAT {
 public:
  virtual ~NAT() = default;
  // Maps `internal_port` for "tcp" or "udp" and returns the external port. The lease
  // is sent in whole seconds. External port 0 with no error: the mapping could not be
  // asked for (no internal address).
  virtual util::Result<std::uint16_t> AddPortMapping(const util::ContextPtr& ctx, std::string_view protocol,
                                                     std::uint16_t internal_port, std::string_view description,
                                                     util::Duration lease) = 0;
  virtual util::Status DeletePortMapping(const util::ContextPtr& ctx, std::string_view protocol,
                                         std::uint16_t internal_port) = 0;
  // The gateway's own address.
  virtual util::Result<platform::IPAddr> GetDeviceAddress() = 0;
  // The gateway's public address.
  virtual util::Result<IPBytes> GetExternalAddress() = 0;
  // This host's address on the gateway's network.
  virtual util::Result<platform::IPAddr> GetInternalAddress() = 0;
  // "UPNP (IP1)", "UPNP (IP2)", "UPNP (PPP1)" or "NAT-PMP".
  virtual std::string Type() = 0;
};

struct DiscoveryOptions {
  util::Duration search_wait = std::chrono::seconds(2);          // each targeted search
  util::Duration general_search_wait = std::chrono::seconds(5);  // the "ssdp:all" search
  std::uint16_t ssdp_port = 1900;
};

// The gateway of the IPv4 default route.
util::Result<platform::IPAddr> getDefaultGateway();

// Finds gateways over UPnP and NAT-PMP at once and picks one (the last found on the
// default gateway). No gateway gives a NoNATFoundError.
util::Result<std::unique_ptr<NAT>> DiscoverGateway(const util::ContextPtr& ctx, const DiscoveryOptions& opts = {});

// What one discovery task delivers.
struct natsAndErrs {
  std::vector<std::unique_ptr<NAT>> nats;
  std::vector<util::Error> errs;
};
// Both discovery tasks, collected in the order they deliver (exposed for tests).
natsAndErrs discoverNATs(const util::ContextPtr& ctx, const DiscoveryOptions& opts = {});
// One targeted SSDP search and the gateways of its answers.
natsAndErrs discoverSearchTarget(const util::ContextPtr& ctx, std::string_view target, const DiscoveryOptions& opts);
// The general search, following at most 3 gateway answers.
natsAndErrs discoverUPNP_GenIGDev(const util::ContextPtr& ctx, const DiscoveryOptions& opts);
util::Result<std::unique_ptr<NAT>> discoverNATPMP(const util::ContextPtr& ctx);
// The choice among several gateways: the last whose device address is the default
// gateway, else the last. `nats` must not be empty.
std::size_t ChooseGateway(std::vector<std::unique_ptr<NAT>>& nats, const util::Result<platform::IPAddr>& default_gateway);

// A NAT-PMP gateway at `gateway` (exposed for tests and tools; discovery probes first).
std::unique_ptr<NAT> NewNATPMPGateway(const platform::IPAddr& gateway);

// The first address of this host whose interface network contains `device`.
util::Result<platform::IPAddr> InternalAddressFor(const platform::IPAddr& device);

// External ports drawn for new mappings: 10000 plus a number below 55535, from the
// layer's process-wide generator seeded once from the time.
std::uint16_t RandomExternalPort();

const util::Logger& GatewayLog();  // "internal/nat"

}  // namespace p2p::nat::internal
