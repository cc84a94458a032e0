// Any bytes from a peer or the tunnel, through both whitelist checks: no crash, no
// read past the packet.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/dataPlane/service/whitelist.h"

namespace svc = vantle::dataplane::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static svc::Whitelist* wl = [] {
    svc::WhitelistOptions o;
    o.read_rules = []() -> vantle::util::Result<svc::OwnWhitelist> {
      svc::OwnWhitelist own;
      own.enabled = true;
      own.rules.add("tcp", "22");
      own.rules.add("udp", "53");
      return own;
    };
    auto* w = new svc::Whitelist(std::move(o));
    (void)w->RefreshOwnRules();
    svc::ServicesOutput announced;
    announced.WhitelistEnabled = true;
    w->SetPeerWhitelistServices("peer", announced);
    return w;
  }();
  std::span<const uint8_t> packet(data, size);
  (void)wl->ObservePacketFromPeer("peer", packet);
  (void)wl->IsPacketAllowedByWhitelistForPeer("peer", packet);
  return 0;
}
