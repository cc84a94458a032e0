/*
 * Tests the parsing of DNS settings and the resolver-file back end. The file tests run in a
 * temporary root: each starts from a system-style file, changes it through the public functions,
 * and then reads the resolver file and its backup from disk to compare them. They follow the
 * write, rewrite and restore cycle, a file replaced from outside, a symbolic link, and the
 * per-interface functions when systemd-resolved is not in charge.
 */
#include "platform/dns_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

TEST(DNSServers, ParsesAddressListsOnly) {
  auto one = ParseDNSServers("10.8.0.1");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  // Mixes the accepted separators: a leading blank, a comma followed by a blank, and a blank
  // alone. None of them may produce an empty entry, so exactly three addresses come out, the last
  // without its brackets.
  auto many = ParseDNSServers(" 1.1.1.1, 8.8.8.8 [fd00::53]");
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[2].String(), "fd00::53");
  EXPECT_TRUE(ParseDNSServers("  ")->empty());
  // Text that would inject a resolver directive or a command option is refused.
  for (const char* bad : {"1.1.1.1\noptions debug", "-x", "dns.example", "1.1.1.1;rm"}) {
    auto r = ParseDNSServers(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(ParseDNSServers("1.1.1.1,evil").error().Message(),
            "invalid DNS server address \"evil\"");
}

// A resolver file under a private VANTLE_AGENT_ROOT; the machine's own is never read.
class ResolverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary root starts without an etc directory, and an ofstream does not create one.
    fs::create_directories(root_.path() + "/etc");
    Put(ResolverFile(), kOriginal);
  }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<IPAddr> Servers(const char* text) { return *ParseDNSServers(text); }

  // Lacks the marker line, so OurServers treats it as the system's file. The comment and the
  // search line show that a restore brings back the whole text, not just the servers.
  static constexpr const char* kOriginal = "# from DHCP\nnameserver 192.168.1.1\nsearch lan\n";
  testing::TempRoot root_{"vantle-dns"};
};

TEST_F(ResolverFileTest, WriteKeepsFirstBackupAndRestoreBringsItBack) {
  ASSERT_TRUE(ResolverFile().starts_with(root_.path()));
  ASSERT_TRUE(WriteResolverFile(Servers("10.8.0.1,10.8.0.2")).ok());
  EXPECT_EQ(Get(ResolverFile()),
            std::string(kResolverFileMarker) + "nameserver 10.8.0.1\nnameserver 10.8.0.2\n");
  EXPECT_EQ(Get(ResolverBackupFile()), kOriginal);
  // This is mode 0644, which WriteTemp sets explicitly because mkostemp gives the owner alone
  // access.
  EXPECT_EQ(fs::status(ResolverFile()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // A second change keeps the backup of the system's file.
  ASSERT_TRUE(WriteResolverFile(Servers("10.9.0.1")).ok());
  // The file in place now starts with our marker, so the second write skips the backup step.
  // Saving it would have replaced the original with the 10.8.0.x servers.
  EXPECT_EQ(Get(ResolverBackupFile()), kOriginal);
  auto servers = ResolverFileServers();
  ASSERT_TRUE(servers.ok());
  EXPECT_EQ(*servers, std::vector<std::string>{"10.9.0.1"});

  auto r = RestoreResolverFile();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, RestoreOutcome::Restored);
  EXPECT_EQ(Get(ResolverFile()), kOriginal);
  EXPECT_FALSE(fs::exists(ResolverBackupFile()));
  // Nothing left to restore: no error, the file untouched.
  EXPECT_EQ(*RestoreResolverFile(), RestoreOutcome::NoBackup);
  EXPECT_EQ(Get(ResolverFile()), kOriginal);
  // No temporary files are left beside it.
  int entries = 0;
  for (auto& e : fs::directory_iterator(root_.path() + "/etc")) {
    (void)e;
    ++entries;
  }
  // Only the resolver file remains: the backup went with the restore, and each temporary file was
  // renamed or unlinked.
  EXPECT_EQ(entries, 1);
}

TEST_F(ResolverFileTest, RestoreLeavesAFileTheSystemRewrote) {
  ASSERT_TRUE(WriteResolverFile(Servers("10.8.0.1")).ok());
  const std::string dhcp = "nameserver 172.16.0.1\n";
  // Plays the part of a DHCP client that rewrites the file while our servers are set. The new text
  // has no marker, so the restore must keep it and still drop the backup.
  Put(ResolverFile(), dhcp);
  EXPECT_EQ(*RestoreResolverFile(), RestoreOutcome::FileChanged);
  EXPECT_EQ(Get(ResolverFile()), dhcp);
  EXPECT_FALSE(fs::exists(ResolverBackupFile()));

  // A stale backup is refreshed when the file in place is the system's.
  Put(ResolverBackupFile(), "stale\n");
  // CreateFileOnce finds the "stale" backup and reports false, which leads WriteResolverFile to
  // replace it with the current DHCP text.
  ASSERT_TRUE(WriteResolverFile(Servers("10.8.0.1")).ok());
  EXPECT_EQ(Get(ResolverBackupFile()), dhcp);
}

TEST_F(ResolverFileTest, WritesThroughASymlink) {
  fs::path real = fs::path(root_.path()) / "etc" / "real-resolv.conf";
  Put(real.string(), kOriginal);
  fs::remove(ResolverFile());
  fs::create_symlink(real, ResolverFile());
  // ReplaceFile resolves the link first and renames over the real file. Renaming over the link's
  // own path would have turned it into a regular file and left the real one unchanged.
  ASSERT_TRUE(WriteResolverFile(Servers("10.8.0.1")).ok());
  EXPECT_TRUE(fs::is_symlink(ResolverFile()));
  EXPECT_NE(Get(real.string()).find("nameserver 10.8.0.1"), std::string::npos);
  EXPECT_EQ(*RestoreResolverFile(), RestoreOutcome::Restored);
  EXPECT_EQ(Get(real.string()), kOriginal);
}

TEST_F(ResolverFileTest, InterfaceDNSUsesTheFileWithoutResolved) {
  // The resolver file lies under the temporary root, outside /run/systemd/resolve/, so the file
  // back end is used even on a machine that runs systemd-resolved.
  EXPECT_FALSE(ResolvedManagesResolverFile());
  ASSERT_TRUE(SetInterfaceDNS("eth0", Servers("10.8.0.1")).ok());
  auto listing = InterfaceDNSListing("eth0");
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(*listing, "nameserver 10.8.0.1\n");
  // An empty list means "remove what we set" and leads to RestoreResolverFile.
  ASSERT_TRUE(SetInterfaceDNS("eth0", {}).ok());
  EXPECT_EQ(Get(ResolverFile()), kOriginal);
}

}  // namespace
}  // namespace vantle::platform
