#include "internal/controller/provision/overlay_discover.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "internal/config/config.h"
#include "internal/controller/provision/provision_key.h"
#include "internal/controller/provision/routine_parts.h"
#include "internal/logger/log_lines_testing.h"
#include "model/controller_flags.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/multistream/multistream.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace vantle::provision {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyController = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kKeyRelay = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

std::string RelayAddr(const std::string& transport, const char* id = kKeyRelay) {
  return "/ip4/192.0.2.1/" + transport + "/p2p/" + id;
}

std::string PayloadJson(const std::string& controller) {
  // The note is ignored; its bytes put '+' and '/' into the standard alphabet's text,
  // so that each alphabet is really needed.
  return fmt::format(R"({{"note":"~~~???~~~???>>>>","provision_key":"{}","relay_addresses":["{}","{}"]}})", controller,
                     RelayAddr("udp/4002/quic-v1"), RelayAddr("tcp/4002"));
}

std::string Encoded(p2p::multibase::Encoding e, const std::string& text) {
  return *p2p::multibase::EncodeRaw(e, p2p::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(ProvisionKeyPayload, EveryAlphabetDecodesAndAnythingElseIsTheWholeKey) {
  using E = p2p::multibase::Encoding;
  const std::string payload = PayloadJson(kKeyController);
  ASSERT_NE(Encoded(E::Base64pad, payload).find_first_of("+/"), std::string::npos);
  ASSERT_EQ(Encoded(E::Base64pad, payload).back(), '=');  // some padding to leave out
  struct Case {
    std::string name, key;
    bool payload;  // decodes to the controller and the two relays
  };
  const Case cases[] = {
      {"plain identity", kKeyController, false},
      {"standard, padded", Encoded(E::Base64pad, payload), true},
      {"standard, unpadded", Encoded(E::Base64, payload), true},
      {"url-safe, padded", Encoded(E::Base64urlPad, payload), true},
      {"url-safe, unpadded", Encoded(E::Base64url, payload), true},
      {"empty provision_key", Encoded(E::Base64url, PayloadJson("")), false},
      {"not base64", "%%% not a key %%%", false},
      {"base64 of text", Encoded(E::Base64, "hello there"), false},
      {"base64 of a list", Encoded(E::Base64, R"(["provision_key"])"), false},
      {"wrong type", Encoded(E::Base64, R"({"provision_key":7})"), false},
  };
  for (const auto& c : cases) {
    auto got = decodeProvisionKeyPayload(c.key);
    ASSERT_EQ(got.has_value(), c.payload) << c.name;
    if (c.payload) {
      EXPECT_EQ(got->Controller, kKeyController) << c.name;
      EXPECT_EQ(got->Relays, (std::vector<std::string>{RelayAddr("udp/4002/quic-v1"), RelayAddr("tcp/4002")})) << c.name;
      EXPECT_EQ(ProvisionController(c.key), kKeyController) << c.name;
    } else {
      EXPECT_EQ(ProvisionController(c.key), c.key) << c.name;
    }
  }
}

class RelayDiscoverStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::EnsureDirectories().ok());
    model::controller::IsConnectedController = 0;
  }
  void UseKey(const std::string& key) {
    ASSERT_TRUE(config::SaveConfig(key, "box", true, false, "none", "none", "0", "0").ok());
  }
  platform::testing::TempRoot root_{"vantle-relaydisc"};
};

// A key that names no usable controller ends the routine before it builds a node, and
// the key itself never reaches the log.
TEST_F(RelayDiscoverStart, AKeyWithoutAControllerBuildsNoNode) {
  const std::string emptyPayload = Encoded(p2p::multibase::Encoding::Base64url, PayloadJson(""));
  for (const std::string& key : {std::string(), emptyPayload}) {
    UseKey(key);
    logger::LogLines lines;
    RelayDiscover(util::Background());
    EXPECT_FALSE(lines.Find("p2p node created")) << lines.Text();
    if (key.empty()) {
      EXPECT_EQ(lines.Text(), "");
    } else {
      EXPECT_EQ(lines.Matching("decode provision key error: ").size(), 1u) << lines.Text();
      EXPECT_FALSE(lines.Find(key)) << lines.Text();
    }
  }
}

