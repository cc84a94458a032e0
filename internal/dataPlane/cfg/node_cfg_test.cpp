#include "internal/dataPlane/cfg/node_cfg.h"

#include <climits>

#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "model/codec.h"
#include "model/json.h"

namespace vantle::dataplane::cfg {
namespace {

using database::dataplane::CfgDB;
using database::dataplane::MTUDB;

// The Ed25519 key record of the published libp2p key vectors, its base64 column text
// and its peer ID.
constexpr const char* kVectorKeyHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144"
    "b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kVectorKeyBase64 =
    "CAESQH4IMGF8Sn3oOSXfsmlFVrEpNsR3oOH+suFI7J2mD+59HtHo+uLEoUS4vo/UtHvz07NLhxw8rPYBDw5C1HT84n4=";
constexpr const char* kVectorPeerID = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string Base64(const std::string& raw) {
  model::codec::Writer w;
  w.Base64(model::Bytes(raw.begin(), raw.end()));
  return w.str().substr(1, w.str().size() - 2);  // without the JSON quotes
}

class NodeCfgTest : public CfgTest {
 protected:
  // Replaces the node row as an earlier build (or a damaged file) may have left it.
  void StoreRow(const std::string& id, const std::string& key_base64) {
    RawExec("DELETE FROM dataplane_cfg");
    RawExec("INSERT INTO dataplane_cfg (id, created_at, updated_at, iface, private_key) VALUES ('" +
            id + "', '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', 'dp-tun0', '" +
            key_base64 + "')");
  }
  std::string StoredKey() { return QueryText("SELECT private_key FROM dataplane_cfg"); }
  std::string StoredID() { return QueryText("SELECT id FROM dataplane_cfg"); }
  int64_t Rows() { return database::Count<CfgDB>(*database::Database()).value(); }
};

TEST_F(NodeCfgTest, IdentityIsCreatedOnceStoredAndLoadedAgain) {
  auto none = GetCfg();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(util::Is(none.error(), database::ErrRecordNotFound));

  auto made = GetOrInitCfg(kDataPlaneIface);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->Iface, "dp-tun0");
  EXPECT_EQ(made->Id.size(), 52u);
  EXPECT_EQ(made->Id.rfind("12D3KooW", 0), 0u);
  ASSERT_EQ(made->PrivateKey.size(), 68u);
  EXPECT_EQ(made->PrivateKey.substr(0, 4), Unhex("08011240"));  // Ed25519, 64 key bytes

  // Stored as base64 of the key protobuf next to the peer-ID text.
  EXPECT_EQ(StoredID(), made->Id);
  EXPECT_EQ(StoredKey().size(), 92u);
  EXPECT_EQ(StoredKey(), Base64(made->PrivateKey));

  // A restart loads the same identity and makes none.
  ASSERT_TRUE(database::Reset().ok());
  auto again = GetOrInitCfg(kDataPlaneIface);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Id, made->Id);
  EXPECT_EQ(again->PrivateKey, made->PrivateKey);
  EXPECT_EQ(again->DeviceName, "test-host");
  EXPECT_EQ(again->OS, "Linux");
  EXPECT_EQ(Rows(), 1);

  auto identity = LoadNodeIdentity(kDataPlaneIface);
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  EXPECT_EQ(identity->id.String(), made->Id);
  auto record = p2p::crypto::MarshalPrivateKey(*identity->key);
  EXPECT_EQ(std::string(record->begin(), record->end()), made->PrivateKey);

  // The key never reaches the JSON form.
  std::string json = model::ToJson(*again);
  EXPECT_EQ(json.find("private_key"), std::string::npos) << json;
  EXPECT_EQ(json.find(StoredKey()), std::string::npos);
  EXPECT_NE(json.find(made->Id), std::string::npos);
}

