// The daemon binary's start-up and shutdown, and crash safety of the files it writes.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/seed_toggle.h"
#include "internal/config/config.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle::daemon::testing;

// A child's state lives in a TempDir that Spawn hands to it as its root.
using vantle::platform::testing::TempDir;
using vantle::platform::testing::TempRoot;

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

std::vector<std::string> Tree(const std::string& dir);

// Each of the three directories in turn stands where a file is: one line on stderr,
// status 1, and nothing made (no socket, no listener, no log).
TEST(Daemon, DirectoryThatIsAFileStopsTheStartWithStatus1) {
  for (const char* dir : {"var/lib/vantle-agent", "var/log/vantle-agent", "var/run/vantle-agent"}) {
    SCOPED_TRACE(dir);
    TempDir root("vantle-daemon");
    const std::string path = root.path() + "/" + dir;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "a file where a directory belongs";
    const auto before = Tree(root.path());
    Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
    Ended e = Finish(c, std::chrono::seconds(30));
    ASSERT_TRUE(ExitedWith(e, 1)) << e.status;
    EXPECT_EQ(e.err, "VantleAgent daemon cannot start: " + path + "/ exists but is not a directory\n");
    // The other directories may have been made; nothing in them.
    for (const std::string& entry : Tree(root.path())) {
      if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
      EXPECT_TRUE(fs::is_directory(entry)) << entry;
    }
  }
}

TEST(Daemon, StartsWithResolvedPortsAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir root("vantle-daemon");
    std::string run_dir = root.path() + "/var/run/vantle-agent";
    fs::create_directories(run_dir);
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, run_dir.c_str(), IN_MOVED_TO), 0);

    Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
    ASSERT_TRUE(WaitForRename(in, "vantle-agent.yaml", std::chrono::seconds(30)));
    ::close(in);
    // A signal during the start ends the process before the later start lines.
    ASSERT_TRUE(WaitForLog(root.path(), kStarted, c));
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

std::string SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof(buf)) == 0 ? std::string(buf) : std::string();
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The log readers' group, when this machine has one.
std::optional<gid_t> LogGroup() {
  group* g = ::getgrnam("adm");
  if (!g) return std::nullopt;
  return g->gr_gid;
}

// The rows of one statement's first column, through SQLite itself.
std::vector<std::string> SqliteRows(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  auto collect = [](void* out, int, char** vals, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(vals[0] ? vals[0] : "NULL");
    return 0;
  };
  if (sqlite3_exec(db, sql, collect, &rows, nullptr) != SQLITE_OK) rows = {sqlite3_errmsg(db)};
  sqlite3_close(db);
  return rows;
}

std::string DbPath(const std::string& root) { return root + "/var/lib/vantle-agent/vantle-agent.db"; }