TEST(RelayPeers, OwnListExactlyElseTheSettingsAndTheOnPremisesRelay) {
  const std::string other = "12D3KooWAq4RHbmfQBAV6t1wHSb7Zu1MJoPFdDA5ZAySJ2SF4Jn4";
  const DiscoveryRelaySettings settings{{"/dns4/relay.example/udp/4002/quic-v1/p2p/" + other,
                                         "/dns4/relay.example/tcp/4002/p2p/" + other, "not an address",
                                         "/ip4/192.0.2.9/tcp/1"},
                                        "controller.local",
                                        kKeyController};
  int lookups = 0;
  std::string answer;  // "" fails
  const ResolveIPv4 resolve = [&](std::string_view name) -> util::Result<std::string> {
    EXPECT_EQ(name, "controller.local");
    ++lookups;
    if (answer.empty()) return util::Error::New("no such host");
    return answer;
  };
  const auto addrs = [](const overlay::PeerTable& t, const std::string& id) {
    std::vector<std::string> out;
    auto it = t.find(*p2p::peer::Decode(id));
    if (it != t.end()) {
      for (const auto& m : it->second.Addrs) out.push_back(m.String());
    }
    return out;
  };

  // An own list is used exactly, whatever the settings say.
  auto own = getRelayPeers({RelayAddr("udp/4002/quic-v1"), "garbage", RelayAddr("tcp/4002")}, settings, resolve);
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(addrs(own, kKeyRelay), (std::vector<std::string>{"/ip4/192.0.2.1/udp/4002/quic-v1", "/ip4/192.0.2.1/tcp/4002"}));
  EXPECT_EQ(lookups, 0);

  // None: the settings' two addresses as one peer; the name does not resolve.
  auto builtIn = getRelayPeers({}, settings, resolve);
  EXPECT_EQ(builtIn.size(), 1u);
  EXPECT_EQ(addrs(builtIn, other).size(), 2u);

  // The name resolves: the on-premises relay's two addresses join; each call looks again.
  answer = "10.0.0.7";
  auto onprem = getRelayPeers({}, settings, resolve);
  EXPECT_EQ(onprem.size(), 2u);
  EXPECT_EQ(addrs(onprem, kKeyController),
            (std::vector<std::string>{"/ip4/10.0.0.7/udp/4002/quic-v1", "/ip4/10.0.0.7/tcp/4002"}));
  answer = "10.0.0.8";
  EXPECT_EQ(addrs(getRelayPeers({}, settings, resolve), kKeyController).front(), "/ip4/10.0.0.8/udp/4002/quic-v1");
  EXPECT_EQ(lookups, 3);

  // Without the relay's identity the templates make nothing.
  DiscoveryRelaySettings noID = settings;
  noID.onpremPeerID.clear();
  EXPECT_EQ(getRelayPeers({}, noID, resolve).size(), 1u);
}

p2p::peer::AddrInfo Info(const std::string& id, const std::string& addr) {
  return {*p2p::peer::Decode(id), {*p2p::multiaddr::NewMultiaddr(addr)}};
}

TEST(FoundPeersList, OneEntryPerPeerAtMost64OldestDropped) {
  FoundPeers peers;
  for (int i = 0; i < 100; ++i) peers.Add(Info(kKeyRelay, fmt::format("/ip4/192.0.2.1/udp/{}/quic-v1", 1000 + i)));
  auto one = peers.Snapshot();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Addrs.front().String(), "/ip4/192.0.2.1/udp/1099/quic-v1");

  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    auto kp = p2p::crypto::GenerateEd25519Key();
    ids.push_back(p2p::peer::IDFromPrivateKey(*kp->priv)->String());
    peers.Add(Info(ids.back(), "/ip4/192.0.2.2/udp/1/quic-v1"));
  }
  auto full = peers.Snapshot();
  ASSERT_EQ(full.size(), kMaxFoundPeers);
  EXPECT_EQ(full.front().ID.String(), ids[70 - kMaxFoundPeers]);  // the first ones (and kKeyRelay) went
  EXPECT_EQ(full.back().ID.String(), ids.back());
  peers.Remove(full.back().ID);
  EXPECT_EQ(peers.Snapshot().size(), kMaxFoundPeers - 1);
}

// What mDNS reports again and again, and this node's own announcement, on two nodes
// on loopback.
TEST(FoundPeersList, RepeatedAnnouncementsOfOnePeerKeepOneEntry) {
  const auto node = [] {
    return *p2p::config::New({p2p::config::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})});
  };
  std::shared_ptr<p2p::host::Host> self = node(), other = node();
  auto peers = std::make_shared<FoundPeers>();
  discoveryNotifee notifee(self, util::Background(), peers);
  notifee.HandlePeerFound({self->ID(), self->Addrs()});
  EXPECT_TRUE(peers->Snapshot().empty());
  for (int i = 0; i < 100; ++i) notifee.HandlePeerFound({other->ID(), other->Addrs()});
  ASSERT_EQ(peers->Snapshot().size(), 1u);
  EXPECT_EQ(peers->Snapshot()[0].ID, other->ID());
  EXPECT_EQ(self->Network()->Connectedness(other->ID()), p2p::network::Connectedness::Connected);
  (void)self->Close();
  (void)other->Close();
}

TEST(DiscoverProtocolRefusal, OnlyANegotiationRefusalCounts) {
  const util::Error refused = util::Errorf(
      "failed to negotiate protocol: {}",
      util::MakeError<p2p::multistream::NotSupportedError>(std::vector<std::string>{"/controlplane-discover/v1"}));
  EXPECT_TRUE(RefusedDiscoverProtocol(refused)) << refused.Message();
  EXPECT_FALSE(RefusedDiscoverProtocol(util::Error::New("protocol not supported")));
  EXPECT_FALSE(RefusedDiscoverProtocol(util::Error::New("failed to dial: context deadline exceeded")));
}

