/*
 * Forwards the route operations to a TUN held by shared_ptr, so the object lives at least as long
 * as the operations. The pointer must not be null, as the route methods dereference it unchecked.
 */
#include "internal/dataPlane/tun/route_ops.h"

#include "internal/dataPlane/tun/dns_switch.h"
#include "internal/dataPlane/tun/tun.h"

namespace vantle::dataplane::tun {

namespace {

class TunOps final : public RouteOps {
 public:
  explicit TunOps(std::shared_ptr<TUN> tun) : tun_(std::move(tun)) {}
  util::Status SetRoute(std::string_view action, const std::vector<std::string>& subnets) override {
    return tun_->SetRoute(action, subnets);
  }
  util::Status SetIPv6LeakProtection(std::string_view action) override { return tun_->SetIPv6LeakProtection(action); }
  util::Status AddEndPointRoute(std::string_view endpoint) override { return tun_->AddEndPointRoute(endpoint); }
  util::Status RemoveAllEndPointRoute() override { return tun_->RemoveAllEndPointRoute(); }
  // The tun:: qualifier is needed because the plain name would find this member instead of the
  // free function. Given a TUN, that function logs a DNS failure and still returns success.
  util::Status ModifyReslovConf(std::string_view dns) override { return tun::ModifyReslovConf(dns, tun_.get()); }

 private:
  std::shared_ptr<TUN> tun_;
};

}  // namespace

std::unique_ptr<RouteOps> TunRouteOps(std::shared_ptr<TUN> tun) { return std::make_unique<TunOps>(std::move(tun)); }

}  // namespace vantle::dataplane::tun