// Every entry under `dir`, for "touched nothing" checks.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Daemon, StartOnAnEmptyRootOpensAndChecksTheDatabaseAndLogsEachStep) {
  TempDir root("vantle-daemon");
  Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), kStarted, c)) << ReadFile(LogPath(root.path()));
  std::string db = DbPath(root.path());
  EXPECT_EQ(ModeOf(db), 0600u);

  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
  // Read once the daemon is gone: the boot toggle's planes use the file until then.
  EXPECT_EQ(SqliteRows(db, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
  // Tables come into being on first use: the ones the start reads exist, others not.
  auto tables = SqliteRows(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  EXPECT_NE(std::find(tables.begin(), tables.end(), "device_auth_required"), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "service_toggle"), tables.end());
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "jump_to_service"), tables.end());
  // The boot toggle with no row stored both flags on.
  EXPECT_EQ(SqliteRows(db, "SELECT enable || enable_on_boot FROM service_toggle"), std::vector<std::string>{"11"});
  // Neither provisioned nor given an address: it says what it waits for, once.
  EXPECT_EQ(e.err, WaitingLine(root.path()));
  std::string log = ReadFile(LogPath(root.path()));
  // The first line already names the machine.
  EXPECT_NE(log.substr(0, log.find('\n')).find(" " + SystemHostName() + " VantleAgent["),
            std::string::npos)
      << log;
  const std::vector<std::string> steps = {
      "[INFO]: VantleAgent daemon starting module=daemon fn=runDaemon version=",
      "[INFO]: Signal task started module=daemon",
      "[INFO]: Wake detector started module=daemon",
      "[INFO]: Profile database opened and checked module=daemon fn=runDaemon path=" + db,
      "[INFO]: Configuration loaded successfully module=daemon",
      "[INFO]: Checking for vantle-agent DNS and route state left behind by a previous run",
      "[INFO]: No tunnel DNS configured; nothing to clean up",
      "[INFO]: Starting core services... module=daemon",
      "[INFO]: System hub started module=daemon",
      "[INFO]: Neighbour-leave watcher started module=daemon",
      "[INFO]: Service-status hub started module=daemon",
      "[INFO]: Data-plane status hub started module=daemon",
      "[INFO]: Event socket started module=daemon",
      "[INFO]: Daily update check scheduled module=daemon",
      "[INFO]: Controller discovery started module=daemon",
      "[INFO]: Device authorisation state restored module=daemon fn=runDaemon required=false",
      "[INFO]: Inventory report started module=daemon",
      "[INFO]: Boot service toggle queued module=daemon fn=runDaemon enable_on_boot=true",
      "[INFO]: WAN watchers started module=daemon",
      "[INFO]: Traffic series started module=daemon",
      "[WARNING]: Waiting for a controller: not provisioned; set agent.provision_key in ",
      "[INFO]: VantleAgent daemon initialized successfully module=daemon",
      std::string(kStarted),
      "[INFO]: Termination signal received, shutting down... module=daemon fn=signalHandler signal=terminated",
      "[INFO]: VantleAgent daemon shutdown completed module=daemon fn=signalHandler",
  };
  size_t at = 0;
  for (const std::string& step : steps) {
    size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = found;
  }
  std::string log_dir = root.path() + "/var/log/vantle-agent";
  EXPECT_EQ(ModeOf(log_dir), 0750u);
  EXPECT_EQ(ModeOf(LogPath(root.path())), 0640u);
  if (auto gid = LogGroup()) {
    struct stat st;
    ASSERT_EQ(::stat(LogPath(root.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, *gid);
    ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, *gid);
  }
}

size_t CountOf(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The boot toggle has switched the data plane on (in the daemon's own namespace); two
// SIGTERMs in a row: the first shuts down, disabling it, the second changes nothing.
TEST(Daemon, SecondSignalDuringTheShutdownChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the data plane's device needs root";
  TempDir root("vantle-daemon");
  Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), "dataplane initialized successfully", c)) << ReadFile(LogPath(root.path()));
  ASSERT_TRUE(fs::exists(root.path() + "/var/run/vantle-agent/vantle-agent.sock"));
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  Ended e = Finish(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
  const std::string log = ReadFile(LogPath(root.path()));
  const size_t term = log.find("Termination signal received, shutting down...");
  ASSERT_NE(term, std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "Termination signal received"), 1u) << log;
  EXPECT_EQ(CountOf(log, "VantleAgent daemon shutdown completed"), 1u) << log;
  const size_t down = log.find("Dataplane disabled successfully", term);
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_LT(down, log.find("VantleAgent daemon shutdown completed")) << log;
  // The event socket was closed (its file goes with it) before the process ended.
  EXPECT_FALSE(fs::exists(root.path() + "/var/run/vantle-agent/vantle-agent.sock"));
}

