/*
 * Checks the in-memory address book through its public calls: expiry, collection, limits, signed
 * peer records and address streams. The fixture joins the book to a hand-driven clock and a target
 * that runs jobs in place, so expiry and collection happen at exact, repeatable instants inside
 * Advance. A derived fixture shrinks the limits so that a handful of addresses reaches them. Tests
 * mostly change the book, move the clock, then compare address texts, counts or drained streams.
 * The last test instead drives one book from several threads, moving the clock only after they
 * have been joined.
 */
#include "p2pstack/p2p/host/peerstore/addr_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/peer/peer_record.h"

namespace p2p::peerstore {
namespace {

using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using vantle::util::ManualClock;
using vantle::util::TimerService;

// Runs posted jobs at once, so timer expiries run inside ManualClock::Advance.
class InlineTarget final : public vantle::util::JobTarget {
 public:
  // The job finishes on the caller's thread before Post returns, so a collection that falls due
  // during Advance is complete when Advance returns and the next expectation needs no waiting.
  bool Post(vantle::util::Job job) override {
    job();
    return true;
  }
};

// value() assumes the text parses, so pass only well-formed addresses.
Multiaddr MA(std::string_view text) { return multiaddr::NewMultiaddr(text).value(); }

// A SHA2-256 style ID whose digest is `n` repeated (its last byte is n & 0xff).
peer::ID TestID(uint32_t n) {
  // The multihash prefix: 0x12 names SHA2-256 and 0x20 is the digest length, 32. The loops below
  // must therefore add exactly 32 bytes, 8 rounds of 4.
  Bytes b = {0x12, 0x20};
  for (int i = 0; i < 8; ++i) {
    // Highest byte first: n = 1 appends 00 00 00 01 in each round.
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(n >> (8 * k)));
  }
  return peer::IDFromBytes(b).value();
}

// Sorts by default, so that a comparison does not depend on the order in which Addrs returns its
// result. Pass false where the order itself is under test.
std::vector<std::string> Texts(std::vector<Multiaddr> addrs, bool sort = true) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  if (sort) std::sort(out.begin(), out.end());
  return out;
}

class AddrBookTest : public ::testing::Test {
 protected:
  // Whatever configuration a derived fixture passes in, the timer service and the target are
  // replaced here, so its limits and interval take effect but time stays under the test's control.
  explicit AddrBookTest(AddrBookConfig cfg = {}) {
    cfg.timers = &timers;
    cfg.target = std::make_shared<InlineTarget>();
    book = std::make_shared<MemoryAddrBook>(cfg);
  }

  // The order of these members matters. They are destroyed in reverse, so the book closes while
  // its timer service still exists, and the service goes before the clock it refers to.
  ManualClock clock;
  TimerService timers{clock};
  std::shared_ptr<MemoryAddrBook> book;
  const peer::ID p = TestID(1);
  const Multiaddr a1 = MA("/ip4/1.2.3.4/tcp/1");
  const Multiaddr a2 = MA("/ip4/1.2.3.4/udp/2/quic-v1");
};

TEST_F(AddrBookTest, AddNeverLowersAndRaisesTTLAndExpiryApart) {
  book->AddAddr(p, a1, 0s);
  book->AddAddr(p, a1, -1s);
  EXPECT_TRUE(book->Addrs(p).empty());
  EXPECT_TRUE(book->PeersWithAddrs().empty());

  // Added for 1 h, 50 min later again for 15 min: TTL stays 1 h, expiry moves to +15 min.
  book->AddAddr(p, a1, 1h);
  clock.Advance(50min);
  // Expiry moves from minute 60 to 50 + 15 = 65, so the address is still valid at minute 64 below.
  book->AddAddr(p, a1, 15min);
  clock.Advance(14min);
  EXPECT_EQ(book->Addrs(p).size(), 1u);
  // The TTL is still 1 h, so an update from 1 h matches it.
  book->UpdateAddrs(p, 1h, 2h);
  // The update at minute 64 set the expiry to 64 + 120 = 184. This step reaches 183, the next one
  // 184. Had the TTL dropped to 15 min, the update would have matched nothing and the address
  // would have ended at 65.
  clock.Advance(119min);
  EXPECT_EQ(book->Addrs(p).size(), 1u);
  clock.Advance(1min);
  EXPECT_TRUE(book->Addrs(p).empty()) << "expired at the expiry instant";
}

