// The daemon binary's event socket: the shutdown event, who may connect, and a client
// that never sends its request. The daemon runs on the host with its toggle seeded
// off, so no plane comes up.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/seed_toggle.h"
#include "internal/eventSender/testing/raw_client.h"
#include "platform/testing/temp_root.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle::daemon::testing;
using vantle::platform::testing::TempDir;

std::string SocketPath(const std::string& root) { return root + "/var/run/vantle-agent/vantle-agent.sock"; }

// `p2p-testnode event` against the daemon under `root`: its exit and its output.
Ended SendEvent(const std::string& root, const std::string& name, const std::string& data = "null") {
  Child c = SpawnArgs({P2P_TESTNODE, "event", "--root", root, name, data}, root);
  return Finish(c);
}

class DaemonEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SeedToggleOff(root_.path()));
    daemon_ = Spawn(VANTLE_DAEMON_BINARY, root_.path());
    ASSERT_TRUE(WaitForLog(root_.path(), kStarted, daemon_)) << ReadFile(LogPath(root_.path()));
  }
  void TearDown() override {
    if (daemon_.pid > 0) Stop(daemon_);
  }

  TempDir root_{"vantle-daemon-events"};
  Child daemon_;
};

TEST_F(DaemonEvents, DownEventEndsTheDaemon) {
  const Ended sent = SendEvent(root_.path(), "VantleAgent-Down");
  EXPECT_TRUE(ExitedWith(sent, 0)) << sent.out << sent.err;
  EXPECT_EQ(sent.out, "{\"error\":\"\"}\n");

  const Ended daemon = Finish(daemon_);
  daemon_.pid = -1;
  EXPECT_TRUE(ExitedWith(daemon, 0)) << daemon.status << daemon.err;
  const std::string log = ReadFile(LogPath(root_.path()));
  size_t down = log.find("[INFO]: VantleAgent-Down event received, sending shutdown signal module=event");
  size_t term = log.find("[INFO]: Termination signal received, shutting down... module=daemon", down);
  size_t done = log.find("[INFO]: VantleAgent daemon shutdown completed module=daemon", term);
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_NE(term, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  // The shutdown closed the listener and nothing made the socket again.
  EXPECT_FALSE(fs::exists(SocketPath(root_.path())));
}

int ConnectAsNobody(const std::string& path) {
  return vantle::eventsender::testing::ConnectAsNobody(path, R"({"event":"Service-GetStatus","data":null})");
}

TEST_F(DaemonEvents, OnlyRootIsServedAndASilentClientIsClosed) {
  const std::string path = SocketPath(root_.path());
  if (::geteuid() == 0) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With the way opened to everyone, the peer check alone keeps uid 65534 out.
    for (fs::path p = fs::path(path).parent_path(); p != fs::path(root_.path()).parent_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(ConnectAsNobody(path), 0);
  }

  // A client that sends nothing: closed without a byte once the request time is up.
  vantle::util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto start = Clock::now();
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  char c;
  EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));

  // The socket still serves, the service status through the real toggle module.
  const Ended auth = SendEvent(root_.path(), "DeviceAuth-GetStatus");
  EXPECT_TRUE(ExitedWith(auth, 0)) << auth.out << auth.err;
  EXPECT_NE(auth.out.find("\"state\":\"legacy_allowed\""), std::string::npos) << auth.out;
  const Ended status = SendEvent(root_.path(), "Service-GetStatus");
  EXPECT_TRUE(ExitedWith(status, 0)) << status.out << status.err;
  EXPECT_EQ(status.out, "{\"status\":false}\n");
}

}  // namespace