// Reservations and their keeper on a manual clock, with relays that answer as told.
class Keeper : public ::testing::Test {
 protected:
  Keeper() : timers_(clock_), pool_(util::BlockingPoolOptions{.max_threads = 2}) {}

  struct Relay {
    bool up = true;
    util::Duration holds = 1h;  // a reservation's length
    int reserves = 0, closes = 0;
  };

  RelayOps Ops() {
    RelayOps ops;
    ops.connect = [this](const p2p::peer::AddrInfo& r) -> util::Status {
      std::lock_guard lk(mu_);
      if (!relays_[r.ID.String()].up) return util::Error::New("connection refused");
      return {};
    };
    ops.reserve = [this](const p2p::peer::AddrInfo& r) -> util::Result<util::WallTime> {
      std::lock_guard lk(mu_);
      auto& relay = relays_[r.ID.String()];
      ++relay.reserves;
      return clock_.WallNow() + relay.holds;
    };
    ops.closePeer = [this](const p2p::peer::ID& id) {
      std::lock_guard lk(mu_);
      ++relays_[id.String()].closes;
    };
    return ops;
  }
  Relay Get(const std::string& id) {
    std::lock_guard lk(mu_);
    return relays_[id];
  }
  void Set(const std::string& id, bool up, util::Duration holds) {
    std::lock_guard lk(mu_);
    relays_[id].up = up;
    relays_[id].holds = holds;
  }

  util::ManualClock clock_;
  util::TimerService timers_;
  util::BlockingPool pool_;
  std::mutex mu_;
  std::map<std::string, Relay> relays_;
};

TEST_F(Keeper, RenewsWhatExpiresSoonRetriesWhatFailedAndTheJoinedRelayServesPasses) {
  const std::string late = "12D3KooWAq4RHbmfQBAV6t1wHSb7Zu1MJoPFdDA5ZAySJ2SF4Jn4";
  overlay::PeerTable relays = overlay::GenUsableAddress({RelayAddr("udp/4002/quic-v1"), RelayAddr("tcp/1", late.c_str())});
  Set(kKeyRelay, true, 299s + 2 * kKeeperInterval);  // within 300 s of its end at the second round
  Set(late, false, 1h);
  logger::LogLines lines;
  auto r = std::make_shared<RelayReservations>(clock_, pool_, Ops());
  ASSERT_EQ(r->ReserveAll(relays), 1u);
  const auto lateID = *p2p::peer::Decode(late);
  EXPECT_FALSE(r->ValidForPass(lateID));
  EXPECT_EQ(lines.Matching("relay peer " + late + " has no valid reservation").size(), 1u) << lines.Text();

  PeriodicJob keeper(timers_, pool_, kKeeperInterval, [r, relays] { r->Keep(relays); });
  // Round 1: the first still holds; the failed one is tried again, and fails.
  ASSERT_TRUE(util::testutil::Eventually([&] { return keeper.Idle(); }));  // a busy round skips the tick
  clock_.Advance(kKeeperInterval);
  ASSERT_TRUE(util::testutil::Eventually(
      [&] {
        return lines.Find("reservation still valid until") &&
               lines.Matching(util::ShortString(late) + " error: connection refused").size() == 2;
      },
      10ms))
      << lines.Text();
  EXPECT_EQ(Get(kKeyRelay).reserves, 1);
  EXPECT_EQ(r->Reserved().size(), 1u);

  // Round 2: it comes up and joins; the first is now within 300 s of its end: renewed
  // on a fresh connection.
  Set(late, true, 1h);
  ASSERT_TRUE(util::testutil::Eventually([&] { return keeper.Idle(); }));  // a busy round skips the tick
  clock_.Advance(kKeeperInterval);
  ASSERT_TRUE(util::testutil::Eventually([&] { return Get(late).reserves == 1 && Get(kKeyRelay).reserves == 2; }, 10ms));
  EXPECT_EQ(Get(kKeyRelay).closes, 1);
  EXPECT_EQ(r->Reserved().size(), 2u);
  EXPECT_TRUE(r->ValidForPass(lateID));
  EXPECT_TRUE(util::testutil::Eventually([&] { return lines.Find("reservation renewed until"); }, 10ms));

  // One forgotten when its relay's connection closed is made again at the next round.
  r->Forget(lateID);
  EXPECT_FALSE(r->ValidForPass(lateID));
  ASSERT_TRUE(util::testutil::Eventually([&] { return keeper.Idle(); }));  // a busy round skips the tick
  clock_.Advance(kKeeperInterval);
  ASSERT_TRUE(util::testutil::Eventually([&] { return Get(late).reserves == 2; }, 10ms));
  EXPECT_TRUE(util::testutil::Eventually([&] { return r->ValidForPass(lateID); }, 10ms));

  // A reservation that lapsed (its relay gone) is not used by the passes.
  Set(kKeyRelay, false, 1h);
  clock_.Advance(2h);
  EXPECT_FALSE(r->ValidForPass(*p2p::peer::Decode(kKeyRelay)));
  EXPECT_EQ(lines.Matching(std::string("relay peer ") + kKeyRelay + " has no valid reservation").size(), 1u);
}

}  // namespace
}  // namespace vantle::provision
