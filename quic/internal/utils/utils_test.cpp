/*
 * Tests the logger, random integers, duration text, RTT estimator and deadline timer. Logger
 * output is caught by a sink installed for the length of a test, and the timer runs on a clock the
 * test advances by hand. The RTT cases carry one estimator through successive samples, so the
 * order of their calls determines the expected numbers.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "util/log_sink.h"
#include "quic/internal/utils/duration.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::utils {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// Keeps each line as "LEVEL|subsystem|message". Enabled answers true for each level, so a missing
// line was dropped by the Logger and not by the sink.
class CaptureSink final : public vantle::util::LogSink {
 public:
  void Write(vantle::util::LogLevel level, std::string_view subsystem, std::string_view message,
             std::span<const vantle::util::LogField>) override {
    // The sink is installed process-wide, so lines may come from other threads; the lock keeps
    // push_back from racing.
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(fmt::format("{}|{}|{}", vantle::util::LogLevelName(level), subsystem, message));
  }
  bool Enabled(vantle::util::LogLevel, std::string_view) const override { return true; }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Installs a capture sink for one scope and takes it out at the end, so later tests do not write
// into it. Declare it before the first log call; the shared pointer lets the test read the lines
// while the sink is installed.
struct SinkGuard {
  SinkGuard() : sink(std::make_shared<CaptureSink>()) { vantle::util::SetLogSink(sink); }
  ~SinkGuard() { vantle::util::SetLogSink(nullptr); }
  std::shared_ptr<CaptureSink> sink;
};

TEST(Logger, LevelsAndPrefix) {
  SinkGuard g;
  Logger l;
  l.SetLogLevel(LogLevel::Info);
  EXPECT_FALSE(l.Debug());
  // Debug ranks above Info, so this line is dropped and is missing from the expected list below.
  l.Debugf("debug {}", 1);
  l.Infof("info {}", 2);
  l.Errorf("error {}", 3);
  // The second call appends to the first prefix, giving "server client", and the copy keeps the
  // Info level of l.
  Logger p = l.WithPrefix("server").WithPrefix("client");
  p.Infof("hello");
  EXPECT_EQ(g.sink->lines, (std::vector<std::string>{"INFO|quic|info 2", "ERROR|quic|error 3",
                                                     "INFO|quic|server client hello"}));
  Logger quiet;  // level nothing by default
  quiet.Errorf("dropped");
  EXPECT_EQ(g.sink->lines.size(), 3u);
}

TEST(Logger, ParsesEnvironmentLevel) {
  struct Case {
    const char* env;
    LogLevel want;
    bool valid;
  };
  const Case cases[] = {{"", LogLevel::Nothing, true},    {"DEBUG", LogLevel::Debug, true},
                        {"info", LogLevel::Info, true},   {"Error", LogLevel::Error, true},
                        {" debug", LogLevel::Nothing, false}, {"verbose", LogLevel::Nothing, false}};
  for (const auto& c : cases) {
    // Starting from false shows that the parser writes true itself for the valid cases.
    bool valid = false;
    EXPECT_EQ(ParseLogLevel(c.env, &valid), c.want) << c.env;
    EXPECT_EQ(valid, c.valid) << c.env;
  }
}

TEST(Rand, Int31n) {
  Rand r;
  for (int i = 0; i < 200; ++i) {
    // 1 and 8 take the power-of-two path, while 7 goes through rejection sampling.
    EXPECT_EQ(r.Int31n(1), 0);
    int32_t v = r.Int31n(8);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 8);
    v = r.Int31n(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
    EXPECT_GE(r.Int31(), 0);
  }
}

TEST(Duration, Text) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The cases cross the unit limits: fractions lose trailing zeros, while from a minute up the
  // smaller units stay even at zero, as in "1h0m0s". The two bytes \xc2\xb5 are the micro sign in
  // UTF-8.
  const Case cases[] = {
      {0ns, "0s"},         {800ns, "800ns"},         {1500ns, "1.5\xc2\xb5s"}, {26ms, "26ms"},
      {3125us, "3.125ms"}, {30s, "30s"},             {62500ms, "1m2.5s"},      {1h, "1h0m0s"},
      {-5ms, "-5ms"},      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(RTTStats, PTOAndSamples) {
  RTTStats r;
  EXPECT_EQ(r.PTO(false), 200ms);
  EXPECT_EQ(r.PTO(true), 200ms);
  r.UpdateRTT(100ms, 0ms);
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
  EXPECT_EQ(r.MeanDeviation(), 50ms);
  // The first sample sets the deviation to half of itself, so the timeout is 100 + 4 * 50 = 300
  // ms.
  EXPECT_EQ(r.PTO(false), 300ms);
  r.SetMaxAckDelay(25ms);
  EXPECT_EQ(r.PTO(true), 325ms);
  r.SetInitialRTT(10ms);  // ignored after a sample
  EXPECT_EQ(r.SmoothedRTT(), 100ms);

  // A later sample of 200 ms: RTTVAR = 0.75*50 + 0.25*100 = 62.5 ms; SRTT = 112.5 ms.
  r.UpdateRTT(200ms, 0ms);
  EXPECT_EQ(r.MeanDeviation(), 62500us);
  EXPECT_EQ(r.SmoothedRTT(), 112500us);
  EXPECT_EQ(r.MinRTT(), 100ms);

  r.UpdateRTT(0ms, 0ms);
  r.UpdateRTT(-1ms, 0ms);
  EXPECT_EQ(r.LatestRTT(), 200ms);  // both ignored

  r.ResetForPathMigration();
  EXPECT_FALSE(r.HasMeasurement());
  // With the smoothed value back at zero the default applies again, although the maximum ACK delay
  // survives.
  EXPECT_EQ(r.PTO(false), 200ms);
  EXPECT_EQ(r.MaxAckDelay(), 25ms);
}

TEST(RTTStats, AckDelayOnlySubtractedAboveMinRTT) {
  RTTStats r;
  r.UpdateRTT(30ms, 25ms);  // 30 - 30 = 0 < 25: delay not taken off
  EXPECT_EQ(r.MinRTT(), 30ms);
  EXPECT_EQ(r.LatestRTT(), 30ms);
  r.UpdateRTT(60ms, 25ms);  // 60 - 30 >= 25: 35 ms
  EXPECT_EQ(r.LatestRTT(), 35ms);
  RTTStats init;
  init.SetInitialRTT(50ms);
  EXPECT_EQ(init.SmoothedRTT(), 50ms);
  EXPECT_EQ(init.LatestRTT(), 50ms);
}

}  // namespace
}  // namespace quic::utils

#include "util/timer_service.h"
#include "quic/internal/utils/timer.h"

namespace quic::utils {
namespace {

// Steps a manual clock through arming, expiry, handling and disarming. The callback runs inline,
// so fired counts expiries directly.
TEST(Timer, SameDeadlineRearmsOnlyAfterRead) {
  vantle::util::ManualClock clock;
  vantle::util::TimerService svc(clock);
  int fired = 0;
  Timer t(svc, [&] { ++fired; });
  const auto deadline = clock.Now() + 10ms;
  t.Reset(deadline);
  t.Reset(deadline);  // unchanged and unread: nothing
  clock.Advance(10ms);
  EXPECT_EQ(fired, 1);
  // Without SetRead the equal deadline makes Reset return early. Otherwise the past deadline would
  // fire a second time.
  t.Reset(deadline);  // still unread: the expiry stays handled once
  clock.Advance(1ms);
  EXPECT_EQ(fired, 1);
  t.SetRead();
  t.Reset(deadline);  // read: the same (past) deadline fires again at once
  clock.Advance(1ms);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(t.Deadline(), deadline);
  t.SetRead();
  t.Reset(clock.Now() + 5ms);
  // The zero time differs from the stored deadline, so Reset gets past its early return, stops the
  // pending 5 ms arming and starts nothing new.
  t.Reset(Timer::MonoTime{});  // the zero time disarms
  clock.Advance(10ms);
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace quic::utils