TEST_F(AddrBookTest, SetShortensOrRemovesAndUpdateMatchesExactTTL) {
  book->AddAddrs(p, std::vector{a1, a2}, 1h);
  // Unlike AddAddr, SetAddr may shorten: a1 goes from 1 h to 10 s, while a2 keeps its hour.
  book->SetAddr(p, a1, 10s);
  clock.Advance(10s);
  EXPECT_EQ(Texts(book->Addrs(p)), Texts({a2}));

  book->SetAddr(p, a2, 0s);
  EXPECT_TRUE(book->Addrs(p).empty());
  book->GC();
  EXPECT_TRUE(book->PeersWithAddrs().empty());
  book->SetAddr(p, a1, 0s);
  EXPECT_TRUE(book->PeersWithAddrs().empty()) << "TTL 0 creates nothing";

  book->AddAddr(p, a1, 1h);
  book->AddAddr(p, a2, 2h);
  // Only a1 has a TTL of exactly 1 h, and a new TTL of 0 removes it. The 3 h update below matches
  // nothing, because a2 was stored with 2 h.
  book->UpdateAddrs(p, 1h, 0s);
  EXPECT_EQ(Texts(book->Addrs(p)), Texts({a2}));
  book->UpdateAddrs(p, 3h, 0s);
  EXPECT_EQ(Texts(book->Addrs(p)), Texts({a2}));
}

TEST_F(AddrBookTest, ConnectedAddressesNeverExpireUntilDemoted) {
  book->AddAddr(p, a1, TTLConnected);
  book->AddAddr(p, a2, TTLPermanent);
  clock.Advance(24h * 7);
  EXPECT_EQ(book->Addrs(p).size(), 2u);
  EXPECT_EQ(book->NumUnconnectedAddrs(), 0u);

  // Demotion starts a fresh 2 min from now, however long the address was connected, and makes a1
  // count as unconnected. The permanent a2 is in neither group.
  book->UpdateAddrs(p, TTLConnected, 2min);
  EXPECT_EQ(book->NumUnconnectedAddrs(), 1u);
  clock.Advance(2min - 1ns);
  EXPECT_EQ(book->Addrs(p).size(), 2u);
  clock.Advance(1ns);
  EXPECT_EQ(Texts(book->Addrs(p)), Texts({a2}));
  // Addrs hides an expired address by itself, but the count follows the stored entries. A further
  // minute covers a collection at the default interval, which removes a1 from the table.
  clock.Advance(1min);
  EXPECT_EQ(book->NumUnconnectedAddrs(), 0u);
}

TEST_F(AddrBookTest, CollectionRunsOnTheTimerAndPeersLagUntilThen) {
  book->AddAddr(p, a1, 30s);
  book->AddAddr(TestID(2), a2, 90s);
  // At 30 s a1 has expired but no collection has run, so its peer is still listed. The one at 60 s
  // drops that peer and keeps the second, whose address lasts until 90 s; the one at 120 s drops
  // the second.
  clock.Advance(30s);
  EXPECT_TRUE(book->Addrs(p).empty());
  EXPECT_EQ(book->PeersWithAddrs().size(), 2u);
  clock.Advance(30s);  // the 60 s collection
  EXPECT_EQ(book->PeersWithAddrs(), std::vector<peer::ID>{TestID(2)});
  clock.Advance(60s);
  EXPECT_TRUE(book->PeersWithAddrs().empty());
  EXPECT_EQ(book->NumUnconnectedAddrs(), 0u);
}

