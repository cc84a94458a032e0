// A UPnP IGD connection service as a gateway: SOAP actions through libminiupnpc on the
// control URL of a checked device description.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/upnp_gateway.h"

namespace p2p::nat::internal {

using util::Error;
using util::Result;

namespace {

std::string UpperProto(std::string_view protocol) { return protocol == "tcp" ? "TCP" : "UDP"; }

// Remembers which external port the gateway granted for an internal port, so a renewal can ask for
// the same one. The map has no lock, so calls that add or delete mappings must not overlap.
class upnp_NAT final : public NAT {
 public:
  upnp_NAT(UPnPClient c, std::string typ, const RootDevice& root)
      : c_(std::move(c)), typ_(std::move(typ)), rootDevice_(root.location) {}

  Result<std::uint16_t> AddPortMapping(const util::ContextPtr& ctx, std::string_view protocol,
                                       std::uint16_t internal_port, std::string_view description,
                                       util::Duration lease) override {
    // Without an internal address the result is port 0 and not an error, so a caller has to check
    // the value as well.
    auto ip = GetInternalAddress();
    if (!ip) return std::uint16_t{0};
    const std::string client = ip->String();
    // The cast drops fractions: a lease of 90.9 s is sent as 90. A lease of 0 asks for a permanent
    // mapping.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
    auto ask = [&](std::uint16_t ext) {
      return c_.AddPortMappingCtx(ctx, ext, UpperProto(protocol), internal_port, client, description, secs);
    };
    // A renewal tries the known port first, which keeps the external port stable. If that is
    // refused for whatever reason, the random ports below are tried and a success replaces the
    // entry, so one call makes at most four requests.
    if (auto it = ports_.find(internal_port); it != ports_.end()) {
      if (ask(it->second)) return it->second;
    }
    util::Status last;
    for (int i = 0; i < kRandomPortAttempts; ++i) {
      const std::uint16_t ext = RandomExternalPort();
      last = ask(ext);
      if (last) {
        ports_[internal_port] = ext;
        return ext;
      }
    }
    // Only the error of the last attempt comes back; earlier refusals are dropped.
    return last.error();
  }

  util::Status DeletePortMapping(const util::ContextPtr& ctx, std::string_view protocol,
                                 std::uint16_t internal_port) override {
    // An internal port without an entry counts as deleted and sends nothing. The external port is
    // copied before the erase, which invalidates the iterator. The entry goes even if the request
    // then fails, so a second call returns success without asking the gateway again, and a later
    // mapping starts from a random port.
    auto it = ports_.find(internal_port);
    if (it == ports_.end()) return {};
    const std::uint16_t ext = it->second;
    ports_.erase(it);
    return c_.DeletePortMappingCtx(ctx, ext, UpperProto(protocol));
  }

  Result<platform::IPAddr> GetDeviceAddress() override {
    auto ip = platform::ParseIP(rootDevice_.host);
    // The host must be an IPv4 literal; a host name is not resolved here and gives this error.
    if (!ip || !ip->is4()) return Error::New(fmt::format("device address {} is not an IPv4 address", rootDevice_.host));
    return *ip;
  }

  Result<IPBytes> GetExternalAddress() override {
    VTRY_ASSIGN(std::string text, c_.GetExternalIPAddress());
    auto ip = platform::ParseIP(text);
    if (!ip) return ErrNoExternalAddress;
    // As a 16-byte address: an IPv4 answer in its IPv4-mapped form.
    IPBytes out(16, 0);
    if (ip->is4()) {
      out[10] = out[11] = 0xff;
      std::copy(ip->data(), ip->data() + 4, out.begin() + 12);
    } else {
      std::copy(ip->data(), ip->data() + 16, out.begin());
    }
    return out;
  }

  Result<platform::IPAddr> GetInternalAddress() override {
    VTRY_ASSIGN(auto dev, GetDeviceAddress());
    return InternalAddressFor(dev);
  }

  std::string Type() override { return typ_; }

