/*
 * Tests provisioning from the single refusal checks up to a profile served over a stream. The
 * table test calls RefusalReason on plain values, while the fixture tests run ServeProfile against
 * a real database and config file, with the control-plane restart and the LAN subnets replaced. A
 * log recorder shared by the whole process lets them assert that the private key isn't logged. The
 * last tests feed the reader and the parser directly.
 */
#include "internal/controller/provision/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::provision {
namespace {

namespace ctl = model::controller;
namespace cpdb = database::controlplane;

// SetUp configures this one as the provision key, so profiles naming it are accepted and those
// naming kOther are refused unless a test changes the key.
constexpr const char* kController = "12D3KooWController";
constexpr const char* kOther = "12D3KooWOtherController";
constexpr const char* kAuthKey = "c2CtohR1SKrtcH5hcJOygr==";  // "secret-key-bytes"

// 100.100.0.2 as one number.
constexpr uint32_t kAgentIP = (100u << 24) | (100u << 16) | 2u;

// The extra text lands after the closing brace of the VPN object, so it must begin with a comma to
// keep the JSON valid. The doubled braces are literal braces to fmt.
std::string ProfileJson(const std::string& controller, const std::string& extra = "") {
  return fmt::format(R"({{"deviceName":"lab-agent","VPN":{{"authkey":"{}","VantleAgentID":"12D3KooWAgent",)"
                     R"("ID":"{}","ip":{},"disable_dht":true,"version_type":"onprem"}}{}}})",
                     kAuthKey, controller, kAgentIP, extra);
}

// Keeps log lines in memory so tests can search them. The mutex is needed because some tests serve
// profiles on their own threads.
class RecordingHook final : public logger::Hook {
 public:
  // Debug is included because ServeProfile logs its parse and store errors at that level.
  std::vector<logger::Level> Levels() const override {
    return {logger::Level::Error, logger::Level::Warning, logger::Level::Info, logger::Level::Debug};
  }
  util::Status Fire(const logger::EntryData& e) override {
    std::lock_guard lk(mu);
    std::string line(e.message);
    // Field values are joined to the message, so a key leaked through a field would be found as
    // well.
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
    lines.push_back(line);
    return {};
  }
  bool Any(std::string_view needle) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The hook is added once per process and stays, so recorded lines pile up across tests. A check
// that some text is absent therefore covers earlier tests in the run too, and a check that text is
// present can be met by an earlier line.
RecordingHook& Hook() {
  static auto* hook = [] {
    auto h = std::make_shared<RecordingHook>();
    logger::DaemonLogger()->AddHook(h);
    logger::DaemonLogger()->SetLevel(logger::Level::Debug);
    return new std::shared_ptr<RecordingHook>(h);
  }();
  return **hook;
}

// Gives each test an empty database, a config naming kController, cleared flags and an environment
// that records restarts instead of doing them.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Hook();
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(config::SaveConfig(kController, "old-name", true, false, "none", "none", "0", "0").ok());
    // The flags are process-wide, so a test that provisioned successfully would otherwise make the
    // next one answer "ok" without applying anything.
    ctl::IsProvisioned = 0;
    ctl::IsRegistered = 0;
    ctl::IsConnectedController = 0;
    ProvisionEnvironment env;
    env.setControlPlaneStatus = [this](std::string_view s) {
      std::lock_guard lk(mu_);
      restarts_.emplace_back(s);
    };
    env.lanSubnets = [] { return std::vector<platform::IPNet>{platform::ParseCIDR("192.0.2.0/24")->net}; };
    SetProvisionEnvironment(env);
  }
  void TearDown() override {
    // The test environment's callback captures this fixture, so it has to be replaced before the
    // fixture is destroyed.
    SetProvisionEnvironment(DefaultProvisionEnvironment());
    ctl::IsProvisioned = 0;
    ctl::IsRegistered = 0;
    (void)database::Reset();
  }

