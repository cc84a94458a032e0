// The asking side against scripted servers on real memory-transport hosts (their
// dial backs come from a separate dialer host), the answer tables, and the whole
// component against a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"

namespace p2p::autonatv2 {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using Node = basichost::testing::Node;

// Dereferences the parse result without checking it, so pass only literals known to be valid
// multiaddresses.
Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }

// A message shorter than n comes back whole, so the comparison with the expected prefix fails
// instead of throwing.
std::string Starts(const util::Error& e, size_t n) { return e.Message().substr(0, n); }

// A script gets the stream (request read) and the dialer host for dial backs.
using Script = std::function<void(network::Stream& s, const pb::DialRequest& req, Node& dialer, const peer::ID& asker)>;

// Three hosts on one in-memory network. The asker runs the client under test, the scripted host
// answers its requests with whatever `script` holds, and the dialer gives scripts a separate peer
// from which to open dial backs.
struct Fixture {
  std::shared_ptr<p2p::testing::MemoryNetwork> medium = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<Node> asker, scripted, dialer;
  std::unique_ptr<client> cli;
  // Looked up when a stream arrives, not when the handler is registered, so a test can swap it
  // between calls to Ask. It must be set before the first Ask, since calling an empty
  // std::function throws.
  Script script;
  // Guards dataSizes, which ReadData fills from the stream handler and the test body reads.
  std::mutex mu;
  std::vector<size_t> dataSizes;  // filler per dial-data message seen by the scripted server

  Fixture() {
    basichost::testing::NodeOptions o;
    o.memory = medium;
    asker = std::move(*basichost::testing::NewNode(o));
    scripted = std::move(*basichost::testing::NewNode(o));
    // Unlike the other two, this host doesn't listen: it is used just to open streams towards the
    // asker.
    dialer = std::move(*basichost::testing::NewNode(o));
    EXPECT_TRUE(asker->Listen().ok());
    EXPECT_TRUE(scripted->Listen().ok());
    // Ask names the server by peer ID alone, so the address has to come from the asker's peer
    // store.
    asker->host->Peerstore()->AddAddrs(scripted->id, scripted->Info().Addrs, std::chrono::hours(1));
    cli = std::make_unique<client>(asker->host, nullptr, nullptr);
    cli->Start();
    scripted->host->SetStreamHandler(std::string(DialProtocol), [this](std::shared_ptr<network::Stream> s) {
      msgio::DelimitedReader r(*s, maxMsgSize);
      pb::Message m;
      // An unreadable request resets the stream and the script isn't run. The cast lets the void
      // handler return in the same statement.
      if (!r.ReadMsg(m).ok()) return (void)s->Reset();
      // The request lives in this handler's frame, so a script must not keep a reference to it
      // after returning.
      script(*s, m.dialrequest(), *dialer, asker->id);
      (void)s->Close();
    });
  }
  // Runs before any member is destroyed, so the client is closed while the hosts still exist.
  ~Fixture() { cli->Close(); }

  // The background context is never cancelled, so a silent server is waited for until the client
  // itself gives up.
  util::Result<Result> Ask(std::vector<Request> reqs) {
    return cli->GetReachability(util::Background(), scripted->id, reqs);
  }

  // Reads dial data until `n` bytes came, recording each message's filler size.
  void ReadData(network::Stream& s, uint64_t n) {
    msgio::DelimitedReader r(s, maxMsgSize);
    while (n > 0) {
      pb::Message m;
      // A failed read ends the loop early. The script then goes on to its answer, and the
      // shortfall shows in dataSizes.
      if (!r.ReadMsg(m).ok()) return;
      // Taken after the read and released at the end of each pass, so the mutex isn't held while
      // waiting for the next message.
      std::lock_guard lk(mu);
      dataSizes.push_back(m.dialdataresponse().data().size());
      // The min keeps the unsigned counter from wrapping when a message holds more than is still
      // due. For 30001 bytes, seven messages of 4000 leave 2001, and the eighth brings n to 0.
      n -= std::min<uint64_t>(n, m.dialdataresponse().data().size());
    }
  }
};

