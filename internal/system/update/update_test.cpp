/*
 * Runs the updater against a local HTTPS server, with a shell script in the package manager's
 * place and copies of sleep in place of the tray application. The fixture installs its own public
 * key, builds options that point at these, and publishes a feed with a signed package. A test then
 * calls the check directly, or starts a background update and waits for idle. Where an installer
 * was launched it also waits for that process to exit, since the script writes the argument file
 * and the final progress record. The option callbacks use the fixture's state, so an Updater must
 * end before its fixture does.
 */
#include "internal/system/update/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "internal/system/hub/hub.h"
#include "internal/system/system.h"
#include "internal/system/update/installer.h"
#include "internal/system/update/signature.h"
#include "model/codec.h"
#include "model/json.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/http_server.h"
#include "platform/testing/self_signed_cert.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

namespace vantle::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deadlines are points on the steady clock, so a change of the wall clock does not lengthen or
// shorten a wait.
util::MonoTime In(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

using util::testutil::ReadFile;
using util::testutil::WriteFile;

// A self-signed certificate for 127.0.0.1 that the tests hand to the client as its
// only trusted root.
struct TestCert {
  TestCert()
      : made(platform::testing::MakeSelfSignedCert(
            {.commonName = "update", .dnsNames = {}, .ipAddresses = {"127.0.0.1"}, .notAfter = 1h})),
        pem(made.pem) {}
  // Must stay declared before pem: members are initialized in declaration order, and pem is copied
  // out of made.
  platform::testing::SelfSignedCert made;
  std::string pem;
};

using platform::testing::HTTPReply;

// An Ed25519 key pair of the test's own "release key".
struct SigningKey {
  SigningKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key); }
  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The pointer set here leads into the BIO's own buffer, so the bytes are copied into the
    // string before BIO_free releases them.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  std::string PublicBase64() const {
    // An Ed25519 public key is 32 raw bytes. In base64 that makes 11 groups of 4 characters, 44 in
    // total, and EVP_EncodeBlock adds a terminating zero, so the 64 bytes of b64 suffice and can
    // be read as a C string.
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, raw, static_cast<int>(len));
    return reinterpret_cast<char*>(b64);
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // Ed25519 does its own hashing, so no digest is named, and the message is signed in one call
    // to EVP_DigestSign instead of piece by piece. The result fills the 64 bytes set aside in sig.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key;
};

std::string RandomBytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so a test works on the same bytes
  // in every run.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A copy of sleep standing in for the tray application, or an installer.