  // Serves over TCP from a LAN host; the answer, or "" when none was written.
  std::string ServeTcp(const std::string& bytes, bool answerReaches = true) {
    std::string answer;
    ServeProfile(bytes, {ProfilePath::kTcp, *platform::ParseIP("192.0.2.9"), {}}, [&](std::string_view a) {
      // The text is recorded even when the callback then reports failure, so a test can see which
      // answer was attempted.
      answer = a;
      return answerReaches;
    });
    return answer;
  }
  std::vector<std::string> Restarts() {
    std::lock_guard lk(mu_);
    return restarts_;
  }
  static std::string StoredController() {
    auto peer = cpdb::GetPeerCfg();
    return peer ? peer->Id : "";
  }

  // As a member it is built before SetUp and destroyed after TearDown, so it outlives the database
  // reset.
  platform::testing::TempRoot root_{"vantle-provision"};
  std::mutex mu_;
  std::vector<std::string> restarts_;
};

TEST(ProvisionChecks, Table) {
  const auto lan = std::vector<platform::IPNet>{platform::ParseCIDR("192.0.2.0/24")->net};
  const auto inside = *platform::ParseIP("192.0.2.9");
  const auto outside = *platform::ParseIP("198.51.100.7");
  // The key can also be an encoded payload that names the controller; both forms must lead to the
  // same identity.
  const std::string payloadKey = "eyJwcm92aXNpb25fa2V5IjoiMTJEM0tvb1dDb250cm9sbGVyIn0";  // {"provision_key":"12D3KooWController"}
  struct Case {
    const char* name;
    CheckInput in;
    const char* refusal;  // nullptr: applied
  };
  const auto with = [&](std::function<void(CheckInput&)> edit) {
    CheckInput in;
    in.path = ProfilePath::kTcp;
    in.provisionKey = kController;
    in.source = inside;
    in.lanSubnets = lan;
    in.profileController = kController;
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"key as identity, TCP from the LAN", with([](CheckInput&) {}), nullptr},
      {"key as payload", with([&](CheckInput& i) { i.provisionKey = payloadKey; }), nullptr},
      {"payload key, other controller",
       with([&](CheckInput& i) {
         i.provisionKey = payloadKey;
         i.profileController = kOther;
       }),
       "profile is not from the provisioning controller"},
      {"no key", with([](CheckInput& i) { i.provisionKey.clear(); }), "no provision key configured"},
      {"no key, LAN allowed, any controller",
       with([](CheckInput& i) {
         i.provisionKey.clear();
         i.allowLanWithoutKey = true;
         // With no key configured there is nothing to compare the controller with, so even kOther
         // is accepted.
         i.profileController = kOther;
       }),
       nullptr},
      {"no key, allowed, but relay path",
       with([](CheckInput& i) {
         i.provisionKey.clear();
         i.allowLanWithoutKey = true;
         // The allowance is left on to show that it has no effect outside the LAN paths.
         i.path = ProfilePath::kRelayStream;
       }),
       "no provision key configured"},
      {"source outside", with([&](CheckInput& i) { i.source = outside; }),
       "source 198.51.100.7 is outside the LAN subnets"},
      {"source unknown", with([&](CheckInput& i) { i.source = {}; }), "source  is outside the LAN subnets"},
      {"other controller", with([](CheckInput& i) { i.profileController = kOther; }),
       "profile is not from the provisioning controller"},
      {"stored identity, same controller resends",
       with([](CheckInput& i) {
         i.storedAgentID = "12D3KooWAgent";
         // A resend by the stored controller must pass, because its earlier "ok" may have been
         // lost.
         i.storedControllerID = kController;
       }),
       nullptr},
      {"stored identity of another controller",
       with([](CheckInput& i) {
         i.storedAgentID = "12D3KooWAgent";
         i.storedControllerID = kOther;
       }),
       "agent already provisioned"},
      {"mDNS stream from the controller",
       with([](CheckInput& i) {
         i.path = ProfilePath::kLanStream;
         i.remotePeer = kController;
       }),
       nullptr},
      {"mDNS stream from another peer naming the controller",
       with([](CheckInput& i) {
         i.path = ProfilePath::kLanStream;
         // The profile names the right controller, but the stream's own peer is another, and both
         // have to match.
         i.remotePeer = kOther;
       }),
       "profile is not from the provisioning controller"},
      {"relay stream from outside the LAN, stored identity",
       with([&](CheckInput& i) {
         i.path = ProfilePath::kRelayStream;
         i.remotePeer = kController;
         // The outside address and the foreign stored identity would each be refused on a LAN
         // path; on the relay path neither is checked.
         i.source = outside;
         i.storedAgentID = "12D3KooWAgent";
         i.storedControllerID = kOther;
       }),
       nullptr},
      {"relay stream from another peer",
       with([](CheckInput& i) {
         i.path = ProfilePath::kRelayStream;
         i.remotePeer = kOther;
       }),
       "profile is not from the provisioning controller"},
  };
  for (const auto& c : cases) {
    const auto got = RefusalReason(c.in);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got) << c.name << ": " << got.value_or("");
    } else {
      // An unexpected acceptance shows up as "<applied>" in the failure message instead of an
      // empty value.
      EXPECT_EQ(got.value_or("<applied>"), c.refusal) << c.name;
    }
  }
}