TEST_F(AddrBookTest, PeerSuffixIsStrippedOrTheAddressSkipped) {
  vantle::util::ScopedLogCapture logs;
  const peer::ID other = TestID(2);
  auto own = a1.Encapsulate(MA("/p2p/" + p.String()));
  auto foreign = a2.Encapsulate(MA("/p2p/" + other.String()));
  // Three cases in one call: the peer's own suffix is cut off and leaves a1, another peer's suffix
  // causes a skip, and a bare own suffix leaves no address at all once cut, which is logged as
  // nil.
  book->AddAddrs(p, std::vector{own, foreign, MA("/p2p/" + p.String())}, 1h);
  EXPECT_EQ(Texts(book->Addrs(p)), Texts({a1}));
  EXPECT_TRUE(logs.Find("Was passed p2p address with a different peerId. found: " + other.String()));
  EXPECT_TRUE(logs.Find("Was passed nil multiaddr"));
  book->SetAddrs(p, std::vector{foreign}, 1h);
  // SetAddrs words its warning differently from AddAddrs, so this search cannot be satisfied by
  // the earlier message.
  EXPECT_TRUE(logs.Find("was passed p2p address with a different peerId, found: " + other.String()));
}

TEST_F(AddrBookTest, EmptyPeerIsIgnored) {
  book->AddAddr(peer::ID(), a1, 1h);
  book->SetAddr(peer::ID(), a1, 1h);
  EXPECT_TRUE(book->PeersWithAddrs().empty());
  EXPECT_TRUE(book->Addrs(peer::ID()).empty());
  // The caller gets a stream that is already closed rather than a null pointer, so it can be read
  // like any other.
  EXPECT_TRUE(book->AddrStream(nullptr, peer::ID())->Closed());
}

// ---- limits ----

class AddrBookLimitsTest : public AddrBookTest {
 protected:
  static AddrBookConfig Limits() {
    AddrBookConfig c;
    c.max_unconnected_addrs = 10;
    c.max_unconnected_addrs_per_peer = 4;
    c.max_signed_peer_records = 2;
    c.gc_interval = 100h;  // these tests look at expiry, not collection
    return c;
  }
  AddrBookLimitsTest() : AddrBookTest(Limits()) {}

  // Gives n distinct addresses that differ only in their port, from `from` upwards. Equal
  // arguments give equal addresses, which lets a test name a stored address again.
  static std::vector<Multiaddr> Ports(int from, int n) {
    std::vector<Multiaddr> out;
    for (int i = from; i < from + n; ++i) out.push_back(MA("/ip4/10.0.0.1/tcp/" + std::to_string(i)));
    return out;
  }
};

TEST_F(AddrBookLimitsTest, FloodFromOnePeerStopsAtItsCapWhileOthersAreAdded) {
  // One address per call with growing TTLs: the soonest-expiring one gives way.
  for (int i = 0; i < 100; ++i) book->AddAddr(p, Ports(i, 1)[0], std::chrono::seconds(100 + i));
  // The clock stands still, so expiry order is TTL order. Each add beyond the fourth pushes out
  // the shortest-lived entry, leaving ports 96 to 99 with TTLs of 196 to 199 s.
  EXPECT_EQ(Texts(book->Addrs(p)), Texts(Ports(96, 4)));
  EXPECT_EQ(book->NumUnconnectedAddrs(), 4u);

  const peer::ID q = TestID(2);
  book->AddAddrs(q, Ports(0, 3), 1h);
  EXPECT_EQ(book->Addrs(q).size(), 3u);
  EXPECT_EQ(book->NumUnconnectedAddrs(), 7u);
}

TEST_F(AddrBookLimitsTest, GlobalLimitRefusesUnconnectedButTakesConnected) {
  // The limit is tested once per call, so the third call carries the count past 10.
  for (uint32_t n = 1; n <= 3; ++n) book->AddAddrs(TestID(n), Ports(0, 4), 1h);
  // The calls find 0, 4 and 8 stored, all below 10, so each is admitted whole: 8 + 4 = 12.
  ASSERT_EQ(book->NumUnconnectedAddrs(), 12u);

  const peer::ID q = TestID(9);
  book->AddAddrs(q, Ports(0, 1), 1h);
  EXPECT_TRUE(book->Addrs(q).empty());
  // Extending a stored address is refused too.
  book->AddAddrs(TestID(1), Ports(0, 1), 5h);
  // Had the 5 h extension been taken, port 0 of the first peer would outlive this hour.
  clock.Advance(1h);
  EXPECT_EQ(book->Addrs(TestID(1)).size(), 0u);

  // The twelve have expired, but with a 100 h interval none has been collected, so the book is
  // still full. Connected addresses are admitted regardless.
  book->AddAddrs(q, Ports(0, 2), TTLConnected);
  EXPECT_EQ(book->Addrs(q).size(), 2u);
  // Lowering a connected address while full removes it.
  book->SetAddrs(q, Ports(0, 1), 1h);
  // SetAddrs has already removed port 0, and this removes port 1, so both ways of lowering a TTL
  // are covered.
  book->UpdateAddrs(q, TTLConnected, 1h);
  EXPECT_TRUE(book->Addrs(q).empty());
}