pid_t SpawnSleeper(const std::string& program) { return platform::testing::SpawnSleeper(program, 60); }
using platform::testing::EndSignal;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(signingKeyPath(), release_.PublicPEM());
    // The package manager's stand-in records its arguments and the bytes it was given.
    standin_ = root_.path() + "/bin/dpkg-standin";
    // The script is called with two --force options, -i and then the package path, which makes the
    // path $4. Printing one argument per line, followed by the self_update line, lets the tests
    // compare whole arguments.
    WriteFile(standin_,
              "#!/bin/sh\n"
              "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
              "  printf 'self_update=%s\\n' \"${VANTLE_AGENT_SELF_UPDATE:-}\"; } > \"" + ArgsFile() + "\"\n"
              "cp \"$4\" \"" + root_.path() + "/installed.deb\"\n"
              "exit 0\n",
              0755);
    gui_ = platform::GuiProgram();
    fs::create_directories(fs::path(gui_).parent_path());
    // A real copy and not a link, so that a process started from it has gui_ as its executable
    // path and is told apart from other sleeps on the machine.
    fs::copy_file("/bin/sleep", gui_);
    fs::permissions(gui_, fs::perms(0755));
    arch_ = GetArchitecture();
  }
  void TearDown() override {
    // Killing comes before collecting, as the sleeper would otherwise run on while EndSignal
    // waits. A pid that a test has already collected must be out of children_ by now: the system
    // may have given the number to another process.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      EndSignal(p, true);
    }
    for (pid_t p : restarted_) ::kill(p, SIGKILL);  // not our children: init reaps them
  }

  std::string ArgsFile() const { return root_.path() + "/installer-args"; }

  // The default of 1.1.10 is below the 1.2.0 that PublishPackage lists by default, so an update is
  // due unless a test asks for other versions.
  UpdaterOptions Options(const std::string& running = "1.1.10") {
    UpdaterOptions o;
    o.running_version = running;
    o.metadata_url = server_.URL("/meta.json");
    o.root_ca_pem = cert_.pem;
    o.announce = [this](const std::string& url, const std::string& version) {
      std::lock_guard<std::mutex> lk(mu_);
      announced_.push_back(version + " " + url);
    };
    // Read anew on each call, so a test can flip disabled_ after the Updater has been built.
    o.announcements_disabled = [this] { return disabled_.load(); };
    o.installer_program = standin_;
    o.systemd_scope = false;
    o.gui_stop.grace = 2000ms;
    o.poll_interval = 20ms;
    return o;
  }
  std::vector<std::string> Announced() {
    std::lock_guard<std::mutex> lk(mu_);
    return announced_;
  }
  static std::string Entry(const std::string& version, const std::string& url, const std::string& os = "",
                           const std::string& arch = "") {
    // MetaData takes its fields by position with the address last, whereas this helper takes the
    // address before os and arch.
    return model::ToJson(MetaData{"VantleAgent", version, os, arch, url});
  }
  // Serves one signed package under /dl/<name> (through a redirect to /files/<name>)
  // and lists it as the only entry.
  std::string PublishPackage(const std::string& name, const std::string& bytes, const std::string& sig,
                             const std::string& version = "1.2.0") {
    routes_.Set("/dl/" + name, [this, name] {
      return HTTPReply(302, "", "Location: " + server_.URL("/files/" + name) + "\r\n");
    });
    routes_.Serve("/files/" + name, bytes);
    // The signature sits beside the listed address and not beside the redirect's target, so it has
    // to be looked up by the address from the feed.
    if (!sig.empty()) routes_.Serve("/dl/" + name + ".sig", sig);
    const std::string url = server_.URL("/dl/" + name);
    routes_.Serve("/meta.json", "[" + Entry(version, url, "Linux", arch_) + "]");
    return url;
  }
  pid_t StartTray() {
    const pid_t p = SpawnSleeper(gui_);
    children_.push_back(p);
    return p;
  }
  static UpdateProgress RunUpdate(Updater& u) {
    EXPECT_TRUE(u.StartBackgroundUpdate().ok());
    // Idle does not mean installed: after a successful launch the status is still installing, and
    // the caller has to use WaitInstallerExit before it looks at what the script did.
    EXPECT_TRUE(u.WaitIdle(In(30s)));
    return u.GetUpdateProgress();
  }
  std::vector<std::string> StageEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(updateStageDir())) out.push_back(e.path().filename());
    return out;
  }

  // Declared first, so it exists before the members below and goes away after the server has been
  // destroyed.
  platform::testing::TempRoot root_{"vantle-update"};
  std::string standin_, gui_, arch_;
  TestCert cert_;
  platform::testing::HTTPRoutes routes_;
  // Takes routes_ and cert_ at construction, so both must be declared above it.
  platform::testing::HTTPTestServer server_{routes_.Handler(), platform::testing::ServerTLSContext(cert_.made)};
  SigningKey release_;
  std::mutex mu_;
  std::vector<std::string> announced_;
  std::atomic<bool> disabled_{false};
  std::vector<pid_t> children_;
  std::vector<pid_t> restarted_;
};