// A database that is not SQLite or is damaged may still hold the node's identity: the
// daemon says so and runs on without writing a byte of it.
TEST(Daemon, UnusableDatabaseIsReportedAndKeptAsItIs) {
  std::string sound;
  {
    TempDir scratch("vantle-daemon");
    std::string p = scratch.path() + "/made.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t(x TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                           " INSERT INTO t SELECT printf('%0200d', i) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    sound = ReadFile(p);
    ASSERT_GT(sound.size(), 64 * 1024u);
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* sqlite_error;
  } cases[] = {
      {"plain text", "agent:\n    provision_key: not-a-database\n", "file is not a database"},
      {"truncated", sound.substr(0, sound.size() / 2), "database disk image is malformed"},
  };
  for (const auto& tc : cases) {
    TempDir root("vantle-daemon");
    std::string db = DbPath(root.path());
    fs::create_directories(fs::path(db).parent_path());
    std::ofstream(db, std::ios::binary) << tc.bytes;
    Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
    ASSERT_TRUE(WaitForLog(root.path(), kStarted, c)) << tc.name;
    Ended e = Stop(c);
    ASSERT_TRUE(ExitedWith(e, 0)) << tc.name << " " << e.status << e.err;
    EXPECT_NE(e.err.find("profile database " + db + " cannot be used"), std::string::npos)
        << tc.name << ": " << e.err;
    EXPECT_NE(e.err.find(tc.sqlite_error), std::string::npos) << tc.name << ": " << e.err;
    std::string log = ReadFile(LogPath(root.path()));
    EXPECT_NE(log.find("[ERROR]: Profile database cannot be used; leaving the file as it is "
                       "module=daemon fn=runDaemon path=" + db),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(db), tc.bytes) << tc.name;
    EXPECT_FALSE(fs::exists(db + "-journal")) << tc.name;
  }
}

TEST(Daemon, SecondDaemonOnTheSameRootExitsWithoutTouchingAnything) {
  TempDir root("vantle-daemon");
  // Switched off, the first daemon is quiet once started: what changes after the
  // snapshot below is the second's doing.
  ASSERT_NO_FATAL_FAILURE(SeedToggleOff(root.path()));
  Child first = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), kStarted, first));
  // The management servers bind on threads of their own, after the start.
  ASSERT_TRUE(WaitForLog(root.path(), "(attempt 1) module=webserver function=run_http\n", first));
  ASSERT_TRUE(WaitForLog(root.path(), "(attempt 1) module=webserver function=run_https\n", first));
  // The controller's sockets are made beside them, not before those lines.
  const std::string run = root.path() + "/var/run/vantle-agent/";
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] {
    return fs::exists(run + "vantle-agent-ctl-http.sock") && fs::exists(run + "vantle-agent-ctl-https.sock") &&
           fs::exists(run + "vantle-agent-gui.sock");
  }));
  auto tree = Tree(root.path());
  std::string log = ReadFile(LogPath(root.path()));
  std::string runtime = ReadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");

  Child second = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  Ended e = Finish(second);
  ASSERT_TRUE(ExitedWith(e, 1)) << e.status;
  EXPECT_EQ(e.err, "VantleAgent daemon cannot start: another daemon is running (pid " +
                       std::to_string(first.pid) + ")\n");
  EXPECT_EQ(Tree(root.path()), tree);
  // The first daemon goes on logging (its data plane's lines come seconds after the
  // start); every line added since the snapshot is its own.
  const std::string after = ReadFile(LogPath(root.path()));
  ASSERT_TRUE(after.starts_with(log)) << after;
  std::istringstream added(after.substr(log.size()));
  for (std::string line; std::getline(added, line);) {
    EXPECT_NE(line.find("VantleAgent[" + std::to_string(first.pid) + "]"), std::string::npos) << line;
  }
  EXPECT_EQ(ReadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml"), runtime);

  // The first runs on.
  EXPECT_EQ(WaitExit(first, std::chrono::milliseconds(0)), -1);
  Ended f = Stop(first);
  EXPECT_TRUE(ExitedWith(f, 0)) << f.status << f.err;
}

