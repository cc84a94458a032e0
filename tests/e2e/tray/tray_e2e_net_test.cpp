// The tray against the real daemon: the Connect switch, the settings save, device
// verification without a controller, and an update announcement from metadata on a
// loopback TLS server that the daemon trusts through a test CA. Each daemon runs under a
// temporary root in a namespace of its own, with the tray in that namespace. Needs root.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/system/system.h"
#include "model/json.h"
#include "model/management.h"
#include "platform/testing/http_server.h"
#include "platform/testing/self_signed_cert.h"
#include "cmd/vantle-agent-gui/testing/menu_bus.h"
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "tests/e2e/tray/real_daemon_tray.h"
#include "util/testing/test_deadline.h"

namespace vantle::e2e {
namespace {

using gui::testing::CountOf;
using gui::testing::FindItem;
using nlohmann::json;
using testing::RealDaemonTray;
namespace pt = platform::testing;
using namespace std::chrono_literals;

using TrayOnRealDaemon = RealDaemonTray;

// The boot toggle connects the daemon (no stored toggle): the switch starts on, goes off
// and on again, and the daemon ends connected with nothing left pending or failed.
TEST_F(TrayOnRealDaemon, TheConnectSwitchOffThenOnLeavesTheDaemonConnected) {
  // Every port drawn at start: a key left out of the file reads as an empty port.
  ASSERT_NO_FATAL_FAILURE(WriteConfig("mgmt:\n    http_port: \"0\"\n    https_port: \"0\"\n"
                                      "tunnels:\n    controlplane_port: \"0\"\n    dataplane_port: \"0\"\n"
                                      "standin_node:\n    tunnel_ip: 10.200.94.1/24\n"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(StartTrayHere());
  // Settled: the switch and its text agree, and no toggle is being applied.
  std::optional<json> thumb;
  const auto settled = [&](const std::string& face, const std::string& text) {
    const auto items = LastItems();
    thumb = FindItem(items, "switch", face);
    return thumb && FindItem(items, "label", text) && !FindItem(items, "overlay", "");
  };
  ASSERT_TRUE(Within([&] { return settled("on", "On"); }));
  Click(*thumb);
  ASSERT_TRUE(Within([&] { return settled("off", "Off"); }));
  auto off = Api("GET", "/service/toggle");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["enable"], false) << off->dump();
  EXPECT_EQ((*off)["pending"], false) << off->dump();

  Click(*thumb);
  ASSERT_TRUE(Within([&] { return settled("on", "On"); }));
  auto on = Api("GET", "/service/toggle");
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["enable"], true) << on->dump();
  EXPECT_EQ((*on)["pending"], false) << on->dump();
  EXPECT_EQ(on->value("last_error", ""), "") << on->dump();
  EXPECT_TRUE(ns_.Ip({"link", "show", "dp-tun0"})) << "the data plane is up again";
}

// A host name typed into the settings dialog and saved: the daemon reads it back, and
// its configuration file holds it.
TEST_F(TrayOnRealDaemon, ASavedHostNameReachesTheDaemonAndItsConfigurationFile) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto before = Api("GET", "/config/");
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(StartTrayHere());
  ASSERT_TRUE(ClickUntil("button", "Settings", [&] { return Shown("settings-dialog", "Settings"); }));
  const auto focused = [&] {
    auto f = FindItem(LastItems(), "settings-field", "Host Name");
    return f && (*f)["enabled"].get<bool>();
  };
  ASSERT_TRUE(ClickUntil("settings-field", "Host Name", focused));
  // The field's text: the plain text drawn over the field's rectangle.
  const auto hostName = [&]() -> std::optional<std::string> {
    auto items = LastItems();
    auto field = FindItem(items, "settings-field", "Host Name");
    if (!items || !field) return std::nullopt;
    for (const auto& i : *items) {
      if (i["kind"] == "settings-text" && i["y"] == (*field)["y"]) return i["text"].get<std::string>();
    }
    return std::nullopt;
  };
  // Whatever name the daemon holds is erased first, a key at a time until none is left.
  const std::string old = before->value("host_name", "");
  ASSERT_TRUE(Within([&] {
    if (hostName() == "") return true;
    x_->PressKey("BackSpace");
    return false;
  })) << "was " << old;
  x_->TypeText("e2e-gw");
  ASSERT_TRUE(Within([&] { return hostName() == "e2e-gw"; })) << hostName().value_or("(no field)");
  ASSERT_TRUE(ClickUntil("settings-button", "Save", [&] { return !Shown("settings-dialog", "Settings"); }));
  ASSERT_TRUE(Wait("dialog-text", "Configuration has been saved to VantleAgent successfully"));

