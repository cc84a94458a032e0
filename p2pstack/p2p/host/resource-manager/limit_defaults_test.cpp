/*
 * Checks how class limits grow with the memory and descriptor budgets, first with budgets given by
 * hand and then with readings of the running machine. The helper rows flattens a scaled
 * configuration into a list by asking a limiter built from it, and expectRows compares that list
 * with an expected one or with baseRows, the unscaled table. The lists are matched by position, so
 * a class added or moved in one must change in the others and in the tests that index the result
 * directly. The AutoScale tests all compare with a plain Scale or with the base table.
 */
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"

#include <gtest/gtest.h>

#include "p2pstack/p2p/host/resource-manager/test_fixtures.h"
#include <sys/resource.h>

#include <fstream>
#include <limits>

#include "util/testing/log_capture.h"

namespace p2p::rcmgr {
namespace {

using namespace testfix;

// The label is printed when a comparison fails; matching goes by position, not by this name.
struct Row {
  const char* cls;
  BaseLimit limit;
};

// The class limits a configuration hands out, in a fixed order.
std::vector<Row> rows(const ConcreteLimitConfig& c) {
  // The names "none" and "/none" and the empty peer ID have no entries in the configurations
  // passed here, so those lookups fall back to the class defaults.
  auto l = NewFixedLimiter(c);
  peer::ID nobody;
  return {
      {"system", ToBaseLimit(*l->GetSystemLimits())},
      {"transient", ToBaseLimit(*l->GetTransientLimits())},
      {"allowlistedSystem", ToBaseLimit(*l->GetAllowlistedSystemLimits())},
      {"allowlistedTransient", ToBaseLimit(*l->GetAllowlistedTransientLimits())},
      {"serviceDefault", ToBaseLimit(*l->GetServiceLimits("none"))},
      {"servicePeerDefault", ToBaseLimit(*l->GetServicePeerLimits("none"))},
      {"protocolDefault", ToBaseLimit(*l->GetProtocolLimits("/none"))},
      {"protocolPeerDefault", ToBaseLimit(*l->GetProtocolPeerLimits("/none"))},
      {"peerDefault", ToBaseLimit(*l->GetPeerLimits(nobody))},
      {"conn", ToBaseLimit(*l->GetConnLimits())},
      {"stream", ToBaseLimit(*l->GetStreamLimits(nobody))},
  };
}

// Compares JSON text, so a mismatch prints whole limits. A failed size check returns from this
// helper alone and the calling test goes on.
void expectRows(const ConcreteLimitConfig& c, const std::vector<Row>& want, const std::string& what) {
  auto got = rows(c);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].limit.MarshalJSON(), want[i].limit.MarshalJSON()) << what << " " << want[i].cls;
  }
}

// Must keep the order of rows, because expectRows pairs the two lists by index.
std::vector<Row> baseRows() {
  auto t = defaultLimitTable();
  return {{"system", t.SystemBase},           {"transient", t.TransientBase},
          {"allowlistedSystem", t.AllowlistedSystemBase}, {"allowlistedTransient", t.AllowlistedTransientBase},
          {"serviceDefault", t.ServiceBase},   {"servicePeerDefault", t.ServicePeerBase},
          {"protocolDefault", t.ProtocolBase}, {"protocolPeerDefault", t.ProtocolPeerBase},
          {"peerDefault", t.PeerBase},         {"conn", t.ConnBase},
          {"stream", t.StreamBase}};
}