// Writes the fields exactly as given, with no validation, which lets the cases send an
// out-of-range index or an undefined dial status.
void Answer(network::Stream& s, pb::DialResponse::ResponseStatus st, uint32_t idx, pb::DialStatus ds) {
  pb::Message m;
  m.mutable_dialresponse()->set_status(st);
  m.mutable_dialresponse()->set_addridx(idx);
  m.mutable_dialresponse()->set_dialstatus(ds);
  (void)msgio::WriteDelimited(s, m);
}
void Demand(network::Stream& s, uint32_t idx, uint64_t n) {
  pb::Message m;
  m.mutable_dialdatarequest()->set_addridx(idx);
  m.mutable_dialdatarequest()->set_numbytes(n);
  (void)msgio::WriteDelimited(s, m);
}

// Dials the asker back from the dialer host with `nonce`; true when it was answered.
bool DialBack(Node& dialer, const peer::ID& asker, const Multiaddr& at, uint64_t nonce) {
  // The dialer opens the stream by peer ID, so it first needs an address for the asker.
  dialer.host->Peerstore()->AddAddr(asker, at, std::chrono::minutes(2));
  const network::ProtocolID protos[] = {network::ProtocolID(DialBackProtocol)};
  auto s = dialer.host->NewStream(util::Background(), asker, protos);
  if (!s) return false;
  pb::DialBack db;
  db.set_nonce(nonce);
  (void)msgio::WriteDelimited(**s, db);
  msgio::DelimitedReader r(**s, dialBackMaxMsgSize);
  pb::DialBackResponse res;
  // Any readable response counts as answered; its content isn't looked at. A reset by the asker
  // makes the read fail and gives false.
  const bool ok = r.ReadMsg(res).ok();
  (void)(*s)->Close();
  return ok;
}

