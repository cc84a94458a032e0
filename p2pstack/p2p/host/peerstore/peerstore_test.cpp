/*
 * Exercises the in-memory peer store through the combined Peerstore interface: key matching,
 * protocol limits, metadata, the latency average and what RemovePeer leaves behind. Each fixture
 * test gets a fresh store whose address book takes its time from a ManualClock that no test
 * advances, so no address expires during a test. Peers come in two kinds: a generated Ed25519
 * identity, whose ID yields its public key, and a made-up hashed ID, which cannot. The last test
 * builds its own stores to check how options are refused or applied.
 */
#include "p2pstack/p2p/host/peerstore/pstoremem.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::peerstore {
namespace {

using namespace std::chrono_literals;
using network::ProtocolID;

// Members are initialised in declaration order, so kp must stay ahead of id, which is computed
// from it.
struct Node {
  crypto::KeyPair kp = crypto::GenerateEd25519Key().value();
  peer::ID id = peer::IDFromPublicKey(*kp.pub).value();
};

// A hashed (SHA2-256) ID, which embeds no key.
peer::ID HashedID(uint8_t n) {
  // Two header bytes, the hash code and the digest length 0x20 = 32, then 32 digest bytes all
  // equal to n: 34 in total. IDs with different n are different peers.
  Bytes b = {0x12, 0x20};
  b.resize(34, n);
  return peer::IDFromBytes(b).value();
}

// Builds n consecutive names beginning at from: Protos(29, 90) gives "/p/90" to "/p/118".
// Overlapping ranges let a test add protocols that are partly stored already.
std::vector<ProtocolID> Protos(int n, int from = 0) {
  std::vector<ProtocolID> out;
  for (int i = from; i < from + n; ++i) out.push_back("/p/" + std::to_string(i));
  return out;
}

bool Contains(const std::vector<peer::ID>& ids, const peer::ID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The clock, the timers and the store are declared in order of dependence, so destruction runs the
// other way and the store goes before the timers it was given.
class PeerstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ps = NewPeerstore({AddrBookOption(WithTimerService(timers))}).value();
  }
  void TearDown() override { ASSERT_TRUE(ps->Close().ok()); }

  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::shared_ptr<Peerstore> ps;
};

TEST_F(PeerstoreTest, KeyBook) {
  Node n, other;
  // A key is accepted only for the ID derived from it, so another node's key is refused for n,
  // public or private.
  auto wrong = ps->AddPubKey(n.id, other.kp.pub);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "ID does not match PublicKey");
  EXPECT_EQ(ps->AddPrivKey(n.id, nullptr).error().Message(), "sk is nil (PrivKey)");
  EXPECT_EQ(ps->AddPrivKey(n.id, other.kp.priv).error().Message(), "ID does not match PrivateKey");
  EXPECT_TRUE(vantle::util::Is(ps->AddPubKey(peer::ID(), n.kp.pub).error(), peer::ErrEmptyPeerID));

  ASSERT_TRUE(ps->AddPrivKey(n.id, n.kp.priv).ok());
  EXPECT_EQ(ps->PrivKey(n.id), n.kp.priv);
  EXPECT_TRUE(Contains(ps->PeersWithKeys(), n.id));

  // An Ed25519 ID embeds its key: derived on demand, then listed.
  EXPECT_TRUE(ps->PubKey(other.id)->Equals(*other.kp.pub));
  // Relies on the PubKey call just above: looking the key up stored it, and a stored key is enough
  // for Peers to list the ID.
  EXPECT_TRUE(Contains(ps->Peers(), other.id));
  // A hashed ID yields nothing and lists nothing.
  EXPECT_EQ(ps->PubKey(HashedID(7)), nullptr);
  EXPECT_FALSE(Contains(ps->Peers(), HashedID(7)));

  // Both stored keys go. The private key is lost for good, while the public one can be read from
  // the ID again.
  ps->RemovePeer(n.id);
  EXPECT_EQ(ps->PrivKey(n.id), nullptr);
  EXPECT_TRUE(ps->PubKey(n.id)->Equals(*n.kp.pub)) << "derived again at once";
}

