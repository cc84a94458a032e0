/*
 * Tests the dashboard output twice: once against the real host and once with hand-made readings.
 * The first checks the JSON keys, the sample time and values that a running host must have. The
 * second injects different kinds of failure beside good readings and checks each field, so a
 * failure that spread to its neighbours would show.
 */
#include "internal/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "model/json.h"

namespace vantle::dashboard {
namespace {

using namespace std::chrono_literals;

TEST(DashboardInfo, TheHostAnswersEveryKeyAfterOneProcessorSample) {
  const auto start = std::chrono::steady_clock::now();
  const auto out = DashboardInfo();
  // The bound sits 100 ms below the sample length.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the processor use is a 1-second sample";
  // Searching backwards from position 0 can match only at the start, so this requires uptime to be
  // the first key.
  EXPECT_EQ(model::ToJson(out).rfind(R"({"uptime":{"number":")", 0), 0u) << model::ToJson(out);
  for (const char* key : {"cpu_cores", "cpu_usage", "mem_total", "mem_usage", "cpu_temperature", "disk_total",
                          "disk_usage", "status"}) {
    EXPECT_NE(model::ToJson(out).find(std::string("\"") + key + "\":"), std::string::npos) << key;
  }
  EXPECT_EQ(out.CPUTemperature, "null");
  // "0" is the fallback text, so these checks fail if the reading did. Processor use is not among
  // them, as an idle host can truly read 0.
  EXPECT_NE(out.CPUCores, "0");
  EXPECT_NE(out.MemTotal, "0");
  EXPECT_NE(out.DiskTotal, "0") << "the file system of /";
  EXPECT_TRUE(out.Status);
}

// Readings that fail in each way a reader can: its fallback with an error, no text, an
// exception, none at all. Each shows "0"; the good ones still answer.
TEST(DashboardInfo, AFailedReadingShowsZeroAndTheRestAnswer) {
  Readings r;
  r.upTime = [] { return system::UpTime{"", "", util::Error::New("open /proc/uptime: no such file")}; };
  r.cpuCores = [] { return system::Fact{"8", {}}; };
  r.cpuPercent = [] { return system::Fact{"0", util::Error::New("open /proc/stat: permission denied")}; };
  r.cpuTemperature = [] { return system::Fact{"null", util::Error::New("not implemented yet")}; };
  r.memTotal = []() -> system::Fact { throw std::runtime_error("bad meminfo"); };
  r.memPercent = [] { return system::Fact{"", util::Error::New("no MemAvailable")}; };
  std::string asked;
  // Records the path it was given, which shows that the disk readings are asked about "/".
  r.diskTotal = [&](const std::string& path) {
    asked = path;
    return system::Fact{"931.51", {}};
  };
  // diskPercent left empty
  const auto out = DashboardInfo(r);
  EXPECT_EQ(out.UpTime.Number, "0");
  EXPECT_EQ(out.UpTime.Unit, "second");
  EXPECT_EQ(out.CPUCores, "8");
  EXPECT_EQ(out.CPUUsage, "0");
  // Its error does not turn this into "0", because the reader supplied text of its own.
  EXPECT_EQ(out.CPUTemperature, "null");
  EXPECT_EQ(out.MemTotal, "0");
  EXPECT_EQ(out.MemUsage, "0");
  EXPECT_EQ(out.DiskTotal, "931.51");
  EXPECT_EQ(asked, "/");
  // Covers the reading that was never set, which must not be called.
  EXPECT_EQ(out.DiskUsage, "0");
  EXPECT_TRUE(out.Status);
}

}  // namespace
}  // namespace vantle::dashboard