TEST(Scale, DefaultTableOnMachinesOfSeveralSizes) {
  const auto t = defaultLimitTable();
  const BaseLimit system16(6144, 3072, 6144, 384, 192, 384, 256, 2281701376);
  const BaseLimit transient16(768, 384, 768, 128, 64, 128, 64, 301989888);
  const std::vector<Row> sixteen = {
      {"system", system16},
      {"transient", transient16},
      {"allowlistedSystem", system16},
      {"allowlistedTransient", transient16},
      {"serviceDefault", BaseLimit(8192, 2048, 8192, 0, 0, 0, 0, 335544320)},
      {"servicePeerDefault", BaseLimit(272, 136, 272, 0, 0, 0, 0, 25165824)},
      {"protocolDefault", BaseLimit(3072, 1024, 3072, 0, 0, 0, 0, 411041792)},
      {"protocolPeerDefault", BaseLimit(288, 72, 144, 0, 0, 0, 0, 16777224)},
      {"peerDefault", BaseLimit(1024, 512, 1024, 8, 8, 8, 4, 335544320)},
      {"conn", BaseLimit(0, 0, 0, 1, 1, 1, 1, 33554432)},
      {"stream", BaseLimit(1, 1, 1, 0, 0, 0, 0, 16777216)},
  };
  // 16 GiB of memory and a soft limit of 256 descriptors: budgets of 2 GiB and 128.
  expectRows(t.Scale(16 * GiB / 8, 256 / 2), sixteen, "16 GiB");

  // A soft limit of 10240 gives the descriptor shares instead of the base.
  auto big = rows(t.Scale(16 * GiB / 8, 10240 / 2));
  // The budget is 5120, so the shares are all of it, a quarter (1280) and a 64th (80). With the
  // budget of 128 above, the same shares give 128, 32 and 2, all below the bases 256, 64 and 4,
  // which therefore stood.
  EXPECT_EQ(big[0].limit.FD, 5120);
  EXPECT_EQ(big[1].limit.FD, 1280);
  EXPECT_EQ(big[8].limit.FD, 80);

  // 1 GiB is a budget of exactly 128 MiB, which adds nothing; nor does a failed
  // memory reading (budget 0) or a failed descriptor reading (budget 0).
  expectRows(t.Scale(1 * GiB / 8, 0), baseRows(), "1 GiB");
  expectRows(t.Scale(0, 0), baseRows(), "no readings");

  // The counts fit a base of 128 plus 128 per GiB of budget. A 2 GiB machine has a budget of 256
  // MiB: 128 + 128 * 256 / 1024 = 160. Budgets of 1024 and 2048 MiB give 256 and 384.
  struct Conns {
    int64_t memory;
    int64_t systemConns;
  } conns[] = {{2 * GiB, 160}, {8 * GiB, 256}, {16 * GiB, 384}};
  for (auto c : conns) EXPECT_EQ(rows(t.Scale(c.memory / 8, 0))[0].limit.Conns, c.systemConns) << c.memory;
}

TEST(Scale, EntryMapsStayAbsentOrScaleFromTheirOwnPairs) {
  auto t = defaultLimitTable();
  // The partial form shows each entry map as an optional, which is how the test tells an absent
  // map from an empty one.
  auto plain = t.Scale(2 * GiB, 128).ToPartialLimitConfig();
  EXPECT_FALSE(plain.Service || plain.ServicePeer || plain.Protocol || plain.ProtocolPeer || plain.Peer);

  t.AddServiceLimit("libp2p.ping", BaseLimit(10, 5, 5, 0, 0, 0, 0, 1 << 20), {1024, 0, 0, 0, 0, 0, 1024, 0});
  t.AddServiceLimit("libp2p.ping", BaseLimit(20, 5, 5, 0, 0, 0, 0, 1 << 20), {1024, 0, 0, 0, 0, 0, 1024, 0});
  // The two records order their last fields differently: a base ends with descriptors then memory,
  // an increase with memory then the descriptor share. So the base here is 2 descriptors and the
  // share is half of the budget, 64.
  t.AddProtocolPeerLimit("/ipfs/ping/1.0.0", BaseLimit(1, 1, 1, 0, 0, 0, 2, 0), {0, 0, 0, 0, 0, 0, 0, 0.5});
  auto c = t.Scale(2 * GiB, 128);  // MiB budget 2048, descriptor budget 128
  auto l = NewFixedLimiter(c);
  // The later pair replaced the first: 20 + 1024 * 2048 / 1024.
  EXPECT_EQ(l->GetServiceLimits("libp2p.ping")->GetStreamTotalLimit(), 20 + 2048);
  // The memory increase is in bytes per GiB: 1 MiB + 1024 * 2048 / 1024 bytes.
  EXPECT_EQ(l->GetServiceLimits("libp2p.ping")->GetMemoryLimit(), (1 << 20) + 2048);
  EXPECT_EQ(l->GetProtocolPeerLimits("/ipfs/ping/1.0.0")->GetFDLimit(), 64);
  auto p = c.ToPartialLimitConfig();
  EXPECT_TRUE(p.Service && p.ProtocolPeer);
  // Adding a service limit creates the service map alone; its per-peer counterpart stays absent.
  EXPECT_FALSE(p.ServicePeer || p.Protocol || p.Peer);
}

