// The daemon binary's start-up and shutdown, and crash safety of the files it writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vantle::util::testutil::ReadFile;

// A child's state lives in a TempDir that Spawn hands to it as its root.
using vantle::platform::testing::TempDir;
using vantle::platform::testing::TempRoot;

// A child process with its stdout and stderr on pipes, and its file descriptor 3 (the
// crash writer's progress) on a third.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int progress = -1;
};

Child Spawn(const std::string& program, const std::string& root) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("VANTLE_AGENT_ROOT=")) env_store.emplace_back(*e);
  }
  env_store.push_back("VANTLE_AGENT_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2], progress[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(progress, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&fa, progress[1], 3);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  Child c;
  int rc = posix_spawn(&c.pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ::close(progress[1]);
  EXPECT_EQ(rc, 0) << program;
  c.out = out[0];
  c.err = err[0];
  c.progress = progress[0];
  return c;
}

// Waits for the child's exit for at most `timeout`; returns the wait status, or -1.
int WaitExit(const Child& c, std::chrono::milliseconds timeout) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    if (n <= 0) return -1;
  }
  int status = 0;
  return ::waitpid(c.pid, &status, 0) == c.pid ? status : -1;
}

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Waits until `name` is renamed into `dir` (the atomic writes end with a rename).
bool WaitForRename(int inotify_fd, const std::string& name, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  alignas(inotify_event) char buf[4096];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{inotify_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
    ssize_t n = ::read(inotify_fd, buf, sizeof(buf));
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->len && name == ev->name) return true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

TEST(Daemon, DirectoryThatIsAFileStopsTheStartWithStatus1) {
  TempDir root("vantle-daemon");
  fs::create_directories(root.path() + "/var/lib");
  std::ofstream(root.path() + "/var/lib/vantle-agent") << "a file where a directory belongs";
  Child c = Spawn(VANTLE_DAEMON_BINARY, root.path());
  int status = WaitExit(c, std::chrono::seconds(30));
  std::string err = Drain(c.err);
  Drain(c.out);
  ::close(c.progress);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "VantleAgent daemon cannot start: " + root.path() +
                     "/var/lib/vantle-agent/ exists but is not a directory\n");
}

TEST(Daemon, StartsWithResolvedPortsAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir root("vantle-daemon");
    std::string run_dir = root.path() + "/var/run/vantle-agent";
    fs::create_directories(run_dir);
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, run_dir.c_str(), IN_MOVED_TO), 0);

    Child c = Spawn(VANTLE_DAEMON_BINARY, root.path());
    ASSERT_TRUE(WaitForRename(in, "vantle-agent.yaml", std::chrono::seconds(30)));
    ::close(in);
    YAML::Node rt = YAML::LoadFile(run_dir + "/vantle-agent.yaml");
    for (const char* port : {"http_port", "https_port"}) {
      EXPECT_NE(rt["mgmt"][port].as<std::string>(), "0") << port;
    }
    EXPECT_EQ(rt["agent"]["provision_key"].as<std::string>(), "");

    ASSERT_EQ(::kill(c.pid, sig), 0);
    int status = WaitExit(c, std::chrono::seconds(30));
    Drain(c.out);
    Drain(c.err);
    ::close(c.progress);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = ReadFile(root.path() + "/var/log/vantle-agent/vantle-agent.log");
    size_t loaded = log.find("[INFO]: Configuration loaded successfully module=daemon fn=runDaemon\n");
    size_t term = log.find("[INFO]: Termination signal received, shutting down... module=daemon");
    size_t done = log.find("[INFO]: VantleAgent daemon shutdown completed module=daemon");
    EXPECT_NE(loaded, std::string::npos) << log;
    EXPECT_NE(term, std::string::npos) << log;
    EXPECT_NE(done, std::string::npos) << log;
    EXPECT_LT(term, done);
    EXPECT_TRUE(fs::exists(root.path() + "/var/lib/vantle-agent/vantle-agent.yaml"));
  }
}

// kill -9 of a process in the middle of configuration and database writes, repeated:
// every time the configuration still parses and the database passes its integrity
// check, with the rebuilt table holding exactly one row.
TEST(CrashSafety, KillNineDuringWritesLeavesUsableFiles) {
  // This process reads the files the writer left, under the same root.
  TempRoot root("vantle-daemon");
  std::mt19937 rng(12345);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    Child c = Spawn(VANTLE_CRASH_WRITER, root.path());
    // Let it finish a few rounds of writes, then kill it wherever it is.
    int want = 1 + static_cast<int>(rng() % 4);
    int seen = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    char buf[64];
    while (seen < want && Clock::now() < deadline) {
      pollfd p{c.progress, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(c.progress, buf, sizeof(buf));
      if (n <= 0) break;
      seen += static_cast<int>(n);
    }
    ASSERT_GE(seen, want) << "round " << round << ": writer made no progress";
    ::kill(c.pid, SIGKILL);
    int status = WaitExit(c, std::chrono::seconds(30));
    ::close(c.progress);
    Drain(c.out);
    std::string err = Drain(c.err);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status << ": " << err;

    vantle::config::LoadedConfig cfg = vantle::config::LoadConfig();
    ASSERT_FALSE(cfg.error) << "round " << round << ": " << cfg.error.Message();
    EXPECT_TRUE(cfg.config.ProvisionKey.starts_with("key-")) << cfg.config.ProvisionKey;
    EXPECT_FALSE(fs::exists(vantle::config::BackupFilePath()));
    YAML::Node rt = YAML::LoadFile(vantle::config::RuntimeFilePath());
    EXPECT_EQ(rt["agent"]["provision_key"].as<std::string>(), "");

    std::string db_path = vantle::config::VANTLEAGENTHFSPATH() + "vantle-agent.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::vector<std::string> results;
    auto collect = [](void* out, int, char** vals, char**) {
      static_cast<std::vector<std::string>*>(out)->push_back(vals[0] ? vals[0] : "NULL");
      return 0;
    };
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", collect, &results, nullptr), SQLITE_OK);
    EXPECT_EQ(results, std::vector<std::string>{"ok"}) << "round " << round;
    results.clear();
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM control_plane_cfg", collect, &results, nullptr),
              SQLITE_OK);
    EXPECT_EQ(results, std::vector<std::string>{"1"}) << "round " << round;
    sqlite3_close(db);
  }
  ::unsetenv("VANTLE_AGENT_ROOT");
}

}  // namespace