 private:
  static constexpr int kRandomPortAttempts = 3;
  UPnPClient c_;
  std::map<std::uint16_t, std::uint16_t> ports_;  // internal port -> external port last mapped
  std::string typ_;
  HTTPURL rootDevice_;
};

// Frees what libminiupnpc allocates for one SOAP answer.
struct NameValues {
  // Freeing in the destructor covers each return path of GetNATRSIPStatus. Values looked up in the
  // list point into it, so they must not outlive this object.
  NameValueParserData data{};
  ~NameValues() { ClearNameValueList(&data); }
};

Error ActionError(std::string_view action, int code) {
  return util::MakeError<UPnPError>(std::string(action), code);
}

}  // namespace

// Negative codes come from the library, for example when the HTTP request fails; the others are
// UPnP error codes sent by the gateway.
std::string UPnPError::Message() const {
  return code_ < 0 ? fmt::format("{}: UPnP request failed ({})", action_, code_)
                   : fmt::format("{}: UPnP error {}", action_, code_);
}

// An error of another type, such as an ended context, gives false.
bool IsOnlyPermanentLeases(const util::Error& err) {
  const auto* e = err.As<UPnPError>();
  return e && e->code() == kOnlyPermanentLeasesSupported;
}

util::Status UPnPClient::AddPortMappingCtx(const util::ContextPtr& ctx, std::uint16_t external_port,
                                           const std::string& protocol, std::uint16_t internal_port,
                                           const std::string& client, std::string_view description,
                                           std::int64_t lease_seconds) const {
  // The context is checked only before the request: one that ends while the library is waiting
  // does not interrupt it. A null context skips the check.
  if (ctx && ctx->Done()) return ctx->Err();
  const std::string ext = std::to_string(external_port), in = std::to_string(internal_port);
  const std::string desc(description), lease = std::to_string(lease_seconds);
  // The library takes numbers as text, so the strings above must live until the call returns. The
  // null argument is the remote host: the mapping accepts traffic from any.
  const int r = UPNP_AddPortMapping(control_url.c_str(), service_type.c_str(), ext.c_str(), in.c_str(),
                                    client.c_str(), desc.c_str(), protocol.c_str(), nullptr, lease.c_str());
  if (r != UPNPCOMMAND_SUCCESS) return ActionError("AddPortMapping", r);
  return {};
}

util::Status UPnPClient::DeletePortMappingCtx(const util::ContextPtr& ctx, std::uint16_t external_port,
                                              const std::string& protocol) const {
  if (ctx && ctx->Done()) return ctx->Err();
  const std::string ext = std::to_string(external_port);
  const int r = UPNP_DeletePortMapping(control_url.c_str(), service_type.c_str(), ext.c_str(), protocol.c_str(), nullptr);
  if (r != UPNPCOMMAND_SUCCESS) return ActionError("DeletePortMapping", r);
  return {};
}

Result<std::string> UPnPClient::GetExternalIPAddress() const {
  char buf[64] = {};  // the library writes at most 16 bytes
  const int r = UPNP_GetExternalIPAddress(control_url.c_str(), service_type.c_str(), buf);
  if (r != UPNPCOMMAND_SUCCESS) return ActionError("GetExternalIPAddress", r);
  return std::string(buf);
}

Result<bool> UPnPClient::GetNATRSIPStatus() const {
  int size = 0;
  // The -1 lets the library open its own connection, and the null argument list fits an action
  // without inputs. The reply buffer is allocated by the library and belongs to this function.
  char* raw = simpleUPnPcommand(-1, control_url.c_str(), service_type.c_str(), "GetNATRSIPStatus", nullptr, &size);
  if (!raw) return ActionError("GetNATRSIPStatus", UPNPCOMMAND_HTTP_ERROR);
  NameValues nv;
  ParseNameValue(raw, size, &nv.data);
  // The parsed list holds copies, so the raw reply can go before the lookups.
  std::free(raw);
  // A SOAP fault carries errorCode, so it is looked up before the result. A reply with neither
  // field is reported as an unknown error rather than as NAT disabled.
  if (const char* code = GetValueFromNameValueList(&nv.data, "errorCode")) {
    return ActionError("GetNATRSIPStatus", std::atoi(code));
  }
  const char* enabled = GetValueFromNameValueList(&nv.data, "NewNATEnabled");
  if (!enabled) return ActionError("GetNATRSIPStatus", UPNPCOMMAND_UNKNOWN_ERROR);
  // Any text other than "1" reads as disabled.
  return std::string_view(enabled) == "1";
}

std::unique_ptr<NAT> NewUPnPGateway(UPnPClient c, std::string typ, const RootDevice& root) {
  return std::make_unique<upnp_NAT>(std::move(c), std::move(typ), root);
}

}  // namespace p2p::nat::internal