// A hub client that records what the hub writes to it.
class RecordingClient final : public WebSocketConn {
 public:
  util::Status WriteText(std::string_view msg, util::MonoTime) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied, as the view need not outlive the call. The deadline is ignored because storing a
    // message does not wait on a peer.
    messages_.emplace_back(msg);
    cv_.notify_all();
    return {};
  }
  void Close() override {}
  // The messages once there are at least `n` (or what there is at the deadline).
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is tested before waiting, so a message that came earlier is not missed and a
    // count already reached returns at once.
    cv_.wait_until(lk, In(5s), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

TEST_F(UpdateTest, CheckPicksFirstFitAndAnnouncesOnceToHubClients) {
  // The entries before the fourth are unfit for different reasons: an archive instead of a
  // package, another architecture, and a version equal to the running 1.1.10. The fifth is newer
  // than the fourth yet loses, because feed order decides and not the highest version.
  const std::string meta =
      "[" + Entry("9.0.0", server_.URL("/d/agent-" + arch_ + ".TAR.GZ"), "Linux", arch_) + "," +
      Entry("8.0.0", server_.URL("/d/agent.bin"), "Linux", "no-such-arch") + "," +
      Entry("1.1.10", server_.URL("/d/old.deb"), "Linux", arch_) + "," +
      Entry("", server_.URL("/d/VantleAgent-1.2.0-Installer-" + arch_ + ".deb"), "", arch_) + "," +
      Entry("1.3.0", server_.URL("/d/VantleAgent-1.3.0-Installer.deb"), "Linux", arch_) + "]";
  routes_.Serve("/meta.json", meta);

  WebSocketBroadcast hub;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread loop([&hub, c = ctx] { hub.Run(c); });
  auto client = std::make_shared<RecordingClient>();
  // Registered before the first check, so the first announcement has a client to reach.
  ASSERT_TRUE(hub.OfferRegister(client));
  UpdaterOptions o = Options();
  o.announce = [&hub](const std::string& url, const std::string& version) { hub.Send(url, version); };
  Updater u(o);

  auto found = u.checkUpdate(true);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Version, "1.2.0");  // the first fitting entry, version from its file name
  EXPECT_EQ((*found)->OS, "Linux");
  EXPECT_EQ((*found)->Arch, arch_);

  // The same entry again is not announced; the same version at a new address is. The
  // hub takes messages in order, so the second message shows there was no repeat.
  ASSERT_TRUE(u.checkUpdate(true).ok());
  const std::string moved = server_.URL("/mirror/VantleAgent-1.2.0-Installer-" + arch_ + ".deb");
  routes_.Serve("/meta.json", "[" + Entry("1.2.0", moved, "Linux", arch_) + "]");
  // These two calls see the same moved entry and together add one message, which keeps the total
  // at two.
  ASSERT_TRUE(u.checkUpdate(false).ok());
  ASSERT_TRUE(u.checkUpdate(true).ok());
  const auto messages = client->WaitFor(2);
  ASSERT_EQ(messages.size(), 2u);
  // The expected current_version is the program's own ProgramVersion(), not the 1.1.10 passed in
  // the updater's options.
  EXPECT_EQ(messages[0], R"({"new_version":"1.2.0","current_version":")" + std::string(ProgramVersion()) +
                             R"(","url":")" + (*found)->URL + R"("})");
  EXPECT_NE(messages[1].find(moved), std::string::npos) << messages[1];

  // Switched off, the check still answers but announces nothing.
  disabled_ = true;
  routes_.Serve("/meta.json", "[" + Entry("1.4.0", moved, "Linux", arch_) + "]");
  found = u.checkUpdate(true);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->Version, "1.4.0");

  // Nothing newer.
  routes_.Serve("/meta.json", "");
  found = u.checkUpdate(true);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());

  cancel();
  loop.join();
  // Counted after the hub loop has been joined; a third message would mean that the 1.4.0 entry
  // was announced despite the switch.
  EXPECT_EQ(client->WaitFor(2).size(), 2u);
}