// One fixture serves the whole table: each case installs its script, asks once, and compares
// either the result or the start of the error text.
TEST(AutoNATv2Client, ScriptedAnswers) {
  Fixture f;
  // No script in this test dials this address. The server merely claims an outcome for it, so it
  // needn't be reachable.
  const Multiaddr pub = MA("/ip4/1.2.3.4/udp/4001/quic-v1");
  struct Case {
    const char* name;
    Script script;
    std::vector<Request> reqs;
    std::string err;  // prefix; empty: success
    network::Reachability reach;
  };
  // The true flag is what lets the server demand data for this address; the low-priority case
  // below asks with false and expects the demand to be refused.
  const std::vector<Request> one{{pub, true}};
  const Case cases[] = {
      {"dial error", [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::OK, 0, pb::E_DIAL_ERROR); }, one,
       "", network::Reachability::Private},
      {"dial-back error",
       [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::OK, 0, pb::E_DIAL_BACK_ERROR); }, one, "",
       network::Reachability::Unknown},
      {"refused", [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::E_DIAL_REFUSED, 0, pb::UNUSED); },
       one, "dial request failed: dial refused", {}},
      {"rejected", [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::E_REQUEST_REJECTED, 0, pb::UNUSED); },
       one, "dial request failed: response status 100 E_REQUEST_REJECTED", {}},
      {"index out of range", [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::OK, 1, pb::E_DIAL_ERROR); },
       one, "invalid response: addr index out of range: 1 [0-1)", {}},
      {"unused dial status", [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::OK, 0, pb::UNUSED); }, one,
       "invalid response: invalid dial status UNUSED", {}},
      {"unknown dial status",
       [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::OK, 0, static_cast<pb::DialStatus>(7)); }, one,
       "invalid response: invalid status code for addr", {}},
      {"too much data", [](auto& s, auto&, auto&, auto&) { Demand(s, 0, 100001); }, one,
       "invalid dial data request: requested data too high: 100001", {}},
      {"data for a low-priority address", [](auto& s, auto&, auto&, auto&) { Demand(s, 1, 30000); },
       {{pub, true}, {MA("/ip4/1.2.3.5/tcp/1"), false}},
       "invalid dial data request: low priority addr: /ip4/1.2.3.5/tcp/1 index 1", {}},
      {"data for an index out of range", [](auto& s, auto&, auto&, auto&) { Demand(s, 3, 30000); }, one,
       "invalid dial data request: addr index out of range: 3 [0-1)", {}},
      {"100000 bytes served",
       [&f](auto& s, auto&, auto&, auto&) {
         // The limit is inclusive: 100000 bytes are served here, while the demand for 100001 above
         // is refused. The script reads the filler before it answers.
         Demand(s, 0, 100000);
         f.ReadData(s, 100000);
         Answer(s, pb::DialResponse::OK, 0, pb::E_DIAL_ERROR);
       },
       one, "", network::Reachability::Private},
      {"a second data demand", [](auto& s, auto&, auto&, auto&) { Demand(s, 0, 0); Demand(s, 0, 0); }, one,
       "invalid response type: *pb.Message_DialDataRequest", {}},
      {"a request as the answer",
       [](auto& s, auto&, auto&, auto&) {
         pb::Message m;
         // Calling the mutable accessor is enough to mark the submessage as present. It stays
         // empty, so the client has just the message type to object to.
         m.mutable_dialrequest();
         (void)msgio::WriteDelimited(s, m);
       },
       one, "invalid msg type: *pb.Message_DialRequest", {}},
      {"no answer", [](auto& s, auto&, auto&, auto&) { (void)s.Reset(); }, one, "dial msg read failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.script = c.script;
    auto res = f.Ask(c.reqs);
    if (c.err.empty()) {
      // ASSERT leaves the whole test, not just this case, because the lines below dereference the
      // result.
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Reachability, c.reach);
      // Each successful case answers with index 0, which is `pub` in its request list.
      EXPECT_EQ(res->Addr, pub);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(Starts(res.error(), c.err.size()), c.err);
      if (std::string(c.name) == "refused") {
        // Callers can tell a refusal by error identity, so that is checked as well as the text.
        EXPECT_TRUE(util::Is(res.error(), ErrDialRefused));
      }
    }
  }
}

TEST(AutoNATv2Client, DialDataIsSentInFourThousandByteMessages) {
  Fixture f;
  f.script = [&f](auto& s, auto&, auto&, auto&) {
    // 30001 is 7 × 4000 + 2001, so the last message has to carry a remainder instead of a full
    // block.
    Demand(s, 0, 30001);
    f.ReadData(s, 30001);
    // A dial-back error still yields a result, with Unknown reachability, so the assertion on Ask
    // passes without any dial back.
    Answer(s, pb::DialResponse::OK, 0, pb::E_DIAL_BACK_ERROR);
  };
  ASSERT_TRUE(f.Ask({{MA("/ip4/1.2.3.4/tcp/1"), true}}));
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.dataSizes, (std::vector<size_t>{4000, 4000, 4000, 4000, 4000, 4000, 4000, 2001}));
}

TEST(AutoNATv2Client, DialBacks) {
  Fixture f;
  // Here the asker's real listen address is needed, since the dialer has to connect to it.
  const Multiaddr at = f.asker->Info().Addrs.front();
  // Atomic because the stream handler adds to it while the test body reads it.
  std::atomic<int> answered{0};
  // A dial back and then a repeat with the same nonce: the first counts, the repeat is
  // reset; one with a nonce nobody waits for is reset too.
  f.script = [&](auto& s, const pb::DialRequest& req, Node& dialer, const peer::ID& asker) {
    // Each bool adds 0 or 1, so a final count of 1 means that exactly one of the three dial backs
    // was answered. They run before Answer, so the valid nonce has reached the client by the time
    // it reads OK.
    answered += DialBack(dialer, asker, at, req.nonce());
    answered += DialBack(dialer, asker, at, req.nonce());
    answered += DialBack(dialer, asker, at, req.nonce() + 1);
    Answer(s, pb::DialResponse::OK, 0, pb::OK);
  };
  auto res = f.Ask({{at, true}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Reachability, network::Reachability::Public);
  EXPECT_EQ(answered.load(), 1);

  // OK/OK without a dial back: the error names an empty dial-back address, after 5 s.
  f.script = [](auto& s, auto&, auto&, auto&) { Answer(s, pb::DialResponse::OK, 0, pb::OK); };
  const auto t0 = std::chrono::steady_clock::now();
  res = f.Ask({{at, true}});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "invalid response: dialBackAddr: , respAddr: " + at.String());
  // The lower bound leaves half a second of slack under the 5 s wait, and the upper one allows for
  // a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(5) + util::testutil::kSoonAfter);
}

