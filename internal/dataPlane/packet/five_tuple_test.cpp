/*
 * Checks GetFiveTuple against hand-built IPv4 packets, covering header options, a protocol without
 * ports and several kinds of truncation.
 */
#include "internal/dataPlane/packet/five_tuple.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vantle::dataplane::packet {
namespace {

std::vector<uint8_t> Packet(uint8_t ihl, uint8_t proto, size_t len) {
  // Starts with at least 20 bytes so the fixed header writes fit even when len is 19; the resize
  // below then cuts the packet to its real length.
  std::vector<uint8_t> p(std::max<size_t>(len, 20), 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[9] = proto;
  const uint8_t hdr[8] = {10, 8, 0, 2, 10, 8, 0, 3};
  std::copy(hdr, hdr + 8, p.begin() + 12);
  p.resize(len);
  size_t hl = size_t{ihl} * 4;
  // Ports are written only where they fit: ihl 5 needs 24 bytes, so length 23 gets none, and ihl
  // 15 would need 64.
  if (len >= hl + 4) {
    p[hl] = 51000 >> 8;
    p[hl + 1] = 51000 & 0xff;
    p[hl + 2] = 0;
    p[hl + 3] = 22;
  }
  return p;
}

TEST(FiveTuple, Table) {
  struct Case {
    std::vector<uint8_t> packet;
    FiveTuple want;
  } cases[] = {
      {Packet(5, 6, 40), {"10.8.0.2", "10.8.0.3", "51000", "22", "TCP"}},
      {Packet(5, 17, 28), {"10.8.0.2", "10.8.0.3", "51000", "22", "UDP"}},
      {Packet(6, 6, 44), {"10.8.0.2", "10.8.0.3", "51000", "22", "TCP"}},  // options
      {Packet(5, 1, 28), {"10.8.0.2", "10.8.0.3", "", "", ""}},             // ICMP
      {Packet(5, 6, 23), {"10.8.0.2", "10.8.0.3", "", "", "TCP"}},          // cut short
      {Packet(15, 17, 40), {"10.8.0.2", "10.8.0.3", "", "", "UDP"}},        // IHL past end
      {Packet(5, 6, 19), {}},
  };
  for (const auto& c : cases) {
    // An exact-size copy, so a read past the end is caught by the address sanitizer.
    auto heap = std::make_unique<uint8_t[]>(c.packet.size());
    std::copy(c.packet.begin(), c.packet.end(), heap.get());
    // Prints the packet size on failure to help tell which case broke.
    EXPECT_EQ(GetFiveTuple({heap.get(), c.packet.size()}), c.want) << c.packet.size();
  }
}

}  // namespace
}  // namespace vantle::dataplane::packet
