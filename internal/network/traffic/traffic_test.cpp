// The traffic series and its recorder, driven pass by pass with scripted counters.
#include "internal/network/traffic/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/logger/log_lines_testing.h"

namespace vantle::network {
namespace {

using namespace std::chrono_literals;

// Collects the daemon log's lines at debug level while it lives.
using logger::LogLines;

// Plays the operating system for the recorder. The functions from Sources() read these fields
// through `this` at each call, so a test scripts a pass by changing them before Tick(); the object
// must outlive the recorder and stay in place.
class Fake {
 public:
  // The wall clock starts at 1700000000000 ms, which is the text of a first sample's time; each
  // Second() adds 1000.
  Fake() : clock_(util::MonoTime(1s), util::WallTime(1'700'000'000'000ms)) {}

  TrafficSources Sources() {
    TrafficSources s;
    s.counters = [this]() -> util::Result<std::vector<platform::InterfaceCounters>> {
      // Takes precedence over the scripted counters, which stay as they are for when reads succeed
      // again.
      if (fail_counters) return util::Error::New("boom");
      return counters;
    };
    s.wan = [this]() -> util::Result<std::string> {
      if (wan.empty()) return util::Error::New("no default route found");
      return wan;
    };
    s.dataplane_name = [this] { return dp_name; };
    s.clock = &clock_;
    return s;
  }
  // Sets absolute counter values, not increments, and lists the interface if it is new. A lower
  // value than before plays a counter reset.
  void Set(const std::string& name, uint64_t sent, uint64_t recv) {
    for (auto& c : counters) {
      if (c.name == name) {
        c.bytes_sent = sent;
        c.bytes_recv = recv;
        return;
      }
    }
    counters.push_back({name, sent, recv});
  }
  void Remove(const std::string& name) {
    std::erase_if(counters, [&](const platform::InterfaceCounters& c) { return c.name == name; });
  }
  void Second() { clock_.Advance(1s); }

  std::vector<platform::InterfaceCounters> counters;
  bool fail_counters = false;
  std::string wan = "eth0";
  std::string dp_name = "dp-tun0";
  util::ManualClock clock_;
};

// Compared exactly, which holds for doubles here because the expected rates are small whole
// numbers.
struct Sample {
  std::string time;
  double tx, rx;
  friend bool operator==(const Sample&, const Sample&) = default;
};
std::vector<Sample> Samples(const TrafficSeries& s) {
  auto t = s.Newest();
  std::vector<Sample> out;
  for (size_t i = 0; i < t.Time->size(); ++i) out.push_back({(*t.Time)[i], (*t.Tx)[i], (*t.Rx)[i]});
  return out;
}

TEST(TrafficSeriesTest, WindowDropsTheOldestAndReadsNewest) {
  TrafficSeries s;
  // One sample more than the window holds, so the last overwrites slot 0 and sample 1 is lost. The
  // different factors for tx and rx would show swapped columns.
  for (int i = 1; i <= 6001; ++i) s.Add(i, i * 2.0, i * 3.0);
  EXPECT_EQ(s.Size(), kTrafficWindow);
  auto all = s.Newest();
  ASSERT_EQ(all.Time->size(), kTrafficWindow);
  EXPECT_EQ(all.Time->front(), "2");
  EXPECT_EQ(all.Time->back(), "6001");
  EXPECT_EQ(all.Tx->back(), 12002.0);
  // These three lie across the end of the ring, in slots 5998, 5999 and 0, so both parts of the
  // copy are needed.
  auto last3 = s.Newest(3);
  EXPECT_EQ(*last3.Time, (std::vector<std::string>{"5999", "6000", "6001"}));
  EXPECT_EQ(*last3.Rx, (std::vector<double>{17997, 18000, 18003}));
  s.Reset();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Newest().Time->size(), 0u);
}

// Readers copying while the writer wraps the ring always get one consistent window.
TEST(TrafficSeriesTest, CopiesAreNeverTorn) {
  TrafficSeries s;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Time, tx and -rx are the same number in each sample, so a copy mixing two samples breaks an
    // equality below. 20000 samples go round the ring more than three times.
    for (int i = 1; i <= 20000; ++i) s.Add(i, i, -i);
    done = true;
  });
  int checked = 0;
  // Stops when the writer has finished or after 2000 copies, whichever comes first.
  while (!done && checked < 2000) {
    auto t = s.Newest(100);
    ASSERT_EQ(t.Time->size(), t.Tx->size());
    ASSERT_EQ(t.Time->size(), t.Rx->size());
    for (size_t i = 0; i < t.Time->size(); ++i) {
      ASSERT_EQ(std::stoll((*t.Time)[i]), static_cast<long long>((*t.Tx)[i]));
      ASSERT_EQ((*t.Tx)[i], -(*t.Rx)[i]);
      if (i) {
        // Consecutive numbers show that no sample is skipped or repeated where the ring wraps.
        ASSERT_EQ(std::stoll((*t.Time)[i]), std::stoll((*t.Time)[i - 1]) + 1);
      }
    }
    ++checked;
  }
  // The writer uses `s` and `done`, so it has to end before they go out of scope.
  writer.join();
}

