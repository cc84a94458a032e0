/*
 * Exercises both directions of connection ID handling: connIDGenerator, which issues IDs to the
 * peer, and connIDManager, which uses the IDs the peer issued. A fixture for each builds the
 * object with callbacks that record into sets and vectors, so a test drives the public methods and
 * then compares what was recorded, often including its order. The generator's random draws are
 * replaced by scripted or counted IDs, and the manager's IDs and tokens are derived from the
 * sequence number, so expected values can be written down directly. Steps within a test build on
 * the state left by earlier ones, so they cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "quic/conn/test_printers.h"

#include <deque>
#include <set>

#include "quic/conn/conn_id_generator.h"
#include "quic/conn/conn_id_manager.h"
#include "quic/conn/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::StatelessResetToken;
using qerr::TransportErrorCode;

ConnectionID cid(std::initializer_list<uint8_t> b) { return protocol::ParseConnectionID(std::vector<uint8_t>(b)); }

// Success and an error that is not a TransportError both map to NoError, so NoError by itself does
// not prove that the call succeeded.
TransportErrorCode codeOf(const vantle::util::Status& s) {
  auto* te = s.ok() ? nullptr : s.error().As<qerr::TransportError>();
  return te ? te->ErrorCode : TransportErrorCode::NoError;
}

// IDs 0x10, 0x11, ... of the configured length, or scripted ones first.
class scriptedGenerator final : public protocol::ConnectionIDGenerator {
 public:
  explicit scriptedGenerator(int len) : len_(len) {}
  vantle::util::Result<ConnectionID> GenerateConnectionID() override {
    // Scripted IDs go first and do not advance next_, so the first ID after a script of any length
    // still starts with 0x10.
    if (!script.empty()) {
      ConnectionID id = script.front();
      script.pop_front();
      return id;
    }
    // Byte 0 is written unconditionally, so the configured length must be at least 1 whenever an
    // unscripted ID is drawn. The 8-bit counter yields 256 different IDs before it repeats.
    std::vector<uint8_t> b(static_cast<size_t>(len_), 0);
    b[0] = next_++;
    return protocol::ParseConnectionID(b);
  }
  int ConnectionIDLen() const override { return len_; }
  std::deque<ConnectionID> script;

 private:
  int len_;
  uint8_t next_ = 0x10;
};

// std::set needs an ordering, which is taken from the text form; two IDs with the same text count
// as one element.
struct cidLess {
  bool operator()(const ConnectionID& a, const ConnectionID& b) const { return a.String() < b.String(); }
};

// What the generator did to the routing table and the control-frame queue.
struct generatorFixture {
  explicit generatorFixture(int len = 4, bool server = false)
      : gen(std::make_shared<scriptedGenerator>(len)),
        resetter(newStatelessResetter(StatelessResetKey{1, 2, 3})),
        g(initialID, server ? std::optional<ConnectionID>(clientDestID) : std::nullopt, resetter, hooks(), gen) {}

  connIDGeneratorHooks hooks() {
    connIDGeneratorHooks h;
    // Returns false for an ID in taken or one registered earlier, which the generator sees as a
    // collision. The taken test comes first, so a refused ID never enters routed.
    h.addConnectionID = [this](const ConnectionID& id) { return taken.count(id) == 0 && routed.insert(id).second; };
    // Removal is recorded but routed keeps the ID, so drawing it again would still be a collision.
    h.removeConnectionID = [this](const ConnectionID& id) { removed.push_back(id); };
    h.retireConnectionID = [this](const ConnectionID& id) { retired.push_back(id); };
    // The spans only view the caller's storage, so their contents are copied out. assign drops the
    // result of an earlier call, which lets a test close twice and look at the second call alone.
    // The packet argument is ignored, so tests may pass nullptr.
    h.replaceWithClosed = [this](std::span<const ConnectionID> ids, std::shared_ptr<const std::vector<uint8_t>>,
                                 std::span<const ConnectionID> old) {
      replaced.assign(ids.begin(), ids.end());
      replacedRetired.assign(old.begin(), old.end());
    };
    // std::get throws when the frame is of another kind, so queueing anything but
    // NEW_CONNECTION_ID fails the test.
    h.queueControlFrame = [this](wire::Frame f) { frames.push_back(std::get<wire::NewConnectionIDFrame>(f)); };
    return h;
  }

  const ConnectionID initialID = cid({0xaa, 0xaa, 0xaa, 0xaa});
  const ConnectionID clientDestID = cid({0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0});
  std::set<ConnectionID, cidLess> taken, routed;
  std::vector<ConnectionID> removed, retired, replaced, replacedRetired;
  std::vector<wire::NewConnectionIDFrame> frames;
  std::shared_ptr<scriptedGenerator> gen;
  std::shared_ptr<statelessResetter> resetter;
  // Declared last because members are constructed in declaration order: the constructor is given
  // the IDs, gen, the resetter and hooks that write to the containers above, so all of those must
  // exist first.
  connIDGenerator g;
};

// The peer's limit counts the initial ID, sequence number 0, so a limit of 4 leaves room for 3 new
// ones. Limits 0 and 1 both give none, and 100 is capped at 5 new IDs, 6 with the first.
TEST(ConnIDGeneratorTest, IssuesUpToTheLimit) {
  struct Row {
    uint64_t limit;
    size_t issued;
  };
  for (Row r : {Row{0, 0}, Row{1, 0}, Row{2, 1}, Row{4, 3}, Row{100, 5}}) {
    generatorFixture f;
    ASSERT_TRUE(f.g.SetMaxActiveConnIDs(r.limit).ok());
    EXPECT_EQ(f.frames.size(), r.issued) << "limit " << r.limit;
    for (size_t i = 0; i < f.frames.size(); ++i) {
      EXPECT_EQ(f.frames[i].SequenceNumber, i + 1);
      EXPECT_EQ(f.frames[i].RetirePriorTo, 0u);
      EXPECT_TRUE(f.routed.count(f.frames[i].ConnectionID)) << "registered before it is announced";
      EXPECT_EQ(f.frames[i].StatelessResetToken, f.resetter->GetStatelessResetToken(f.frames[i].ConnectionID));
    }
  }
  generatorFixture zero(0);
  ASSERT_TRUE(zero.g.SetMaxActiveConnIDs(100).ok());
  EXPECT_TRUE(zero.frames.empty()) << "zero-length IDs: nothing to issue";
}

TEST(ConnIDGeneratorTest, Retire) {
  generatorFixture f;
  ASSERT_TRUE(f.g.SetMaxActiveConnIDs(4).ok());  // sequence numbers 1..3
  // Issued numbers start at 1, so index 2 holds sequence number 3.
  const ConnectionID id3 = f.frames[2].ConnectionID;

  auto never = f.g.Retire(7, f.initialID);
  EXPECT_EQ(codeOf(never), TransportErrorCode::ProtocolViolation);
  EXPECT_NE(never.error().Message().find("retired connection ID 7 (highest issued: 3)"), std::string::npos);

  // The second argument is the destination ID of the packet that carried the retirement. A peer
  // may not retire the very ID it is addressing, so 3 is refused here and accepted below, where
  // the packet uses the initial ID.
  auto own = f.g.Retire(3, id3);
  EXPECT_EQ(codeOf(own), TransportErrorCode::ProtocolViolation);
  EXPECT_NE(own.error().Message().find(fmt::format(
                "retired connection ID 3 ({}), which was used as the Destination Connection ID on this packet", id3)),
            std::string::npos);

  ASSERT_TRUE(f.g.Retire(3, f.initialID).ok());
  EXPECT_EQ(f.retired, std::vector<ConnectionID>{id3});
  ASSERT_EQ(f.frames.size(), 4u);
  EXPECT_EQ(f.frames[3].SequenceNumber, 4u) << "a replacement with the next sequence number";

  ASSERT_TRUE(f.g.Retire(3, f.initialID).ok()) << "a repeated retirement is ignored";
  EXPECT_EQ(f.frames.size(), 4u);

  // The packet has to name another ID this time, since sequence number 0 is the initial ID itself.
  ASSERT_TRUE(f.g.Retire(0, f.frames[0].ConnectionID).ok());
  EXPECT_EQ(f.retired.back(), f.initialID);
  EXPECT_EQ(f.frames.size(), 4u) << "the first ID is not replaced";
}

// A draw refused by the addConnectionID hook must be repeated without announcing anything, and the
// number of repeats is bounded.
TEST(ConnIDGeneratorTest, CollisionDrawsAgain) {
  generatorFixture f;
  const ConnectionID a = cid({1, 1, 1, 1}), b = cid({2, 2, 2, 2}), c = cid({3, 3, 3, 3}), d = cid({4, 4, 4, 4});
  f.taken = {a, b};
  f.gen->script = {a, b, c};
  ASSERT_TRUE(f.g.SetMaxActiveConnIDs(2).ok());
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0].ConnectionID, c) << "the third draw was free";

  f.taken = {a, b, c, d};
  f.gen->script = {a, b, c, d};
  // The script holds exactly four IDs. A fifth draw would have returned the free ID that starts
  // with 0x10 and succeeded, so the failure also shows that the generator gives up after four at
  // the latest.
  auto s = f.g.SetMaxActiveConnIDs(3);
  ASSERT_FALSE(s.ok()) << "four draws all taken";
  EXPECT_EQ(f.frames.size(), 1u);
  f.taken.clear();
  // Asking for the same limit again issues the ID that the failed call still owed.
  ASSERT_TRUE(f.g.SetMaxActiveConnIDs(3).ok());
  EXPECT_EQ(f.frames.back().SequenceNumber, 2u) << "the failure used no sequence number";
}

// Follows a server's IDs through closing, handshake completion and removal. With a limit of 2
// there are three to replace: the client's first destination ID, the initial ID and sequence
// number 1.
TEST(ConnIDGeneratorTest, ServerEndOfLife) {
  generatorFixture f(4, /*server=*/true);
  ASSERT_TRUE(f.g.SetMaxActiveConnIDs(2).ok());
  f.g.ReplaceWithClosed(nullptr);
  ASSERT_EQ(f.replaced.size(), 3u);
  EXPECT_EQ(f.replaced.front(), f.clientDestID) << "the client's first destination ID leads the list";

  EXPECT_TRUE(f.replacedRetired.empty());

  // Completing the handshake retires the client's ID, so RemoveAll is left with the initial ID and
  // sequence number 1.
  f.g.SetHandshakeComplete();
  EXPECT_EQ(f.retired, std::vector<ConnectionID>{f.clientDestID});
  f.g.RemoveAll();
  EXPECT_EQ(f.removed.size(), 2u) << "the retired client ID is no longer removed";
  // Retired IDs still route here for a while: closing hands them over too, and a peer
  // that retires IDs without end leaves only the last few in the list.
  for (uint64_t seq = 1; seq <= 12; ++seq) ASSERT_TRUE(f.g.Retire(seq, f.initialID).ok()) << seq;
  f.g.ReplaceWithClosed(nullptr);
  // Thirteen IDs have been retired by now, the client's and 1 to 12, but only the 8 most recent
  // are handed over.
  ASSERT_EQ(f.replacedRetired.size(), 8u);
  EXPECT_EQ(f.replacedRetired.back(), f.retired.back());
  // Retiring n issues n + 1, which is why the loop always finds its next number outstanding. After
  // 12 the active IDs are the initial one and 13.
  EXPECT_EQ(f.replaced.size(), 2u) << "the active IDs are unchanged";
}

