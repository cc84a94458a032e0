#include "internal/system/update/version.h"

#include <gtest/gtest.h>

#include "internal/system/update/update.h"

namespace vantle::system {
namespace {

TEST(Version, IsNewerVersionTable) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.1.11", "1.1.10", true},
      {"v1.1.10", "1.1.10", false},
      {"1.2.0-rc.1", "1.1.10", true},
      {"1.1.10-rc1", "1.1.10", false},   // rewritten v1.1.10-rc.1: below its release
      {"1.1.10.1", "1.1.10", true},      // not semantic: numeric comparison
      {"1.1.10.0", "1.1.10", false},
      {"latest", "1.1.10", false},       // neither comparison accepts it
      {"", "1.1.10", false},
      {" 1.2.0\n", "1.1.10", true},      // blanks around do not count
      {"1.2", "1.1.10", true},           // short form v1.2 = v1.2.0
      {"2", "1.1.10", true},
      {"1.1.10+build.7", "1.1.10", false},  // build metadata does not count
      {"1.2.3.beta2", "1.2.3-beta.1", true},
      {"1.2.3-beta-2", "1.2.3.beta.2", false},  // both v1.2.3-beta.2
      {"1.2.3-alpha", "1.2.3-alpha.1", false},  // fewer identifiers sort lower
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", true},  // alphanumeric above numeric
      {"1.2.3-rc.10", "1.2.3-rc.9", true},
      {"1.10.0", "1.9.0", true},
      {"01.2.3", "1.2.3", false},  // leading zero: not semantic, numerically equal
      {"99999999999999999999.0.0", "1.1.10", true},  // numbers of any length
      {"1.2.3-rc.01", "1.1.10", false},  // leading zero in a numeric identifier; not numeric either
      {"$(reboot)", "1.1.10", false},
      {"1.2.3;id", "1.1.10", false},
      {"1.2.3 $(id)", "1.1.10", false},
      {"1.2.3\n$(id)", "1.1.10", false},
      {"v", "1.1.10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(Version, CanonicalFormsAndAcceptedTexts) {
  EXPECT_EQ(canonicalSemver("v1.2.3.beta2"), "v1.2.3-beta.2");
  EXPECT_EQ(canonicalSemver("1.2.3-beta-2"), "v1.2.3-beta.2");
  EXPECT_EQ(canonicalSemver(" 1.2.3-rc.1+b "), "v1.2.3-rc.1+b");
  EXPECT_EQ(canonicalSemver("1.2-rc.1"), std::nullopt);  // short forms take no suffix
  EXPECT_EQ(canonicalSemver("   "), std::nullopt);

  EXPECT_EQ(compareNumericVersions("v1.2", "1.2.0").order, 0);
  EXPECT_TRUE(compareNumericVersions("v1.2", "1.2.0").ok);
  EXPECT_FALSE(compareNumericVersions("1..2", "1.2").ok);

  // Whatever is accepted is made of characters that are inert in a command line.
  for (const char* v : {" 1.2.3 ", "v2.0.0-rc.1+build-5", "1.1.10.1"}) {
    const auto a = AcceptedVersion(v);
    ASSERT_TRUE(a.has_value()) << v;
    EXPECT_EQ(a->find_first_not_of("v0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-"),
              std::string::npos);
  }
  for (const char* v : {"$(id)", "1.2.3`id`", "1.2.3\"", "1.2.3'", "-1.2.3", "1.2.3\n4", ""}) {
    EXPECT_FALSE(AcceptedVersion(v).has_value()) << v;
  }
  EXPECT_FALSE(AcceptedVersion("1." + std::string(200, '1')).has_value());
}

TEST(Metadata, Normalize) {
  struct Case {
    MetaData in;
    MetaData want;
  };
  const Case cases[] = {
      {{"", "", "", "", "https://h/d/VantleAgent-1.2.3-Installer-arm64.pkg"},
       {"", "1.2.3", "macOS", "arm64", "https://h/d/VantleAgent-1.2.3-Installer-arm64.pkg"}},
      {{"", "", "linux", "x", "https://h/VantleAgent-1.2.3-Installer-AMD64.PKG?sig=1"},
       {"", "1.2.3", "macOS", "amd64", "https://h/VantleAgent-1.2.3-Installer-AMD64.PKG?sig=1"}},
      {{"", "9.9.9", "", "", "https://h/VantleAgent-1.2.3-Installer_amd64.deb"},
       {"", "9.9.9", "Linux", "amd64", "https://h/VantleAgent-1.2.3-Installer_amd64.deb"}},
      {{"", "", "Plan9", "mips", "https://h/VantleAgent-1.2.3.zip"},
       {"", "", "Plan9", "mips", "https://h/VantleAgent-1.2.3.zip"}},
      {{"", "", "", "", "https://h/agent.msi"}, {"", "", "Windows", "", "https://h/agent.msi"}},
  };
  for (const auto& c : cases) {
    MetaData e = c.in;
    normalizeInstallerMetadata(e);
    EXPECT_EQ(e.Version, c.want.Version) << c.in.URL;
    EXPECT_EQ(e.OS, c.want.OS) << c.in.URL;
    EXPECT_EQ(e.Arch, c.want.Arch) << c.in.URL;
  }
}

}  // namespace
}  // namespace vantle::system
