/*
 * Drives ModifyReslovConf without a TUN, on a resolver file prepared by the fixture. The single
 * test is a sequence of a restore with no backup, two writes, a refused value and a final restore,
 * and its checks depend on that order.
 */
#include "internal/dataPlane/tun/dns_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dns_config.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace vantle::dataplane::tun {
namespace {

namespace fs = std::filesystem;

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening an output stream does not create directories, so this must come before the write.
    fs::create_directories(root_.path() + "/etc");
    std::ofstream(platform::ResolverFile()) << kSystem;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static constexpr const char* kSystem = "nameserver 192.168.1.1\n";
  platform::testing::TempRoot root_{"vantle-dns-switch"};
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
  // Only the end is compared because the marker stands before the server line.
  EXPECT_TRUE(Read(platform::ResolverFile()).ends_with("nameserver 10.8.0.2\n"));

  ASSERT_TRUE(ModifyReslovConf("", nullptr).ok());
  EXPECT_EQ(Read(platform::ResolverFile()), kSystem);
  // The backup must go with the restore: an existing one is kept by later writes, so a leftover
  // would hide changes made to the system file since.
  EXPECT_FALSE(fs::exists(platform::ResolverBackupFile()));
}

}  // namespace
}  // namespace vantle::dataplane::tun