// ---- connIDManager ----

ConnectionID peerID(uint64_t seq) { return cid({0xee, static_cast<uint8_t>(seq), 0xee, 0xee}); }
// Byte 0 tells sequence numbers up to 255 apart, and the fixed last byte keeps tokenOf(0)
// different from a zero-initialised token.
StatelessResetToken tokenOf(uint64_t seq) {
  StatelessResetToken t{};
  t[0] = static_cast<uint8_t>(seq);
  t[15] = 0x77;
  return t;
}

// tokens stands in for the routing table and shows what is registered at the moment, while retired
// keeps the sequence numbers in the order their frames were queued.
struct managerFixture {
  explicit managerFixture(ConnectionID initial = peerID(0))
      : m(
            initial, [this](const StatelessResetToken& t) { tokens.insert(t); },
            [this](const StatelessResetToken& t) { tokens.erase(t); },
            [this](wire::Frame f) { retired.push_back(std::get<wire::RetireConnectionIDFrame>(f).SequenceNumber); }) {}

  // ID and token follow from seq, so adding the same number twice is an exact duplicate, not a
  // conflict.
  vantle::util::Status add(uint64_t seq, uint64_t retirePriorTo = 0) {
    wire::NewConnectionIDFrame f;
    f.SequenceNumber = seq;
    f.RetirePriorTo = retirePriorTo;
    f.ConnectionID = peerID(seq);
    f.StatelessResetToken = tokenOf(seq);
    return m.Add(f);
  }