// Calls newResult directly, so no server is involved and the client can do without a host.
TEST(AutoNATv2Client, ResultTable) {
  client c(nullptr, nullptr, nullptr);
  const std::vector<Request> reqs{{MA("/ip4/1.2.3.4/udp/1/quic-v1"), false}, {MA("/dns4/a.example/tcp/1"), false}};
  struct Case {
    uint32_t idx;
    pb::DialStatus ds;
    // nullopt stands for no dial back having arrived.
    std::optional<Multiaddr> back;
    network::Reachability reach;
    std::string err;
  };
  const Case cases[] = {
      {0, pb::E_DIAL_ERROR, std::nullopt, network::Reachability::Private, ""},
      {0, pb::E_DIAL_BACK_ERROR, std::nullopt, network::Reachability::Unknown, ""},
      {0, pb::OK, MA("/ip4/5.6.7.8/udp/9/quic-v1"), network::Reachability::Public, ""},
      {1, pb::OK, MA("/ip4/5.6.7.8/tcp/9"), network::Reachability::Public, ""},
      {0, pb::OK, MA("/ip4/5.6.7.8/tcp/9"), {},
       "invalid response: dialBackAddr: /ip4/5.6.7.8/tcp/9, respAddr: /ip4/1.2.3.4/udp/1/quic-v1"},
      {0, pb::OK, std::nullopt, {}, "invalid response: dialBackAddr: , respAddr: /ip4/1.2.3.4/udp/1/quic-v1"},
      {0, static_cast<pb::DialStatus>(3), std::nullopt, {},
       "invalid response: invalid status code for addr /ip4/1.2.3.4/udp/1/quic-v1: 3"},
  };
  for (const auto& cs : cases) {
    pb::DialResponse r;
    r.set_status(pb::DialResponse::OK);
    r.set_addridx(cs.idx);
    r.set_dialstatus(cs.ds);
    util::Error err;
    // Failure is reported through err, not the return value, so the result is examined just for
    // the rows that expect success.
    auto res = c.newResult(r, reqs, cs.back, &err);
    if (cs.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(res.Reachability, cs.reach);
      EXPECT_EQ(res.Addr, reqs[cs.idx].Addr);
      EXPECT_EQ(res.Status, cs.ds);
    } else {
      EXPECT_EQ(err.Message(), cs.err);
    }
  }
}

