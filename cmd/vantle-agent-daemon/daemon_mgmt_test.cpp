// The daemon's management servers as a user meets them: the tray's token from its
// socket opens the API over HTTP and HTTPS, nothing opens it without one, the secrets
// are made once and kept from other users, and a damaged certificate leaves HTTP up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/mgmt_test_util.h"
#include "cmd/vantle-agent-daemon/seed_toggle.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle::daemon::testing;
using vantle::platform::testing::TempDir;
using vantle::webserver::testing::MgmtConn;

std::string Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 0777);
}

int Status(int port, bool tls, const std::string& auth) {
  MgmtConn c;
  if (!c.Connect({.port = port, .tls = tls})) return -1;
  auto r = c.Do("GET", "/api/v1/service/status", auth.empty() ? "" : "Authorization: " + auth + "\r\n");
  return r ? r->status : -1;
}

TEST(DaemonManagement, TrayTokenOpensBothServersAndSecretsStayRootOnly) {
  TempDir root("vantle-i85-daemon");
  ASSERT_NO_FATAL_FAILURE(SeedToggleOff(root.path()));
  Child c = Spawn(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), "function=run_https", c));
  ASSERT_TRUE(WaitForLog(root.path(), "Management listener bound on 127.0.0.1:", c));
  YAML::Node rt = YAML::LoadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");
  const int http = std::stoi(rt["mgmt"]["http_port"].as<std::string>());
  const int https = std::stoi(rt["mgmt"]["https_port"].as<std::string>());
  // Both bound: the second line may trail the first.
  for (int port : {http, https}) {
    ASSERT_TRUE(WaitForLog(root.path(), "Management listener bound on 127.0.0.1:" + std::to_string(port), c));
  }

  const std::string token = TrayToken(root.path());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Status(http, false, ""), 401);
  EXPECT_EQ(Status(http, false, token), 200);
  EXPECT_EQ(Status(https, true, ""), 401);
  EXPECT_EQ(Status(https, true, token), 200);

  const std::string support = root.path() + "/var/lib/vantle-agent/", run = root.path() + "/var/run/vantle-agent/";
  for (const char* f : {"mgmt-token.key", "mgmt-tls.key", "mgmt-tls.crt", "account-seal.key"}) EXPECT_EQ(Mode(support + f), "600") << f;
  EXPECT_EQ(Mode(run + "vantle-agent-gui.sock"), "666");
  EXPECT_EQ(Mode(run + "vantle-agent-ctl-http.sock"), "600");
  EXPECT_EQ(Mode(run + "vantle-agent-ctl-https.sock"), "600");
  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
  std::string api_log = ReadFile(root.path() + "/var/log/vantle-agent/vantle-agent-api.log");
  EXPECT_NE(api_log.find("status=401"), std::string::npos) << api_log;

  // The key outlives the run: a token of the first run still opens the second.
  fs::remove(LogPath(root.path()));
  fs::remove(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");
  Child again = Spawn(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), "(attempt 1)", again));
  YAML::Node rt2 = YAML::LoadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");
  const int http2 = std::stoi(rt2["mgmt"]["http_port"].as<std::string>());
  ASSERT_TRUE(WaitForLog(root.path(), "Management listener bound on 127.0.0.1:" + std::to_string(http2), again));
  EXPECT_EQ(Status(http2, false, token), 200);
  Ended e2 = Stop(again);
  ASSERT_TRUE(ExitedWith(e2, 0)) << e2.status << e2.err;
}

// What the child has written to `fd` once `text` is among it, or all of it when the
// child's output ended or the deadline passed first.
std::string ReadUntil(int fd, std::string_view text, std::chrono::seconds within = kDeadline) {
  std::string out;
  const auto end = Clock::now() + within;
  char buf[4096];
  while (out.find(text) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Without a controller or a stand-in record the daemon says what it waits for, and
// serves the API meanwhile.
TEST(DaemonManagement, WaitingForAControllerIsSaidAndTheAPIServes) {
  TempDir root("vantle-wait");
  ASSERT_NO_FATAL_FAILURE(SeedToggleOff(root.path()));
  Child c = Spawn(VANTLE_DAEMON_BINARY, root.path());
  const std::string line = WaitingLine(root.path());
  EXPECT_NE(ReadUntil(c.err, line).find(line), std::string::npos);
  ASSERT_TRUE(WaitForLog(root.path(), "Management listener bound on 127.0.0.1:", c));
  YAML::Node rt = YAML::LoadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");
  const int http = std::stoi(rt["mgmt"]["http_port"].as<std::string>());
  ASSERT_TRUE(WaitForLog(root.path(), "Management listener bound on 127.0.0.1:" + std::to_string(http), c));
  EXPECT_EQ(Status(http, false, TrayToken(root.path())), 200);
  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
}

TEST(DaemonManagement, DamagedCertificateLeavesNoHTTPSButHTTPServes) {
  TempDir root("vantle-i85-cert");
  const std::string support = root.path() + "/var/lib/vantle-agent/";
  fs::create_directories(support);
  std::ofstream(support + "mgmt-tls.crt") << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  std::ofstream(support + "mgmt-tls.key") << "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n";
  ASSERT_NO_FATAL_FAILURE(SeedToggleOff(root.path()));
  Child c = Spawn(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), "HTTPS certificate or key cannot be used: ", c));
  ASSERT_TRUE(WaitForLog(root.path(), "Management listener bound on 127.0.0.1:", c));
  YAML::Node rt = YAML::LoadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");
  EXPECT_EQ(Status(std::stoi(rt["mgmt"]["http_port"].as<std::string>()), false, TrayToken(root.path())), 200);
  EXPECT_EQ(Status(std::stoi(rt["mgmt"]["https_port"].as<std::string>()), true, ""), -1);
  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
  // Kept as they were: the owner's files are not replaced.
  EXPECT_NE(ReadFile(support + "mgmt-tls.crt").find("not base64 at all"), std::string::npos);
}

#ifdef VANTLE_SLOW_TESTS
TEST(DaemonManagementSlow, PortHeldPastTheBindWindowEndsTheDaemonWithStatus1) {
  TempDir root("vantle-i85-bind");
  vantle::util::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string cfg = root.path() + "/var/lib/vantle-agent/vantle-agent.yaml";
  fs::create_directories(fs::path(cfg).parent_path());
  std::ofstream(cfg) << "mgmt:\n    http_port: \"" << port << "\"\n    https_port: none\n";
  ASSERT_NO_FATAL_FAILURE(SeedToggleOff(root.path()));
  Child c = Spawn(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), "Failed to bind 127.0.0.1:" + port + ", retrying in 1s: ", c));
  Ended e = Finish(c, std::chrono::seconds(90));
  EXPECT_TRUE(ExitedWith(e, 1)) << e.status;
  EXPECT_NE(ReadFile(LogPath(root.path())).find("Failed to start listener: "), std::string::npos);
}
#endif

}  // namespace