  std::set<StatelessResetToken> tokens;
  std::vector<uint64_t> retired;
  // Declared after the containers its callbacks write to, so that they are constructed before it.
  connIDManager m;
};

// Runs each table row on a fresh manager, checking the ID in use at every Get and the exact order
// of retirements at the end.
TEST(ConnIDManagerTest, Scenarios) {
  enum Op { NewID, Complete, Sent, Get };
  struct Step {
    Op op;
    uint64_t a = 0, b = 0;  // NewID: seq, retire prior to; Sent: packets; Get: expected seq
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> retired;
    TransportErrorCode lastError = TransportErrorCode::NoError;  // of the last step
  };
  // In the row with NewID 5, 3 the active ID is 0 and 1, 2 and 4 are queued. Retiring everything
  // below 3 first drops the queued 1 and 2, then moves the active ID from 0 to 4, hence the order
  // 1, 2, 0. In the first row the second 2 is absorbed as a duplicate and the switch takes the
  // lowest spare, 2, although 3 arrived first.
  const Scenario scenarios[] = {
      {"out of order IDs are queued in order",
       {{NewID, 3}, {NewID, 2}, {NewID, 2}, {Complete}, {Get, 2}},
       {0}},
      {"no switch before the handshake completes",
       {{NewID, 1}, {Sent, 20000}, {Get, 0}},
       {}},
      {"an ID older than the active one is retired at once",
       {{NewID, 2}, {Complete}, {Get, 2}, {NewID, 1}, {Get, 2}},
       {0, 1}},
      {"retire prior to passing the active ID switches at once",
       {{NewID, 1}, {NewID, 2}, {NewID, 4}, {NewID, 5, 3}, {Get, 4}},
       {1, 2, 0}},
      {"a fourth spare ID exceeds the limit",
       {{NewID, 1}, {NewID, 2}, {NewID, 3}, {NewID, 4}},
       {},
       TransportErrorCode::ConnectionIDLimitError},
      {"later switches need two spares",
       {{NewID, 1}, {Complete}, {Get, 1}, {NewID, 2}, {Sent, 20000}, {Get, 1}, {NewID, 3}, {Get, 2}},
       {0, 1}},
      {"the periodic switch comes after 5000 to 14999 packets",
       {{NewID, 1}, {NewID, 2}, {NewID, 3}, {Complete}, {Get, 1}, {Sent, 4999}, {Get, 1}, {Sent, 10000}, {Get, 2}},
       {0, 1}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    managerFixture f;
    vantle::util::Status last;
    for (const Step& s : sc.steps) {
      switch (s.op) {
        case NewID:
          last = f.add(s.a, s.b);
          break;
        case Complete:
          f.m.SetHandshakeComplete();
          break;
        case Sent:
          // The switch threshold is random, so the counts sit at the edges of its range: 4999 is
          // below any threshold, 4999 + 10000 = 14999 reaches the highest one, and 20000 is past
          // them all.
          for (uint64_t i = 0; i < s.a; ++i) f.m.SentPacket();
          break;
        case Get:
          EXPECT_EQ(f.m.Get(), peerID(s.a));
          // Sequence number 0 has no token in these scenarios, because SetStatelessResetToken is
          // not called.
          if (s.a != 0) {
            EXPECT_EQ(f.tokens, std::set<StatelessResetToken>{tokenOf(s.a)}) << "the active token only";
          }
          break;
      }
    }
    EXPECT_EQ(codeOf(last), sc.lastError);
    EXPECT_EQ(f.retired, sc.retired);
  }
}

// Repeating a queued sequence number is accepted only with the same ID and token. The first frame
// differs just in the ID and the second just in the token, so each comparison is tested on its
// own.
TEST(ConnIDManagerTest, Conflicts) {
  managerFixture f;
  ASSERT_TRUE(f.add(2).ok());
  wire::NewConnectionIDFrame other;
  other.SequenceNumber = 2;
  other.ConnectionID = peerID(9);
  other.StatelessResetToken = tokenOf(2);
  auto s = f.m.Add(other);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "received conflicting connection IDs for sequence number 2");
  other.ConnectionID = peerID(2);
  other.StatelessResetToken = tokenOf(9);
  s = f.m.Add(other);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "received conflicting stateless reset tokens for sequence number 2");

  managerFixture zero{ConnectionID()};
  s = zero.add(1);
  EXPECT_EQ(codeOf(s), TransportErrorCode::ProtocolViolation);
  EXPECT_NE(s.error().Message().find("received NEW_CONNECTION_ID frame but zero-length connection IDs are in use"),
            std::string::npos);
  // Matches only an engaged optional holding the empty ID, which differs from the empty optional
  // returned when no spare is queued.
  EXPECT_EQ(zero.m.GetConnIDForPath(1), ConnectionID()) << "paths share the zero-length ID";
}

