// The responder and browser on a veth link between two namespaces of the test, against
// plain sockets that capture what they send and speak for another host's stack.
#include "p2pstack/p2p/discovery/mdns/zeroconf.h"

#include <gtest/gtest.h>

#include <future>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/discovery/mdns/testing/mdns_link.h"

namespace p2p::mdns {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using testing::Datagram;
using testing::FindRecord;
using testing::Link;
using testing::Socket;
using util::testutil::Soon;

constexpr const char* kService = "_vantleagent-vpn._udp";
const std::string kServiceName = std::string(kService) + ".local";
const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

std::vector<uint8_t> HexFile(const std::string& file) { return testing::ReadHex("testdata/" + file); }

std::vector<uint8_t> Query(std::vector<Question> qs, uint16_t id = 0) {
  Message m;
  m.id = id;
  m.questions = std::move(qs);
  return EncodeMessage(m).value();
}

ServiceInstance Node1() {
  ServiceInstance i;
  i.instance = "node1";
  i.service = kService;
  i.port = 4001;
  i.host = "node1";
  i.ips = {*vantle::platform::ParseIP("10.54.0.1")};
  i.txt = {"dnsaddr=/ip4/10.54.0.1/udp/4001/quic-v1/p2p/" + kPeer};
  return i;
}

class ZeroconfNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    link_ = std::make_unique<Link>();
    ASSERT_TRUE(link_->ok);
  }
  std::shared_ptr<Responder> Open(const vantle::platform::testing::NetNamespace& ns, ZeroconfOptions o = {}) {
    auto r = ns.Run([&] { return NewZeroconf(o); });
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  std::unique_ptr<Link> link_;
};

bool IsQueryFor(const Message& m, RRType type, const std::string& name) {
  if (m.response()) return false;
  for (const auto& q : m.questions) {
    if (q.type == type && SameName(q.name, ParseName(name))) return true;
  }
  return false;
}

// A browser that learns an instance the way another host's stack serves it: the PTR
// answer alone, the TXT record only when asked for.
TEST_F(ZeroconfNetTest, BrowserFindsAForeignInstanceWithItsTXTStrings) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  ZeroconfOptions o;
  o.timers = &timers;
  Socket foreign(link_->a, 5353, "m54a");
  // Before the browser: a failed assertion destroys the browser, whose ended browse
  // still reports to it.
  std::promise<util::Status> ended;
  auto browser = Open(link_->b, o);
  ASSERT_TRUE(browser);
  auto [ctx, cancel] = util::WithCancel(nullptr);
  auto out = std::make_shared<EntryQueue>(10);
  browser->Browse(ctx, kService, "local", out, [&](util::Status st) { ended.set_value(st); });

  ASSERT_TRUE(foreign.ReceiveMatching([](const Message& m, const Datagram&) {
    return IsQueryFor(m, RRType::PTR, kServiceName);
  }));
  foreign.SendGroup(HexFile("foreign_ptr_only.hex"));
  ASSERT_TRUE(foreign.ReceiveMatching([](const Message& m, const Datagram&) {
    return IsQueryFor(m, RRType::TXT, "foreign1." + kServiceName);
  }));
  foreign.SendGroup(HexFile("foreign_txt_answer.hex"));

  auto e = out->Recv(Soon());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->instance, "foreign1");
  EXPECT_EQ(e->service, kService);
  EXPECT_EQ(e->txt, (std::vector<std::string>{"dnsaddr=/ip4/10.54.0.1/udp/4242/quic-v1/p2p/" + kPeer,
                                               "dnsaddr=/ip4/10.54.0.1/tcp/4243/p2p/" + kPeer, "ver=1"}));
  EXPECT_EQ(e->host, "foreign-host.local");
  EXPECT_EQ(e->port, 4242);
  ASSERT_EQ(e->addrs.size(), 1u);
  EXPECT_EQ(e->addrs[0].String(), "10.54.0.1");

  // The same answer again (as over the other address family) is not reported again
  // within a second; a second later it is.
  foreign.SendGroup(HexFile("foreign_announce.hex"));
  clock.Advance(2s);
  foreign.SendGroup(HexFile("foreign_announce.hex"));
  auto again = out->Recv(Soon());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->txt, e->txt);
  EXPECT_FALSE(out->TryRecv().has_value());

  cancel();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_until(Soon()), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok());
  EXPECT_TRUE(out->Closed());
}

