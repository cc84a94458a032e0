// Port reuse on loopback: dials leave from the listening port, a second dial of the
// same pair falls back to an ephemeral port, a closed family dials ordinarily, and the
// refusals (undialable destinations, UDP addresses).
#include "p2pstack/p2p/net/reuseport/reuseport.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/multiaddr/net/tcp.h"

namespace p2p::reuseport {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;

Multiaddr MA(const std::string& s) { return *Multiaddr::FromString(s); }

uint16_t PortOf(const Multiaddr& ma) { return static_cast<uint16_t>(std::stoi(*ma.ValueForProtocol(multiaddr::P_TCP))); }

// A plain listener that dials can reach, and the port each accepted peer came from.
struct Target {
  std::shared_ptr<manet::Listener> l = *manet::ListenTCP(MA("/ip4/127.0.0.1/tcp/0"));
  ~Target() { (void)l->Close(); }
  uint16_t NextRemotePort() {
    auto c = l->Accept();
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return 0;
    conns.push_back(*c);
    return PortOf((*c)->RemoteMultiaddr());
  }
  std::vector<std::shared_ptr<manet::Conn>> conns;
};

TEST(Reuseport, DialsLeaveFromTheListeningPort) {
  for (const char* at : {"/ip4/127.0.0.1/tcp/0", "/ip4/0.0.0.0/tcp/0"}) {
    SCOPED_TRACE(at);
    Transport t;
    auto l = t.Listen(MA(at));
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = PortOf((*l)->Multiaddr());
    Target target;
    auto c = t.Dial(target.l->Multiaddr());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(PortOf((*c)->LocalMultiaddr()), port);
    EXPECT_EQ(target.NextRemotePort(), port);
    (void)(*c)->Close();
    (void)(*l)->Close();
  }
}

// A port that another socket listens on is refused, with port reuse on or off and
// whichever way the first listener was opened; a port that only carries dials from it
// (after its listener closed) can be listened on again.
TEST(Reuseport, ListenOnAPortInUseFails) {
  struct Row {
    const char* name;
    bool firstReuses, secondReuses;
  };
  const Row rows[] = {{"plain then plain", false, false},
                      {"plain then reuse", false, true},
                      {"reuse then plain", true, false},
                      {"reuse then reuse", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Transport a, b;
    auto first = row.firstReuses ? a.Listen(MA("/ip4/127.0.0.1/tcp/0")) : manet::ListenTCP(MA("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(first) << first.error().Message();
    const auto at = (*first)->Multiaddr();
    auto second = row.secondReuses ? b.Listen(at) : manet::ListenTCP(at);
    ASSERT_FALSE(second) << "a second listener on " << at.String();
    EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos) << second.error().Message();
    (void)(*first)->Close();
  }

  Transport t;
  auto l = *t.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  Target target;
  auto dialed = t.Dial(target.l->Multiaddr());
  ASSERT_TRUE(dialed);
  EXPECT_EQ(PortOf((*dialed)->LocalMultiaddr()), PortOf(l->Multiaddr()));
  const auto at = l->Multiaddr();
  (void)l->Close();
  auto again = t.Listen(at);
  EXPECT_TRUE(again) << "the port's dial does not block listening on it: " << again.error().Message();
  if (again) (void)(*again)->Close();
  (void)(*dialed)->Close();
}

TEST(Reuseport, ADialWhoseAddressIsInUseIsRetriedOnceFromAnEphemeralPort) {
  util::ScopedLogCapture logs;
  Transport t;
  auto l = *t.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  const uint16_t port = PortOf(l->Multiaddr());
  Target target;
  auto first = t.Dial(target.l->Multiaddr());
  ASSERT_TRUE(first);
  EXPECT_EQ(target.NextRemotePort(), port);
  EXPECT_FALSE(logs.Find("failed to reuse port"));
  // The same four-tuple cannot exist twice.
  auto second = t.Dial(target.l->Multiaddr());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(PortOf((*second)->LocalMultiaddr()), port);
  EXPECT_TRUE(logs.Find("failed to reuse port, will try again with a random port: "));
  (void)l->Close();
}

TEST(Reuseport, AfterTheLastListenerClosesDialsAreOrdinary) {
  Transport t;
  auto a = *t.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  auto b = *t.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  Target target;
  ASSERT_TRUE(a->Close());
  auto c = *t.Dial(target.l->Multiaddr());  // b is left
  EXPECT_EQ(PortOf(c->LocalMultiaddr()), PortOf(b->Multiaddr()));
  ASSERT_TRUE(b->Close());
  util::ScopedLogCapture logs;
  auto d = t.Dial(target.l->Multiaddr());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_NE(PortOf((*d)->LocalMultiaddr()), PortOf(b->Multiaddr()));
  EXPECT_NE(PortOf((*d)->LocalMultiaddr()), PortOf(a->Multiaddr()));
  EXPECT_FALSE(logs.Find("failed to reuse port"));
}

TEST(Reuseport, RefusesUndialableDestinationsAndOtherProtocols) {
  Transport t;
  // With no listener of the family a link-local destination is simply dialled; here
  // a loopback listener makes the choice refuse it before any packet leaves.
  auto l = *t.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  for (const char* ip : {"169.254.1.1", "224.0.0.1", "0.0.0.0", "255.255.255.255"}) {
    auto c = t.Dial(MA(fmt::format("/ip4/{}/tcp/4001", ip)));
    ASSERT_FALSE(c) << ip;
    EXPECT_EQ(c.error().Message(), fmt::format("undialable IP: {}", ip));
  }
  auto l6 = t.Listen(MA("/ip6/::1/tcp/0"));
  if (l6) {  // hosts without IPv6 loopback skip the IPv6 rows
    for (const char* ip : {"fe80::1", "ff02::1"}) {
      auto c = t.Dial(MA(fmt::format("/ip6/{}/tcp/4001", ip)));
      ASSERT_FALSE(c) << ip;
      EXPECT_EQ(c.error().Message(), fmt::format("undialable IP: {}", ip));
    }
    (void)(*l6)->Close();
  }
  const auto udp = MA("/ip4/127.0.0.1/udp/4001");
  auto dial = t.Dial(udp);
  auto listen = t.Listen(udp);
  ASSERT_FALSE(dial);
  ASSERT_FALSE(listen);
  EXPECT_EQ(dial.error().Message(), "can only dial TCP over IPv4 or IPv6");
  EXPECT_TRUE(util::Is(listen.error(), ErrWrongProto));
  (void)l->Close();
}

TEST(Reuseport, OnlyTimeOutsAreNotRetried) {
  struct Row {
    util::Error err;
    bool retry;
  } rows[] = {
      {util::Error(), false},
      {util::ErrDeadlineExceeded, false},
      {util::Errorf("dial tcp 10.0.0.1:1: {}", util::ErrDeadlineExceeded), false},
      {manet::ErrIOTimeout, false},
      {util::Error::New("dial tcp 127.0.0.1:1: connection refused"), true},
      {util::Error::New("dial tcp 127.0.0.1:1: address already in use"), true},
      {util::Error::New("dial tcp 127.0.0.1:1: cannot assign requested address"), true},
  };
  for (const auto& r : rows) EXPECT_EQ(ReuseErrShouldRetry(r.err), r.retry) << r.err.Message();
}

}  // namespace
}  // namespace p2p::reuseport