TEST(AutoNATv2Client, ConsistencyTable) {
  client c(nullptr, nullptr, nullptr);
  struct Case {
    const char* back;  // "" : none
    const char* asked;
    bool ok;
  };
  // Addresses are compared by protocol sequence, ignoring IPs, names and ports. An asked dns4
  // accepts ip4 and dns6 accepts ip6, but not the other way round. An extra component such as
  // /webtransport breaks the match.
  const Case cases[] = {
      {"/ip4/1.1.1.1/udp/1/quic-v1", "/dns4/a.b/udp/2/quic-v1", true},
      {"/ip6/::2/udp/1/quic-v1", "/dns4/a.b/udp/2/quic-v1", false},
      {"/ip6/::2/udp/1/quic-v1", "/dns6/a.b/udp/2/quic-v1", true},
      {"/ip4/1.1.1.1/udp/1/quic-v1", "/dns6/a.b/udp/2/quic-v1", false},
      {"/ip4/1.1.1.1/tcp/1", "/dns/a.b/tcp/2", true},
      {"/ip6/::1/tcp/1", "/dnsaddr/a.b/tcp/2", true},
      {"/ip4/1.1.1.1/tcp/1", "/ip4/1.2.3.4/udp/1/quic-v1", false},
      {"/ip4/1.1.1.1/tcp/1", "/ip6/::1/tcp/1", false},
      {"/ip4/1.1.1.1/tcp/1", "/ip4/9.9.9.9/tcp/9", true},
      {"/ip4/1.1.1.1/udp/1/quic-v1", "/ip4/1.1.1.1/udp/1/quic-v1/webtransport", false},
      {"", "/ip4/1.1.1.1/tcp/1", false},
  };
  for (const auto& cs : cases) {
    std::optional<Multiaddr> back;
    // Tests the first character, so an empty string leaves `back` unset and is not passed to the
    // parser.
    if (*cs.back) back = MA(cs.back);
    EXPECT_EQ(c.areAddrsConsistent(back, MA(cs.asked)), cs.ok) << cs.back << " vs " << cs.asked;
  }
  EXPECT_FALSE(c.areAddrsConsistent(MA("/ip4/1.1.1.1/tcp/1"), std::nullopt));
  // The normaliser runs on both sides first.
  client n(nullptr, [](const Multiaddr& a) { return a.Decapsulate(MA("/webtransport")); }, nullptr);
  // The table above rejects this same pair. Here the normaliser strips /webtransport from the
  // asked address, leaving udp/quic-v1 on both sides.
  EXPECT_TRUE(n.areAddrsConsistent(MA("/ip4/1.1.1.1/udp/1/quic-v1"), MA("/ip4/1.1.1.1/udp/1/quic-v1/webtransport")));
}

// The whole component: candidates from events, and an exchange with a real server.
struct Pair {
  // Two AutoNAT instances, one on c and one on s, each with a second host of its own for dialling
  // back.
  std::shared_ptr<p2p::testing::MemoryNetwork> medium = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<Node> c, s, sDialer, cDialer;
  // Declared after the nodes, so both are destroyed before the hosts they were built on.
  std::unique_ptr<AutoNAT> ca, sa;