// ---- signed peer records ----

struct Signer {
  // Each Signer is a new peer. The key pair must be declared before the ID, whose initializer
  // reads its public key.
  crypto::KeyPair kp = crypto::GenerateEd25519Key().value();
  peer::ID id = peer::IDFromPublicKey(*kp.pub).value();

  // `claimed` puts another peer's ID into the record while the signature still comes from this
  // key, producing a genuine envelope with a false claim.
  record::EnvelopePtr Sign(std::vector<Multiaddr> addrs, uint64_t seq, const peer::ID* claimed = nullptr) const {
    peer::PeerRecord rec;
    rec.PeerID = claimed ? *claimed : id;
    rec.Addrs = std::move(addrs);
    rec.Seq = seq;
    return record::Seal(rec, *kp.priv).value();
  }
};

TEST_F(AddrBookLimitsTest, PeerRecordsBySequenceAndLimit) {
  Signer s;
  auto env1 = s.Sign({a1}, 5);
  EXPECT_TRUE(book->ConsumePeerRecord(env1, 1h).value());
  EXPECT_EQ(Texts(book->Addrs(s.id)), Texts({a1}));

  auto same_seq = s.Sign({a2}, 5);
  // An equal sequence number is enough to replace the stored record: 5 follows 5 here, while 4 is
  // turned away below.
  EXPECT_TRUE(book->ConsumePeerRecord(same_seq, 1h).value());
  EXPECT_EQ(book->GetPeerRecord(s.id), same_seq);
  EXPECT_EQ(Texts(book->Addrs(s.id)), Texts({a1, a2})) << "old addresses stay";

  auto older = book->ConsumePeerRecord(s.Sign({MA("/ip4/9.9.9.9/tcp/9")}, 4), 1h);
  ASSERT_TRUE(older.ok());
  // An outdated record is an ordinary outcome, reported as false. Errors are kept for mismatched
  // keys and a full record table.
  EXPECT_FALSE(*older);
  EXPECT_EQ(book->GetPeerRecord(s.id), same_seq);

  // Signed by one key, naming another peer.
  Signer t;
  auto mismatch = book->ConsumePeerRecord(s.Sign({a1}, 1, &t.id), 1h);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(), "signing key does not match PeerID in PeerRecord");

  // TTL 0: accepted, but no address means no record.
  EXPECT_TRUE(book->ConsumePeerRecord(t.Sign({a1}, 1), 0s).value());
  EXPECT_EQ(book->GetPeerRecord(t.id), nullptr);

  EXPECT_TRUE(book->ConsumePeerRecord(t.Sign({a1}, 1), 1h).value());
  // The records of s and t fill the limit of 2, so a third peer is refused with an error.
  auto third = book->ConsumePeerRecord(Signer().Sign({a1}, 1), 1h);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Message(), "too many signed peer records");

  // Gone with the addresses, before any collection.
  clock.Advance(1h);
  EXPECT_EQ(book->GetPeerRecord(s.id), nullptr);
  EXPECT_TRUE(book->ConsumePeerRecord(s.Sign({a1}, 6), 1h).value());
  book->ClearAddrs(s.id);
  EXPECT_EQ(book->GetPeerRecord(s.id), nullptr);
}

