// The system routes on the daemon's engine: the update check, the installation and
// the update WebSocket with an updater whose metadata comes from a loopback TLS server
// trusted through a test CA.
#include "api/features/system/system.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/features/controlplane/routes_fixture_testing.h"
#include "internal/system/hub/hub.h"
#include "internal/system/system.h"
#include "internal/system/update/update.h"
#include "platform/testing/http_server.h"
#include "platform/testing/self_signed_cert.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::features::system {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sys = vantle::system;
namespace pt = platform::testing;

// Gives the routes an updater that reads its metadata from a local TLS server, and a gate that can
// hold a package download open so that a test can look at an installation under way.
class SystemRoutes : public testing::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    sys::UpdaterOptions o;
    o.running_version = "1.1.10";
    o.metadata_url = tls_.URL("/meta.json");
    o.root_ca_pem = cert_.pem;
    // Notices have to be on, or the socket test would have nothing to read.
    o.announcements_disabled = [] { return false; };
    o.systemd_scope = false;
    updater_ = std::make_unique<sys::Updater>(o);
    UseUpdater(updater_.get());
  }
  void TearDown() override {
    // Opens the gate first: a download still held there would keep the updater busy until WaitIdle
    // runs out after 30 seconds. The routes then let go of the updater before it is destroyed. The
    // null check covers a SetUp that ended early.
    Release();
    UseUpdater(nullptr);
    if (updater_) {
      EXPECT_TRUE(updater_->WaitIdle(std::chrono::steady_clock::now() + 30s));
    }
    updater_.reset();
    RoutesFixture::TearDown();
  }

  std::string URL(const std::string& file) const { return tls_.URL("/dl/" + file); }
  // Publishes a list with a single entry, replacing the one before. It carries this machine's
  // architecture, so the entry fits wherever the test runs.
  void List(const std::string& version, const std::string& url) {
    routes_.Serve("/meta.json", "[" + model::ToJson(sys::MetaData{"VantleAgent", version, "Linux", arch_, url}) + "]");
  }
  // The package route answers only once Release() is called.
  void HoldPackage(const std::string& file) {
    routes_.Set("/dl/" + file, [this] {
      std::unique_lock lk(gate_mu_);
      // The predicate makes a release that came before the request count too: such a request is
      // answered at once.
      gate_cv_.wait(lk, [this] { return released_; });
      return pt::HTTPReply(200, "not a package");
    });
  }
  void Release() {
    std::lock_guard lk(gate_mu_);
    // Stays true for the rest of the test, so one Release opens the gate for all later downloads
    // as well.
    released_ = true;
    gate_cv_.notify_all();
  }

  const std::string arch_ = sys::GetArchitecture();
  pt::SelfSignedCert cert_ =
      pt::MakeSelfSignedCert({.commonName = "update", .dnsNames = {}, .ipAddresses = {"127.0.0.1"}, .notAfter = 1h});
  pt::HTTPRoutes routes_;
  // Its initialiser uses routes_ and cert_, so it must stay declared after both.
  pt::HTTPTestServer tls_{routes_.Handler(), pt::ServerTLSContext(cert_)};
  std::unique_ptr<sys::Updater> updater_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool released_ = false;
};

TEST_F(SystemRoutes, InfoAnswersItsKeysSorted) {
  auto r = Do("GET", "/system/info");
  EXPECT_EQ(r.status, 200);
  // This version comes from ProgramVersion, not from the updater's running_version; the expected
  // text has to follow the program's version.
  EXPECT_EQ(r.body, R"({"mode":"vantle-agent","status":true,"system_model":"VantleAgent","version":"1.1.10"})");
}