  explicit Pair(bool allowPrivate) {
    basichost::testing::NodeOptions o;
    o.memory = medium;
    auto co = o;
    // Set on a copy of the options, so c alone gets the relay transport that the limited-peer test
    // dials through.
    co.relay = true;
    c = std::move(*basichost::testing::NewNode(co));
    s = std::move(*basichost::testing::NewNode(o));
    sDialer = std::move(*basichost::testing::NewNode(o));
    cDialer = std::move(*basichost::testing::NewNode(o));
    EXPECT_TRUE(c->Listen().ok());
    EXPECT_TRUE(s->Listen().ok());
    auto settings = defaultSettings();
    settings.allowPrivateAddrs = allowPrivate;
    settings.amplificatonAttackPreventionDialWait = util::Duration::zero();
    ca = std::move(*AutoNAT::New({c->host, cDialer->host, nullptr, nullptr, nullptr, settings}));
    sa = std::move(*AutoNAT::New({s->host, sDialer->host, nullptr, nullptr, nullptr, settings}));
    EXPECT_TRUE(ca->Start().ok());
    EXPECT_TRUE(sa->Start().ok());
  }
  // Polls because candidates change as events are applied, some time after the call that caused
  // them. The count must equal n exactly, and a count that already matches returns at once, so
  // waiting for 0 proves something only after a candidate was seen.
  bool WaitCandidates(size_t n) {
    const auto until = util::testutil::Soon();
    while (std::chrono::steady_clock::now() < until) {
      if (ca->Candidates().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(AutoNATv2, NoCandidateAndPrivateAddresses) {
  Pair p(false);
  auto res = p.ca->GetReachability(util::Background(), {{MA("/ip4/1.2.3.4/tcp/1"), true}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(util::Is(res.error(), ErrNoValidPeers));
  EXPECT_EQ(p.c->host->Network()->Conns().size(), 0u);  // nobody was asked
  // One private address fails the whole request, although the first address is public. There is
  // still no candidate, yet the error is about the address, so addresses are checked before a peer
  // is chosen.
  res = p.ca->GetReachability(util::Background(),
                              {{MA("/ip4/1.2.3.4/tcp/1"), true}, {MA("/ip4/192.168.1.1/tcp/1"), true}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "private address cannot be verified by autonatv2: /ip4/192.168.1.1/tcp/1");
}

TEST(AutoNATv2, CandidatesAndARealExchange) {
  Pair p(true);
  const network::ProtocolID protos[] = {network::ProtocolID(DialProtocol)};
  ASSERT_TRUE(p.c->host->Peerstore()->AddProtocols(p.s->id, protos).ok());
  ASSERT_TRUE(p.c->host->Connect(util::Background(), p.s->Info()).ok());
  ASSERT_TRUE(p.WaitCandidates(1));
  EXPECT_EQ(p.ca->Candidates().front(), p.s->id);

  // The client asks about its own listen address, and s has to reach it through sDialer before the
  // answer can be Public.
  auto res = p.ca->GetReachability(util::Background(), {{p.c->Info().Addrs.front(), true}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Reachability, network::Reachability::Public);
  EXPECT_EQ(res->Status, pb::OK);
  // The server's dialer forgot the asker again.
  EXPECT_TRUE(p.sDialer->host->Peerstore()->Addrs(p.c->id).empty());

  ASSERT_TRUE(p.c->host->Network()->ClosePeer(p.s->id).ok());
  // Without this wait, the next request could still find the closed peer among the candidates and
  // fail with another error.
  ASSERT_TRUE(p.WaitCandidates(0));
  res = p.ca->GetReachability(util::Background(), {{p.c->Info().Addrs.front(), true}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(util::Is(res.error(), ErrNoValidPeers));
}

TEST(AutoNATv2, ALimitedPeerIsNoCandidate) {
  Pair p(true);
  basichost::testing::NodeOptions o;
  o.memory = p.medium;
  auto other = std::move(*basichost::testing::NewNode(o));
  ASSERT_TRUE(other->Listen().ok());
  // Identify replaces what the peer store lists with what the peer serves.
  other->host->SetStreamHandler(std::string(DialProtocol), [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
  const network::ProtocolID protos[] = {network::ProtocolID(DialProtocol)};
  ASSERT_TRUE(p.c->host->Peerstore()->AddProtocols(p.s->id, protos).ok());
  ASSERT_TRUE(p.c->host->Peerstore()->AddProtocols(other->id, protos).ok());
  // Dials through the relay transport directly and hands the connection to the swarm by hand, so
  // that s is connected without a normal direct connection.
  auto lim = p.c->relay->Dial(util::Background(), p.s->Info().Addrs.front(), p.s->id);
  ASSERT_TRUE(lim.ok()) << lim.error().Message();
  ASSERT_TRUE(p.c->swarm->AddConn(*lim, network::Direction::Outbound).ok());
  // Confirms the precondition: were the peer not counted as Limited, its absence from the
  // candidates would say nothing about the rule under test.
  ASSERT_EQ(p.c->swarm->Connectedness(p.s->id), network::Connectedness::Limited);
  // Events are applied in order: once the later peer is a candidate, the limited
  // one's event was applied too.
  ASSERT_TRUE(p.c->host->Connect(util::Background(), other->Info()).ok());
  ASSERT_TRUE(p.WaitCandidates(1));
  // The count alone wouldn't tell which peer was accepted, so the ID is compared too.
  EXPECT_EQ(p.ca->Candidates(), std::vector<peer::ID>{other->id});
}

}  // namespace
}  // namespace p2p::autonatv2