TEST_F(NodeCfgTest, PublishedKeyVectorLoadsWithItsPeerID) {
  ASSERT_EQ(Base64(Unhex(kVectorKeyHex)), kVectorKeyBase64);
  ASSERT_TRUE(GetOrInitCfg(kDataPlaneIface).ok());  // creates the table
  StoreRow(kVectorPeerID, kVectorKeyBase64);
  auto identity = LoadNodeIdentity(kDataPlaneIface);
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  EXPECT_EQ(identity->id.String(), kVectorPeerID);
  EXPECT_EQ(identity->cfg.PrivateKey, Unhex(kVectorKeyHex));
}

TEST_F(NodeCfgTest, InitReplacesTheWholeRecord) {
  auto first = Init(kDataPlaneIface);
  ASSERT_TRUE(first.ok());
  model::dataplane::Node node;
  node.IpAddr = "10.8.0.5/16";
  ASSERT_TRUE(UpdateCfg(node).ok());
  auto second = Init(kDataPlaneIface);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->Id, first->Id);
  EXPECT_EQ(Rows(), 1);
  auto now = GetCfg();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Id, second->Id);
  EXPECT_EQ(now->IpAddr, "");
}

// A record that cannot be read is reported; it is never a reason to make a new
// identity, and nothing is written.
TEST_F(NodeCfgTest, ReadFailuresNeverMakeANewIdentity) {
  auto made = GetOrInitCfg(kDataPlaneIface);
  ASSERT_TRUE(made.ok());
  const std::string key = StoredKey();

  {
    SCOPED_TRACE("database unavailable");
    BreakDatabase();
    // No fresh identity is handed out to run with while the stored one cannot be read.
    auto r = GetOrInitCfg(kDataPlaneIface);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(util::Is(r.error(), database::ErrUnavailable)) << r.error().Message();
    EXPECT_FALSE(LoadNodeIdentity(kDataPlaneIface).ok());
    RestoreDatabase();
    EXPECT_EQ(GetCfg()->Id, made->Id);
  }
  struct Damaged {
    const char* what;
    std::string key_base64;
    bool cfg_readable;  // GetOrInitCfg only decodes base64; the key record is checked on load
  } damaged[] = {
      // The database works: replacing the record here would succeed, and must not happen.
      {"key not base64", "%%%not-base64%%%", false},
      {"key not a key record", Base64("not a protobuf key record"), true},
      {"empty key", "", true},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    StoreRow(made->Id, d.key_base64);
    EXPECT_EQ(GetOrInitCfg(kDataPlaneIface).ok(), d.cfg_readable);
    EXPECT_FALSE(LoadNodeIdentity(kDataPlaneIface).ok());
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(StoredID(), made->Id);
    EXPECT_EQ(StoredKey(), d.key_base64);
  }
}

TEST_F(NodeCfgTest, MismatchedIdentityIsRefused) {
  ASSERT_TRUE(GetOrInitCfg(kDataPlaneIface).ok());
  auto a = p2p::crypto::GenerateEd25519Key().value();
  auto b = p2p::crypto::GenerateEd25519Key().value();
  auto raw_a = a.priv->Raw().value();  // seed || public
  auto raw_b = b.priv->Raw().value();
  std::string seed_a(raw_a.begin(), raw_a.begin() + 32);
  std::string pub_b(raw_b.begin() + 32, raw_b.end());
  // The decoder takes the public half as stored, so this record claims B's identity.
  std::string forged = Unhex("08011240") + seed_a + pub_b;
  std::string id_b = p2p::peer::IDFromPrivateKey(*b.priv)->String();
  std::string id_a = p2p::peer::IDFromPrivateKey(*a.priv)->String();
  auto marshalled_a = p2p::crypto::MarshalPrivateKey(*a.priv).value();
  std::string record_a = Base64(std::string(marshalled_a.begin(), marshalled_a.end()));
  const char* secp256k1 = "0802122053dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb";

  struct Case {
    const char* what;
    std::string id;
    std::string key_base64;
    const char* error_part;
  } cases[] = {
      {"public half of another key", id_b, Base64(forged), "does not match its seed"},
      {"peer ID of another node", id_b, record_a, "does not match its key"},
      {"not an Ed25519 key", "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
       Base64(Unhex(secp256k1)), "refusing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreRow(c.id, c.key_base64);
    auto r = LoadNodeIdentity(kDataPlaneIface);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error_part), std::string::npos) << r.error().Message();
    EXPECT_EQ(StoredID(), c.id);  // refused, not replaced
    EXPECT_EQ(StoredKey(), c.key_base64);
  }
  StoreRow(id_a, record_a);
  EXPECT_TRUE(LoadNodeIdentity(kDataPlaneIface).ok());
}

