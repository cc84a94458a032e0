// The pure parts of the configuration saves: port texts and which ports are probed.
#include "api/features/config/checks.h"

#include <gtest/gtest.h>

#include <map>

namespace vantle::api::features::config {
namespace {

TEST(ConfigChecks, PortTextsAsDecimalIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> number;
    std::string canonical;
  };
  const Case cases[] = {
      {"8080", 8080, "8080"},
      {"08080", 8080, "8080"},
      {"+8080", 8080, "8080"},
      {"-0", 0, "0"},
      {"000", 0, "0"},
      {"-5", -5, "-5"},
      {"9223372036854775807", INT64_MAX, "9223372036854775807"},
      {"-9223372036854775808", INT64_MIN, "-9223372036854775808"},
      {"9223372036854775808", std::nullopt, "9223372036854775808"},
      {"", std::nullopt, ""},
      {"+", std::nullopt, "+"},
      {"none", std::nullopt, "none"},
      {"80 ", std::nullopt, "80 "},
      {" 80", std::nullopt, " 80"},
      {"0x50", std::nullopt, "0x50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text), c.number) << c.text;
    EXPECT_EQ(CanonicalPort(c.text), c.canonical) << c.text;
  }
}

vantle::config::ConfigOutput Record(std::string http, std::string https, std::string cp, std::string dp) {
  vantle::config::ConfigOutput r;
  r.HostName = "h";
  r.MgmtPortHttp = std::move(http);
  r.MgmtPortHttps = std::move(https);
  r.ControlPlaneTunPort = std::move(cp);
  r.DataPlaneTunPort = std::move(dp);
  return r;
}

model::config::ConfigInput Request(const vantle::config::ConfigOutput& r) {
  return {"", r.HostName, false, false, r.MgmtPortHttp, r.MgmtPortHttps, r.ControlPlaneTunPort, r.DataPlaneTunPort};
}

// Only a port that changed from its stored text, and is not already the one in force,
// is probed: the daemon itself holds the port in force.
TEST(ConfigChecks, ProbesOnlyChangedPortsThatAreNotInForce) {
  std::map<int, std::string> probed;
  const PortProbe probe = [&](int port, std::string_view proto) {
    probed[port] = std::string(proto);
    return util::Status{};
  };
  const auto stored = Record("0", "18443", "0", "19002");
  const auto inForce = Record("40123", "18443", "40124", "19002");

  EXPECT_TRUE(CheckFullSave(Request(stored), stored, inForce, probe).empty());
  EXPECT_TRUE(CheckFullSave(Request(inForce), stored, inForce, probe).empty());
  EXPECT_TRUE(probed.empty());

  EXPECT_TRUE(CheckFullSave(Request(Record("8080", "none", "9001", "9002")), stored, inForce, probe).empty());
  EXPECT_EQ(probed, (std::map<int, std::string>{{8080, "tcp"}, {9001, "udp"}, {9002, "udp"}}));
}

TEST(ConfigChecks, EveryFailingCheckIsReportedInOrder) {
  const auto stored = Record("18080", "18443", "19001", "19002");
  const PortProbe busy = [](int, std::string_view) { return util::Status(util::Error::New("address already in use")); };
  // Both management ports "none": the identical-ports check and the at-least-one check.
  auto f = CheckFullSave(Request(Record("none", "none", "19001", "19002")), stored, stored, busy);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].log, "Configuration error: HTTP and HTTPS management ports are identical");
  EXPECT_EQ(f[0].fields, (std::vector<std::pair<std::string, std::string>>{{"MgmtPortHttp", "none"},
                                                                          {"MgmtPortHttps", "none"}}));
  EXPECT_EQ(f[1].reply, "at least one management port must be set (HTTP or HTTPS)");
  // A changed control-plane port 70000: out of range, then not available.
  f = CheckFullSave(Request(Record("18080", "18443", "70000", "19002")), stored, stored, busy);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].reply, "invalid or unavailable control plane tunnel port: 70000");
  EXPECT_EQ(f[1].log, "Control Plane tunnel port is not available");
  EXPECT_EQ(f[1].fields, (std::vector<std::pair<std::string, std::string>>{{"ControlPlaneTunPort", "70000"}}));
  EXPECT_EQ(f[1].reply, "control plane tunnel port is not available: 70000");
  // "abc": not a number, and as 0 neither out of range nor probed.
  f = CheckFullSave(Request(Record("abc", "18443", "19001", "19002")), stored, stored, busy);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].reply, "invalid HTTP management port: abc");
}

}  // namespace
}  // namespace vantle::api::features::config