  auto after = Api("GET", "/config/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value("host_name", ""), "e2e-gw") << after->dump();
  EXPECT_EQ(YAML::LoadFile(ConfigFile())["agent"]["host_name"].as<std::string>(""), "e2e-gw")
      << util::testutil::ReadFile(ConfigFile());
}

// No controller: nothing negotiated, so the data plane is allowed and no link is sent.
TEST_F(TrayOnRealDaemon, WithoutAControllerTheVerificationDialogNeedsNoLink) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(StartTrayHere());
  constexpr const char* kNotNegotiated = "NOT NEGOTIATED (VantleLink does not use device magic link)";
  ASSERT_TRUE(Within([&] { return Shown("device-auth", "Device Auth: not required"); }))
      << Api("GET", "/deviceauth/status").value_or(json()).dump();
  ASSERT_TRUE(ClickUntil("device-auth", "Device Auth: not required", [&] { return Shown("value", kNotNegotiated); }));
  const auto items = LastItems();
  EXPECT_TRUE(FindItem(items, "value", "ALLOWED"));
  for (const auto& i : *items) {
    EXPECT_FALSE(i["kind"] == "button" && i["text"].get<std::string>().find("Magic Link") != std::string::npos)
        << i.dump();
  }
}

// The daemon announces a newer version once per (version, link): the tray's menu offers
// it, and a tray started again gets no repeat (a later version, announced after the
// second start's check, is the next thing it hears).
TEST_F(TrayOnRealDaemon, AnUpdateReachesTheMenuOnceAndNotAgainOnASecondStart) {
  const pt::SelfSignedCert cert =
      pt::MakeSelfSignedCert({.commonName = "update", .dnsNames = {}, .ipAddresses = {"127.0.0.1"}, .notAfter = 1h});
  const std::string ca = dir_.path() + "/update-ca.pem";
  ASSERT_TRUE(util::testutil::WriteFile(ca, cert.pem));
  pt::HTTPRoutes routes;
  auto tls = ns_.Run([&] {
    return std::make_unique<pt::HTTPTestServer>("127.0.0.1", 0, routes.Handler(), pt::ServerTLSContext(cert));
  });
  const auto list = [&](const std::string& version) {
    const std::string url = tls->URL("/dl/VantleAgent-" + version + "-Installer.deb");
    routes.Serve("/meta.json",
                 "[" + model::ToJson(model::system::MetaData{"VantleAgent", version, "Linux", system::GetArchitecture(), url}) +
                     "]");
  };
  list("1.2.0");
  ASSERT_NO_FATAL_FAILURE(
      StartDaemon({"VANTLE_AGENT_FWUPDATE_METADATA_URL=" + tls->URL("/meta.json"), "SSL_CERT_FILE=" + ca}));

  gui::testing::MenuBus bus;
  ASSERT_TRUE(bus.Start(SNI_WATCHER, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(StartTrayHere({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  ASSERT_TRUE(bus.FindMenu());
  const auto offered = [&](const std::string& label) {
    for (const auto& e : bus.Menu()) {
      if (e.label == label) return e.enabled;
    }
    return false;
  };
  ASSERT_TRUE(Within([&] { return offered("Version Update (1.2.0)"); }));
  const auto heard = [&](const std::string& version) {
    return CountOf(util::testutil::ReadFile(TrayLog()), "update available new_version=" + version + " ");
  };
  EXPECT_EQ(heard("1.2.0"), 1);

  StopTray();
  const int checks = routes.Hits("/meta.json");
  ASSERT_NO_FATAL_FAILURE(StartTrayHere());
  ASSERT_TRUE(Within([&] { return routes.Hits("/meta.json") > checks; })) << "the second start's check";
  list("1.2.1");
  auto check = Api("GET", "/system/update/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->value("version", ""), "1.2.1") << check->dump();
  ASSERT_TRUE(Within([&] { return heard("1.2.1") == 1; })) << util::testutil::ReadFile(TrayLog());
  EXPECT_EQ(heard("1.2.0"), 1) << util::testutil::ReadFile(TrayLog());
}

}  // namespace
}  // namespace vantle::e2e