TEST(Scale, SaturatesInsteadOfWrapping) {
  BaseLimit b(1, 0, 0, 0, 0, 0, 7, kUnlimitedLimit - 1);
  // Each growth is far out of range: 2^62 streams per GiB times about 2^43 MiB over 1024 is near
  // 2^95. The descriptor share, 1e30 * 2^30, must be capped while still a double, since converting
  // such a value to an integer is undefined.
  BaseLimitIncrease inc{int64_t{1} << 62, 0, 0, 0, 0, 0, int64_t{1} << 40, 1e30};
  auto l = scale(b, inc, kUnlimitedLimit, 1 << 30);
  EXPECT_EQ(l.Streams, kUnlimitedLimit);
  EXPECT_EQ(l.Memory, kUnlimitedLimit);
  EXPECT_EQ(l.FD, kUnlimitedLimit);
  // A share below the base keeps the base.
  EXPECT_EQ(scale(b, {0, 0, 0, 0, 0, 0, 0, 0.01}, 0, 100).FD, 7);
}

TEST(AutoScale, ReadsThisMachine) {
  auto t = defaultLimitTable();
  // The machine's total as /proc/meminfo has it (in kB), read here apart from the
  // platform's reader so that a unit slip in either shows.
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  // Stays -1 when the file can't be opened or has no such key, which the check after the loop
  // catches.
  int64_t kb = -1;
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kb >> unit;
      break;
    }
    // Drops the rest of the line, so the next read starts at a key and not at a number or unit.
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  ASSERT_GT(kb, 0);
  ASSERT_EQ(unit, "kB");
  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Capped before the cast, because an unlimited soft limit doesn't fit an int.
  const int fds = static_cast<int>(std::min<uint64_t>(rl.rlim_cur, INT_MAX));
  EXPECT_EQ(t.AutoScale(), t.Scale(kb * 1024 / 8, fds / 2));
}

TEST(AutoScale, FailedReadingsKeepTheBase) {
  auto t = defaultLimitTable();
  vantle::util::ScopedLogCapture logs;
  MachineFacts failing;
  // Both readings fail at once, so both budgets are 0 and every class must come out at its base.
  failing.TotalMemory = [] { return vantle::util::Result<uint64_t>(vantle::util::Error::New("no meminfo")); };
  failing.OpenFilesLimit = [] { return vantle::util::Result<uint64_t>(vantle::util::Error::New("no rlimit")); };
  expectRows(t.AutoScale(failing), baseRows(), "failed readings");
  vantle::util::ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.Find("failed to get fd limit", &e));
  EXPECT_EQ(e.level, vantle::util::LogLevel::Error);
  EXPECT_EQ(e.subsystem, "rcmgr");
  // Fatal, because the next lines index the first field.
  ASSERT_EQ(e.fields.size(), 1u);
  EXPECT_EQ(e.fields[0].key, "error");
  EXPECT_EQ(e.fields[0].value, "no rlimit");

  MachineFacts sixteen;
  sixteen.TotalMemory = [] { return vantle::util::Result<uint64_t>(16 * GiB); };
  sixteen.OpenFilesLimit = [] { return vantle::util::Result<uint64_t>(RLIM_INFINITY); };
  // An unlimited soft limit counts as INT_MAX descriptors.
  EXPECT_EQ(t.AutoScale(sixteen), t.Scale(2 * GiB, INT_MAX / 2));
}

}  // namespace
}  // namespace p2p::rcmgr