TEST(TrafficRecorderTest, DifferencesBaselineResetAndDisappearingInterface) {
  Fake f;
  f.Set("veth0", 1000, 5000);
  TrafficSeries s;
  TrafficRecorder r(s, "veth0", f.Sources());
  const std::string t0 = "1700000000000";

  // Tick reads 1000 and 5000 twice, once as baseline and once as sample, which gives 0 and 0.
  EXPECT_FALSE(r.Tick());  // first pass after start: close to zero
  f.Second();
  f.Set("veth0", 1100, 5300);
  r.Tick();
  f.Second();
  f.Set("veth0", 40, 50);  // the interface was made again: one pass lost, re-based
  r.Tick();
  f.Second();
  f.Set("veth0", 45, 60);
  r.Tick();
  f.Second();
  f.Remove("veth0");  // gone: samples without time
  r.Tick();
  f.Second();
  f.Set("veth0", 7, 9);  // back: its first sample carries the whole counters
  r.Tick();

  // 1100 - 1000 = 100 and 5300 - 5000 = 300. The drop to 40 stores nothing, so the time ending in
  // 2000 is absent; then 45 - 40 = 5 and 60 - 50 = 10. The absent interface leaves a zero
  // baseline, so 7 and 9 appear whole.
  EXPECT_EQ(Samples(s), (std::vector<Sample>{{t0, 0, 0},
                                             {"1700000001000", 100, 300},
                                             {"1700000003000", 5, 10},
                                             {"", 0, 0},
                                             {"1700000005000", 7, 9}}));
}

TEST(TrafficRecorderTest, CounterFailures) {
  LogLines logs;
  Fake f;
  f.Set("veth0", 10, 10);
  f.fail_counters = true;
  TrafficSeries s;
  TrafficRecorder r(s, "veth0", f.Sources());
  // False although nothing was stored: only a missing interface name asks for the pause.
  EXPECT_FALSE(r.Tick());
  EXPECT_TRUE(logs.Find("Cannot get network IO counters: boom"));
  EXPECT_EQ(s.Size(), 0u);
  // The interface was taken without a baseline: the next good read counts from zero.
  f.fail_counters = false;
  r.Tick();
  EXPECT_EQ(Samples(s), (std::vector<Sample>{{"1700000000000", 10, 10}}));
}

TEST(TrafficRecorderTest, WANSeriesWaitsForAnInterfaceAndFollowsItsChanges) {
  LogLines logs;
  Fake f;
  f.wan = "";
  f.Set("eth0", 100, 100);
  f.Set("wlan0", 900, 900);
  TrafficSeries s;
  TrafficRecorder r(s, "", f.Sources());
  EXPECT_TRUE(r.Tick());  // no WAN: pause
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_TRUE(logs.Find("Unable to detect primary WAN interface for traffic monitoring"));
  EXPECT_TRUE(logs.Find("No WAN interface available - skipping traffic data collection"));

  f.wan = "eth0";
  // This pass takes the baseline and stores a zero sample; the next one stores 50 and 60, which
  // makes two.
  EXPECT_FALSE(r.Tick());
  f.Set("eth0", 150, 160);
  r.Tick();
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_EQ(r.current(), "eth0");

  f.wan = "";  // a failed look-up keeps the interface
  f.Set("eth0", 160, 170);
  r.Tick();
  EXPECT_EQ(r.current(), "eth0");
  // A third sample, not a first one, shows that the series was not restarted.
  EXPECT_EQ(s.Size(), 3u);

  f.wan = "wlan0";  // the default route moved: a new series for the new interface
  // Drops the three eth0 samples and takes 900 and 900 as baseline, so the next pass gives 950 -
  // 900 = 50 and 990 - 900 = 90.
  r.Tick();
  f.Set("wlan0", 950, 990);
  r.Tick();
  EXPECT_EQ(r.current(), "wlan0");
  auto got = Samples(s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tx, 0);
  EXPECT_EQ(got[1].tx, 50);
  EXPECT_EQ(got[1].rx, 90);
}

TEST(TrafficRecorderTest, DataPlaneSeriesTakesTheDeviceNameOnce) {
  Fake f;
  f.Set("dp-tun0", 0, 0);
  f.Set("tun7", 500, 500);
  f.Set("tun8", 0, 0);
  TrafficSeries s;
  TrafficRecorder r(s, "dp-tun0", f.Sources());
  r.Tick();
  EXPECT_EQ(r.current(), "dp-tun0");
  // The placeholder name was not fixed by the first pass, so the series can still move to the
  // first real device name.
  f.dp_name = "tun7";
  r.Tick();
  EXPECT_EQ(r.current(), "tun7");
  f.dp_name = "tun8";  // a later name does not move the series
  r.Tick();
  EXPECT_EQ(r.current(), "tun7");
}

TEST(TrafficRecorderTest, ProviderSeriesStoresRatesAsGiven) {
  Fake f;
  // Must come before the recorder is built. The fake lists no interface, so samples made from
  // counters would have no time; the times expected below show that the provider was used.
  TrafficProviders().Set("cp-tun0", [] { return std::pair<double, double>{0, 0}; });
  TrafficSeries s;
  TrafficRecorder r(s, "cp-tun0", f.Sources());
  for (int i = 0; i < 3; ++i) {
    r.Tick();
    f.Second();
  }
  EXPECT_EQ(Samples(s), (std::vector<Sample>{{"1700000000000", 0, 0},
                                             {"1700000001000", 0, 0},
                                             {"1700000002000", 0, 0}}));
  // The map is shared by the whole process, so the entry is removed before other tests run.
  TrafficProviders().Set("cp-tun0", nullptr);
  EXPECT_FALSE(TrafficProviders().Get("cp-tun0"));
}

}  // namespace
}  // namespace vantle::network