TEST(Daemon, HelpVersionAndUnknownFlagsTouchNoPath) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out_has;
    const char* err_has;
  } cases[] = {
      {{"--help"}, 0, "--version  print the version and exit", ""},
      {{"--version"}, 0, "vantle-agent-daemon 1.", ""},
      {{"--htlp"}, 2, "", "usage: vantle-agent-daemon [--help] [--version]\n"},
      {{"--help", "extra"}, 2, "", "unknown argument extra\n"},
  };
  for (const auto& tc : cases) {
    TempDir top("vantle-daemon");
    std::string root = top.path() + "/root";  // does not exist: nothing may make it
    std::vector<std::string> argv{VANTLE_DAEMON_BINARY};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    Child c = SpawnArgs(argv, root);
    Ended e = Finish(c);
    EXPECT_TRUE(ExitedWith(e, tc.code)) << tc.args[0] << " " << e.status;
    EXPECT_NE(e.out.find(tc.out_has), std::string::npos) << tc.args[0] << ": " << e.out;
    EXPECT_NE(e.err.find(tc.err_has), std::string::npos) << tc.args[0] << ": " << e.err;
    if (tc.code == 0) {
      EXPECT_EQ(e.err, "");
    }
    EXPECT_FALSE(fs::exists(root)) << tc.args[0];
  }
}

TEST(Daemon, ConfigurationFaultsAreLoggedAndRefusedPortsReadAsUnset) {
  TempDir root("vantle-daemon");
  std::string cfg = root.path() + "/var/lib/vantle-agent/vantle-agent.yaml";
  fs::create_directories(fs::path(cfg).parent_path());
  std::ofstream(cfg) << "agent:\n    host_name: cfg-host\n"
                        "mgmt:\n    http_port: \"99999\"\n    https_port: none\n    htps_port: \"8443\"\n"
                        "tunnels:\n    controlplane_port: \"0\"\n    dataplane_port: abc\n";
  Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), kStarted, c));
  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
  std::string log = ReadFile(LogPath(root.path()));
  for (const char* want : {
           "[WARNING]: unknown key htps_port module=config",
           "[WARNING]: invalid http_port \"99999\": want a port 1-65535, \"0\" or \"none\"; "
           "reading http_port as unset",
           "[WARNING]: invalid dataplane_port \"abc\": want a port 1-65535, \"0\"; reading "
           "dataplane_port as unset",
           "[INFO]: Configuration loaded successfully",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("invalid https_port"), std::string::npos) << log;
  EXPECT_EQ(log.find("invalid controlplane_port"), std::string::npos) << log;
  YAML::Node rt = YAML::LoadFile(root.path() + "/var/run/vantle-agent/vantle-agent.yaml");
  EXPECT_EQ(rt["agent"]["host_name"].as<std::string>(), "cfg-host");
  EXPECT_EQ(rt["mgmt"]["http_port"].as<std::string>(), "");
  EXPECT_EQ(rt["mgmt"]["https_port"].as<std::string>(), "none");
  EXPECT_NE(rt["tunnels"]["controlplane_port"].as<std::string>(), "0");
  EXPECT_NE(rt["tunnels"]["controlplane_port"].as<std::string>(), "");
  EXPECT_EQ(rt["tunnels"]["dataplane_port"].as<std::string>(), "");

  // A file that cannot be parsed is said on standard error too.
  std::ofstream(cfg, std::ios::trunc) << "agent: [unclosed\n";
  Child again = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), "Configuration loading failed, using defaults", again));
  Ended e2 = Stop(again);
  ASSERT_TRUE(ExitedWith(e2, 0)) << e2.status << e2.err;
  EXPECT_NE(e2.err.find("Configuration loading failed, using defaults: failed to unmarshal config: "),
            std::string::npos)
      << e2.err;
}

