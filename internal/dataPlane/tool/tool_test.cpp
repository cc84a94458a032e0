/*
 * Checks the packet, address and resolver helpers of the tool namespace against fixed inputs.
 * Packet builds IPv4 packets for the five-tuple table, and the subnet, name and multiaddr tests
 * compare returned values and exact error texts. The resolver test works on files that its fixture
 * prepares with a temporary root, and runs as one sequence in which each step relies on what the
 * step before left behind.
 */
#include "internal/dataPlane/tool/tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "p2pstack/multiaddr/multiaddr.h"
#include "platform/dns_config.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace vantle::dataplane::tool {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Packet(uint8_t ihl, uint8_t proto, size_t len) {
  std::vector<uint8_t> p(std::max<size_t>(len, 20), 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[9] = proto;
  const uint8_t hdr[8] = {10, 8, 0, 2, 10, 8, 0, 3};
  std::copy(hdr, hdr + 8, p.begin() + 12);
  p.resize(len);
  // The header length counts 32-bit words, so ihl 5 puts the ports at byte 20 and ihl 6 at byte
  // 24. They are written only when all four bytes fit: with ihl 5, length 23 gets none.
  size_t hl = size_t{ihl} * 4;
  if (len >= hl + 4) {
    // Ports are in network byte order: 51000 is 0xC738, so 0xC7 comes first and 0x38 second.
    p[hl] = 51000 >> 8;
    p[hl + 1] = 51000 & 0xff;
    p[hl + 2] = 0;
    p[hl + 3] = 22;
  }
  return p;
}

// Addresses are expected once the 20 fixed bytes are present, ports only when they fit behind the
// stated header length. Ihl 15 claims 60 bytes in a 40-byte packet, so that row keeps the protocol
// but has no ports.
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
    // The printed size helps to find a failing row, but 40 and 28 each occur twice.
    EXPECT_EQ(GetFiveTuple({heap.get(), c.packet.size()}), c.want) << c.packet.size();
  }
}

TEST(InSubnet, Table) {
  EXPECT_TRUE(*InSubnet("10.8.0.9", "10.8.0.0/24"));
  EXPECT_FALSE(*InSubnet("10.8.0.9", "10.9.0.0/16"));
  EXPECT_TRUE(*InSubnet("fd00::5", "fd00::/64"));
  EXPECT_EQ(InSubnet("nope", "10.8.0.0/24").error().Message(), "invalid ip address");
  EXPECT_EQ(InSubnet("10.8.0.9", "10.8.0.0").error().Message(),
            "invalid CIDR address: 10.8.0.0");
}

TEST(Resolve, LocalNamesAndMultiaddrs) {
  // localhost comes from the hosts file: no query leaves the machine.
  EXPECT_EQ(ResolveDomainToIP("localhost").value_or("-"), "127.0.0.1");
  namespace ma = p2p::multiaddr;
  auto ip4 = ma::NewMultiaddr("/ip4/203.0.113.7/udp/4001/quic-v1");
  ASSERT_TRUE(ip4.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*ip4).value_or("-"), "203.0.113.7");
  auto ip6 = ma::NewMultiaddr("/ip6/fd00::7/tcp/1");
  ASSERT_TRUE(ip6.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*ip6).value_or("-"), "fd00::7");
  auto dns = ma::NewMultiaddr("/dns4/localhost/tcp/4001");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*dns).value_or("-"), "127.0.0.1");
  auto p2p = ma::NewMultiaddr("/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(p2p.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*p2p).error().Message(),
            "no IP or DNS component found in multiaddr");
}

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/etc");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test body reads it.
    std::ofstream(platform::ResolverFile()) << kSystem;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static constexpr const char* kSystem = "nameserver 192.168.1.1\n";
  platform::testing::TempRoot root_{"vantle-tool"};
};

TEST_F(ResolvConfTest, WithoutTunnel) {
  // Restoring with no backup succeeds and leaves the file alone.
  EXPECT_TRUE(ModifyReslovConf("", nullptr).ok());
  EXPECT_EQ(Read(platform::ResolverFile()), kSystem);

  ASSERT_TRUE(ModifyReslovConf("10.8.0.1", nullptr).ok());
  EXPECT_EQ(Read(platform::ResolverFile()),
            std::string(platform::kResolverFileMarker) + "nameserver 10.8.0.1\n");
  ASSERT_TRUE(ModifyReslovConf("10.8.0.2", nullptr).ok());
  EXPECT_EQ(Read(platform::ResolverBackupFile()), kSystem);  // the first backup stays
  // Directives smuggled in the value are refused before any file is touched.
  EXPECT_FALSE(ModifyReslovConf("10.8.0.3\nsearch evil", nullptr).ok());
  // Finding the second address still in place shows that the refused call wrote nothing.
  EXPECT_TRUE(Read(platform::ResolverFile()).ends_with("nameserver 10.8.0.2\n"));

  ASSERT_TRUE(ModifyReslovConf("", nullptr).ok());
  EXPECT_EQ(Read(platform::ResolverFile()), kSystem);
  EXPECT_FALSE(fs::exists(platform::ResolverBackupFile()));
}

TEST(Subnet, OfInterface) {
  EXPECT_EQ(GetSubnetForInterface("lo").value_or("-"), "127.0.0.0/8");
  EXPECT_EQ(GetSubnetForInterface("nosuch0").error().Message(),
            "failed to get interface by name: no such network interface");
}

}  // namespace
}  // namespace vantle::dataplane::tool
