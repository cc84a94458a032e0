// The UPnP device description of a gateway: the tree of devices and their services,
// read from the XML the gateway serves at its SSDP LOCATION.
//
// The XML reader processes no DTD and expands no declared or external entity (only the
// predefined entities and character references). Every control URL is resolved against
// the description's base and must name LOCATION's host and port: a description cannot
// send the daemon's SOAP requests anywhere else. Functions are thread safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "p2pstack/p2p/net/nat/ssdp.h"
#include "util/context.h"
#include "util/result.h"

namespace p2p::nat {

struct UPnPService {
  std::string service_type;
  HTTPURL control_url;  // resolved and checked
};

struct UPnPDevice {
  std::string device_type;
  std::vector<UPnPService> services;
  std::vector<UPnPDevice> devices;  // embedded devices
};

struct RootDevice {
  HTTPURL location;  // where the description came from; its host is the device address
  UPnPDevice device;
};

// Devices nest at most this deep; deeper ones are ignored.
inline constexpr int kMaxDeviceDepth = 8;
// Description bodies larger than this are refused.
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;

// Parses a description served at `location`. Fails on XML errors, a missing root
// device, or a base or control URL that leaves LOCATION's host and port.
util::Result<RootDevice> ParseDeviceDescription(std::string_view xml, const HTTPURL& location);

// Visits every service of `dev` and its embedded devices, depth first.
template <class F>
void VisitServices(const UPnPDevice& dev, F&& f) {
  for (const auto& s : dev.services) f(s);
  for (const auto& d : dev.devices) VisitServices(d, f);
}

struct FetchOptions {
  util::Duration timeout = std::chrono::seconds(5);
  std::size_t max_bytes = kMaxDescriptionBytes;
};

// GETs the description at `location` (within the time-out, or until `ctx` ends) and
// parses it.
util::Result<RootDevice> FetchDeviceDescription(const util::ContextPtr& ctx, const HTTPURL& location,
                                                const FetchOptions& opts = {});

}  // namespace p2p::nat