TEST_F(AddrBookTest, ForgedPeerRecordIsRefused) {
  Signer s;
  Bytes wire = s.Sign({a1}, 1)->Marshal().value();
  // The same envelope with its last signature byte changed, decoded without checks.
  wire.back() ^= 0x01;
  // Decoding must succeed for the altered bytes, otherwise the test would never reach the check
  // made by ConsumePeerRecord.
  auto forged = record::UnmarshalEnvelope(wire).value();
  auto got = book->ConsumePeerRecord(forged, 1h);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to validate envelope: invalid signature or incorrect domain");
  // The cause stays recognizable beneath the added text, so callers can test for the kind of error
  // instead of its wording.
  EXPECT_TRUE(vantle::util::Is(got.error(), record::ErrInvalidSignature));
  EXPECT_TRUE(book->PeersWithAddrs().empty());

  // The untouched bytes, equally unverified on arrival, are taken.
  wire.back() ^= 0x01;
  EXPECT_TRUE(book->ConsumePeerRecord(record::UnmarshalEnvelope(wire).value(), 1h).value());
  EXPECT_EQ(Texts(book->Addrs(s.id)), Texts({a1}));
}

// ---- address streams ----

std::vector<std::string> Drain(AddrChan& ch) {
  // Takes what is queued without waiting and stops at the first empty read. It also works on a
  // closed stream, whose queued addresses remain readable.
  std::vector<std::string> out;
  while (auto a = ch.TryRecv()) out.push_back(a->String());
  return out;
}

TEST(AddrList, SnapshotOrder) {
  std::vector<Multiaddr> addrs = {
      MA("/ip4/1.2.3.4/tcp/1"),          MA("/ip4/127.0.0.1/tcp/5"),  MA("/ip4/1.2.3.4/udp/1/quic-v1"),
      MA("/ip4/5.6.7.8/tcp/1"),          MA("/ip4/127.0.0.1/udp/5/quic-v1"), MA("/ip4/1.2.3.4/tcp/1/ws"),
  };
  SortAddrList(addrs);
  auto t = Texts(addrs, false);
  EXPECT_EQ(t[0], "/ip4/127.0.0.1/udp/5/quic-v1");
  EXPECT_EQ(t[1], "/ip4/127.0.0.1/tcp/5");
  // Non-TCP addresses among themselves have no defined order.
  std::vector<std::string> middle(t.begin() + 2, t.begin() + 4);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/ws", "/ip4/1.2.3.4/udp/1/quic-v1"}));
  EXPECT_EQ(t[4], "/ip4/5.6.7.8/tcp/1");
  EXPECT_EQ(t[5], "/ip4/1.2.3.4/tcp/1");
}

TEST_F(AddrBookTest, StreamGivesSnapshotThenNewAddressesOnceEach) {
  book->AddAddrs(p, std::vector{MA("/ip4/5.6.7.8/tcp/1"), MA("/ip4/1.2.3.4/udp/1/quic-v1")}, 1h);
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  auto ch = book->AddrStream(ctx, p);
  book->AddAddr(p, a1, 1h);
  book->AddAddr(p, a1, 2h);     // known: not announced
  book->SetAddr(p, a2, 1h);     // new: announced
  book->SetAddr(p, a2, 30min);  // announced by SetAddrs, but already sent
  auto got = Drain(*ch);
  // The snapshot comes first in SortAddrList order, UDP before TCP although added the other way
  // round. Then come a1 and a2 in order of arrival, once each despite the repeated calls.
  std::vector<std::string> want = {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/5.6.7.8/tcp/1", a1.String(), a2.String()};
  EXPECT_EQ(got, want);

  cancel();
  // Cancelling closes the stream before cancel() returns, so the address added next cannot reach
  // it.
  EXPECT_TRUE(ch->Closed());
  book->AddAddr(p, MA("/ip4/9.9.9.9/tcp/9"), 1h);
  EXPECT_FALSE(ch->Recv(vantle::util::testutil::Soon()).ok());
}

TEST_F(AddrBookTest, StreamOfUnknownPeerWaitsForTheFirstAddress) {
  auto ch = book->AddrStream(nullptr, p);
  EXPECT_FALSE(ch->TryRecv());
  book->AddAddr(p, a1, 1h);
  auto got = ch->Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a1);
}

