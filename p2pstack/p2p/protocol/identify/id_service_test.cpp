// The identify service between real hosts (memory transport, and QUIC on loopback):
// the exchange and what lands in the peer store, pushes, the reader on raw streams,
// the consumption rules with crafted messages, the upkeep after a disconnection, and
// the metrics.
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <any>
#include <thread>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/multiformats/varint.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/identify/id_service_impl.h"
#include "p2pstack/p2p/protocol/identify/metrics.h"
#include "p2pstack/p2p/protocol/identify/pb/identify.pb.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::identify::service_test {
namespace {

namespace util = vantle::util;
using basichost::testing::Kind;
using basichost::testing::Node;
using basichost::testing::NodeOptions;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

// Drives the service through its public calls and through steps exposed by its record, checking
// the results in the peer store, on the event bus and in captured logs. The fixture builds nodes
// on one shared memory network and hands them out only once their snapshots are stable, so that a
// later push can be put down to the test's own change. Tests of the exchange and of pushes connect
// two or three such nodes; consumption tests feed crafted messages and fake connections to a
// single node; the metrics test uses tracers alone. Subscriptions must be opened before the action
// whose events they await. Waits are bounded by the test deadline helpers.
util::ContextPtr Ctx() { return util::WithTimeout(nullptr, util::testutil::kSoonAfter).first; }

Multiaddr M(const std::string& s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

bool Contains(const std::vector<Multiaddr>& v, const Multiaddr& m) { return std::find(v.begin(), v.end(), m) != v.end(); }
bool Contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Gives the consumption and disconnection steps a connection with chosen identities and addresses,
// with no transport behind it and no entry in the node's swarm. The key may be null where a test
// does not reach for it.
std::shared_ptr<p2p::testing::FakeConn> FakeConnTo(const std::string& id, const peer::ID& local, const peer::ID& remote,
                                                  crypto::PubKeyPtr key, const Multiaddr& localAddr,
                                                  const Multiaddr& remoteAddr) {
  p2p::testing::FakeConnParams prm;
  prm.id = id;
  prm.local_peer = local;
  prm.remote_peer = remote;
  prm.remote_key = std::move(key);
  prm.local_addr = localAddr;
  prm.remote_addr = remoteAddr;
  return p2p::testing::FakeConn::New(prm);
}

using vantle::util::testutil::Eventually;

// Subscribe before triggering the event: the buffer of 64 keeps what is emitted until Next gets to
// it. A failed subscription marks the test as failed and yields null.
template <class T>
std::unique_ptr<event::Subscription> Sub(Node& n) {
  auto s = n.bus->Subscribe({event::TypeOf<T>()}, {eventbus::BufSize(64)});
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

// The next event of the subscription for which `pred` holds.
template <class T, class F>
std::optional<T> Next(event::Subscription& s, F pred) {
  // Events that do not match are consumed and lost to later calls on the same subscription. Soon()
  // is taken anew on each turn, so the limit applies to the wait for one event, not to the whole
  // search; a closed or silent subscription ends it with nullopt.
  for (;;) {
    auto v = s.Out().Recv(util::testutil::Soon());
    if (!v.ok()) return std::nullopt;
    auto e = std::any_cast<T>(*v);
    if (pred(e)) return e;
  }
}

// One message with its length prefix, as the service's reader expects it on a stream; frames
// appended to each other make a stream of several messages.
std::string Frame(const ::identify::pb::Identify& m) {
  auto f = msgio::EncodeDelimited(m);
  return std::string(f.begin(), f.end());
}

// A view, not a copy: the string must outlive its use. A temporary passed within the same Write
// call does, since it lives until the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class IdentifyTest : public ::testing::Test {
 protected:
  Node& Make(NodeOptions o = {}) {
    // Nodes of one test share this network, which is how memory nodes find each other; a network
    // passed in the options is overwritten.
    o.memory = net_;
    auto n = basichost::testing::NewNode(std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().Message();
    EXPECT_TRUE((*n)->Listen().ok());
    nodes_.push_back(std::move(*n));
    // The reference stays valid while more nodes are made: the vector may move its pointers, but
    // the nodes themselves stay where they are.
    Node& made = *nodes_.back();
    // A node publishes its listen addresses and signs its record after it started: a
    // peer connected before that would get the change as a push, at a time no test
    // expects one.
    if (o.start) {
      // Skipped for a node that is not started, since its first snapshot is taken only by Start
      // and this wait would run out.
      EXPECT_TRUE(Eventually([&] { return Settled(made); })) << "the node's snapshot never settled";
    }
    return made;
  }
  // The snapshot holds the node's record, listen addresses and handlers.
  static bool Settled(Node& n) {
    // The snapshot is a copy taken under its lock, while the host's addresses and handlers are
    // read afterwards. A change in between makes the comparison false, and the caller simply polls
    // again.
    const auto snap = Ids(n).currentSnapshot();
    auto addrs = n.host->Addrs();
    // The snapshot keeps its addresses and protocols in ascending order and the host promises no
    // order here, so both lists are sorted before they are compared.
    std::sort(addrs.begin(), addrs.end());
    auto protos = n.host->Mux()->Protocols();
    std::sort(protos.begin(), protos.end());
    return snap.record && !snap.addrs.empty() && snap.addrs == addrs &&
           std::vector<std::string>(protos.begin(), protos.end()) == snap.protocols;
  }
  // The cast opens the record's steps, such as currentSnapshot and entryState, to the tests. The
  // shared pointer is a temporary, so the reference is good only as long as the host keeps its
  // service.
  static idService& Ids(Node& n) { return *std::dynamic_pointer_cast<idService>(n.host->IDService()); }
  // Connects and waits for both identifications: `from`'s, which Connect waits for,
  // and `to`'s of `from`, which would otherwise still be running when a test looks.
  static void Connect(Node& from, Node& to) {
    // ASSERT macros return from the enclosing function, which is why this one is void. A failure
    // here ends Connect but not the calling test, which goes on with the failure recorded.
    auto st = from.host->Connect(Ctx(), to.Info());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(Eventually([&] {
      // The accepting side may not list the connection yet when the dialer's Connect returns,
      // hence the null check inside the poll. IdentifyWait is harmless to repeat: it starts
      // identify at most once per connection and hands back the same signal, which also closes
      // after a failure.
      auto c = ConnTo(to, from);
      return c && Ids(to).IdentifyWait(c)->Closed();
    }));
  }
  static std::shared_ptr<network::Conn> ConnTo(Node& from, Node& to) {
    auto cs = from.swarm->ConnsToPeer(to.id);
    return cs.empty() ? nullptr : cs[0];
  }
  // The "<absent>" marker keeps a missing value apart from a stored empty string, a difference
  // that the version checks further down depend on.
  static std::string Meta(Node& n, const peer::ID& p, const std::string& key) {
    auto v = n.ps->Get(p, key);
    return v.ok() ? std::any_cast<std::string>(*v) : "<absent>";
  }

  // Declared before nodes_ because members are destroyed in reverse order: the nodes go first,
  // while the network they use still exists.
  std::shared_ptr<p2p::testing::MemoryNetwork> net_ = p2p::testing::MemoryNetwork::New();
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ---- The exchange ----

TEST_F(IdentifyTest, TwoHostsOverQUICLearnEachOtherAndNewStreamWaitsForIt) {
  NodeOptions o;
  o.kind = Kind::QUIC;
  o.host.ProtocolVersion = "vantle/7";
  Node& a = Make(o);
  Node& b = Make(o);
  a.host->SetStreamHandler("/echo/1.0.0", [](std::shared_ptr<network::Stream> s) { (void)s->Close(); });
  auto completed = Sub<event::EvtPeerIdentificationCompleted>(b);

  // Only B learns an address, so the connection can come only from B's dial inside NewStream; A
  // has to learn everything about B from identify.
  b.ps->AddAddrs(a.id, a.swarm->ListenAddresses(), peerstore::TempAddrTTL);
  const std::string echo[] = {"/echo/1.0.0"};
  auto s = b.host->NewStream(Ctx(), a.id, echo);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (void)(*s)->Reset();

  // NewStream returned only after B had consumed A's message.
  auto protos = b.ps->GetProtocols(a.id);
  ASSERT_TRUE(protos.ok());
  for (const auto& p : std::vector<std::string>{"/echo/1.0.0", std::string(ID), std::string(IDPush)}) {
    EXPECT_TRUE(Contains(*protos, p)) << p;
  }
  auto evt = Next<event::EvtPeerIdentificationCompleted>(*completed, [&](auto& e) { return e.Peer == a.id; });
  ASSERT_TRUE(evt);
  ASSERT_TRUE(evt->SignedPeerRecord);
  peer::PeerRecord rec;
  ASSERT_TRUE(evt->SignedPeerRecord->TypedRecord(rec).ok());
  EXPECT_EQ(rec.PeerID, a.id);
  EXPECT_EQ(evt->AgentVersion, DefaultUserAgent());
  EXPECT_TRUE(DefaultUserAgent().starts_with("vantle-agent/"));

  // Each side holds the other's loopback addresses (the connection is loopback), key
  // and versions.
  ASSERT_TRUE(Eventually([&] { return !a.ps->Addrs(b.id).empty() && a.ps->Get(b.id, "AgentVersion").ok(); }));
  // Runs the same checks in both directions: x is the node whose store is read, y the node it
  // describes. The wait just before is needed because NewStream on B waited for B's identification
  // only, and A's runs on its own.
  for (auto [x, y] : {std::pair<Node*, Node*>{&a, &b}, {&b, &a}}) {
    for (const auto& l : y->swarm->ListenAddresses()) EXPECT_TRUE(Contains(x->ps->Addrs(y->id), l)) << l.String();
    auto key = x->ps->PubKey(y->id);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->Equals(*y->keys.pub));
    EXPECT_EQ(Meta(*x, y->id, "AgentVersion"), DefaultUserAgent());
    EXPECT_EQ(Meta(*x, y->id, "ProtocolVersion"), "vantle/7");
  }
}

TEST_F(IdentifyTest, AFailedIdentificationEmitsAndClosesTheSignalOnce) {
  Node& a = Make();
  Node& b = Make();
  // B now refuses A's identify stream, while A still answers B's, so only A's side fails and both
  // signals still close for Connect.
  b.host->RemoveStreamHandler(std::string(ID));
  auto failed = Sub<event::EvtPeerIdentificationFailed>(a);
  Connect(a, b);  // Connect returns once identify ended, successfully or not
  auto evt = Next<event::EvtPeerIdentificationFailed>(*failed, [&](auto& e) { return e.Peer == b.id; });
  ASSERT_TRUE(evt);
  auto c = ConnTo(a, b);
  ASSERT_TRUE(c);
  auto first = Ids(a).IdentifyWait(c);
  EXPECT_TRUE(first->Closed());
  // Compares pointers: a finished identification keeps its signal in the connection's entry, and
  // asking again returns that signal rather than starting a new attempt.
  EXPECT_EQ(Ids(a).IdentifyWait(c), first);  // no retry

  // A closed connection that was never tracked gets a closed signal at once.
  auto closedConn = FakeConnTo("gone", a.id, b.id, nullptr, {}, {});
  (void)closedConn->Close();
  EXPECT_TRUE(Ids(a).IdentifyWait(closedConn)->Closed());
}

TEST_F(IdentifyTest, IdentificationsAskedBeforeStartBeginOnceStarted) {
  NodeOptions late;
  late.start = false;
  Node& a = Make(late);
  Node& b = Make();
  a.ps->AddAddrs(b.id, b.swarm->ListenAddresses(), peerstore::TempAddrTTL);
  // Dials through the swarm because the host's Connect waits for identify, which cannot begin
  // before Start and would hold the test here.
  auto c = a.swarm->DialPeer(Ctx(), b.id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto done = Ids(a).IdentifyWait(*c);  // returns at once, though nothing runs yet
  EXPECT_FALSE(done->Closed());
  a.host->Start();
  // Recv fails both on a closed channel and on a passed deadline, so this line proves little
  // alone; the Closed check after it tells the two apart.
  EXPECT_FALSE(done->Recv(util::testutil::Soon()).ok());  // closed, not timed out
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(Contains(*a.ps->GetProtocols(b.id), std::string(ID)));
}

// The messages of one response from `to`, read on a raw identify stream.
std::vector<::identify::pb::Identify> ResponseParts(Node& from, Node& to) {
  const std::string id[] = {std::string(ID)};
  auto s = from.host->NewStream(Ctx(), to.id, id);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  std::vector<::identify::pb::Identify> parts;
  if (!s.ok()) return parts;
  // Reads frame by frame without merging, unlike the service's own reader, so that a test can see
  // how a response was split.
  msgio::DelimitedReader reader(**s, kMaxMessageSize);
  for (;;) {
    ::identify::pb::Identify m;
    auto st = reader.ReadMsg(m);
    if (!st.ok()) {
      // The end of the stream is the expected way out. Another error fails the test, but the parts
      // read so far are still returned.
      EXPECT_TRUE(util::Is(st.error(), manet::ErrEOF)) << st.error().Message();
      return parts;
    }
    parts.push_back(std::move(m));
  }
}

TEST_F(IdentifyTest, ARecordAbove2048BytesTravelsAsASecondMessageAndMerges) {
  Node& a = Make();
  Node& b = Make();
  auto completed = Sub<event::EvtPeerIdentificationCompleted>(b);
  Connect(b, a);
  // Small enough: one message, record included.
  auto small = ResponseParts(b, a);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(small[0].has_signedpeerrecord());
  EXPECT_LE(small[0].ByteSizeLong(), kLegacyIDSize);

  // The names alone cross the limit: the prefix has 49 characters, so ten names of 50 and thirty
  // of 51 make 2030 bytes, and at least two bytes of encoding for each bring them to 2110, above
  // 2048. The changes may be spread over several pushes, so the checks below wait for a message
  // with 40 or more protocols instead of the first one to come.
  for (int i = 0; i < 40; ++i) {
    a.host->SetStreamHandler("/a-rather-long-protocol-name-to-fill-the-message/" + std::to_string(i),
                             [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
  }
  // B's reader merges the two parts of the push that carried the 40 handlers: the
  // record and every protocol arrive.
  ASSERT_TRUE(Eventually([&] { return b.ps->GetProtocols(a.id)->size() >= 40; }));
  auto evt = Next<event::EvtPeerIdentificationCompleted>(
      *completed, [&](auto& e) { return e.Peer == a.id && e.Protocols.size() >= 40; });
  ASSERT_TRUE(evt);
  EXPECT_TRUE(evt->SignedPeerRecord);

  // Only now a raw request: A counts a response as the snapshot delivered, so one
  // read here, where nothing consumes it, would have spared B the push above.
  auto parts = ResponseParts(b, a);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_FALSE(parts[0].has_signedpeerrecord());
  EXPECT_GE(parts[0].protocols_size(), 40);
  ::identify::pb::Identify onlyRecord;
  // Rebuilds a message holding the record and nothing else; equal bytes show that the second part
  // repeats no other field of the first.
  onlyRecord.set_signedpeerrecord(parts[1].signedpeerrecord());
  EXPECT_EQ(parts[1].SerializeAsString(), onlyRecord.SerializeAsString());
  EXPECT_GT(parts[0].ByteSizeLong() + parts[1].ByteSizeLong(), kLegacyIDSize);
}

// ---- Pushes ----

TEST_F(IdentifyTest, PushCarriesAddedAndRemovedProtocolsAndResponsesNeverDo) {
  Node& a = Make();
  Node& b = Make();
  auto updates = Sub<event::EvtPeerProtocolsUpdated>(b);
  Connect(b, a);
  EXPECT_FALSE(updates->Out().TryRecv()) << "a response emitted a protocol update";

  a.host->SetStreamHandler("/new/1.0.0", [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
  auto added = Next<event::EvtPeerProtocolsUpdated>(*updates, [&](auto& e) { return !e.Added.empty(); });
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Peer, a.id);
  // Compares the whole list, not just membership: an update must name only what changed, not the
  // peer's full set of protocols.
  EXPECT_EQ(added->Added, std::vector<std::string>{"/new/1.0.0"});
  EXPECT_TRUE(added->Removed.empty());

  a.host->RemoveStreamHandler("/new/1.0.0");
  auto removed = Next<event::EvtPeerProtocolsUpdated>(*updates, [&](auto& e) { return !e.Removed.empty(); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Removed, std::vector<std::string>{"/new/1.0.0"});
  // The event alone would not show that the peer store dropped the protocol as well.
  EXPECT_FALSE(Contains(*b.ps->GetProtocols(a.id), "/new/1.0.0"));
}

TEST_F(IdentifyTest, APushCycleSkipsAConnectionAlreadySentTheSnapshot) {
  Node& a = Make();
  Node& b = Make();
  Connect(b, a);
  auto c = ConnTo(a, b);
  ASSERT_TRUE(c);
  const uint64_t seq = Ids(a).currentSnapshot().seq;
  // An entry's sequence starts at 0, meaning that nothing was written yet. With a snapshot
  // numbered 0 the wait below would be satisfied without a message having been sent.
  ASSERT_GT(seq, 0u);
  uint64_t sent = 0;
  // B's identify request made A write this snapshot on the connection, and the entry records its
  // number. The wait is for that record, which is what the push cycle compares.
  ASSERT_TRUE(Eventually([&] { return Ids(a).entryState(c.get(), nullptr, &sent) && sent == seq; }));
  // Both nodes log into one capture: B must have answered A's identification and have
  // nothing of its own left to push, or its "sending snapshot" would be counted as A's.
  ASSERT_TRUE(Eventually([&] { return Ids(a).IdentifyWait(c)->Closed(); }));
  auto cb = ConnTo(b, a);
  ASSERT_TRUE(cb);
  const uint64_t seqB = Ids(b).currentSnapshot().seq;
  uint64_t sentB = 0;
  ASSERT_TRUE(Eventually([&] { return Ids(b).entryState(cb.get(), nullptr, &sentB) && sentB == seqB; }));

  util::ScopedLogCapture logs;
  // Starts a cycle without retaking the snapshot, so the number is still the one the entry holds
  // and the connection has to be passed over.
  Ids(a).sendPushes();
  EXPECT_TRUE(logs.WaitFor("already sent this snapshot to peer", util::testutil::Soon()));
  EXPECT_FALSE(logs.Find("sending snapshot"));
}

TEST_F(IdentifyTest, APeerWithoutPushSupportIsNeverPushedTo) {
  Node& a = Make();
  Node& noPush = Make();
  Node& c = Make();
  // Removed before connecting, so that the protocols this peer reports in its identify answer
  // already lack push support.
  noPush.host->RemoveStreamHandler(std::string(IDPush));
  Connect(a, noPush);
  // The third node is the control: it takes the pushes, which shows that cycles really ran while
  // the other peer was left out.
  Connect(a, c);
  auto toNoPush = ConnTo(a, noPush);
  auto toC = ConnTo(a, c);
  identifyPushSupport support{};
  uint64_t before = 0;
  ASSERT_TRUE(Eventually([&] { return Ids(a).entryState(toNoPush.get(), &support, &before) &&
                                     support == identifyPushSupport::Unsupported; }));
  ASSERT_TRUE(Ids(a).entryState(toC.get(), &support, nullptr));
  EXPECT_EQ(support, identifyPushSupport::Supported);

  util::ScopedLogCapture logs;
  auto updates = Sub<event::EvtPeerProtocolsUpdated>(c);
  // Two changes: the second cycle begins only after the first has ended.
  for (const auto& p : std::vector<std::string>{"/one/1.0.0", "/two/1.0.0"}) {
    // Seeing "/two/1.0.0" arrive at the third node means that the cycle for "/one/1.0.0" is over,
    // along with whatever it would have tried on the peer without push support. That is what gives
    // the checks after the loop their meaning.
    a.host->SetStreamHandler(p, [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
    ASSERT_TRUE(Next<event::EvtPeerProtocolsUpdated>(*updates, [&](auto& e) { return Contains(e.Added, p); })) << p;
  }
  uint64_t after = 0;
  ASSERT_TRUE(Ids(a).entryState(toNoPush.get(), nullptr, &after));
  // The entry's number moves with each snapshot written on the connection, so an unchanged value
  // shows that neither change was sent.
  EXPECT_EQ(after, before);
  EXPECT_FALSE(logs.Find("failed negotiate identify protocol"));
}

// Over memory streams, read by the handler's thread, and over QUIC, read on readiness.
TEST_F(IdentifyTest, APushOlderThanOneConsumedIsDropped) {
  for (const Kind kind : {Kind::Memory, Kind::QUIC}) {
    SCOPED_TRACE(kind == Kind::QUIC ? "QUIC" : "memory");
    NodeOptions o;
    o.kind = kind;
    Node& a = Make(o);
    Node& b = Make(o);
    Connect(b, a);
    const std::string push[] = {std::string(IDPush)};
    auto pushWith = [](const std::string& proto) {
      ::identify::pb::Identify m;
      m.add_protocols(proto);
      return Frame(m);
    };
    // Both streams are open (A's handlers wait on them) before either carries a message;
    // the newer one is written and consumed first.
    auto older = b.host->NewStream(Ctx(), a.id, push);
    ASSERT_TRUE(older.ok()) << older.error().Message();
    auto newer = b.host->NewStream(Ctx(), a.id, push);
    ASSERT_TRUE(newer.ok()) << newer.error().Message();
    util::ScopedLogCapture logs;
    // Writes the newer stream first, reversing the order in which the two were opened; age is
    // judged by when the stream was accepted, not by when its message came.
    for (auto* s : {&*newer, &*older}) {
      const bool isNewer = s == &*newer;
      ASSERT_FALSE((*s)->Write(Bytes(pushWith(isNewer ? "/newer/1.0.0" : "/older/1.0.0"))).Err);
      (void)(*s)->CloseWrite();
      // Blocks until A is done with the stream, so the newer push has been consumed before the
      // older one is written. Without this wait the two could be handled in either order.
      uint8_t buf[1];
      EXPECT_TRUE(util::Is((*s)->Read(buf).Err, manet::ErrEOF));  // A closes once done with it
    }
    EXPECT_TRUE(logs.Find("ignoring a push older than one already consumed"));
    // A consumed push replaces the peer's whole protocol list, so had the older one been accepted,
    // its single protocol would stand here instead.
    EXPECT_EQ(*a.ps->GetProtocols(b.id), std::vector<std::string>{"/newer/1.0.0"});
  }
}

// ---- The reader, over raw push streams ----

TEST_F(IdentifyTest, PushStreamReaderLimits) {
  struct Case {
    const char* name;
    int messages;             // each adds one protocol
    bool oversizedPrefix;     // a length prefix of 8193 instead
    const char* failure;      // nullptr: consumed
  };
  // The reader makes at most kMaxMessages, that is 10, reads. Nine messages leave the tenth read
  // to meet the end of the stream; ten messages use up all the reads before the end is seen, and
  // the exchange fails.
  const Case cases[] = {
      {"nine messages are merged", 9, false, nullptr},
      {"a tenth is too many", 10, false, "too many parts"},
      {"a length of 8193", 0, true, "message too large"},
  };
  for (const Kind kind : {Kind::Memory, Kind::QUIC}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (kind == Kind::QUIC ? ", QUIC" : ", memory"));
      NodeOptions o;
      o.kind = kind;
      // Each case gets its own pair of nodes, so the protocols stored by one cannot satisfy the
      // checks of the next.
      Node& a = Make(o);
      Node& b = Make(o);
      Connect(b, a);
      ASSERT_TRUE(Eventually([&] { return a.ps->GetProtocols(b.id).ok() && !a.ps->GetProtocols(b.id)->empty(); }));
      // The list from B's ordinary identify answer is the baseline: a rejected push must leave it
      // as it is, and a consumed one must replace it.
      const auto protosBefore = *a.ps->GetProtocols(b.id);

      std::string wire;
      for (int i = 0; i < tc.messages; ++i) {
        ::identify::pb::Identify m;
        m.add_protocols("/p/" + std::to_string(i));
        wire += Frame(m);
      }
      if (tc.oversizedPrefix) {
        varint::AppendUvarint(wire, kMaxMessageSize + 1);
        // Only 16 bytes follow a prefix that promises 8193, so the expected error has to come from
        // the length itself, before a body of that size is waited for.
        wire += std::string(16, 'x');
      }
      util::ScopedLogCapture logs;
      const std::string push[] = {std::string(IDPush)};
      auto s = b.host->NewStream(Ctx(), a.id, push);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      ASSERT_FALSE((*s)->Write(Bytes(wire)).Err);
      (void)(*s)->CloseWrite();
      uint8_t buf[16];
      // Nothing is sent back on a push stream, so the read ends with an error either way: end of
      // stream when A closed it, something else when A reset it.
      auto r = (*s)->Read(buf);  // A's close or reset
      ASSERT_TRUE(r.Err);

      if (tc.failure) {
        EXPECT_FALSE(util::Is(r.Err, manet::ErrEOF)) << "the stream was not reset: " << r.Err.Message();
        EXPECT_TRUE(logs.WaitFor(std::string("error reading identify message: ") + tc.failure, util::testutil::Soon()));
        // Nothing is consumed in part: in the case of ten messages the first nine were well
        // formed, yet none of their protocols is stored.
        EXPECT_EQ(*a.ps->GetProtocols(b.id), protosBefore);
      } else {
        EXPECT_TRUE(util::Is(r.Err, manet::ErrEOF)) << r.Err.Message();
        std::vector<std::string> want;
        for (int i = 0; i < tc.messages; ++i) want.push_back("/p/" + std::to_string(i));
        ASSERT_TRUE(Eventually([&] { return *a.ps->GetProtocols(b.id) != protosBefore; }));
        auto got = *a.ps->GetProtocols(b.id);
        std::sort(got.begin(), got.end());
        // An exact match: "/p/0" to "/p/8" from all nine messages, and none of the protocols known
        // before the push.
        EXPECT_EQ(got, want);
      }
    }
  }
}

// ---- Consumption with crafted messages ----

class ConsumeTest : public IdentifyTest {
 protected:
  struct Peer {
    crypto::KeyPair keys;
    peer::ID id;
  };
  // A key pair and the identifier derived from it, without a host. The kind of key matters to the
  // key tests, since some identifiers carry the public key and others only a hash of it.
  static Peer NewPeer(bool ecdsa = false) {
    auto k = ecdsa ? crypto::GenerateECDSAKeyPair() : crypto::GenerateEd25519Key();
    EXPECT_TRUE(k.ok());
    auto id = peer::IDFromPublicKey(*k->pub);
    EXPECT_TRUE(id.ok());
    return {*k, *id};
  }
  // The signer and the peer named in the record are separate arguments, so a test can make an
  // envelope whose signature is valid but whose contents speak for someone else.
  static std::string SignedRecord(const Peer& signer, const peer::ID& named, const std::vector<Multiaddr>& addrs) {
    auto rec = peer::PeerRecordFromAddrInfo(peer::AddrInfo{named, addrs});
    auto env = record::Seal(rec, *signer.keys.priv);
    EXPECT_TRUE(env.ok());
    auto b = (*env)->Marshal();
    return std::string(b->begin(), b->end());
  }
  std::shared_ptr<p2p::testing::FakeConn> ConnFrom(const Peer& p, const std::string& remote) {
    return FakeConnTo("c-" + p.id.String(), node().id, p.id, p.keys.pub, M("/ip4/10.0.0.1/udp/4001/quic-v1"),
                      M(remote));
  }
  // Made on first use and the same node from then on: it stays at the front when a test adds
  // others with Make, provided that node() was called first.
  Node& node() {
    if (nodes_.empty()) Make();
    return *nodes_.front();
  }
};

TEST_F(ConsumeTest, SignedRecordRows) {
  // One address goes only into listenAddrs and the other only into the record, so what ends up in
  // the store tells which source was used.
  const Multiaddr plain = M("/ip4/10.0.0.7/tcp/1"), fromRecord = M("/ip4/10.0.0.8/tcp/1");
  struct Row {
    const char* name;
    enum { Valid, OtherSigner, OtherNamed, BrokenSignature } kind;
    std::vector<Multiaddr> stored;
    bool eventHasRecord;
  };
  const Row rows[] = {
      {"a valid record's addresses replace listenAddrs", Row::Valid, {fromRecord}, true},
      {"an envelope of another peer stores none", Row::OtherSigner, {}, false},
      {"a record naming another peer stores none", Row::OtherNamed, {}, false},
      {"a broken signature falls back to listenAddrs", Row::BrokenSignature, {plain}, false},
  };
  auto completed = Sub<event::EvtPeerIdentificationCompleted>(node());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // New identities for each row, so the store holds nothing about the peer beforehand and the
    // event filter cannot match an earlier row.
    const Peer p = NewPeer(), other = NewPeer();
    std::string env;
    switch (r.kind) {
      case Row::Valid: env = SignedRecord(p, p.id, {fromRecord}); break;
      // The signature verifies, but the signer is not the peer at the other end of the connection.
      // Such an envelope stores no address at all, with no fallback to listenAddrs, unlike a
      // broken signature.
      case Row::OtherSigner: env = SignedRecord(other, other.id, {fromRecord}); break;
      case Row::OtherNamed: env = SignedRecord(p, other.id, {fromRecord}); break;
      case Row::BrokenSignature:
        env = SignedRecord(p, p.id, {fromRecord});
        env.back() ^= 0x01;  // the signature is the envelope's last field
        break;
    }
    ::identify::pb::Identify mes;
    mes.add_listenaddrs(std::string(reinterpret_cast<const char*>(plain.bytes().data()), plain.bytes().size()));
    mes.set_signedpeerrecord(env);
    Ids(node()).consumeMessage(mes, ConnFrom(p, "/ip4/10.0.0.9/udp/4001/quic-v1"), false);
    auto got = node().ps->Addrs(p.id);
    EXPECT_EQ(got, r.stored);
    auto evt = Next<event::EvtPeerIdentificationCompleted>(*completed, [&](auto& e) { return e.Peer == p.id; });
    ASSERT_TRUE(evt);
    EXPECT_EQ(evt->SignedPeerRecord != nullptr, r.eventHasRecord);
    // The event reports the listen addresses as the message gave them, in every row, even where
    // the store took the record's addresses or none.
    EXPECT_EQ(evt->ListenAddrs, std::vector<Multiaddr>{plain});
  }
}

TEST_F(ConsumeTest, AtMost500AddressesAreStoredAndVersionsReplaced) {
  const Peer p = NewPeer();
  (void)node().ps->Put(p.id, "AgentVersion", std::string("old/1"));
  ::identify::pb::Identify mes;
  for (int i = 0; i < 600; ++i) {
    auto m = M("/ip4/10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/1");
    mes.add_listenaddrs(std::string(reinterpret_cast<const char*>(m.bytes().data()), m.bytes().size()));
  }
  mes.add_listenaddrs("\xff\xff garbage");  // skipped, the rest consumed
  // An observed address that cannot be parsed must not stop the rest of the message from being
  // consumed; the checks below would fail if it did.
  mes.set_observedaddr("not an address");
  mes.set_agentversion("");
  Ids(node()).consumeMessage(mes, ConnFrom(p, "/ip4/10.0.0.9/udp/4001/quic-v1"), false);
  auto got = node().ps->Addrs(p.id);
  EXPECT_EQ(got.size(), kRecvAddrsLimit);
  EXPECT_TRUE(Contains(got, M("/ip4/10.1.0.0/tcp/1")));
  EXPECT_FALSE(Contains(got, M("/ip4/10.1.2.99/tcp/1")));  // the 600th
  // The empty version overwrites "old/1" instead of leaving it in place. The protocol version was
  // not set in the message at all and is still stored as empty, or Meta would answer "<absent>".
  EXPECT_EQ(Meta(node(), p.id, "AgentVersion"), "");
  EXPECT_EQ(Meta(node(), p.id, "ProtocolVersion"), "");
}

TEST_F(ConsumeTest, ReceivedKeyRows) {
  // One capture covers all the rows, which works because each row that expects a log line looks
  // for a different text.
  util::ScopedLogCapture logs;
  struct Row {
    const char* name;
    enum { Absent, Garbage, Matching, OtherPeers } key;
    bool stored;
    const char* log;
  };
  const Row rows[] = {
      {"no key", Row::Absent, false, "did not receive public key for remote peer"},
      {"bytes that are no key", Row::Garbage, false, "cannot unmarshal key from remote peer"},
      {"the peer's own key is stored", Row::Matching, true, nullptr},
      {"another peer's key is never stored", Row::OtherPeers, false, "mismatch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // ECDSA identifiers are hashes: the store cannot take the key from the identifier.
    const Peer p = NewPeer(true), other = NewPeer(true);
    std::string bytes;
    if (r.key == Row::Garbage) bytes = "\x08\x01\x12\x03zzz";
    if (r.key == Row::Matching || r.key == Row::OtherPeers) {
      auto b = crypto::MarshalPublicKey(*(r.key == Row::Matching ? p : other).keys.pub);
      bytes.assign(b->begin(), b->end());
    }
    // Checks the starting point: if the store already had the key, finding it afterwards would say
    // nothing about the call.
    ASSERT_FALSE(node().ps->PubKey(p.id));
    // A null pointer stands for a message without the key field, which is a different case from
    // bytes that do not parse.
    Ids(node()).consumeReceivedPubKey(*ConnFrom(p, "/ip4/10.0.0.9/tcp/1"), r.key == Row::Absent ? nullptr : &bytes);
    auto key = node().ps->PubKey(p.id);
    EXPECT_EQ(key != nullptr, r.stored);
    if (r.stored) {
      EXPECT_TRUE(key->Equals(*p.keys.pub));
      // The same key again: nothing to report.
      Ids(node()).consumeReceivedPubKey(*ConnFrom(p, "/ip4/10.0.0.9/tcp/1"), &bytes);
      EXPECT_FALSE(logs.Find("identify got a different key"));
    }
    if (r.log) {
      EXPECT_TRUE(logs.Find(r.log)) << r.log;
    }
  }
}

TEST_F(ConsumeTest, TheLastConnectionClosingKeeps20RecentlyConnectedAddresses) {
  const Peer p = NewPeer();
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 30; ++i) addrs.push_back(M("/ip4/10.2.0." + std::to_string(i) + "/tcp/1"));
  node().ps->AddAddrs(p.id, addrs, peerstore::TTLConnected);
  // The last address added: it must survive the cut from 30 to 20 because the closing connection
  // used it, not because of its place in the list.
  const Multiaddr closedConnAddr = addrs[29];
  // The swarm has no connection to this invented peer, so the fake one counts as the last and the
  // upkeep of its addresses runs.
  Ids(node()).Disconnected(ConnFrom(p, closedConnAddr.String()));
  auto kept = node().ps->Addrs(p.id);
  EXPECT_EQ(kept.size(), kConnectedPeerMaxAddrs);
  EXPECT_TRUE(Contains(kept, closedConnAddr));
  // All of them at the recently-connected lifetime: moving that lifetime away empties it.
  node().ps->UpdateAddrs(p.id, peerstore::RecentlyConnectedAddrTTL, util::Duration::zero());
  EXPECT_TRUE(node().ps->Addrs(p.id).empty());
}

TEST_F(ConsumeTest, NothingChangesWhileAnotherConnectionStays) {
  Node& a = node();
  Node& b = Make();
  Connect(a, b);
  std::vector<Multiaddr> extra;
  for (int i = 0; i < 30; ++i) extra.push_back(M("/ip4/10.3.0." + std::to_string(i) + "/tcp/1"));
  node().ps->AddAddrs(b.id, extra, peerstore::TTLConnected);
  const auto before = node().ps->Addrs(b.id).size();
  // The real connection to B stays in the swarm, so the end of this one must leave B's addresses
  // alone.
  auto other = FakeConnTo("second", node().id, b.id, nullptr, {}, extra[0]);
  Ids(node()).Disconnected(other);
  // The 30 extra addresses put the count well above the 20 a trim would leave, so a trim made by
  // mistake would show here.
  EXPECT_EQ(node().ps->Addrs(b.id).size(), before);
}

// ---- Metrics ----

const prometheus::MetricFamily* Family(const std::vector<prometheus::MetricFamily>& fs, const std::string& name) {
  // The result points into the vector passed in and is good only while that vector lives; null
  // means that no such family was registered.
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Answers -1 when the family is missing and 0 when it exists without a series bearing the label,
// so a failed check shows which of the two happened. The first series that matches decides; values
// are not added up.
double CounterWith(const std::vector<prometheus::MetricFamily>& fs, const std::string& name, const std::string& key,
                   const std::string& value) {
  const auto* f = Family(fs, name);
  if (!f) return -1;
  for (const auto& m : f->metric) {
    for (const auto& l : m.label) {
      if (l.name == key && l.value == value) return m.counter.value;
    }
  }
  return 0;
}

TEST(IdentifyMetrics, SharedFamiliesLabelsAndBuckets) {
  prometheus::Registry reg;
  auto t1 = NewMetricsTracer({WithRegisterer(reg)});
  // Both tracers must end up on the same families: the checks below read one collection and expect
  // to find in it what either of them recorded.
  auto t2 = NewMetricsTracer({WithRegisterer(reg)});  // a second tracer on the same registry
  t1->IdentifySent(true, 3, 4);
  t2->IdentifySent(false, 5, 6);
  t1->IdentifyReceived(true, 0, 150);
  t2->IdentifyReceived(false, 0, 150);
  t1->TriggeredPushes(event::EvtLocalProtocolsUpdated{});
  t1->TriggeredPushes(event::EvtLocalAddressesUpdated{});
  // A value that is neither of the two local events has to be counted under "unknown" rather than
  // dropped.
  t1->TriggeredPushes(std::any(1));
  t2->ConnPushSupport(identifyPushSupport::Unsupported);
  t2->ConnPushSupport(identifyPushSupport::Supported);

  const auto fs = reg.Collect();
  const std::string ns = "libp2p_identify_";
  EXPECT_EQ(CounterWith(fs, ns + "identify_push_total", "dir", "outbound"), 1);
  EXPECT_EQ(CounterWith(fs, ns + "identify_push_total", "dir", "inbound"), 1);
  EXPECT_EQ(CounterWith(fs, ns + "identify_total", "dir", "inbound"), 1);
  EXPECT_EQ(CounterWith(fs, ns + "identify_total", "dir", "outbound"), 1);
  for (const char* t : {"protocols_updated", "addresses_updated", "unknown"}) {
    EXPECT_EQ(CounterWith(fs, ns + "identify_pushes_triggered_total", "trigger", t), 1) << t;
  }
  EXPECT_EQ(CounterWith(fs, ns + "conn_push_support_total", "support", "not supported"), 1);
  EXPECT_EQ(CounterWith(fs, ns + "conn_push_support_total", "support", "supported"), 1);
  ASSERT_TRUE(Family(fs, ns + "protocols_count"));
  // A gauge keeps the last value set: the first tracer reported 3 and the second 5, so 5, and not
  // their sum of 8, shows that they share one gauge.
  EXPECT_EQ(Family(fs, ns + "protocols_count")->metric.at(0).gauge.value, 5);

  const auto& protos = Family(fs, ns + "protocols_received")->metric.at(0).histogram;
  ASSERT_EQ(protos.bucket.size(), 37u);  // 36 bounds and +Inf
  EXPECT_EQ(protos.bucket[0].upper_bound, 1);
  // Bucket counts are cumulative, and both samples were 0 protocols, so both already fall under
  // the first bound of 1.
  EXPECT_EQ(protos.bucket[0].cumulative_count, 2u);
  const auto& addrs = Family(fs, ns + "addrs_received")->metric.at(0).histogram;
  EXPECT_EQ(addrs.bucket[35].upper_bound, 100);
  // Both samples of 150 addresses lie above the last finite bound of 100, so that bucket stays at
  // 0 and only +Inf takes them; the sample count of 2 shows that they were recorded.
  EXPECT_EQ(addrs.bucket[35].cumulative_count, 0u);
  EXPECT_EQ(addrs.sample_count, 2u);
}

}  // namespace
}  // namespace p2p::identify::service_test