TEST_F(UpdateTest, CheckFailures) {
  struct Case {
    const char* name;
    std::function<void(UpdaterOptions&)> setup;
    std::string want;  // start of the error text
  };
  // Routes set by one row stay for the next. The certificate row runs while /meta.json still
  // redirects to plain http, so an error other than the redirect's shows that the connection
  // failed before a reply was read.
  const Case cases[] = {
      {"status", [&](UpdaterOptions& o) { o.metadata_url = server_.URL("/missing.json"); },
       "unexpected status 404: not here"},
      {"undecodable", [&](UpdaterOptions&) { routes_.Serve("/meta.json", "{\"not\":\"a list\"}"); }, ""},
      {"plain http", [&](UpdaterOptions& o) { o.metadata_url = "http://127.0.0.1:1/meta.json"; },
       "refusing an address that is not https"},
      {"redirect to http",
       [&](UpdaterOptions&) {
         routes_.Set("/meta.json", [] { return HTTPReply(301, "", "Location: http://127.0.0.1:1/m\r\n"); });
       },
       "refusing an address that is not https: http://127.0.0.1:1/m"},
      {"untrusted certificate", [&](UpdaterOptions& o) { o.root_ca_pem.clear(); }, "Get \""},
  };
  for (const auto& c : cases) {
    UpdaterOptions o = Options();
    c.setup(o);
    Updater u(o);
    auto r = u.checkUpdate(true);
    ASSERT_FALSE(r.ok()) << c.name;
    // With start position 0, rfind can match at the very beginning alone, which makes this a
    // prefix test.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
  }
  EXPECT_TRUE(Announced().empty());
}

TEST_F(UpdateTest, SignedPackageInstallsAndRestartReportsSuccess) {
  const std::string name = "VantleAgent-1.2.0-Installer-" + arch_ + ".deb";
  const std::string bytes = RandomBytes(200000, 1);
  PublishPackage(name, bytes, release_.Sign(bytes));
  const pid_t tray = StartTray();

  {
    // The block ends this updater before the one below is built on the same progress file, as
    // happens when the daemon restarts.
    Updater u(Options());
    ASSERT_TRUE(u.StartBackgroundUpdate().ok());
    auto again = u.StartBackgroundUpdate();
    ASSERT_FALSE(again.ok());
    // How far the first update has come by now is a matter of timing, so the status named in the
    // text is left open.
    EXPECT_EQ(again.error().Message().rfind("update already in progress (status: ", 0), 0u);
    ASSERT_TRUE(u.WaitIdle(In(30s)));
    const UpdateProgress p = u.GetUpdateProgress();
    EXPECT_EQ(p.Status, "installing");
    EXPECT_EQ(p.Percent, 85);
    EXPECT_EQ(p.Message, "Installing v1.2.0... Service will reconnect automatically.");
    // The updater's own report stops at 85 percent. The script writes the final record, so its
    // exit has to be awaited before the files are read.
    ASSERT_TRUE(u.WaitInstallerExit(In(30s)));
  }

  // The package manager got our staged name and exactly the signed bytes; the tray
  // application was asked to quit, so no self-update flag was exported.
  std::vector<std::string> args;
  {
    std::istringstream in(ReadFile(ArgsFile()));
    for (std::string line; std::getline(in, line);) args.push_back(line);
  }
  // Four arguments and the self_update line. A path split on white space would raise the count.
  ASSERT_EQ(args.size(), 5u) << ReadFile(ArgsFile());
  EXPECT_EQ(args[0], "--force-confdef");
  EXPECT_EQ(args[1], "--force-confold");
  EXPECT_EQ(args[2], "-i");
  EXPECT_EQ(args[3].rfind(updateStageDir() + "installer-", 0), 0u) << args[3];
  EXPECT_TRUE(args[3].ends_with(".deb"));
  EXPECT_EQ(args[4], "self_update=");
  EXPECT_EQ(ReadFile(root_.path() + "/installed.deb"), bytes);
  // Death by SIGTERM shows that the process went when asked and did not have to be killed by
  // force.
  EXPECT_EQ(EndSignal(tray, true), SIGTERM);
  // The tray has just been collected, so TearDown must not signal its pid again.
  children_.clear();

  // The script finished the record and removed the package; only the pid file is left.
  EXPECT_EQ(ReadFile(progressPath()),
            R"({"status":"done","percent":100,"message":"Successfully updated to v1.2.0.","new_version":"1.2.0",)"
            R"("downloaded_bytes":0,"total_bytes":0})"
            "\n");
  EXPECT_EQ(StageEntries(), std::vector<std::string>{"installer.pid"});
  EXPECT_EQ(fs::status(updateStageDir()).permissions(), fs::perms(0700));
  EXPECT_NE(ReadFile(installerLogPath()).find("installing " + args[3] + " (version 1.2.0)"), std::string::npos);

  // The restarted daemon, now at 1.2.0, reports the outcome.
  Updater restarted(Options("1.2.0"));
  const UpdateProgress p = restarted.GetUpdateProgress();
  EXPECT_EQ(p.Status, "done");
  EXPECT_EQ(p.Percent, 100);
  EXPECT_EQ(p.Message, "Successfully updated to v1.2.0.");
  EXPECT_EQ(p.NewVersion, "1.2.0");
  EXPECT_FALSE(restarted.isDetachedInstallerRunning());
}

