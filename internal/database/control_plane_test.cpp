/*
 * Exercises the control-plane settings and the serial number against a real database file through
 * the DatabaseTest fixture. The cases go from defaults on an unused file, through replacing and
 * updating saves, to concurrent creation of the serial number and a database that can't be opened.
 */
#include "internal/database/control_plane.h"

#include <fstream>
#include <set>
#include <thread>

#include "internal/database/db_test_util.h"
#include "internal/database/tables.h"

namespace vantle::database {
namespace {

using namespace controlplane;

TEST_F(DatabaseTest, ControlPlaneDefaultsOnAFreshFile) {
  EXPECT_TRUE(Is(GetNodeCfg().error(), ErrRecordNotFound));
  EXPECT_TRUE(Is(GetPeerCfg().error(), ErrRecordNotFound));
  controller::SecureOptionDB so = GetSecureOption();
  EXPECT_TRUE(so.DisableDHT);
  EXPECT_FALSE(so.DisableRelayTransport || so.DisableUDPHolePunch || so.DisableMDNS);
  RelayAddrs ra = GetRelayAddrs();
  EXPECT_TRUE(ra.MultiAddrs.empty());
  EXPECT_TRUE(ra.IdentificationMultiAddrs.empty());
  EXPECT_EQ(ra.RateLimitMbps, 1024);
}

// Each save uses different values, so a leftover first row would show either in the row count or
// in the fields read back.
TEST_F(DatabaseTest, RebuildingSavesKeepExactlyTheLastRow) {
  std::vector<uint8_t> key(68, 0xab);
  ASSERT_TRUE(SaveNodeCfg("cp-tun0", "100.64.0.7/10", "12D3KooWfirst", key, "onprem").ok());
  ASSERT_TRUE(SaveNodeCfg("cp-tun0", "100.64.0.8/10", "12D3KooWsecond", key, "cloud").ok());
  auto rows = Find<controller::CfgDB>(*Database());
  ASSERT_EQ(rows->size(), 1u);
  auto cfg = GetNodeCfg();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Id, "12D3KooWsecond");
  EXPECT_EQ(cfg->IpAddr, "100.64.0.8/10");
  EXPECT_EQ(cfg->VersionType, "cloud");
  EXPECT_EQ(cfg->PrivateKey.size(), 92u);  // 68 bytes in padded base64
  // Three bytes of 0xab split into the 6-bit values 42, 58, 46 and 43, which base64 writes as q,
  // 6, u and r.
  EXPECT_EQ(cfg->PrivateKey.substr(0, 4), "q6ur");

  ASSERT_TRUE(SavePeerCfg("12D3KooWctl", "100.64.0.1").ok());
  EXPECT_EQ(GetPeerCfg()->IpAddr, "100.64.0.1");
  // Neighbouring arguments differ, so swapping the relay and hole-punch flags on the way to the
  // record would fail the checks below.
  ASSERT_TRUE(SaveSecureOption(false, true, false, true).ok());
  controller::SecureOptionDB so = GetSecureOption();
  EXPECT_FALSE(so.DisableDHT);
  EXPECT_TRUE(so.DisableRelayTransport);
  EXPECT_FALSE(so.DisableUDPHolePunch);
  EXPECT_TRUE(so.DisableMDNS);
}

TEST_F(DatabaseTest, RelayAddrsKeepIdentificationUnlessGiven) {
  ASSERT_TRUE(UpdateRelayAddrs({"/ip4/1.1.1.1/udp/1/quic-v1"}, std::vector<std::string>{"/ip4/9.9.9.9/udp/9/quic-v1", "/ip4/8.8.8.8/udp/8/quic-v1"}, 50).ok());
  ASSERT_TRUE(UpdateRelayAddrs({"/ip4/2.2.2.2/udp/2/quic-v1"}, std::nullopt, 10).ok());
  RelayAddrs ra = GetRelayAddrs();
  EXPECT_EQ(ra.MultiAddrs, (std::vector<std::string>{"/ip4/2.2.2.2/udp/2/quic-v1"}));
  EXPECT_EQ(ra.IdentificationMultiAddrs.size(), 2u);
  EXPECT_EQ(ra.RateLimitMbps, 10);
  // An empty list that is given differs from nullopt above: it clears the two stored
  // identification addresses.
  ASSERT_TRUE(UpdateRelayAddrs({}, std::vector<std::string>{}, 10).ok());
  ra = GetRelayAddrs();
  EXPECT_TRUE(ra.MultiAddrs.empty());
  EXPECT_TRUE(ra.IdentificationMultiAddrs.empty());
  EXPECT_EQ(*Count<controller::RelayAddrsDB>(*Database()), 1);
}

TEST_F(DatabaseTest, SerialNumberIsMadeOncePerFile) {
  // Sized up front so that each thread writes only its own element; the results are read after the
  // joins, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto sn = LoadSN();
      // A failure is stored as text, so even if all eight threads failed alike, the length and
      // UUID checks below would still catch it.
      got[i] = sn ? *sn : "error: " + sn.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& sn : got) EXPECT_EQ(sn, got[0]);
  const std::string& sn = got[0];
  ASSERT_EQ(sn.size(), 36u) << sn;
  // In the 8-4-4-4-12 layout the third group starts at index 14 with the version digit, and the
  // fourth at 19 with the variant, one of 8, 9, a or b.
  EXPECT_EQ(sn[14], '4');
  EXPECT_NE(std::string("89ab").find(sn[19]), std::string::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(sn[i], '-');
  EXPECT_EQ(*Count<SerialNumberDB>(*Database()), 1);
  EXPECT_EQ(*LoadSN(), sn);

  // Reset closes the first file's handle, so the next LoadSN opens the newly named file and makes
  // its own number.
  ASSERT_TRUE(Reset().ok());
  ASSERT_TRUE(SetFileName("vantle-agent-1.db").ok());
  auto other = LoadSN();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, sn);
}

TEST_F(DatabaseTest, SerialNumberFailsWithoutADatabase) {
  std::string support = platform::SupportDir();
  // Drops the trailing separator so the path can name a regular file; with that file in the
  // directory's place, the database can't be opened.
  support.pop_back();
  std::filesystem::create_directories(std::filesystem::path(support).parent_path());
  std::ofstream(support) << "x";
  auto sn = LoadSN();
  ASSERT_FALSE(sn.ok());
  EXPECT_TRUE(Is(sn.error(), ErrUnavailable));
}

}  // namespace
}  // namespace vantle::database