TEST_F(PeerstoreTest, ProtoBookLimitsAndQueries) {
  const peer::ID p = HashedID(1);
  ASSERT_TRUE(ps->SetProtocols(p, Protos(128)).ok());
  // One more than the default limit of 128; the size check that follows shows the earlier set
  // survived.
  EXPECT_TRUE(vantle::util::Is(ps->SetProtocols(p, Protos(129)).error(), ErrTooManyProtocols));
  EXPECT_EQ(ps->GetProtocols(p)->size(), 128u) << "a refused set changes nothing";

  ASSERT_TRUE(ps->SetProtocols(p, Protos(100)).ok());
  // 100 + 29 > 128, even though 10 of the 29 are already there.
  EXPECT_EQ(ps->AddProtocols(p, Protos(29, 90)).error().Message(), "too many protocols");
  // The limit check adds the counts without looking for duplicates: 100 + 28 = 128 just passes.
  // "/p/90" to "/p/99" were already stored, so only 18 are new and 118 remain.
  ASSERT_TRUE(ps->AddProtocols(p, Protos(28, 90)).ok());
  EXPECT_EQ(ps->GetProtocols(p)->size(), 118u);

  // The repeated entry shows that the answer follows the question: each supported item is returned
  // in its place, duplicates included.
  const std::vector<ProtocolID> ask = {"/p/1", "/none", "/p/1"};
  EXPECT_EQ(ps->SupportsProtocols(p, ask).value(), (std::vector<ProtocolID>{"/p/1", "/p/1"}));
  EXPECT_EQ(ps->FirstSupportedProtocol(p, ask).value(), "/p/1");
  const std::vector<ProtocolID> none = {"/x"};
  // No match is a successful result holding an empty string, so callers must test the value as
  // well as the error.
  EXPECT_EQ(ps->FirstSupportedProtocol(p, none).value(), "");

  auto all = ps->GetProtocols(p).value();
  ASSERT_TRUE(ps->RemoveProtocols(p, all).ok());
  EXPECT_TRUE(ps->GetProtocols(p)->empty());
  EXPECT_TRUE(vantle::util::Is(ps->GetProtocols(peer::ID()).error(), peer::ErrEmptyPeerID));
  EXPECT_FALSE(Contains(ps->Peers(), p)) << "protocols alone do not make a known peer";
}

TEST_F(PeerstoreTest, MetadataAndLatency) {
  const peer::ID p = HashedID(2);
  EXPECT_TRUE(vantle::util::Is(ps->Get(p, "agent").error(), ErrItemNotFound));
  ASSERT_TRUE(ps->Put(p, "agent", std::string("vantle")).ok());
  EXPECT_EQ(std::any_cast<std::string>(ps->Get(p, "agent").value()), "vantle");
  EXPECT_EQ(ps->Get(p, "other").error().Message(), "item not found");

  EXPECT_EQ(ps->LatencyEWMA(p), 0ns);
  ps->RecordLatency(p, 100ms);
  // The first sample becomes the average as it is. Weighting it against the initial zero would
  // give 10 ms instead.
  EXPECT_EQ(ps->LatencyEWMA(p), 100ms);
  ps->RecordLatency(p, 200ms);
  // The new sample weighs 0.1: 0.9 * 100 ms + 0.1 * 200 ms = 110 ms.
  EXPECT_EQ(ps->LatencyEWMA(p), 110ms);
  EXPECT_FALSE(Contains(ps->Peers(), p));
}

TEST_F(PeerstoreTest, RemovePeerKeepsAddresses) {
  const peer::ID p = HashedID(3);
  auto addr = multiaddr::NewMultiaddr("/ip4/1.2.3.4/tcp/1").value();
  ps->AddAddr(p, addr, 1h);
  ASSERT_TRUE(ps->Put(p, "k", 1).ok());
  const std::vector<ProtocolID> one = {"/a"};
  ASSERT_TRUE(ps->AddProtocols(p, one).ok());
  ps->RecordLatency(p, 5ms);

  ps->RemovePeer(p);
  EXPECT_FALSE(ps->Get(p, "k").ok());
  EXPECT_TRUE(ps->GetProtocols(p)->empty());
  EXPECT_EQ(ps->LatencyEWMA(p), 0ns);
  EXPECT_EQ(ps->PeerInfo(p).Addrs, std::vector{addr});
  // The remaining address alone keeps the peer listed, since its protocols, metadata and latency
  // are gone.
  EXPECT_TRUE(Contains(ps->Peers(), p));
  EXPECT_NE(GetCertifiedAddrBook(ps), nullptr);
}

TEST(NewPeerstore, RefusesEmptyOptionsAndFailingProtoOptions) {
  auto bad = NewPeerstore({AddrBookOption()});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected peer store option: <nil>");

  ProtoBookOption failing = [](ProtoBookConfig&) -> vantle::util::Status { return vantle::util::Error::New("no"); };
  auto failed = NewPeerstore({failing});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no");

  auto small = NewPeerstore({WithMaxProtocols(1)}).value();
  EXPECT_FALSE(small->SetProtocols(HashedID(1), Protos(2)).ok());
  EXPECT_TRUE(small->Close().ok());
  // A repeated Close must succeed too.
  EXPECT_TRUE(small->Close().ok());
}

}  // namespace
}  // namespace p2p::peerstore