TEST_F(ZeroconfNetTest, ResponderAnswersQueriesAndSaysGoodbye) {
  // A manual clock: the second announcement and the once-a-second pacing of multicast
  // answers move only when the test says so.
  util::ManualClock clock;
  util::TimerService timers(clock);
  ZeroconfOptions o;
  o.timers = &timers;
  Socket capture(link_->b, 5353, "m54b");
  auto responder = Open(link_->a, o);
  ASSERT_TRUE(responder);
  auto reg = responder->Register(Node1());
  ASSERT_TRUE(reg.ok()) << reg.error().Message();

  // The announcement: every record of the instance in the answers.
  auto announced = capture.ReceiveMatching([](const Message& m, const Datagram&) {
    return m.response() && FindRecord(m, RRType::PTR, kServiceName);
  });
  ASSERT_TRUE(announced);
  EXPECT_EQ(FindRecord(*announced, RRType::PTR, kServiceName)->ttl, 4500u);
  ASSERT_TRUE(FindRecord(*announced, RRType::SRV, "node1." + kServiceName));
  EXPECT_EQ(FindRecord(*announced, RRType::SRV, "node1." + kServiceName)->srv.port, 4001);
  ASSERT_TRUE(FindRecord(*announced, RRType::TXT, "node1." + kServiceName));
  EXPECT_EQ(FindRecord(*announced, RRType::TXT, "node1." + kServiceName)->txt, Node1().txt);
  ASSERT_TRUE(FindRecord(*announced, RRType::A, "node1.local"));
  clock.Advance(1s);  // the second announcement
  ASSERT_TRUE(capture.ReceiveMatching([](const Message& m, const Datagram&) {
    return m.response() && FindRecord(m, RRType::PTR, kServiceName);
  }));
  clock.Advance(2s);  // from now on the records may be multicast again

  // A legacy unicast query (not from port 5353): the answer comes back to the asker
  // with its id and question, short lifetimes and the details as additional records.
  Socket legacy(link_->b, 0);
  legacy.SendTo("10.54.0.1", 5353, Query({Question{ParseName(kServiceName), RRType::PTR}}, 0x4242));
  auto d = legacy.Receive();
  ASSERT_TRUE(d);
  auto answer = DecodeMessage(d->bytes);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->id, 0x4242);
  EXPECT_TRUE(answer->response());
  ASSERT_EQ(answer->questions.size(), 1u);
  ASSERT_EQ(answer->answers.size(), 1u);
  EXPECT_EQ(NameText(answer->answers[0].ptr), "node1." + kServiceName);
  EXPECT_LE(answer->answers[0].ttl, 10u);
  for (RRType t : {RRType::SRV, RRType::TXT}) {
    const Record* r = FindRecord(*answer, t, "node1." + kServiceName);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->cache_flush);
  }
  EXPECT_EQ(FindRecord(*answer, RRType::A, "node1.local")->ip.String(), "10.54.0.1");

  // Multicast queries, each answered to the group: the service enumeration, the host's
  // address, the instance's TXT record (in upper case).
  struct Ask {
    Question q;
    RRType type;
    std::string name;
  };
  for (const auto& ask : std::vector<Ask>{
           {{ParseName("_services._dns-sd._udp.local"), RRType::PTR}, RRType::PTR, "_services._dns-sd._udp.local"},
           {{ParseName("node1.local"), RRType::A}, RRType::A, "node1.local"},
           {{ParseName("NODE1._VANTLEAGENT-VPN._UDP.LOCAL"), RRType::TXT}, RRType::TXT, "node1." + kServiceName}}) {
    SCOPED_TRACE(ask.name);
    capture.SendGroup(Query({ask.q}));
    auto got = capture.ReceiveMatching([&](const Message& m, const Datagram&) {
      return m.response() && !m.answers.empty() && m.answers[0].type == ask.type &&
             SameName(m.answers[0].name, ParseName(ask.name));
    });
    ASSERT_TRUE(got);
    if (ask.type == RRType::PTR) {
      EXPECT_EQ(NameText(got->answers[0].ptr), kServiceName);
    }
  }

  // The same question again within the second: not answered to the group again. The
  // answer to a later question shows that the repeat was handled by then.
  const Question host{ParseName("node1.local"), RRType::A};
  capture.SendGroup(Query({host}));
  capture.SendGroup(Query({Question{ParseName("node1." + kServiceName), RRType::SRV}}));
  int host_answers = 0;
  auto srv = capture.ReceiveMatching([&](const Message& m, const Datagram&) {
    if (m.response() && !m.answers.empty() && m.answers[0].type == RRType::A) ++host_answers;
    return m.response() && !m.answers.empty() && m.answers[0].type == RRType::SRV;
  });
  ASSERT_TRUE(srv);
  EXPECT_EQ(host_answers, 0);
  clock.Advance(1s);
  capture.SendGroup(Query({host}));
  EXPECT_TRUE(capture.ReceiveMatching([](const Message& m, const Datagram&) {
    return m.response() && !m.answers.empty() && m.answers[0].type == RRType::A;
  }));

  // Withdrawn: the records again with lifetime 0.
  (*reg)->Shutdown();
  auto bye = capture.ReceiveMatching([](const Message& m, const Datagram&) {
    const Record* p = FindRecord(m, RRType::PTR, kServiceName);
    return m.response() && p && p->ttl == 0;
  });
  ASSERT_TRUE(bye);
  EXPECT_EQ(FindRecord(*bye, RRType::TXT, "node1." + kServiceName)->ttl, 0u);
}