TEST_F(AddrBookLimitsTest, StreamThatFallsBehindIsClosed) {
  vantle::util::ScopedLogCapture logs;
  book->AddAddr(p, a1, TTLConnected);
  auto slow = book->AddrStream(nullptr, p);
  auto reader = book->AddrStream(nullptr, p);
  // Snapshot of 1 plus the cap of 4; the reader keeps up, the slow one does not.
  std::vector<std::string> read = Drain(*reader);
  // The unread stream holds its snapshot of 1 and takes ports 0 to 3, which makes 5. Port 4
  // overflows it and closes it. The drained one sees 1 + 6 = 7. The addresses are connected so
  // that the per-peer cap of 4 evicts none of them.
  for (int i = 0; i < 6; ++i) {
    book->AddAddr(p, Ports(i, 1)[0], TTLConnected);
    auto more = Drain(*reader);
    read.insert(read.end(), more.begin(), more.end());
  }
  EXPECT_EQ(read.size(), 7u);
  EXPECT_FALSE(reader->Closed());
  EXPECT_TRUE(slow->Closed());
  EXPECT_EQ(Drain(*slow).size(), 5u) << "what was queued stays readable";
  EXPECT_TRUE(logs.Find("unread addresses; closing it"));
}

TEST_F(AddrBookTest, CloseStopsCollectionButBookStaysUsable) {
  book->AddAddr(p, a1, 10s);
  ASSERT_TRUE(book->Close().ok());
  ASSERT_TRUE(book->Close().ok());
  clock.Advance(2min);
  EXPECT_TRUE(book->Addrs(p).empty());
  // The expired address is hidden from Addrs but still counted, which shows that no collection ran
  // in those two minutes.
  EXPECT_EQ(book->NumUnconnectedAddrs(), 1u);
  book->AddAddr(p, a2, 1h);
  EXPECT_EQ(book->Addrs(p).size(), 1u);
}

// Writers, streams and collections at once: the tables, the heaps and the
// subscriptions stay consistent (the sanitizers watch the memory).
TEST_F(AddrBookLimitsTest, ConcurrentUseStaysConsistent) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    // `w` is copied because the loop changes it while threads run. The rest is captured by
    // reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const peer::ID q = TestID(static_cast<uint32_t>(i % 5));
        // Ports run only from 0 to 8 over five peers, so the writers keep hitting the same
        // entries.
        auto addrs = Ports(i % 7, 3);
        // Adding w shifts the phase, so at equal i the writers perform different operations.
        switch ((i + w) % 4) {
          case 0: book->AddAddrs(q, addrs, std::chrono::seconds(1 + i % 90)); break;
          case 1: book->SetAddrs(q, addrs, i % 3 ? TTLConnected : 30s); break;
          case 2: book->UpdateAddrs(q, TTLConnected, 20s); break;
          // i % 12 == 3 implies i % 4 == 3, so only the writer with w = 0 gets here: 25 clears in
          // its 300 rounds, rare enough for the tables to fill in between.
          case 3: if (i % 12 == 3) book->ClearAddrs(q); break;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Subscribing, draining and cancelling in a loop makes subscriptions come and go while the
      // writers broadcast.
      auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
      auto ch = book->AddrStream(ctx, TestID(1));
      while (ch->TryRecv()) {
      }
      cancel();
      EXPECT_TRUE(ch->Closed());
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) book->GC();
  });
  // The writers end by themselves and are joined first, keeping streams and collections busy
  // throughout. `stop` must be set before the other two are joined, or they would loop forever.
  for (int i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  // A call that finds 9 may add 3 and reach 12; one that finds 10 adds nothing.
  EXPECT_LE(book->NumUnconnectedAddrs(), 12u) << "10, passed by one call of 3 at most";
  // Two minutes outlast the longest finite TTL used above, 90 s, and the 100 h interval makes the
  // explicit GC necessary. What remains is connected and must be an intact address from Ports.
  clock.Advance(2min);
  book->GC();
  for (uint32_t n = 0; n < 5; ++n) {
    for (const auto& a : book->Addrs(TestID(n))) EXPECT_TRUE(a.String().starts_with("/ip4/10.0.0.1/tcp/"));
  }
}

}  // namespace
}  // namespace p2p::peerstore
