// Module-internal: the UPnP connection-service client and the gateway built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2pstack/p2p/net/nat/device_description.h"
#include "p2pstack/p2p/net/nat/gateway.h"

namespace p2p::nat::internal {

// The SOAP actions of one connection service (WANIPConnection 1 or 2, WANPPPConnection
// 1) at its checked control URL. Each call is one HTTP request with the library's own
// connect and read time-outs; a context that has ended is not called.
struct UPnPClient {
  std::string control_url;
  std::string service_type;

  util::Status AddPortMappingCtx(const util::ContextPtr& ctx, std::uint16_t external_port, const std::string& protocol,
                                 std::uint16_t internal_port, const std::string& client, std::string_view description,
                                 std::int64_t lease_seconds) const;
  util::Status DeletePortMappingCtx(const util::ContextPtr& ctx, std::uint16_t external_port,
                                    const std::string& protocol) const;
  util::Result<std::string> GetExternalIPAddress() const;
  // Whether the service says NAT is enabled.
  util::Result<bool> GetNATRSIPStatus() const;
};

std::unique_ptr<NAT> NewUPnPGateway(UPnPClient c, std::string typ, const RootDevice& root);

}  // namespace p2p::nat::internal