TEST_F(UpdateTest, UnsignedOrTamperedPackageIsRefusedAndTrayKeepsRunning) {
  const std::string bytes = RandomBytes(100000, 2);
  SigningKey stranger;
  std::string flipped = bytes;
  // One flipped bit in 100000 bytes is enough: the signature is made over the untouched bytes,
  // while the server hands out these.
  flipped[5000] ^= 1;
  struct Case {
    const char* name;
    std::string file;
    std::string served;  // package bytes
    std::string sig;     // "" = no signature published
    const char* want;    // in the error
  };
  const std::string deb = "VantleAgent-1.2.0-Installer-" + arch_ + ".deb";
  // The rows stop at different points: no signature to fetch, a signature over other bytes, one by
  // another key, one that does not parse, and an unsupported file type. The last row is correctly
  // signed, so its extension is what gets it refused.
  const Case cases[] = {
      {"unsigned", deb, bytes, "", "failed to download signature: unexpected status 404"},
      {"tampered", deb, flipped, release_.Sign(bytes), "signature does not match the package"},
      {"other key", deb, bytes, stranger.Sign(bytes), "signature does not match the package"},
      {"garbage signature", deb, bytes, "not a signature", "signature is neither"},
      {"not a package", "VantleAgent-1.2.0-Installer-" + arch_ + ".zip", bytes, release_.Sign(bytes),
       "unsupported Linux installer: "},
  };
  const pid_t tray = StartTray();
  for (const auto& c : cases) {
    // Put in place first because PublishPackage sets the signature route only when it has a
    // signature. Most rows share a file name, and a signature from an earlier row would otherwise
    // still be served.
    routes_.Set("/dl/" + c.file + ".sig", [] { return HTTPReply(404, "no"); });
    PublishPackage(c.file, c.served, c.sig);
    Updater u(Options());
    const UpdateProgress p = RunUpdate(u);
    EXPECT_EQ(p.Status, "error") << c.name;
    EXPECT_EQ(p.Message, "Installation failed") << c.name;
    EXPECT_NE(p.Error.find(c.want), std::string::npos) << c.name << ": " << p.Error;
    EXPECT_EQ(EndSignal(tray), 0) << c.name;  // never stopped
    EXPECT_FALSE(fs::exists(ArgsFile())) << c.name;
    EXPECT_TRUE(StageEntries().empty()) << c.name;  // download and staged copy removed
  }
  // The refusals are in the daemon log's terms: the persisted record says the same.
  auto file = model::ParseJson<UpdateProgress>(ReadFile(progressPath()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Message, "Installation failed");
}

// An update that does not install gives the tray application back, started again as
// it ran, and reports the failure as usual: the installer cannot be started, or the
// package manager fails.
TEST_F(UpdateTest, FailedInstallationRestartsTheStoppedTray) {
  const std::string name = "VantleAgent-1.2.0-Installer-" + arch_ + ".deb";
  const std::string bytes = RandomBytes(50000, 4);
  PublishPackage(name, bytes, release_.Sign(bytes));
  const std::string failing = root_.path() + "/bin/dpkg-failing";
  WriteFile(failing, "#!/bin/sh\nexit 3\n", 0755);
  struct Case {
    const char* name;
    std::string shell;      // "" = /bin/sh
    std::string installer;
  };
  // The rows fail on different sides of the launch. A shell that does not exist fails at exec,
  // while the updater is still in charge; a package manager that exits with 3 fails inside the
  // script, once that is running on its own.
  const Case cases[] = {
      {"installer not started", root_.path() + "/bin/no-such-shell", standin_},
      {"package manager fails", "", failing},
  };
  for (const auto& c : cases) {
    // Without this the second row's Updater would find the error record of the first.
    fs::remove(progressPath());
    const pid_t tray = StartTray();
    // Has to be read while the tray is alive, as the system drops these details once the process
    // has ended.
    auto before = platform::ReadProcessLaunch(tray);
    ASSERT_TRUE(before.ok()) << before.error().Message();

    UpdaterOptions o = Options();
    o.installer_shell = c.shell;
    o.installer_program = c.installer;
    Updater u(o);
    const UpdateProgress p = RunUpdate(u);
    ASSERT_TRUE(u.WaitInstallerExit(In(30s))) << c.name;
    EXPECT_EQ(EndSignal(tray, true), SIGTERM) << c.name;
    children_.pop_back();

    auto file = model::ParseJson<UpdateProgress>(ReadFile(progressPath()));
    ASSERT_TRUE(file.ok()) << c.name;
    EXPECT_EQ(file->Status, "error") << c.name;
    EXPECT_EQ(file->Message, "Installation failed") << c.name;
    // When the script reports the failure, p may have been taken before that happened, so the file
    // is what gets compared. When the launch fails, the updater knows the error itself and p must
    // carry it.
    if (c.shell.empty()) {
      EXPECT_EQ(file->Percent, 85) << c.name;
      EXPECT_EQ(file->Error, "The installer exited with code 3. See " + installerLogPath() + " for details.");
    } else {
      EXPECT_EQ(p.Status, "error") << c.name;
      EXPECT_EQ(p.Message, "Installation failed") << c.name;
      EXPECT_EQ(p.Error.rfind("failed to launch detached installer: exec " + c.shell, 0), 0u) << p.Error;
    }

    // The stand-in tray runs again, a new process with the same program, arguments,
    // working directory, user and environment.
    const std::vector<std::string> paths{gui_};
    const auto again = findGUIProcesses(paths);
    ASSERT_EQ(again.size(), 1u) << c.name;
    // Noted so that TearDown ends the process if an assertion below fails; the loop takes it out
    // again after its own kill.
    restarted_.push_back(again[0].pid);
    EXPECT_NE(again[0].pid, tray);
    auto after = platform::ReadProcessLaunch(again[0].pid);
    ASSERT_TRUE(after.ok()) << c.name;
    EXPECT_EQ(after->argv, before->argv) << c.name;
    EXPECT_EQ(after->env, before->env) << c.name;
    EXPECT_EQ(after->cwd, before->cwd) << c.name;
    EXPECT_EQ(after->uid, before->uid) << c.name;
    ::kill(again[0].pid, SIGKILL);
    restarted_.pop_back();
  }
}

TEST_F(UpdateTest, HostileVersionsAndNamesReachNoCommand) {
  // This file appears if a shell runs one of the embedded touch commands, so a single check at the
  // end covers the whole test.
  const std::string canary = root_.path() + "/pwned";
  const std::string touch = "$(touch " + canary + ")";
  // Versions that are not in the version grammars are never chosen.
  const std::string bytes = RandomBytes(5000, 3);
  std::string meta = "[";
  // Several of these begin with a valid number, so a parser that stopped at the first odd
  // character would take 1.2.0 or 9.9.9 as newer than 1.1.10 and go on to download. The fourth
  // holds a backslash and the letter n, not a line break.
  for (const std::string& v : std::vector<std::string>{touch, "1.2.0;touch " + canary, "1.2.0`touch " + canary + "`",
                              std::string("1.2.0\\n") + touch, "9.9.9 " + touch}) {
    meta += Entry(v, server_.URL("/dl/a-amd64.deb"), "Linux", arch_) + ",";
  }
  meta += Entry("", server_.URL("/dl/VantleAgent-" + touch + "-Installer-" + arch_ + ".deb")) + "]";
  routes_.Serve("/meta.json", meta);
  {
    Updater u(Options());
    const UpdateProgress p = RunUpdate(u);
    EXPECT_EQ(p.Status, "done");
    EXPECT_EQ(p.Message, "Already up to date");
  }
  EXPECT_EQ(routes_.Hits("/dl/a-amd64.deb"), 0);

  // A hostile file name with a valid version: the package manager sees our own name.
  const std::string name = "x;$(touch${IFS}" + canary + ")`touch${IFS}" + canary + "`'\"-" + arch_ + ".deb";
  PublishPackage(name, bytes, release_.Sign(bytes));
  {
    Updater u(Options());
    const UpdateProgress p = RunUpdate(u);
    EXPECT_EQ(p.Status, "installing") << p.Error;
    ASSERT_TRUE(u.WaitInstallerExit(In(30s)));
  }
  const std::string args = ReadFile(ArgsFile());
  EXPECT_NE(args.find("\n-i\n" + updateStageDir() + "installer-"), std::string::npos) << args;
  EXPECT_EQ(args.find("touch"), std::string::npos) << args;
  EXPECT_NE(args.find("self_update=1"), std::string::npos) << args;  // no tray application ran

  // The script itself never evaluates what it is given, even values no caller would
  // pass.
  detail::InstallerLaunch l;
  l.shell = "/bin/sh";
  l.installer = standin_;
  l.progress_file = root_.path() + "/progress.json";
  l.package = root_.path() + "/pkg " + touch + " `touch " + canary + "` \"'; touch " + canary;
  l.version = touch;
  l.log_file = root_.path() + "/log " + touch;
  l.installing_record = R"({"status":"installing"})";
  l.done_record = touch;
  l.error_head = l.error_tail = touch;
  WriteFile(l.package, bytes);
  // Calls the launcher directly, past the version check and the staged naming, so the script gets
  // these values unaltered.
  auto pid = detail::SpawnDetached(detail::InstallerArgv(l));
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  // Waits for the script to end, without which the checks below would race with it.
  EXPECT_EQ(EndSignal(*pid, true), -1);
  EXPECT_NE(ReadFile(ArgsFile()).find("\n-i\n" + l.package + "\n"), std::string::npos) << ReadFile(ArgsFile());
  // The record is written as it was given, although it is not JSON, with a newline added.
  EXPECT_EQ(ReadFile(l.progress_file), touch + "\n");
  EXPECT_FALSE(fs::exists(l.package));  // removed by its exact name
  EXPECT_TRUE(fs::exists(l.log_file));
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(UpdateTest, RestartReconcilesTheProgressFile) {
  struct Case {
    const char* name;
    std::string file;
    std::string running;
    std::string want_status;
    std::string want_message;
  };
  // These rows write no pid file, so an installing record has no live installer behind it and the
  // running version decides: with 1.2.0 recorded, a daemon at 1.2.0 reports done and one at 1.1.10
  // goes back to idle.
  const Case cases[] = {
      {"download does not survive", R"({"status":"downloading","percent":40,"message":"Downloading v1.2.0..."})",
       "1.1.10", "idle", ""},
      {"installer gone, version taken",
       R"({"status":"installing","percent":85,"message":"m","new_version":"1.2.0"})", "1.2.0", "done",
       "Successfully updated to v1.2.0."},
      {"installer gone, version not taken",
       R"({"status":"installing","percent":85,"message":"m","new_version":"1.2.0"})", "1.1.10", "idle", ""},
      {"script's error kept", R"({"status":"error","percent":85,"message":"Installation failed","error":"e"})",
       "1.1.10", "error", "Installation failed"},
      {"empty status", R"({"status":"","percent":0,"message":""})", "1.1.10", "idle", ""},
  };
  for (const auto& c : cases) {
    WriteFile(progressPath(), c.file);
    Updater u(Options(c.running));
    const UpdateProgress p = u.GetUpdateProgress();
    EXPECT_EQ(p.Status, c.want_status) << c.name;
    EXPECT_EQ(p.Message, c.want_message) << c.name;
    // What was reconciled is written back; what was only read stays as it was.
    if (c.file.find("\"status\":\"\"") == std::string::npos && c.want_status != "error") {
      auto file = model::ParseJson<UpdateProgress>(ReadFile(progressPath()));
      ASSERT_TRUE(file.ok()) << c.name;
      EXPECT_EQ(file->Status, c.want_status) << c.name;
    }
  }

  // A stale "installing" is reset by a new request, which then runs (and here fails
  // its check); a download in progress refuses one.
  WriteFile(progressPath(), R"({"status":"installing","percent":85,"message":"m"})");
  {
    UpdaterOptions o = Options();
    // No server of this test listens there, so the check fails. That it was tried at all shows the
    // request got past the stale record.
    o.metadata_url = "https://127.0.0.1:1/meta.json";
    Updater u(o);
    const UpdateProgress p = RunUpdate(u);
    EXPECT_EQ(p.Status, "error");
    EXPECT_EQ(p.Message, "Failed to check for updates");
    // Set by hand with no update running, so the refusal rests on the recorded status alone.
    u.SetUpdateProgress(UpdateProgress{"downloading", 30, "Downloading v1.2.0...", "", "1.2.0", 0, 0});
    auto refused = u.StartBackgroundUpdate();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "update already in progress (status: downloading)");
  }

  // An installer that still runs (our own child, recorded as the installer) is
  // followed until its record ends.
  const pid_t installer = SpawnSleeper("/bin/sleep");
  children_.push_back(installer);
  // Process numbers get reused, so the installer is recorded as pid plus start time, which
  // together name one process.
  const auto start = platform::ReadProcessStat(installer);
  ASSERT_TRUE(start.has_value());
  fs::create_directories(updateStageDir());
  WriteFile(updateStageDir() + "installer.pid", fmt::format("{} {}\n", installer, start->start_time));
  WriteFile(progressPath(), R"({"status":"installing","percent":85,"message":"m","new_version":"1.2.0"})");
  // Both files are in place before the Updater is built, as they would be for a daemon that
  // restarts in the middle of an installation.
  Updater u(Options("1.1.10"));
  EXPECT_TRUE(u.isDetachedInstallerRunning());
  EXPECT_EQ(u.GetUpdateProgress().Status, "installing");
  // The sleeper is still alive at this point, so it is the record turning to done that ends the
  // wait, not the exit of the process.
  WriteFile(progressPath(), R"({"status":"done","percent":100,"message":"Successfully updated to v1.2.0."})");
  ASSERT_TRUE(u.WaitIdle(In(10s)));
  EXPECT_EQ(u.GetUpdateProgress().Status, "done");

  // A pid file naming a process by a start time that is not its own is no installer.
  WriteFile(updateStageDir() + "installer.pid", fmt::format("{} {}\n", installer, start->start_time + 1));
  // The process with that pid is still running, so the start time, off by one, is what rules it
  // out.
  EXPECT_FALSE(u.isDetachedInstallerRunning());
}

TEST_F(UpdateTest, SigningKeyRules) {
  const std::string path = signingKeyPath();
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool ok;
    const char* want;
  };
  // The rows run in order on one path and meet what the previous one left. Creating the link fails
  // while a file is there, and writing through the link would change its target, hence the
  // removals.
  const Case cases[] = {
      {"PEM", [&] { WriteFile(path, release_.PublicPEM()); }, true, ""},
      {"base64", [&] { WriteFile(path, release_.PublicBase64() + "\n"); }, true, ""},
      {"writable by others", [&] { WriteFile(path, release_.PublicPEM(), 0666); }, false,
       "must be a regular file owned by root"},
      {"a link", [&] {
         fs::remove(path);
         WriteFile(root_.path() + "/elsewhere.pub", release_.PublicPEM());
         fs::create_symlink(root_.path() + "/elsewhere.pub", path);
       },
       false, "open "},
      {"not a key", [&] { fs::remove(path); WriteFile(path, "hello"); }, false, "signing key file"},
      {"none", [&] { fs::remove(path); }, false, "no update signing key is configured"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto key = detail::LoadUpdateSigningKey();
    ASSERT_EQ(key.ok(), c.ok) << c.name << ": " << (key.ok() ? "" : key.error().Message());
    if (!c.ok) {
      EXPECT_NE(key.error().Message().find(c.want), std::string::npos) << c.name << ": " << key.error().Message();
    } else {
      // Both accepted forms come down to the same raw Ed25519 key of 32 bytes.
      EXPECT_EQ(key->size(), 32u);
    }
  }
}

}  // namespace
}  // namespace vantle::system
