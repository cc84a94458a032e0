// The DHT store on real SQLite files: entries across reopenings, the 6 h lifetime on a
// manual clock, and the directories it refuses.
#include "internal/dataPlane/p2p/dht_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"

namespace vantle::dataplane::overlay {
namespace {

namespace fs = std::filesystem;

// Generates a new key per call, so two identifiers in one test differ.
p2p::peer::ID NewID() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return *p2p::peer::IDFromPublicKey(*kp->pub);
}

p2p::multiaddr::Multiaddr Addr(const std::string& s) { return *p2p::multiaddr::Multiaddr::FromString(s); }

// Runs on one clock: a is written at hour 0 and b at hour 3, a expires at hour 6, b is rewritten
// at hour 11 and read at hour 13.
TEST(DHTStore, EntriesOutliveTheStoreButNotTheirLifetime) {
  platform::testing::TempDir tmp;
  // Neither the directory nor its parents exist yet, and the trailing slash exercises the path
  // trimming.
  const std::string dir = tmp.path() + "/support/dht/dp/";
  util::ManualClock clock;
  SQLiteDatastore::Options o;
  o.clock = &clock;
  // Without the periodic sweep, only the explicit call below deletes rows, so its count is exact.
  o.sweep = false;
  const auto a = NewID(), b = NewID();
  {
    auto s = SQLiteDatastore::Open(dir, o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE((*s)->Put({a, {Addr("/ip4/127.0.0.1/udp/4001/quic-v1"), Addr("/ip4/10.0.0.1/tcp/4001")}}).ok());
    ASSERT_TRUE((*s)->Close().ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + kDHTStoreFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The second store reads a's row from the file, three hours old and still within its lifetime.
  clock.Advance(std::chrono::hours(3));
  auto s = SQLiteDatastore::Open(dir, o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto got = (*s)->Load();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, a);
  ASSERT_EQ((*got)[0].Addrs.size(), 2u);
  // The second address checks that both the order and the length prefixes survive the round trip.
  EXPECT_EQ((*got)[0].Addrs[1].String(), "/ip4/10.0.0.1/tcp/4001");
  ASSERT_TRUE((*s)->Put({b, {Addr("/ip4/127.0.0.2/udp/1/quic-v1")}}).ok());

  // Six hours after a's writing: a is gone from loads and from the file once swept.
  clock.Advance(std::chrono::hours(3));
  got = (*s)->Load();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, b);
  auto swept = (*s)->Sweep();
  ASSERT_TRUE(swept.ok());
  // Only a is deleted; b is three hours old at this point.
  EXPECT_EQ(*swept, 1);
  // Rewriting renews an entry.
  clock.Advance(std::chrono::hours(5));
  ASSERT_TRUE((*s)->Put({b, {Addr("/ip4/127.0.0.3/udp/1/quic-v1")}}).ok());
  clock.Advance(std::chrono::hours(2));
  got = (*s)->Load();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // Counted from its first writing b would be ten hours old and gone. It is two hours past the
  // rewrite and carries the new address alone.
  EXPECT_EQ((*got)[0].Addrs[0].String(), "/ip4/127.0.0.3/udp/1/quic-v1");
}

// Gives each refusal its own directory entry and compares the whole message, so a case cannot pass
// by being refused for another reason.
TEST(DHTStore, UnsafeDirectoriesAreRefused) {
  platform::testing::TempDir tmp;
  const std::string base = tmp.path();
  ASSERT_EQ(::mkdir((base + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((base + "/open").c_str(), 0755), 0);
  // The umask may have removed bits from mkdir's mode, so 0755 is set explicitly.
  ASSERT_EQ(::chmod((base + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/other").c_str(), 0700), 0);
  // Giving a directory to another user needs root, so the test has to run with that privilege. Its
  // mode stays 0700, leaving the owner as the only ground for refusal.
  ASSERT_EQ(::chown((base + "/other").c_str(), 65534, 65534), 0);
  { std::FILE* f = std::fopen((base + "/file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  struct Case {
    const char* dir;
    const char* why;
  } cases[] = {
      {"/link", "a symbolic link"},
      {"/open", "open to group or others"},
      {"/other", "owned by another user"},
      {"/file", "not a directory"},
  };
  for (const auto& c : cases) {
    auto s = SQLiteDatastore::Open(base + c.dir);
    ASSERT_FALSE(s.ok()) << c.dir;
    EXPECT_EQ(s.error().Message(), "refusing DHT directory " + base + c.dir + ": " + c.why);
  }
  // Nothing was repaired or created inside them.
  struct stat st {};
  ASSERT_EQ(::stat((base + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Had the link been followed, the store's file would have appeared in its target.
  EXPECT_FALSE(fs::exists(base + "/real/" + kDHTStoreFile));
}

}  // namespace
}  // namespace vantle::dataplane::overlay
