// The dial-back service against a scripted client writing raw bytes on a stream whose
// connection comes from the address the test chooses, and the client against a
// scripted server.
#include <gtest/gtest.h>

#include <prometheus/registry.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/autonat/proto.h"
#include "p2pstack/p2p/host/autonat/testing/autonat_testing.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::autonat {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using testing::MetricValue;
using testing::ScriptedDialer;

using testing::MA;

// The binary form, as addresses appear in the protobuf fields.
std::string Bytes(const Multiaddr& a) {
  const auto b = a.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A fresh key each time, so that each call yields a peer the throttle has not seen.
peer::ID RandomPeer() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

// A public address, so the policy lets it through; requests come from here unless a test says
// otherwise.
constexpr std::string_view kObserved = "/ip4/8.8.8.8/udp/4001/quic-v1";

// An enabled service on a real host, with a scripted dialer and a clock that moves only when a
// test advances it. Members are destroyed in reverse order: svc goes first, while the host,
// dialer, timers and registry it refers to still exist.
struct ServiceFixture {
  util::ManualClock clock;
  util::TimerService timers{clock};
  std::unique_ptr<basichost::testing::Node> node = std::move(*basichost::testing::NewNode());
  std::shared_ptr<ScriptedDialer> dialer = std::make_shared<ScriptedDialer>();
  prometheus::Registry reg;
  std::shared_ptr<config> cfg = std::make_shared<config>();
  std::unique_ptr<autoNATService> svc;

  ServiceFixture() {
    cfg->host = node->host.get();
    cfg->dialer = dialer;
    cfg->timers = &timers;
    cfg->metricsTracer = NewMetricsTracer({WithRegisterer(&reg)});
    // No jitter, so advancing by exactly throttleResetPeriod is enough to reach any clear.
    cfg->throttleResetJitter = util::Duration::zero();
    svc = std::make_unique<autoNATService>(cfg);
    svc->Enable();
  }
  // A test may have closed the service already; the second disable finds no instance and does
  // nothing.
  ~ServiceFixture() { (void)svc->Close(); }

  // Serves one request from `remotePeer` seen at `observed`; returns the answer, or
  // nothing when the service reset the stream.
  std::optional<pb::Message> Ask(const pb::Message& req, const peer::ID& remotePeer,
                                 std::string_view observed = kObserved) {
    return AskRaw(msgio::EncodeDelimited(req), remotePeer, observed);
  }
  // Takes the bytes as they go on the wire, length prefix included, so that a test can send a
  // broken frame.
  std::optional<pb::Message> AskRaw(const std::vector<uint8_t>& bytes, const peer::ID& remotePeer,
                                    std::string_view observed = kObserved) {
    auto [client, server] = p2p::testing::FakeStream::Pair();
    p2p::testing::FakeConnParams cp;
    cp.remote_peer = remotePeer;
    cp.local_peer = node->id;
    cp.remote_addr = MA(observed);
    auto conn = p2p::testing::FakeConn::New(cp);
    // The service learns the peer ID and the observed address from this connection and not from
    // the message, which is how a test chooses both.
    server->SetConn(conn);
    (void)client->Write(bytes);
    (void)client->CloseWrite();
    // The service works on its own thread while this one waits for the answer.
    std::thread serve([&] { svc->handleStream(server); });
    msgio::DelimitedReader r(*client, maxMsgSize);
    pb::Message res;
    const bool ok = r.ReadMsg(res).ok();
    // The response counter is raised after the answer is written, so a test that reads metrics
    // needs handleStream to have returned, not just the answer to have arrived.
    serve.join();
    if (!ok) return std::nullopt;
    return res;
  }
};

// Builds a request by hand rather than with newDialMessage, because a null id must leave the field
// unset.
pb::Message Dial(const peer::ID* id, std::vector<Multiaddr> addrs) {
  pb::Message m;
  m.set_type(pb::Message::DIAL);
  auto* pi = m.mutable_dial()->mutable_peer();
  if (id) pi->set_id(std::string(reinterpret_cast<const char*>(id->bytes().data()), id->bytes().size()));
  for (const auto& a : addrs) pi->add_addrs(Bytes(a));
  return m;
}

// One row for each way a request can be answered short of throttling and a failed dial. The rows
// share one service and one requester, but only the two OK rows use up its allowance of three
// dials.
TEST(AutoNATService, AnswerTable) {
  ServiceFixture f;
  const peer::ID me = RandomPeer();
  const peer::ID other = RandomPeer();
  // Has the dial part but no peer inside, which is answered rather than reset.
  pb::Message noPeer;
  noPeer.set_type(pb::Message::DIAL);
  noPeer.mutable_dial();
  pb::Message badID = Dial(nullptr, {});
  badID.mutable_dial()->mutable_peer()->set_id("not a multihash");

  struct Case {
    const char* name;
    pb::Message req;
    std::string observed;
    ResponseStatus status;
    std::string text;
  };
  // The order of checks shows in the rows: the ID is judged before the observed address, and the
  // address policy before the test for a leading IP component.
  const Case cases[] = {
      {"no peer info", noPeer, std::string(kObserved), ResponseStatus::E_BAD_REQUEST, "missing peer info"},
      {"not a peer id", badID, std::string(kObserved), ResponseStatus::E_BAD_REQUEST, "bad peer id"},
      {"another peer's id", Dial(&other, {}), std::string(kObserved), ResponseStatus::E_BAD_REQUEST,
       "peer id mismatch"},
      {"relayed", Dial(&me, {}), "/ip4/8.8.8.8/udp/4001/quic-v1/p2p-circuit", ResponseStatus::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address"},
      {"private observed address", Dial(&me, {}), "/ip4/10.1.2.3/udp/4001/quic-v1", ResponseStatus::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address"},
      {"observed address not starting with an IP", Dial(&me, {}), "/ip6zone/eth0/ip6/2001:4860::8/udp/1/quic-v1",
       ResponseStatus::E_INTERNAL_ERROR, "expected an IP address"},
      {"absent id names the requester", Dial(nullptr, {}), std::string(kObserved), ResponseStatus::OK, ""},
      {"dial succeeds", Dial(&me, {}), std::string(kObserved), ResponseStatus::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.Ask(c.req, me, c.observed);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->type(), pb::Message::DIAL_RESPONSE);
    EXPECT_EQ(res->dialresponse().status(), static_cast<int32_t>(c.status));
    EXPECT_EQ(res->dialresponse().statustext(), c.text);
    if (c.status == ResponseStatus::OK) {
      // The answer carries the address the dialer connected to, in binary form; here that is the
      // observed one.
      EXPECT_EQ(res->dialresponse().addr(), Bytes(MA(c.observed)));
    }
  }
  // Only the two successful rows were dialled and counted; refusals were not.
  EXPECT_EQ(f.dialer->DialCount(), 2u);
  // The relayed and the private row. The zone row passes the policy and fails later, so it is not
  // counted as a refusal.
  EXPECT_EQ(MetricValue(f.reg, "libp2p_autonat_outgoing_dial_refused_total", "refusal_reason", "dial blocked"), 2);
  EXPECT_EQ(MetricValue(f.reg, "libp2p_autonat_outgoing_dial_response_total", "response_status", "ok"), 2);
  // The rows with no peer info, an unreadable ID and another peer's ID.
  EXPECT_EQ(MetricValue(f.reg, "libp2p_autonat_outgoing_dial_response_total", "response_status", "bad request"), 3);
}

// Three requests that get no answer at all: a wrong type, an oversized frame and a truncated one.
// Ask returns nothing because the client's read fails on the reset.
TEST(AutoNATService, UnreadableRequestsResetTheStream) {
  ServiceFixture f;
  const peer::ID me = RandomPeer();
  pb::Message resp;
  resp.set_type(pb::Message::DIAL_RESPONSE);
  EXPECT_FALSE(f.Ask(resp, me).has_value());
  // The length is a varint: 0x80 adds 0 and continues, and 0x40 adds 64 * 128 = 8192.
  EXPECT_FALSE(f.AskRaw({0x80, 0x40}, me).has_value());  // a 8192-byte message: over the limit
  // The prefix promises three bytes, but only one follows before the write side closes.
  EXPECT_FALSE(f.AskRaw({0x03, 0x08}, me).has_value());  // cut short
  EXPECT_EQ(f.dialer->DialCount(), 0u);
}

TEST(AutoNATService, DialListIsTheObservedIPOnly) {
  ServiceFixture f;
  const peer::ID me = RandomPeer();
  std::vector<Multiaddr> asked;
  asked.push_back(MA("/ip4/1.1.1.1/udp/5000/quic-v1"));        // another IP: rewritten
  asked.push_back(MA("/ip4/8.8.8.8/udp/5000/quic-v1"));        // the same after rewriting
  asked.push_back(MA("/dns4/example.com/udp/5001/quic-v1"));   // a name: dropped
  asked.push_back(MA("/ip4/8.8.8.8/tcp/5002"));
  asked.push_back(MA("/ip4/8.8.8.8"));                         // an IP alone
  // Ports 6000 to 6014, more than fit: the observed address and three of those above already take
  // four of the 16 places.
  for (int i = 0; i < 15; ++i) asked.push_back(MA(fmt::format("/ip4/8.8.8.8/udp/{}/quic-v1", 6000 + i)));
  ASSERT_EQ(asked.size(), 20u);
  auto res = f.Ask(Dial(&me, asked), me);
  ASSERT_TRUE(res.has_value());
  auto dials = f.dialer->Dials();
  ASSERT_EQ(dials.size(), 1u);
  auto got = dials[0];
  // Sorted on both sides, so the test fixes which addresses are dialled but not their order.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {std::string(kObserved), "/ip4/8.8.8.8/udp/5000/quic-v1", "/ip4/8.8.8.8/tcp/5002",
                                   "/ip4/8.8.8.8"};
  // 4 + 12 = 16, so ports 6000 to 6011 get in and the last three are cut.
  for (int i = 0; i < 12; ++i) want.push_back(fmt::format("/ip4/8.8.8.8/udp/{}/quic-v1", 6000 + i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);  // 16: the observed address first, so the cap cuts the requested tail
}

// Three dials per peer and 30 in all are served in one period, then the clear opens both limits
// again.
TEST(AutoNATService, ThrottlesPerPeerAndOverallUntilTheReset) {
  ServiceFixture f;
  const peer::ID me = RandomPeer();
  // Each peer asks under its own ID. An empty text means the dial was served, since an OK answer
  // carries no status text.
  auto ask = [&](const peer::ID& p) {
    auto res = f.Ask(Dial(&p, {}), p);
    return res ? res->dialresponse().statustext() : std::string("reset");
  };
  EXPECT_EQ(ask(me), "");
  EXPECT_EQ(ask(me), "");
  EXPECT_EQ(ask(me), "");
  // The fourth request meets the peer limit while only three dials are counted overall, far below
  // the global one.
  EXPECT_EQ(ask(me), "too many dials");
  // Nine new peers with three dials each make 27, which with the first three brings the period to
  // 30.
  for (int i = 0; i < 9; ++i) {
    const peer::ID p = RandomPeer();
    for (int j = 0; j < 3; ++j) ASSERT_EQ(ask(p), "") << i << " " << j;
  }
  EXPECT_EQ(ask(RandomPeer()), "too many dials");  // the 31st of the period
  // One refusal came from the peer limit and one from the global limit; both are counted under the
  // same reason.
  EXPECT_EQ(MetricValue(f.reg, "libp2p_autonat_outgoing_dial_refused_total", "refusal_reason", "rate limited"), 2);

  // The clear runs on the service's queue after the expiry; refusals are not counted,
  // so asking again until it took effect changes nothing else.
  f.clock.Advance(f.cfg->throttleResetPeriod);
  std::string got = ask(me);
  // Stops at the first served request, which already belongs to the new period. The real-time
  // bound keeps a clear that never comes from hanging the test.
  for (auto until = util::testutil::Soon(); got != "" && std::chrono::steady_clock::now() < until;) got = ask(me);
  EXPECT_EQ(got, "");
}

// The answer to a failed dial is held back until dialTimeout has run out, measured here to the
// millisecond on the manual clock.
TEST(AutoNATService, AFailedDialIsAnsweredWhenTheDialTimeOutHasPassed) {
  ServiceFixture f;
  f.dialer->fail = true;
  const peer::ID me = RandomPeer();
  std::atomic<bool> answered{false};
  std::optional<pb::Message> res;
  // Asks from a second thread, because the request blocks until this one advances the clock.
  std::thread t([&] {
    res = f.Ask(Dial(&me, {}), me);
    answered.store(true);
  });
  // Waits until the dial has begun. The time-out starts before DialPeer is called, so from then on
  // each advance counts towards it; advancing earlier could move the clock before the deadline was
  // set.
  const auto until = util::testutil::Soon();
  while (f.dialer->DialCount() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(f.dialer->DialCount(), 1u);
  f.clock.Advance(f.cfg->dialTimeout - std::chrono::milliseconds(1));
  EXPECT_FALSE(answered.load());
  // The last millisecond completes the time-out and lets the answer out, so the join can return.
  f.clock.Advance(std::chrono::milliseconds(1));
  t.join();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->dialresponse().status(), static_cast<int32_t>(ResponseStatus::E_DIAL_ERROR));
  EXPECT_EQ(res->dialresponse().statustext(), "dial failed");
}

TEST(AutoNATService, DisablingRemovesTheHandler) {
  ServiceFixture f;
  // Asks the host's protocol table, which is where enabling and disabling take effect for peers.
  auto has = [&] {
    auto protos = f.node->host->Mux()->Protocols();
    return std::find(protos.begin(), protos.end(), std::string(AutoNATProto)) != protos.end();
  };
  EXPECT_TRUE(has());
  f.svc->Disable();
  EXPECT_FALSE(has());
  f.svc->Enable();
  // Enabling twice counts as once: the single Close below is enough to remove the handler.
  f.svc->Enable();
  EXPECT_TRUE(has());
  EXPECT_TRUE(f.svc->Close().ok());
  EXPECT_FALSE(has());
  EXPECT_TRUE(f.dialer->closed());
}

// The client against a server that answers with the bytes the test chooses.
TEST(AutoNATClient, Replies) {
  basichost::testing::NodeOptions o;
  // Both nodes share one in-memory network, so they can connect without real sockets.
  o.memory = p2p::testing::MemoryNetwork::New();
  auto server = std::move(*basichost::testing::NewNode(o));
  auto asker = std::move(*basichost::testing::NewNode(o));
  ASSERT_TRUE(server->Listen().ok());
  prometheus::Registry reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});

  pb::Message reply;
  // The handler reads reply while the loop below replaces it, possibly on different threads, so
  // both take mu.
  std::mutex mu;
  server->host->SetStreamHandler(std::string(AutoNATProto), [&](std::shared_ptr<network::Stream> s) {
    msgio::DelimitedReader r(*s, maxMsgSize);
    pb::Message req;
    // Answers only after a readable request, so a client that sent garbage would see the stream
    // close without a reply.
    if (r.ReadMsg(req).ok()) {
      std::lock_guard lk(mu);
      (void)msgio::WriteDelimited(*s, reply);
    }
    (void)s->Close();
  });
  auto connected = asker->host->Connect(util::Background(), server->Info());
  ASSERT_TRUE(connected.ok()) << connected.error().Message();

  pb::Message ok;
  ok.set_type(pb::Message::DIAL_RESPONSE);
  *ok.mutable_dialresponse() = newDialResponseOK(MA(kObserved));
  pb::Message dialError;
  dialError.set_type(pb::Message::DIAL_RESPONSE);
  *dialError.mutable_dialresponse() = newDialResponseError(ResponseStatus::E_DIAL_ERROR, "dial failed");
  pb::Message noStatus;
  noStatus.set_type(pb::Message::DIAL_RESPONSE);
  // A text without a status must not pass for an answer, however reassuring it reads.
  noStatus.mutable_dialresponse()->set_statustext("trust me");
  pb::Message noResponse;
  noResponse.set_type(pb::Message::DIAL_RESPONSE);
  // Keeps the OK status inside, so only the check of the message type can reject it.
  pb::Message wrongType = ok;
  wrongType.set_type(pb::Message::DIAL);

  struct Case {
    const char* name;
    pb::Message reply;
    std::string err;  // empty: success
    bool dialError;
  };
  // The two replies without a status give the same error: protobuf reads an absent dial response
  // as an empty one. Only the dial error counts for IsDialError; protocol errors do not, as they
  // say nothing about reachability.
  const Case cases[] = {
      {"ok", ok, "", false},
      {"dial error", dialError, "AutoNAT error: dial failed (E_DIAL_ERROR)", true},
      {"no status", noStatus, "unexpected response: missing status", false},
      {"no dial response", noResponse, "unexpected response: missing status", false},
      {"a DIAL back", wrongType, "unexpected response: DIAL", false},
  };
  auto c = NewAutoNATClient(*asker->host, [] { return std::vector<Multiaddr>{MA(kObserved)}; }, mt);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    {
      std::lock_guard lk(mu);
      // Set before DialBack opens its stream, so each row meets its own reply.
      reply = cs.reply;
    }
    auto st = c->DialBack(util::Background(), server->id);
    if (cs.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), cs.err);
      EXPECT_EQ(IsDialError(st.error()), cs.dialError);
    }
  }
  // Exactly one, although the DIAL row also carried an OK status: a reply of the wrong type is
  // rejected without being counted as a success.
  EXPECT_EQ(MetricValue(reg, "libp2p_autonat_received_dial_response_total", "response_status", "ok"), 1);
  EXPECT_EQ(MetricValue(reg, "libp2p_autonat_received_dial_response_total", "response_status", "dial error"), 1);
}

}  // namespace
}  // namespace p2p::autonat