TEST_F(ProvisionTest, TcpProfileStoresRecordsRenamesAndRestarts) {
  // These two stores set values the profile doesn't carry, so the checks below can show that they
  // survive.
  ASSERT_TRUE(cpdb::SaveSecureOption(false, /*disable_relay_transport=*/true, false, false).ok());
  ASSERT_TRUE(cpdb::UpdateRelayAddrs({"/ip4/192.0.2.50/udp/4002/quic-v1/p2p/R"}, std::nullopt, 7).ok());

  EXPECT_EQ(ServeTcp(ProfileJson(kController)), "ok");

  auto node = cpdb::GetNodeCfg();
  ASSERT_TRUE(node) << node.error().Message();
  // The numeric address (100 << 24) + (100 << 16) + 2 is stored as text with the tunnel's /10
  // prefix.
  EXPECT_EQ(node->IpAddr, "100.100.0.2/10");
  EXPECT_EQ(node->Id, "12D3KooWAgent");
  EXPECT_EQ(node->Iface, "cp-tun0");
  // The record holds the key in the same base64 text the profile carried.
  EXPECT_EQ(node->PrivateKey, kAuthKey);
  EXPECT_EQ(node->VersionType, "onprem");
  auto peer = cpdb::GetPeerCfg();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Id, kController);
  EXPECT_EQ(peer->IpAddr, "100.64.0.1");
  const auto secure = cpdb::GetSecureOption();
  EXPECT_TRUE(secure.DisableDHT);
  // The profile only sets the DHT switch, so this one must still be true from the store above.
  EXPECT_TRUE(secure.DisableRelayTransport);
  // No relays in the profile: the stored ones stay.
  EXPECT_EQ(cpdb::GetRelayAddrs().MultiAddrs, std::vector<std::string>{"/ip4/192.0.2.50/udp/4002/quic-v1/p2p/R"});
  EXPECT_EQ(config::LoadConfig().config.HostName, "lab-agent");
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"disable", "enable"}));
  EXPECT_EQ(ctl::IsProvisioned.load(), 1);
  // Only the stream paths set this flag; a TCP profile leaves it at 0.
  EXPECT_EQ(ctl::IsRegistered.load(), 0);

  // The key only in the node record of a root-only file; never in a log line.
  struct stat st{};
  ASSERT_EQ(::stat((config::VANTLEAGENTHFSPATH() + "vantle-agent.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Hook().Any("data received: "));
  EXPECT_FALSE(Hook().Any(kAuthKey));

  // Once applied, later profiles are answered "ok" and change nothing.
  EXPECT_EQ(ServeTcp(ProfileJson(kController, R"(,"deviceName":"again")")), "ok");
  // One application makes two entries, "disable" and "enable", so a count of 2 proves the second
  // profile caused no restart.
  EXPECT_EQ(Restarts().size(), 2u);
}

// The relay section is optional; here it is spliced in through the extra text and has to replace
// what was stored.
TEST_F(ProvisionTest, RelaysOfTheProfileAreStored) {
  EXPECT_EQ(ServeTcp(ProfileJson(kController, R"(,"controlPlaneRelay":{"multi_addrs":["/ip4/192.0.2.60/tcp/4002/p2p/R"],)"
                                              R"("identification_multi_addrs":[],"rate_limit_mbps":5})")),
            "ok");
  const auto relays = cpdb::GetRelayAddrs();
  EXPECT_EQ(relays.MultiAddrs, std::vector<std::string>{"/ip4/192.0.2.60/tcp/4002/p2p/R"});
  EXPECT_EQ(relays.RateLimitMbps, 5);
}

TEST_F(ProvisionTest, UnreadableOrRefusedProfilesStoreNothing) {
  // ServeTcp skips ReadProfile, so the whole text reaches the parser, and neither the answer nor
  // the log may quote any of it.
  const std::string secretText = "not json at all, secret-words " + std::string(kAuthKey);
  const std::string answer = ServeTcp(secretText);
  EXPECT_TRUE(answer.starts_with("unmarshal profile error: ")) << answer;
  EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
  // This one is valid JSON with the wrong type: the address is text where the profile needs a
  // number.
  EXPECT_TRUE(ServeTcp(R"({"vpn":{"IP":"100.64.0.2"}})").starts_with("unmarshal profile error: "));
  EXPECT_FALSE(Hook().Any("secret-words"));
  EXPECT_FALSE(Hook().Any(kAuthKey));

  EXPECT_EQ(ServeTcp(ProfileJson(kOther)), "provisioning refused: profile is not from the provisioning controller");
  EXPECT_TRUE(Hook().Any("provisioning refused: profile is not from the provisioning controller"));
  std::string fromOutside;
  // Calls ServeProfile directly because ServeTcp fixes the sender at 192.0.2.9.
  ServeProfile(ProfileJson(kController), {ProfilePath::kTcp, *platform::ParseIP("198.51.100.7"), {}},
               [&](std::string_view a) {
                 fromOutside = a;
                 return true;
               });
  EXPECT_EQ(fromOutside, "provisioning refused: source 198.51.100.7 is outside the LAN subnets");

  // The refused profiles above must leave nothing behind: no record, no new host name, no restart
  // and no flag.
  EXPECT_FALSE(cpdb::GetNodeCfg());
  EXPECT_FALSE(cpdb::GetPeerCfg());
  EXPECT_EQ(config::LoadConfig().config.HostName, "old-name");
  EXPECT_TRUE(Restarts().empty());
  EXPECT_EQ(ctl::IsProvisioned.load(), 0);
}

TEST_F(ProvisionTest, ControllerGoneBeforeOkLeavesTheAgentUnprovisioned) {
  EXPECT_EQ(ServeTcp(ProfileJson(kController), /*answerReaches=*/false), "ok");
  EXPECT_EQ(StoredController(), kController);
  // The restart comes before the answer, so it has happened even though the "ok" was not
  // delivered.
  EXPECT_EQ(Restarts().size(), 2u);
  EXPECT_EQ(ctl::IsProvisioned.load(), 0);
  // So the resend is applied again.
  EXPECT_EQ(ServeTcp(ProfileJson(kController)), "ok");
  // The resend passes the stored-identity check because the controller is the same, and adds a
  // second disable and enable pair.
  EXPECT_EQ(Restarts().size(), 4u);
  EXPECT_EQ(ctl::IsProvisioned.load(), 1);
}

TEST_F(ProvisionTest, FailedStoreIsAnsweredWithoutRestart) {
  // An earlier controller is stored so the test can tell that the failed attempt didn't replace
  // it. With no node record the agent still counts as not provisioned, so the profile gets past
  // the checks.
  ASSERT_TRUE(cpdb::SavePeerCfg("12D3KooWEarlier", "100.64.0.1").ok());
  auto db = database::Database();
  // The shared handle refuses every write from here on.
  ASSERT_TRUE(database::Exec(*db, {"PRAGMA query_only = ON"}).has_value());
  const std::string answer = ServeTcp(ProfileJson(kController));
  // The prefix shows that the rename, which comes first, went through and that storing the records
  // failed.
  EXPECT_TRUE(answer.starts_with("write control plane P2P config error: ")) << answer;
  EXPECT_TRUE(Restarts().empty());
  EXPECT_EQ(ctl::IsProvisioned.load(), 0);
  EXPECT_EQ(StoredController(), "12D3KooWEarlier");
}

TEST_F(ProvisionTest, TwoProfilesAtOnceApplyOne) {
  // With an empty key and the LAN allowance set below, profiles from both controllers are
  // acceptable, so only the lock and the flag decide that one is applied.
  ASSERT_TRUE(config::SaveConfig("", "old-name", true, false, "none", "none", "0", "0").ok());
  auto text = *util::ReadFile(config::ConfigFilePath());
  // "agent:\n" is 7 characters long, so the setting goes in right after that line as the first
  // entry of its section.
  text.replace(text.find("agent:\n") + 7, 0, "    allow_lan_provisioning_without_key: true\n");
  ASSERT_TRUE(util::WriteFileAtomic(config::ConfigFilePath(), text, 0600).ok());
  // Loads the edited file into the running configuration, which is what the checks read.
  config::UpdateVantleAgentCfg(config::LoadConfig().config);
  ASSERT_TRUE(config::VANTLEAGENTCFG().AllowLanProvisioningWithoutKey);

  std::string a1, a2;
  std::thread t1([&] { a1 = ServeTcp(ProfileJson(kController)); });
  std::thread t2([&] { a2 = ServeTcp(ProfileJson(kOther)); });
  t1.join();
  t2.join();
  EXPECT_EQ(a1, "ok");
  EXPECT_EQ(a2, "ok");
  // The second thread waits for the lock, then finds IsProvisioned set and gets "ok" without a
  // restart. Either controller may win, so the stored one is checked against both.
  EXPECT_EQ(Restarts().size(), 2u);
  const std::string stored = StoredController();
  EXPECT_TRUE(stored == kController || stored == kOther) << stored;
  // SaveConfig and the setters keep the setting.
  ASSERT_TRUE(config::SaveConfig("", "n", true, false, "none", "none", "0", "0").ok());
  ASSERT_TRUE(config::SetEnableIntranetMode(true).ok());
  EXPECT_TRUE(config::LoadConfig().config.AllowLanProvisioningWithoutKey);
}

// A stream whose profile comes in two pieces a second apart is read whole; the stream
// path also marks the agent registered, and answers on the stream.
TEST_F(ProvisionTest, StreamProfileInTwoPieces) {
  auto [agent, controller] = p2p::testing::FakeStream::Pair();
  p2p::testing::FakeConnParams params;
  // The peer id has to decode here, so the short made-up kController can't stand in for it.
  params.remote_peer = *p2p::peer::Decode("12D3KooWGRUVh8ZbWqg2ZPbAnEdmWBWGWyYTF7fNaYBsEzwiLVQ2");
  params.remote_addr = *p2p::multiaddr::Multiaddr::FromString("/ip4/192.0.2.9/udp/4001/quic-v1");
  auto conn = p2p::testing::FakeConn::New(params);
  agent->SetConn(conn);
  // Replaces the key from SetUp, because the provisioning controller must be the peer at the other
  // end of this stream.
  ASSERT_TRUE(config::SetProvisionKey(params.remote_peer.String()).ok());

  const std::string profile = ProfileJson(params.remote_peer.String());
  // The handler blocks while it waits for the rest of the profile, so it runs on its own thread
  // while this one writes.
  std::thread served([s = agent] { streamHandler(s, ProfilePath::kLanStream); });
  const auto piece = [&](std::string_view p) {
    (void)controller->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  };
  // The first 40 bytes end inside the "authkey" name, with two objects still open, so the reader
  // has to keep waiting.
  piece(std::string_view(profile).substr(0, 40));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the gap under test, not a wait for an event
  piece(std::string_view(profile).substr(40));
  std::string answer;
  std::array<uint8_t, 256> buf{};
  (void)controller->SetReadDeadline(util::testutil::Soon());
  for (;;) {
    auto r = controller->Read(buf);
    // Bytes are appended before the error is checked, so an answer that arrives together with the
    // end of the stream isn't lost.
    answer.append(reinterpret_cast<const char*>(buf.data()), r.N);
    if (r.Err) break;
  }
  // IsProvisioned is set only after the answer is written, so having read "ok" isn't enough; the
  // handler must finish before the flags are checked.
  served.join();
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(StoredController(), params.remote_peer.String());
  EXPECT_EQ(ctl::IsProvisioned.load(), 1);
  EXPECT_EQ(ctl::IsRegistered.load(), 1);
}

// Covers a brace inside a string, bytes after the end, leading whitespace, input that isn't an
// object, and an object left open.
TEST(ProfileReader, EndsAtTheWholeValue) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
    bool done;
  };
  // Whitespace before the value is kept: " [1]" ends at its first other byte, which leaves the two
  // bytes " [". An object still open keeps Done() false.
  const Case cases[] = {
      {{"{\"a\":", "[1,{\"b\":\"}\\\"\"}]}", "trailing"}, "{\"a\":[1,{\"b\":\"}\\\"\"}]}", true},
      {{"  \n{", "}"}, "  \n{}", true},
      {{" [1]"}, " [", true},
      {{std::string("\x00\xc9 binary", 9)}, std::string("\x00", 1), true},
      {{"{\"open\":"}, "{\"open\":", false},
  };
  for (const auto& c : cases) {
    ProfileReader r;
    // Pieces are fed even after the value has ended, to show that Feed drops them.
    for (const auto& p : c.pieces) r.Feed(p);
    EXPECT_EQ(r.bytes(), c.want);
    EXPECT_EQ(r.Done(), c.done) << c.want;
  }
  ProfileReader big;
  // Feeds 8203 bytes of an object that doesn't close, of which 8192 are kept; here the size limit
  // alone makes the reader done.
  big.Feed("{" + std::string(kMaxProfileBytes + 10, ' '));
  EXPECT_TRUE(big.Done());
  EXPECT_EQ(big.bytes().size(), kMaxProfileBytes);
}

TEST(ProfileParse, ErrorNamesPlaceAndKindOnly) {
  // The broken literal holds the word the error must not repeat, while the position must still be
  // there.
  auto p = ParseProfile("{\"deviceName\": tru-secret}");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message().find("secret"), std::string::npos) << p.error().Message();
  EXPECT_NE(p.error().Message().find("column"), std::string::npos) << p.error().Message();
  // The keys differ in letter case from those in the other profiles here and must still be
  // matched.
  auto ok = ParseProfile(R"({"DEVICENAME":"x","vpn":{"authKey":"AAEC","IP":1}})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->DeviceName, "x");
  // The four base64 characters "AAEC" decode to three bytes, so the parsed key is binary, not
  // text.
  EXPECT_EQ(ok->VPN.AuthKey.size(), 3u);
  EXPECT_EQ(LoggableProfile(*ok).find("AAEC"), std::string::npos);
}

}  // namespace
}  // namespace vantle::provision
