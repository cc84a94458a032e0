/*
 * Puts YAML texts into a temporary root, runs them through LoadConfig, UpdateVantleAgentCfg and
 * the setters, and compares the returned record, the configuration file, the runtime copy and
 * VANTLEAGENTCFG(). The section tests share one path: write a file by hand, load it while LogLines
 * collects the warnings, make the record current, call a setter, then load again and expect the
 * same section. The files belong to one test's root, but the current configuration belongs to the
 * process. A test that looks at it therefore first calls SaveConfig or UpdateVantleAgentCfg.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include "internal/logger/log_lines_testing.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

namespace vantle::config {
namespace {

namespace fs = std::filesystem;

using util::testutil::ReadFile;
using util::testutil::WriteFile;

// The mask drops the file type bits, so a plain file with mode 0600 compares equal to 0600. A path
// that cannot be read gives 0, which fails the mode checks instead of reading an unset struct.
mode_t Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Each test runs under its own VANTLE_AGENT_ROOT.
class ConfigTest : public ::testing::Test {
 protected:
  // The runtime copy as the tray application reads it.
  YAML::Node Runtime() { return YAML::LoadFile(RuntimeFilePath()); }
  // A fixture member, so the root is in place before the test body asks for its first path and
  // stays until the body has ended.
  platform::testing::TempRoot root_{"vantle-config"};
};

// Pins where the drawn ports go: the file keeps "0" for all four, so a later start may draw again,
// while the current configuration and the runtime copy hold the real numbers.
TEST_F(ConfigTest, FirstStartWritesDefaultsAndDrawsFourDistinctPorts) {
  LoadedConfig loaded = LoadConfig();
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  EXPECT_EQ(loaded.config, DefaultConfig());
  UpdateVantleAgentCfg(loaded.config);

  const std::string host = DefaultConfig().HostName;
  // The host name line is checked through the parser (its quoting depends on the name).
  std::string text = ReadFile(ConfigFilePath());
  // The four leading spaces and the colon tie the search to the key's own line. The replacement
  // ends just before the newline, so the rest of the text can be compared byte for byte on any
  // machine.
  size_t at = text.find("    host_name: ");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, text.find('\n', at) - at, "    host_name: <host>");
  EXPECT_EQ(YAML::LoadFile(ConfigFilePath())["agent"]["host_name"].as<std::string>(), host);
  EXPECT_EQ(text,
            "agent:\n"
            "    provision_key: \"\"\n"
            "    host_name: <host>\n"
            "    disable_check_update: false\n"
            "    enable_intranet_mode: false\n"
            "mgmt:\n"
            "    http_port: \"0\"\n"
            "    https_port: \"0\"\n"
            "tunnels:\n"
            "    controlplane_port: \"0\"\n"
            "    dataplane_port: \"0\"\n");
  EXPECT_EQ(Mode(ConfigFilePath()), 0600u);
  EXPECT_EQ(Mode(RuntimeFilePath()), 0644u);

  ConfigOutput cur = VANTLEAGENTCFG();
  std::set<std::string> ports{cur.MgmtPortHttp, cur.MgmtPortHttps, cur.ControlPlaneTunPort,
                              cur.DataPlaneTunPort};
  // Equal ports would collapse in the set, so size 4 proves them distinct. One failed draw would
  // still leave four different texts, "0" among them, hence the separate check for "0".
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports.count("0"), 0u);
  YAML::Node rt = Runtime();
  EXPECT_EQ(rt["mgmt"]["http_port"].as<std::string>(), cur.MgmtPortHttp);
  EXPECT_EQ(rt["tunnels"]["dataplane_port"].as<std::string>(), cur.DataPlaneTunPort);
  EXPECT_EQ(rt["agent"]["provision_key"].as<std::string>(), "");
  EXPECT_EQ(rt["agent"]["host_name"].as<std::string>(), host);
}

// Written without quotes, many of these would come back changed or not at all: "#not a comment"
// would be skipped, " lead" would lose its space, "~" and "null" would be null. The writer must
// quote or escape them so that the same bytes return.
TEST_F(ConfigTest, OddTextsRoundTrip) {
  for (const std::string v : {"a: b", "#not a comment", "true", "123", "0x1F", " lead", "trail ",
                              "quote\"s", "'single'", "multi\nline", "\xC3\xBCn\xC3\xAF", "~", "",
                              "- item", "{x}", "null"}) {
    // The port arguments also cover the two special texts: "none" for a management port and "" for
    // a tunnel port must both survive the file without turning into "0".
    ASSERT_TRUE(SaveConfig(v, v, true, false, "8080", "none", "0", "").ok()) << v;
    LoadedConfig got = LoadConfig();
    ASSERT_FALSE(got.error) << v << ": " << got.error.Message();
    // The last true is Status, which a record read from the file carries. The sections after it
    // are left to their empty defaults.
    ConfigOutput want{v, v, true, false, "8080", "none", "0", "", true};
    EXPECT_EQ(got.config, want) << v;
  }
}

// YAML holds Unicode text only: bytes that are not UTF-8 would be written back as
// U+FFFD, so a file holding them is refused when read and such a value is never
// written (found by the configuration fuzzer).
TEST_F(ConfigTest, TextThatIsNotUTF8IsNeitherReadNorWritten) {
  // The literal is split after \x08 because a hex escape takes in every hex digit that follows,
  // and b, c and d are hex digits.
  WriteFile(ConfigFilePath(), "agent:\n    provision_key: \"0123a\xff\xff\xff\x08" "bcd\"\n    host_name: node-1\n");
  LoadedConfig loaded = LoadConfig();
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error.Message(), "failed to unmarshal config: provision_key: not UTF-8 text");

  // Saving works although the file on disk cannot be loaded; this gives the rename below a good
  // file to leave alone.
  ASSERT_TRUE(SaveConfig("key", "node-1", false, false, "0", "0", "0", "0").ok());
  const std::string before = ReadFile(ConfigFilePath());
  // \xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the name is refused when the
  // record is turned into YAML, before the file is touched.
  auto renamed = Rename("node-\xC3");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().Message(), "failed to marshal config: host_name: not UTF-8 text");
  EXPECT_EQ(ReadFile(ConfigFilePath()), before);
}

// Separates "" from "0": only "0" asks for a draw. With no tunnels section both tunnel ports read
// as "" and stay so, while https_port "0" becomes a number and http_port keeps 8080.
TEST_F(ConfigTest, FixedPortsStayAndMissingTunnelsAreNotDrawn) {
  WriteFile(ConfigFilePath(),
            "agent:\n  provision_key: pk-1\n  host_name: box\n"
            "mgmt:\n  http_port: \"8080\"\n  https_port: \"0\"\n");
  LoadedConfig loaded = LoadConfig();
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  EXPECT_EQ(loaded.config.ProvisionKey, "pk-1");
  EXPECT_EQ(loaded.config.ControlPlaneTunPort, "");
  UpdateVantleAgentCfg(loaded.config);
  ConfigOutput cur = VANTLEAGENTCFG();
  EXPECT_EQ(cur.MgmtPortHttp, "8080");
  EXPECT_NE(cur.MgmtPortHttps, "0");
  // A drawn port must also differ from the fixed ones, not just from other drawn ones.
  EXPECT_NE(cur.MgmtPortHttps, "8080");
  EXPECT_EQ(cur.ControlPlaneTunPort, "");
  EXPECT_EQ(cur.DataPlaneTunPort, "");
  EXPECT_EQ(Runtime()["agent"]["provision_key"].as<std::string>(), "");
  // Searches the raw text, so the key would be found anywhere in the runtime copy, not only under
  // provision_key.
  EXPECT_EQ(ReadFile(RuntimeFilePath()).find("pk-1"), std::string::npos);
}

TEST_F(ConfigTest, SettersChangeOneFieldAndKeepFilePorts) {
  ASSERT_TRUE(SaveConfig("pk", "old-name", false, false, "0", "0", "0", "0").ok());
  // Taken after SaveConfig has applied the file, so it holds the drawn ports that the setters must
  // leave as they are.
  ConfigOutput before = VANTLEAGENTCFG();

  ASSERT_TRUE(Rename("new-name").ok());
  ASSERT_TRUE(SetDisableCheckUpdate(true).ok());
  ASSERT_TRUE(SetEnableIntranetMode(true).ok());
  ASSERT_TRUE(SetProvisionKey("pk-2").ok());

  LoadedConfig file = LoadConfig();
  ASSERT_FALSE(file.error);
  // The four zeros are the point: a setter that wrote the current record back would put the drawn
  // numbers into the file and so fix them for later starts.
  ConfigOutput want{"pk-2", "new-name", true, true, "0", "0", "0", "0", true};
  EXPECT_EQ(file.config, want);

  ConfigOutput cur = VANTLEAGENTCFG();
  EXPECT_EQ(cur.HostName, "new-name");
  EXPECT_EQ(cur.ProvisionKey, "pk-2");
  EXPECT_EQ(cur.MgmtPortHttp, before.MgmtPortHttp);  // resolved ports are kept
  EXPECT_EQ(cur.DataPlaneTunPort, before.DataPlaneTunPort);
  YAML::Node rt = Runtime();
  EXPECT_EQ(rt["agent"]["provision_key"].as<std::string>(), "");
  EXPECT_EQ(rt["agent"]["host_name"].as<std::string>(), "new-name");
  EXPECT_TRUE(rt["agent"]["enable_intranet_mode"].as<bool>());
}

// The setter meets the same parse error as the load, so it starts from the defaults and the old
// text survives only in the backup.
TEST_F(ConfigTest, UnparsableFileIsKeptAsideBeforeASetterReplacesIt) {
  const std::string garbage = "agent: [unclosed\n  provision_key: keep-me\n";
  WriteFile(ConfigFilePath(), garbage);
  LoadedConfig loaded = LoadConfig();
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error.Message().starts_with("failed to unmarshal config: "))
      << loaded.error.Message();
  EXPECT_EQ(loaded.config, DefaultConfig());

  ASSERT_TRUE(SetProvisionKey("fresh").ok());
  EXPECT_EQ(ReadFile(BackupFilePath()), garbage);
  // The backup is as private as the original, since the unparsable text may still hold a provision
  // key, as "keep-me" is here.
  EXPECT_EQ(Mode(BackupFilePath()), 0600u);
  LoadedConfig after = LoadConfig();
  ASSERT_FALSE(after.error);
  ConfigOutput want = DefaultConfig();
  want.ProvisionKey = "fresh";
  EXPECT_EQ(after.config, want);
}

TEST_F(ConfigTest, DirectoriesThatCannotBeMadeStopEveryWrite) {
  // The support directory's parent is a plain file.
  fs::create_directories(root_.path() + "/var");
  // A plain file where a parent directory is needed makes creation fail whatever rights the test
  // runs with, which removing write permission would not do for root.
  WriteFile(root_.path() + "/var/lib", "not a directory");
  LoadedConfig loaded = LoadConfig();
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error.Message().starts_with("failed to create directories: "));
  // This is the one failure that returns an empty record rather than the defaults; the two differ
  // at least in Status, which is false here.
  EXPECT_EQ(loaded.config, ConfigOutput{});
  EXPECT_FALSE(SetProvisionKey("x").ok());
  EXPECT_FALSE(Rename("y").ok());
  EXPECT_EQ(ReadFile(root_.path() + "/var/lib"), "not a directory");
}

TEST_F(ConfigTest, RequiredDirectories) {
  ASSERT_TRUE(EnsureRequiredDirectories().ok());
  for (const auto& d : {VANTLEAGENTRUNPATH(), VANTLEAGENTCFGPATH(), VANTLEAGENTLOGPATH()}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_TRUE(fs::is_empty(d)) << d;  // the write probes are gone
  }
  fs::remove_all(VANTLEAGENTCFGPATH());
  std::string support = VANTLEAGENTCFGPATH();
  // The path ends in "/", which cannot name a plain file, so the slash is removed before writing.
  // The expected message below has it again, because it quotes the directory path as the function
  // returns it.
  support.pop_back();
  WriteFile(support, "x");
  auto st = EnsureRequiredDirectories();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), VANTLEAGENTCFGPATH() + " exists but is not a directory");
}

TEST_F(ConfigTest, PortsAreCheckedAtTheSetter) {
  // The rows sit on the edges: 65535 passes and 65536 does not, "00" and "080" fail for the
  // leading zero, and "none" passes only for a management port and only in lower case.
  struct Case {
    const char* value;
    bool management;
    bool ok;
  } cases[] = {
      {"0", false, true},     {"", false, true},       {"1", false, true},
      {"65535", false, true}, {"65536", false, false}, {"00", false, false},
      {"080", false, false},  {"-1", false, false},    {"+80", false, false},
      {"8o", false, false},   {"none", false, false},  {"none", true, true},
      {"None", true, false},  {"99999", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidatePort("p", c.value, c.management).ok(), c.ok) << c.value;
  }
  // The ports are checked before anything is written, so the refused call does not even create the
  // file. In the accepted call after it, "none" is kept as it is and no port is drawn for it.
  auto st = SaveConfig("", "h", false, false, "99999", "0", "0", "0");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "invalid http_port \"99999\": want a port 1-65535, \"0\" or \"none\"");
  EXPECT_FALSE(fs::exists(ConfigFilePath()));
  ASSERT_TRUE(SaveConfig("", "h", false, false, "none", "8443", "0", "0").ok());
  EXPECT_EQ(VANTLEAGENTCFG().MgmtPortHttp, "none");
}

TEST_F(ConfigTest, PortRedrawStoresOnlyTheZeroPorts) {
  ASSERT_TRUE(SaveConfig("", "h", false, false, "8080", "8443", "0", "0").ok());
  ConfigOutput cur = VANTLEAGENTCFG();
  // The request is a copy of the current record with one port set to "0". The changed host name
  // shows that the other fields of the request are ignored, and the control-plane port stays
  // because its text is not "0".
  ConfigOutput ask = cur;
  ask.DataPlaneTunPort = "0";
  ask.HostName = "ignored";
  UpdateVantleAgentPortCfg(ask);
  ConfigOutput after = VANTLEAGENTCFG();
  EXPECT_EQ(after.HostName, "h");
  EXPECT_EQ(after.ControlPlaneTunPort, cur.ControlPlaneTunPort);
  EXPECT_NE(after.DataPlaneTunPort, "0");
  // The new port is drawn against the ports already in use by the record, so it cannot land on the
  // one that was kept.
  EXPECT_NE(after.DataPlaneTunPort, after.ControlPlaneTunPort);
  EXPECT_EQ(Runtime()["tunnels"]["dataplane_port"].as<std::string>(), after.DataPlaneTunPort);
}

}  // namespace
}  // namespace vantle::config

namespace vantle::config {
namespace {

TEST_F(ConfigTest, OverlayEntriesAreCheckedOnLoadAndKeptByTheSetters) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string boot = "/dns4/boot.example/udp/4001/quic-v1/p2p/" + id;
  const std::string relay = "/ip4/203.0.113.9/udp/4001/quic-v1/p2p/" + id;
  WriteFile(ConfigFilePath(),
            "agent:\n  host_name: box\n"
            "overlay:\n"
            "  bootstrap_addrs:\n"
            "    - " + boot + "\n"
            "    - /ip4/203.0.113.9/udp/4001/quic-v1\n"       // no peer
            "    - /p2p/" + id + "\n"                          // no transport address
            "    - [nested]\n"
            "  relay_addrs: [\"" + relay + "\", \"/ip4/1.2.3.4/udp/1/p2p/notanid\"]\n"
            "  identification_addrs:\n"
            "    - \"/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + id + "\xff\"\n"
            "  onprem_controller_host: ctl.example\n"
            "  onprem_controller_peer_id: not-a-peer\n");
  // Must exist before LoadConfig runs, since the warnings counted below are logged during the
  // load.
  logger::LogLines lines;
  LoadedConfig loaded = LoadConfig();
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  // A reference into loaded, used as the expected value down to the end of the test, so loaded
  // must not be reassigned in between.
  const OverlaySettings& o = loaded.config.Overlay;
  EXPECT_EQ(o.BootstrapAddrs, std::vector<std::string>{boot});
  EXPECT_EQ(o.RelayAddrs, std::vector<std::string>{relay});
  // The stray \xff byte costs only this entry and a warning. The same kind of byte in
  // provision_key fails the whole load.
  EXPECT_TRUE(o.IdentificationAddrs.empty());
  EXPECT_EQ(o.OnpremControllerHost, "ctl.example");
  // The two controller fields are checked apart: a bad peer identifier is unset while the host
  // beside it stays.
  EXPECT_EQ(o.OnpremControllerPeerID, "");
  // Each dropped entry is named with its key.
  EXPECT_EQ(lines.Matching("bootstrap_addrs:").size(), 3u) << lines.Text();
  EXPECT_EQ(lines.Matching("relay_addrs:").size(), 1u) << lines.Text();
  EXPECT_EQ(lines.Matching("identification_addrs:").size(), 1u) << lines.Text();
  EXPECT_EQ(lines.Matching("onprem_controller_peer_id:").size(), 1u) << lines.Text();

  // A setter rewrites the whole record: the section stays as read, and reads back.
  UpdateVantleAgentCfg(loaded.config);
  ASSERT_TRUE(Rename("box-2").ok());
  LoadedConfig again = LoadConfig();
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(again.config.Overlay, o);
  EXPECT_EQ(VANTLEAGENTCFG().Overlay, o);
  EXPECT_EQ(YAML::LoadFile(ConfigFilePath())["overlay"]["relay_addrs"][0].as<std::string>(), relay);
  // SaveConfig has no argument for the overlay, so it must carry the section over by itself while
  // replacing the fields it is given.
  ASSERT_TRUE(SaveConfig("", "box-3", false, false, "0", "0", "0", "0").ok());
  EXPECT_EQ(LoadConfig().config.Overlay, o);
}

TEST_F(ConfigTest, PacketPoolBytesIsCheckedOnLoadAndKeptByTheSetters) {
  struct Case {
    const char* text;
    std::uint64_t want;  // 0: read as unset
  };
  // The limits are 1 << 20 = 1048576 and 1 << 30 = 1073741824. Both pass, while one below the
  // first and one above the second read as unset. The last value does not fit in 64 bits and must
  // be refused, not cut down to something in range.
  const Case cases[] = {
      {"8388608", 8388608}, {"1048576", 1048576}, {"1073741824", 1073741824},
      {"1048575", 0},       {"1073741825", 0},    {"-1", 0},
      {"12abc", 0},         {"\"8 MiB\"", 0},     {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(ConfigFilePath(), std::string("agent:\n  host_name: box\ndataplane:\n  packet_pool_bytes: ") + c.text + "\n");
    // Made anew for each case, so a warning from one value is not counted for the next.
    logger::LogLines lines;
    LoadedConfig loaded = LoadConfig();
    ASSERT_FALSE(loaded.error) << loaded.error.Message();
    EXPECT_EQ(loaded.config.DataPlane.PacketPoolBytes, c.want);
    EXPECT_EQ(lines.Matching("packet_pool_bytes:").size(), c.want ? 0u : 1u) << lines.Text();
  }
  WriteFile(ConfigFilePath(), "agent:\n  host_name: box\ndataplane:\n  packet_pool_bytes: 8388608\n");
  // Makes the section current before the setters run, since they change just their one field
  // there; the check of VANTLEAGENTCFG() below relies on it.
  UpdateVantleAgentCfg(LoadConfig().config);
  ASSERT_TRUE(Rename("box-2").ok());
  ASSERT_TRUE(SetEnableIntranetMode(true).ok());
  EXPECT_EQ(LoadConfig().config.DataPlane.PacketPoolBytes, 8388608u);
  EXPECT_EQ(VANTLEAGENTCFG().DataPlane.PacketPoolBytes, 8388608u);
  EXPECT_EQ(YAML::LoadFile(ConfigFilePath())["dataplane"]["packet_pool_bytes"].as<std::string>(), "8388608");
  // A section holding nothing is not written.
  WriteFile(ConfigFilePath(), "agent:\n  host_name: box\n");
  // The current configuration still holds 8388608 here, because the edited file was never applied.
  // That the section stays absent shows that the setter builds the new file from the old file and
  // not from memory.
  ASSERT_TRUE(Rename("box-3").ok());
  EXPECT_FALSE(YAML::LoadFile(ConfigFilePath())["dataplane"]);
}

TEST_F(ConfigTest, ExitSettingsAreCheckedOnLoadAndKeptByTheSetters) {
  struct Case {
    const char* key;
    const char* text;
    std::uint64_t want;  // 0: read as unset
  };
  const Case cases[] = {{"exit_udp_flows_per_peer", "1", 1},     {"exit_udp_flows_per_peer", "1024", 1024},
                        {"exit_udp_flows_per_peer", "16384", 16384}, {"exit_udp_flows_per_peer", "0", 0},
                        {"exit_udp_flows_per_peer", "16385", 0}, {"exit_udp_flows_per_peer", "-3", 0},
                        {"exit_udp_flows_per_peer", "many", 0},  {"exit_tcp_dials_per_peer", "64", 64},
                        {"exit_tcp_dials_per_peer", "512", 512}, {"exit_tcp_dials_per_peer", "513", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.text);
    WriteFile(ConfigFilePath(),
              std::string("agent:\n  host_name: box\ndataplane:\n  ") + c.key + ": " + c.text + "\n");
    logger::LogLines lines;
    LoadedConfig loaded = LoadConfig();
    ASSERT_FALSE(loaded.error) << loaded.error.Message();
    const DataPlaneSettings& d = loaded.config.DataPlane;
    // The key's text picks the field to compare; a key added to the table needs its own branch
    // here, or it is compared with the TCP limit.
    EXPECT_EQ(std::string_view(c.key) == "exit_udp_flows_per_peer" ? d.ExitUDPFlowsPerPeer : d.ExitTCPDialsPerPeer,
              c.want);
    // A want of 0 also means that one warning is due. This holds for the text "0" too: leaving the
    // key out is silent, but writing 0 is a refused value.
    EXPECT_EQ(lines.Matching(std::string(c.key) + ":").size(), c.want ? 0u : 1u) << lines.Text();
  }
  WriteFile(ConfigFilePath(),
            "agent:\n  host_name: box\ndataplane:\n  exit_udp_flows_per_peer: 64\n  exit_tcp_dials_per_peer: 8\n"
            "  exit_fail_closed: true\n  exit_allow_subnets:\n"
            "    - 192.168.10.0/24\n    - 10.1.2.3/16\n    - 2001:db8::/32\n    - lan\n    - 172.16.0.0/12\n");
  logger::LogLines lines;
  UpdateVantleAgentCfg(LoadConfig().config);
  EXPECT_EQ(lines.Matching("exit_allow_subnets:").size(), 3u) << lines.Text();
  ASSERT_TRUE(Rename("box-2").ok());
  const DataPlaneSettings d = LoadConfig().config.DataPlane;
  EXPECT_EQ(d.ExitAllowSubnets, (std::vector<std::string>{"192.168.10.0/24", "172.16.0.0/12"}));
  EXPECT_EQ(d.ExitUDPFlowsPerPeer, 64u);
  EXPECT_EQ(d.ExitTCPDialsPerPeer, 8u);
  EXPECT_TRUE(d.ExitFailClosed);
  EXPECT_EQ(d.PacketPoolBytes, 0u);
  // An unset pool size is not written as 0, which would read back as a refused value.
  EXPECT_FALSE(YAML::LoadFile(ConfigFilePath())["dataplane"]["packet_pool_bytes"]);
}

TEST_F(ConfigTest, AdminPeersAreCheckedOnLoadAndKeptByTheSetters) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string legacy = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  WriteFile(ConfigFilePath(),
            "agent:\n  host_name: box\n"
            "agent_to_agent:\n"
            "  admin_peers:\n"
            "    - " + id + "\n"
            "    - not-a-peer\n"
            "    - \"" + id + "\xff\"\n"
            "    - {nested: map}\n"
            "    - " + legacy + "\n");
  logger::LogLines lines;
  LoadedConfig loaded = LoadConfig();
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  // Both text forms of a peer identifier are accepted and kept as written, in file order, with the
  // refused entries between them closed up.
  const std::vector<std::string> want{id, legacy};
  EXPECT_EQ(loaded.config.AgentToAgent.AdminPeers, want);
  // The three are the plain text, the identifier with a stray byte at its end, and the map. None
  // of them fails the load or costs a good neighbour in the list.
  EXPECT_EQ(lines.Matching("admin_peers:").size(), 3u) << lines.Text();

  UpdateVantleAgentCfg(loaded.config);
  ASSERT_TRUE(Rename("box-2").ok());
  EXPECT_EQ(LoadConfig().config.AgentToAgent.AdminPeers, want);
  EXPECT_EQ(VANTLEAGENTCFG().AgentToAgent.AdminPeers, want);
  EXPECT_EQ(VANTLEAGENTCFG().HostName, "box-2");
  ASSERT_TRUE(SetEnableIntranetMode(true).ok());
  EXPECT_EQ(LoadConfig().config.AgentToAgent.AdminPeers, want);

  // Nobody by default, and an empty section is not written.
  WriteFile(ConfigFilePath(), "agent:\n  host_name: box\n");
  loaded = LoadConfig();
  EXPECT_TRUE(loaded.config.AgentToAgent.AdminPeers.empty());
  // Applies the empty list as well, so the rename that follows starts with no administrators in
  // the file or in memory.
  UpdateVantleAgentCfg(loaded.config);
  ASSERT_TRUE(Rename("box-3").ok());
  EXPECT_FALSE(YAML::LoadFile(ConfigFilePath())["agent_to_agent"]);
}

}  // namespace
// A refused program does not switch the terminal off: with "bin/sh" the flag stays true and the
// path is empty, which stands for the default program.
TEST_F(ConfigTest, DeveloperTerminalIsOffByDefaultAndItsProgramAbsolute) {
  WriteFile(ConfigFilePath(), "agent:\n  host_name: box\n");
  LoadedConfig loaded = LoadConfig();
  EXPECT_FALSE(loaded.config.Develop.Terminal);
  EXPECT_TRUE(loaded.config.Develop.TerminalProgram.empty());

  WriteFile(ConfigFilePath(), "agent:\n  host_name: box\ndevelop:\n  terminal: true\n  terminal_program: bin/sh\n");
  logger::LogLines lines;
  loaded = LoadConfig();
  EXPECT_TRUE(loaded.config.Develop.Terminal);
  EXPECT_TRUE(loaded.config.Develop.TerminalProgram.empty());
  EXPECT_EQ(lines.Matching("terminal_program:").size(), 1u) << lines.Text();

  // There is no agent section in this file, so the host name reads as "" until the rename sets it;
  // the develop section must come through that rewrite unchanged.
  WriteFile(ConfigFilePath(), "develop:\n  terminal: true\n  terminal_program: /bin/sh\n");
  loaded = LoadConfig();
  UpdateVantleAgentCfg(loaded.config);
  ASSERT_TRUE(Rename("box-2").ok());
  const DevelopSettings want{true, "/bin/sh"};
  EXPECT_EQ(LoadConfig().config.Develop, want);
  EXPECT_EQ(VANTLEAGENTCFG().Develop, want);
}


// Seven neighbours are listed and the first and last remain. Dropped are a bad identifier, an
// address without prefix, a malformed multiaddress, an address given as a list, and an entry that
// is bare text.
TEST_F(ConfigTest, StandinNodeIsCheckedOnLoadAndKeptByTheSetters) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string addr = "/ip4/10.81.0.2/udp/4312/quic-v1";
  WriteFile(ConfigFilePath(),
            "agent:\n  host_name: box\n"
            "standin_node:\n"
            "  tunnel_ip: 10.200.0.1/24\n"
            "  neighbors:\n"
            "    - {id: " + id + ", ip_addr: 10.200.0.2/24, addr: \"" + addr + "\"}\n"
            "    - {id: not-a-peer, ip_addr: 10.200.0.3/24, addr: \"" + addr + "\"}\n"
            "    - {id: " + id + ", ip_addr: 10.200.0.4, addr: \"" + addr + "\"}\n"
            "    - {id: " + id + ", ip_addr: 10.200.0.5/24, addr: /ip4/nowhere}\n"
            "    - {id: " + id + ", ip_addr: [10.200.0.6/24], addr: \"" + addr + "\"}\n"
            "    - just text\n"
            "    - {id: " + id + ", ip_addr: 10.200.0.7/24, addr: \"" + addr + "\", port: 1}\n");
  logger::LogLines lines;
  LoadedConfig loaded = LoadConfig();
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  // Both kept neighbours have the same identifier, so entries are judged one by one and repeats
  // are not merged.
  const StandinNodeSettings want{"10.200.0.1/24",
                                 {{id, "10.200.0.2/24", addr}, {id, "10.200.0.7/24", addr}}};
  EXPECT_EQ(loaded.config.StandinNode, want);
  EXPECT_EQ(lines.Matching("neighbors:").size(), 5u) << lines.Text();
  // An unknown key inside a neighbour is only warned about; the entry stays, and its warning is
  // not among the five counted above.
  EXPECT_EQ(lines.Matching("unknown key port").size(), 1u) << lines.Text();

  UpdateVantleAgentCfg(loaded.config);
  ASSERT_TRUE(Rename("box-2").ok());
  EXPECT_EQ(LoadConfig().config.StandinNode, want);
  EXPECT_EQ(VANTLEAGENTCFG().StandinNode, want);

  // A tunnel address without its prefix is unset; an absent section is not written.
  WriteFile(ConfigFilePath(), "standin_node:\n  tunnel_ip: 10.200.0.1\n");
  loaded = LoadConfig();
  ASSERT_FALSE(loaded.error);
  EXPECT_TRUE(loaded.config.StandinNode.Empty());
  WriteFile(ConfigFilePath(), "standin_node:\n  neighbors: 7\n");
  // A list of the wrong kind fails the whole load, whereas a bad entry inside a proper list is
  // just dropped.
  EXPECT_TRUE(LoadConfig().error);
  WriteFile(ConfigFilePath(), "agent:\n  host_name: box\n");
  // The file has been replaced by a readable one first, so this applies a record without the
  // section, and the rename must not bring it back.
  UpdateVantleAgentCfg(LoadConfig().config);
  ASSERT_TRUE(Rename("box-3").ok());
  EXPECT_FALSE(YAML::LoadFile(ConfigFilePath())["standin_node"]);
}

}  // namespace vantle::config