void WriteGz(const std::string& p, const std::string& data) {
  gzFile gz = gzopen(p.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// An older build's log: a 31 MiB active file and twelve backups, all 0644. The start
// rotates the big file at once and keeps ten backups, every file 0640.
TEST(Daemon, LogModesAndBackupCapHoldAcrossRotation) {
  TempDir root("vantle-daemon");
  std::string dir = root.path() + "/var/log/vantle-agent";
  std::string log = dir + "/vantle-agent.log";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  {
    std::ofstream(log) << "an old line\n";
  }
  fs::resize_file(log, 31u << 20);
  ::chmod(log.c_str(), 0644);
  for (int n = 1; n <= 12; ++n) {
    std::string b = log + "." + std::to_string(n) + ".gz";
    WriteGz(b, "backup " + std::to_string(n) + "\n");
    ::chmod(b.c_str(), 0644);
  }
  Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), kStarted, c));
  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;

  EXPECT_EQ(ModeOf(dir), 0750u);
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) {
    names.insert(f.path().filename().string());
    EXPECT_EQ(ModeOf(f.path().string()), 0640u) << f.path();
  }
  // The rotated file is backup 1 (compressed, or still plain if the process ended
  // before its compression did); backups 2..10 are the old 1..9.
  EXPECT_TRUE(names.count("vantle-agent.log.1.gz") || names.count("vantle-agent.log.1"))
      << ::testing::PrintToString(names);
  for (int n = 2; n <= 10; ++n) {
    EXPECT_TRUE(names.count("vantle-agent.log." + std::to_string(n) + ".gz")) << n;
  }
  EXPECT_FALSE(names.count("vantle-agent.log.11.gz"));
  EXPECT_FALSE(names.count("vantle-agent.log.12.gz"));
  EXPECT_FALSE(names.count("vantle-agent.log.13.gz"));
  EXPECT_LT(fs::file_size(log), 1u << 20);
  EXPECT_NE(ReadFile(log).find(std::string(kStarted)), std::string::npos);
}

// SIGTERM or SIGINT at many points of the first second: the daemon either runs its
// shutdown path, or the signal came before it had written anything.
TEST(Daemon, TerminationInTheFirstSecondShutsDownOrFindsNothingWritten) {
  constexpr int kRuns = 30;
  constexpr int kSpreadMs = 1000;
  int clean = 0, before_any_write = 0;
  for (int i = 0; i < kRuns; ++i) {
    TempDir top("vantle-daemon");
    std::string root = top.path() + "/root";
    int sig = i % 2 ? SIGINT : SIGTERM;
    Child c = SpawnDaemon(VANTLE_DAEMON_BINARY, root);
    ::poll(nullptr, 0, i * kSpreadMs / kRuns);  // the moment of the signal, not a wait
    ASSERT_EQ(::kill(c.pid, sig), 0);
    Ended e = Finish(c);
    ASSERT_NE(e.status, -1) << "run " << i << " did not end";
    if (WIFSIGNALED(e.status)) {
      EXPECT_EQ(WTERMSIG(e.status), sig) << "run " << i;
      EXPECT_EQ(Tree(top.path()), std::vector<std::string>{}) << "run " << i << ": killed after writing";
      ++before_any_write;
      continue;
    }
    ASSERT_TRUE(ExitedWith(e, 0)) << "run " << i << " status " << e.status << ": " << e.err;
    std::string log = ReadFile(LogPath(root));
    size_t term = log.find("[INFO]: Termination signal received, shutting down...");
    EXPECT_NE(term, std::string::npos) << "run " << i << "\n" << log;
    EXPECT_NE(log.find("[INFO]: VantleAgent daemon shutdown completed", term), std::string::npos)
        << "run " << i << "\n" << log;
    // No plane is switched on once the signal is taken, and one that came up while it
    // was taken went down again.
    if (size_t late = log.find("Enabling dataplane", term); late != std::string::npos) {
      // An enable the start had begun when the signal came: it ends, one way or another.
      const bool ended = log.find("dataplane enable cancelled", late) != std::string::npos ||
                         log.find("dataplane enable failed", late) != std::string::npos ||
                         log.find("Dataplane disabled successfully", late) != std::string::npos;
      EXPECT_TRUE(ended) << "run " << i << "\n" << log;
    }
    if (size_t up = log.rfind("dataplane initialized successfully"); up != std::string::npos) {
      EXPECT_NE(log.find("Dataplane disabled successfully", up), std::string::npos) << "run " << i << "\n" << log;
    }
    ++clean;
  }
  std::printf("signal runs: %d shut down cleanly, %d ended before writing anything\n", clean,
              before_any_write);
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