TEST_F(SystemRoutes, CheckAnswersTheNewerInstallerOrUpToDate) {
  const std::string newer = URL("VantleAgent-1.2.0-Installer.deb");
  struct Case {
    const char* name;
    std::function<void()> publish;
    int status;
    std::string body;
  };
  // Each case publishes its own metadata before asking. Version 1.1.10 equals the running one and
  // gives no update, 1.2.0 is newer, and a 500 from the metadata server turns into a 503 that
  // carries its text.
  const Case cases[] = {
      {"newest is this version", [&] { List("1.1.10", URL("VantleAgent-1.1.10-Installer.deb")); }, 200,
       R"({"message":"Already up to date","status":true,"update":false,"version":"1.1.10"})"},
      {"newer listed", [&] { List("1.2.0", newer); }, 200,
       R"({"name":"VantleAgent","os":"Linux","status":true,"update":true,"url":")" + newer +
           R"(","version":"1.2.0"})"},
      {"metadata not there", [&] { routes_.Set("/meta.json", [] { return pt::HTTPReply(500, "down"); }); }, 503,
       R"({"err_message":"unexpected status 500: down","status":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    auto r = Do("GET", "/system/update/check");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(SystemRoutes, SecondInstallWhileDownloadingConflicts) {
  const std::string file = "VantleAgent-1.2.0-Installer.deb";
  List("1.2.0", URL(file));
  // Set up before the installation starts, so the download cannot finish before the second request
  // arrives.
  HoldPackage(file);
  const std::string idle = R"({"downloaded_bytes":0,"message":"","percent":0,"status":"idle","total_bytes":0})";
  EXPECT_EQ(Do("GET", "/system/update/progress").body, idle);
  auto first = Do("POST", "/system/update/install");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"message":"Update started","status":true})");
  // The POST answers before the download begins, so the state is polled until it shows
  // "downloading".
  EXPECT_TRUE(util::testutil::Eventually([&] {
    return Do("GET", "/system/update/progress").Json().value("status", "") == "downloading";
  }, 10ms));
  auto second = Do("POST", "/system/update/install");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"j({"err_message":"update already in progress (status: downloading)","status":false})j");
  Release();
  // Once released, the package arrives as plain text without a signature, and the installation has
  // to end in "error".
  ASSERT_TRUE(updater_->WaitIdle(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(Do("GET", "/system/update/progress").Json().value("status", ""), "error") << "no signature";
}

TEST_F(SystemRoutes, TheSocketGetsEachNoticeOnce) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Run holds its thread until the cancel at the end. It has to be running before the first client
  // connects, since joining and notices go through it.
  std::thread hub([c = ctx] { sys::SystemWebSocket().Run(c); });
  const std::string first = URL("VantleAgent-1.2.0-Installer.deb");
  List("1.2.0", first);
  const auto notice = [](const std::string& version, const std::string& url) {
    return R"({"new_version":")" + version + R"(","current_version":"1.1.10","url":")" + url + R"("})";
  };
  {
    testing::WsClient client(api_.port, WsPath("/system/update/ws"));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.Read(), notice("1.2.0", first)) << "the check that the connect runs";
  }
  {
    testing::WsClient again(api_.port, WsPath("/system/update/ws"));
    ASSERT_TRUE(again.ok());
    // One fetch for each connect makes two. Waiting for the second before 1.2.1 is listed keeps
    // the reconnect's check from finding the new version itself.
    EXPECT_TRUE(util::testutil::Eventually([&] { return routes_.Hits("/meta.json") == 2; }))
        << "the reconnect ran the check again";
    // A newer version reaches every connected client; it is the first message this
    // client gets, so the reconnect brought no repeat of the first notice.
    const std::string next = URL("VantleAgent-1.2.1-Installer.deb");
    List("1.2.1", next);
    // The plain check route announces too: this GET is what sends the notice that the socket reads
    // next.
    EXPECT_EQ(Do("GET", "/system/update/check").Json().value("version", ""), "1.2.1");
    EXPECT_EQ(again.Read(), notice("1.2.1", next));
  }
  // Both clients leave through the hub, so it must keep running until its count is back to zero;
  // only then is it cancelled and joined.
  EXPECT_TRUE(util::testutil::Eventually([] { return sys::SystemWebSocket().ClientCount() == 0; }));
  cancel();
  hub.join();
}

}  // namespace
}  // namespace vantle::api::features::system
