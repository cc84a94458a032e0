#include "internal/p2pguard/testing/overlay_netns.h"

namespace vantle::p2pguard::testing {

util::Result<std::unique_ptr<OverlayNetns>> OverlayNetns::Make() {
  std::unique_ptr<OverlayNetns> f(new OverlayNetns());
  f->ns_ = std::make_unique<platform::testing::NetNamespace>("net");
  if (!f->ns_->ok()) return f->ns_->error();
  // The device is made by a thread inside the namespace; its descriptor keeps it there.
  auto tun = f->ns_->Run([] { return platform::TunDevice::Open("dp-tun0"); });
  if (!tun.ok()) return util::Error::Wrap("open dp-tun0", tun.error());
  f->tun_ = std::move(*tun);
  const std::vector<std::vector<std::string>> steps = {
      {"addr", "add", "100.64.0.1/10", "dev", "dp-tun0"},
      {"link", "set", "dp-tun0", "up"},
      {"link", "add", "veth0", "type", "veth", "peer", "name", "veth0-p"},
      {"addr", "add", "10.99.0.1/24", "dev", "veth0"},
      {"link", "set", "veth0-p", "up"},
      {"link", "set", "veth0", "up"},
  };
  for (const auto& s : steps) {
    if (auto st = f->Ip(s); !st.ok()) return st.error();
  }
  // The kernel's own link-scope IPv6 traffic on a new link (router solicitation, MLD
  // reports, sent a few seconds after it comes up) is no dial through the tunnel.
  auto nft = f->ns_->Exec({"nft", "add table inet guard; add chain inet guard out { type filter hook output "
                                  "priority 0; }; add rule inet guard out oifname \"dp-tun0\" ip6 daddr ff02::/16 "
                                  "accept; add rule inet guard out oifname \"dp-tun0\" counter"});
  if (!nft.ok()) return util::Error::Wrap("nft counter on dp-tun0", nft.error());
  return f;
}

OverlayNetns::~OverlayNetns() {
  tun_.reset();
  ns_.reset();
}

util::Status OverlayNetns::Ip(std::vector<std::string> args) const {
  auto r = ns_->Ip(std::move(args));
  if (!r.ok()) return r.error();
  return {};
}

long OverlayNetns::TunnelPackets() const {
  auto out = ns_->Exec({"nft", "list chain inet guard out"});
  if (!out.ok()) return -1;
  const std::string_view key = "counter packets ";
  const auto at = out->find(key);
  return at == std::string::npos ? -1 : std::stol(out->substr(at + key.size()));
}

}  // namespace vantle::p2pguard::testing
