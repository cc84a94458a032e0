// Classification and DNS readdressing of packets read from the TUN device: any bytes,
// under rules, an exit route with subnets and a DNS server, must classify without
// reading or writing outside the packet, and a readdressed packet keeps valid
// checksums.
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/ipv4.h"

using namespace vantle::dataplane::forwarding;

namespace {

struct Setup {
  Setup() : classifier(table, nullptr, nullptr) {
    table.Set("10.0.0.2", MakePeerRef("A"));
    table.Set("10.0.0.9", MakePeerRef("E"));
    table.Set("192.168.0.0/16", MakePeerRef("C"));
    ForwardingRule r;
    r.Protocol = "tcp";
    r.DstPort = "22";
    r.Priority = "5";
    r.NextHop = "10.0.0.2";
    classifier.SetRules({r});
    classifier.SetRouteToExit("10.0.0.9");
    classifier.SetRouteSubnetToExitList({"8.0.0.0/8", "1.0.0.0/8"});
    classifier.SetDNS("1.1.1.1");
  }
  PeerRouteTable table;
  Classifier classifier;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();
  std::vector<uint8_t> pkt(data, data + size);
  ClassifyResult r = s->classifier.Classify(pkt);
  if (r.dns_rewritten) {
    const size_t h = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (InternetChecksum(std::span<const uint8_t>(pkt).first(h)) != 0) __builtin_trap();
  }
  std::vector<uint8_t> copy(data, data + size);
  RewriteDNSResponseSource(copy, 0x0a000009);
  (void)getFlowKey(copy);
  return 0;
}