TEST_F(NodeCfgTest, UpdateCfgWritesTheNodeSettings) {
  model::dataplane::Node node;
  node.IpAddr = "10.8.0.5/16";
  EXPECT_FALSE(UpdateCfg(node).ok());  // no node record yet
  EXPECT_FALSE(UpdateRouteToExitNode("10.8.0.1").ok());

  auto made = Init(kDataPlaneIface);
  ASSERT_TRUE(made.ok());
  node.DeviceName = "my-mac";
  node.OS = "macOS";
  node.ExitNode = true;
  node.DNS = "1.1.1.1";
  node.SiteName = "hq";
  node.Auth = true;
  node.AuthTimeout = 3600;
  node.Id = "ignored";
  struct Case {
    model::List<std::string> lan;
    const char* stored;
  } cases[] = {
      {std::vector<std::string>{"10.0.0.0/24", "10.0.1.0/24"}, "10.0.0.0/24,10.0.1.0/24"},
      {std::vector<std::string>{"10.0.0.0/24"}, "10.0.0.0/24"},
      {std::vector<std::string>{}, ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    node.LAN = c.lan;
    auto out = UpdateCfg(node);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->LAN, c.stored);
    EXPECT_EQ(QueryText("SELECT lan FROM dataplane_cfg"), c.stored);
    // The returned record has the node's own values and the unchanged identity.
    EXPECT_EQ(out->DeviceName, "my-mac");
    EXPECT_EQ(out->OS, "macOS");
    EXPECT_EQ(out->Id, made->Id);
    EXPECT_EQ(out->PrivateKey, made->PrivateKey);
    EXPECT_EQ(out->Iface, "dp-tun0");
  }
  auto read = GetCfg();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->DeviceName, "test-host");  // the configured host name
  EXPECT_EQ(read->OS, "Linux");              // the detected OS
  EXPECT_EQ(read->IpAddr, "10.8.0.5/16");
  EXPECT_TRUE(read->ExitNode);
  EXPECT_EQ(read->DNS, "1.1.1.1");
  EXPECT_EQ(read->SiteName, "hq");
  EXPECT_TRUE(read->Auth);
  EXPECT_EQ(read->AuthTimeout, 3600u);

  ASSERT_TRUE(UpdateRouteToExitNode("10.8.0.1").ok());
  EXPECT_EQ(GetCfg()->RouteToExit, "10.8.0.1");
  EXPECT_EQ(GetCfg()->Id, made->Id);
}

TEST_F(NodeCfgTest, MtuIsCheckedAndReplaced) {
  EXPECT_EQ(GetMTU(), 1280);
  ASSERT_TRUE(UpdateMTU(1400).ok());
  EXPECT_EQ(GetMTU(), 1400);
  ASSERT_TRUE(UpdateMTU(1380).ok());
  EXPECT_EQ(GetMTU(), 1380);
  EXPECT_EQ(database::Count<MTUDB>(*database::Database()).value(), 1);

  for (int bad : {575, 9001, 0, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UpdateMTU(bad).ok());
    EXPECT_EQ(GetMTU(), 1380);
  }
  for (int good : {576, 9000, 1280}) {
    ASSERT_TRUE(UpdateMTU(good).ok());
    EXPECT_EQ(GetMTU(), good);
  }
  // A value out of range in the file (an earlier build stored anything) is not used.
  RawExec("UPDATE dataplane_mtu_table SET mtu = 65535");
  EXPECT_EQ(GetMTU(), 1280);
}

}  // namespace
}  // namespace vantle::dataplane::cfg