// One manager goes through its whole life here: first token, loans to paths, a forced switch and
// Close.
TEST(ConnIDManagerTest, PathProbingAndClose) {
  managerFixture f;
  f.m.SetStatelessResetToken(tokenOf(0));
  EXPECT_EQ(f.tokens, std::set<StatelessResetToken>{tokenOf(0)});
  EXPECT_FALSE(f.m.GetConnIDForPath(1).has_value()) << "no spare ID";
  ASSERT_TRUE(f.add(1).ok());
  ASSERT_TRUE(f.add(2).ok());
  // The loan takes the lowest spare, 1, out of the queue and leaves 2 for the next switch.
  EXPECT_EQ(f.m.GetConnIDForPath(1), peerID(1));
  EXPECT_EQ(f.m.GetConnIDForPath(1), peerID(1)) << "the same loan again";
  EXPECT_EQ(f.tokens, std::set<StatelessResetToken>{tokenOf(0)}) << "a lent ID's token is not registered";

  // Retire prior to 2 ends the loan of 1 and passes the active ID 0.
  ASSERT_TRUE(f.add(3, 2).ok());
  // The loan of 1 is retired before the active ID 0 is replaced by 2. That leaves 3 as the spare
  // that path 7 borrows next.
  EXPECT_EQ(f.retired, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(f.m.Get(), peerID(2));
  EXPECT_EQ(f.tokens, std::set<StatelessResetToken>{tokenOf(2)});
  EXPECT_EQ(f.m.GetConnIDForPath(7), peerID(3));
  f.m.RetireConnIDForPath(7);
  EXPECT_EQ(f.retired, (std::vector<uint64_t>{1, 0, 3}));
  // The active ID is now 2, so first-ID operations stop the process. EXPECT_DEATH runs the
  // statement in a child process, and the manager here stays usable for Close.
  EXPECT_DEATH(f.m.SetStatelessResetToken(tokenOf(9)), "expected first connection ID to have sequence number 0");

  f.m.Close();
  EXPECT_TRUE(f.tokens.empty());
  EXPECT_DEATH(f.m.Get(), "connection ID manager is closed");
}

}  // namespace
}  // namespace quic