// Unicast from an address off the link (routed to it, as from a host beyond a router)
// is neither answered nor learnt from; the same from the link is.
TEST_F(ZeroconfNetTest, IgnoresUnicastFromOffTheLink) {
  ASSERT_TRUE(link_->b.Ip({"addr", "add", "192.0.2.2/32", "dev", "m54b"}));
  ASSERT_TRUE(link_->a.Ip({"route", "add", "192.0.2.0/24", "dev", "m54a"}));
  util::ManualClock clock;
  util::TimerService timers(clock);
  ZeroconfOptions o;
  o.timers = &timers;
  std::promise<util::Status> ended;
  auto z = Open(link_->a, o);
  ASSERT_TRUE(z);
  Socket stranger(link_->b, 5353, "", "192.0.2.2"), neighbour(link_->b, 5353, "", "10.54.0.2");

  // Learning: a stranger's answer, then a neighbour's; only the neighbour's is reported.
  auto [ctx, cancel] = util::WithCancel(nullptr);
  auto out = std::make_shared<EntryQueue>(10);
  z->Browse(ctx, kService, "local", out, [&](util::Status st) { ended.set_value(st); });
  Message fake;
  fake.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr = NewRecord(ParseName(kServiceName), RRType::PTR, false, 4500);
  ptr.ptr = ParseName("stranger." + kServiceName);
  Record txt = NewRecord(ParseName("stranger." + kServiceName), RRType::TXT, true, 4500);
  txt.txt = {"dnsaddr=/ip4/192.0.2.2/udp/1/quic-v1/p2p/" + kPeer};
  fake.answers = {ptr, txt};
  stranger.SendTo("10.54.0.1", 5353, EncodeMessage(fake).value());
  neighbour.SendTo("10.54.0.1", 5353, HexFile("foreign_announce.hex"));
  auto e = out->Recv(Soon());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->instance, "foreign1");
  cancel();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_until(Soon()), std::future_status::ready);

  // Answering: a stranger's legacy query, then a neighbour's; only the neighbour hears back.
  auto reg = z->Register(Node1());
  ASSERT_TRUE(reg.ok());
  Socket strangerAsks(link_->b, 0, "", "192.0.2.2"), neighbourAsks(link_->b, 0, "", "10.54.0.2");
  strangerAsks.SendTo("10.54.0.1", 5353, Query({Question{ParseName(kServiceName), RRType::PTR}}, 1));
  neighbourAsks.SendTo("10.54.0.1", 5353, Query({Question{ParseName(kServiceName), RRType::PTR}}, 2));
  auto answer = neighbourAsks.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(DecodeMessage(answer->bytes).value().id, 2);
  // Its query was handled first, so an answer to it would be on its way by now.
  EXPECT_FALSE(strangerAsks.Receive(std::chrono::milliseconds(300)));
  (*reg)->Shutdown();
}

// Counts what the responder sends while a manual clock drives its timers.
TEST_F(ZeroconfNetTest, AnnouncesTwiceAndQueriesAtDoublingIntervals) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  util::Executor exec(1, "mdns test");
  Socket capture(link_->b, 5353, "m54b");
  ZeroconfOptions o;
  o.timers = &timers;
  o.executor = &exec;
  auto z = Open(link_->a, o);
  ASSERT_TRUE(z);
  auto reg = z->Register(Node1());
  ASSERT_TRUE(reg.ok());
  auto [ctx, cancel] = util::WithCancel(nullptr);
  auto out = std::make_shared<EntryQueue>(10);
  z->Browse(ctx, "_nobody._udp", "local", out, [](util::Status) {});

  // Every job the timers posted has run once a job posted after them has.
  auto settle = [&] {
    std::promise<void> p;
    exec.Post([&] { p.set_value(); });
    p.get_future().wait();
  };
  int announcements = 0, queries = 0;
  auto count = [&](std::chrono::milliseconds within) {
    while (auto d = capture.Receive(within)) {
      auto m = DecodeMessage(d->bytes);
      if (!m) continue;
      if (m->response() && FindRecord(*m, RRType::PTR, kServiceName) && FindRecord(*m, RRType::PTR, kServiceName)->ttl)
        ++announcements;
      if (IsQueryFor(*m, RRType::PTR, "_nobody._udp.local")) ++queries;
      if (announcements == 2 && queries == 4) within = 200ms;  // now only checking for more
    }
  };
  settle();
  // Queries at 0, 1, 3 and 7 s, the fifth at 15 s: the margin covers a first query that
  // a busy executor ran after a later second.
  for (int s = 0; s < 12; ++s) {
    clock.Advance(1s);
    settle();
  }
  count(10s);
  EXPECT_EQ(announcements, 2);
  EXPECT_EQ(queries, 4);
  cancel();
  (*reg)->Shutdown();
}

}  // namespace
}  // namespace p2p::mdns
