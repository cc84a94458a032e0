// The exit node's parsing of outside input: peers' UDP and ICMP packets, and what the
// raw ICMP socket reads. Any bytes must parse without reading outside them; a parsed
// payload or message lies inside the packet; an error rewritten for a client keeps
// its length and a valid ICMP checksum.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/dataPlane/forwarding/exit_parse.h"
#include "internal/dataPlane/forwarding/ipv4.h"

using namespace vantle::dataplane::forwarding;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the end is one past this allocation.
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> in(bytes);

  if (auto d = parseUDPPacket(in)) {
    Check(Inside(d->payload, in));
    Check(d->payload.size() + 8 <= in.size() - 20);
  }
  if (auto r = parseICMPPacket(in)) {
    Check(Inside(r->message, in));
    Check(r->message.size() >= 8);
    std::vector<uint8_t> m(r->message.begin(), r->message.end());
    const bool valid = InternetChecksum(m) == 0;
    ReplaceWord(m, 4, static_cast<uint16_t>(size), 2);  // the exit's own identifier
    Check(!valid || InternetChecksum(m) == 0);
  }
  auto host = parseHostICMP(in);
  if (!host) return 0;
  Check(Inside(host->message, in));
  Check(host->message.size() >= 8);
  auto v = parseICMPError(host->message);
  if (!v) return 0;
  Check(v->inner_header >= 20 && v->inner_transport + 8 <= host->message.size());
  const uint16_t client_port_or_id = size > 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  std::vector<uint8_t> out = RewriteErrorForClient(host->message, *v, 0x0a000002, client_port_or_id);
  Check(out.size() == host->message.size());
  Check(InternetChecksum(out) == 0);
  Check(Load32(out.data() + 8 + 12) == 0x0a000002);
  return 0;
}
