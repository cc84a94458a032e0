// The shared port on loopback: connections reach the listener of their kind with
// their first bytes intact, the kinds share one socket, and connections that say too
// little, too late, or are never taken are dropped alone.
#include "p2pstack/p2p/transport/tcpreuse/listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/net/tcp.h"

namespace p2p::tcpreuse {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using T = DemultiplexedConnType;

Multiaddr MA(const std::string& s) { return *Multiaddr::FromString(s); }

std::shared_ptr<ConnMgr> Manager() {
  ConnMgrOptions o;
  o.peekTimeout = 300ms;
  o.handoffTimeout = 600ms;
  return ConnMgr::New(true, nullptr, nullptr, o);
}

// A client on loopback to the port of `l`.
std::shared_ptr<manet::Conn> DialPort(const manet::Listener& l) {
  const auto port = *l.Multiaddr().ValueForProtocol(multiaddr::P_TCP);
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  auto c = manet::DialTCP(ctx, MA("/ip4/127.0.0.1/tcp/" + port));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

void Send(manet::Conn& c, const std::string& s) {
  ASSERT_FALSE(c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).Err);
}

// Reads until `n` bytes arrived or the stream ended.
std::string ReadN(manet::Conn& c, size_t n) {
  std::string out;
  uint8_t buf[256];
  (void)c.SetReadDeadline(util::testutil::Soon());
  while (out.size() < n) {
    auto r = c.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    out.append(reinterpret_cast<char*>(buf), r.N);
    if (r.Err) break;
  }
  return out;
}

// True when the server ended the connection (end of stream or reset) before the
// generous deadline.
bool EndedByServer(manet::Conn& c) {
  (void)c.SetReadDeadline(util::testutil::Soon());
  uint8_t buf[64];
  for (;;) {
    auto r = c.Read(buf);
    if (r.Err) return r.Err != manet::ErrIOTimeout;
  }
}

TEST(SharedPort, KindsShareOneSocketAndReceiveTheirWholeStream) {
  auto mgr = Manager();
  const auto any = MA("/ip4/0.0.0.0/tcp/0");
  auto mss = mgr->DemultiplexedListen(any, T::MultistreamSelect);
  auto http = mgr->DemultiplexedListen(any, T::HTTP);
  auto tls = mgr->DemultiplexedListen(MA("/ip4/0.0.0.0/tcp/0/ws"), T::TLS);  // cut to its TCP part
  ASSERT_TRUE(mss && http && tls);
  EXPECT_EQ((*mss)->Multiaddr(), (*http)->Multiaddr());
  EXPECT_EQ((*mss)->Multiaddr(), (*tls)->Multiaddr());
  EXPECT_NE(*(*mss)->Multiaddr().ValueForProtocol(multiaddr::P_TCP), "0");
  // Asking for the bound address joins the same socket too.
  auto again = mgr->DemultiplexedListen((*mss)->Multiaddr(), T::HTTP);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "listener already exists for this conn type on this address");

  struct Row {
    std::string first;
    std::shared_ptr<manet::Listener> to;
  } rows[] = {
      {"\x13/multistream/1.0.0\n", *mss},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", *http},
      {std::string("\x16\x03\x01\x00\x05hello", 10), *tls},
      {std::string("\x16\x03\x02\x00\x05hello", 10), *tls},
      {std::string("\x16\x03\x03\x00\x05hello", 10), *tls},
  };
  for (const auto& row : rows) {
    auto c = DialPort(*row.to);
    ASSERT_TRUE(c);
    Send(*c, row.first);
    auto in = row.to->Accept();
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(ReadN(**in, row.first.size()), row.first);
    EXPECT_NE(dynamic_cast<transport::RawConnScoper*>(in->get()), nullptr);
    (void)(*in)->Close();
    (void)c->Close();
  }
  for (auto* l : {&*mss, &*http, &*tls}) (void)(*l)->Close();
}

TEST(SharedPort, DropsWhatItCannotRoute) {
  util::ScopedLogCapture logs;
  auto mgr = Manager();
  auto mss = *mgr->DemultiplexedListen(MA("/ip4/127.0.0.1/tcp/0"), T::MultistreamSelect);

  auto tls13 = DialPort(*mss);  // a record version no ClientHello uses
  Send(*tls13, std::string("\x16\x03\x04\x00\x01x", 6));
  EXPECT_TRUE(EndedByServer(*tls13));
  EXPECT_TRUE(logs.WaitFor("no registered listener for demultiplex connection Unknown(0)", util::testutil::Soon()));

  auto http = DialPort(*mss);  // no HTTP listener here
  Send(*http, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(EndedByServer(*http));
  EXPECT_TRUE(logs.WaitFor("no registered listener for demultiplex connection HTTP", util::testutil::Soon()));

  auto silent = DialPort(*mss);
  EXPECT_TRUE(EndedByServer(*silent));
  EXPECT_TRUE(logs.WaitFor("error demultiplexing connection: i/o timeout", util::testutil::Soon()));

  auto two = DialPort(*mss);
  Send(*two, "\x13/");
  (void)two->Close();
  EXPECT_TRUE(logs.WaitFor("error demultiplexing connection: unexpected EOF", util::testutil::Soon()));

  // Never taken by an Accept: closed once the hand-off limit passes.
  auto waiting = DialPort(*mss);
  Send(*waiting, "\x13/multistream/1.0.0\n");
  EXPECT_TRUE(EndedByServer(*waiting));
  EXPECT_TRUE(logs.WaitFor("accept timeout; dropping connection from: /ip4/127.0.0.1/tcp/", util::testutil::Soon()));

  // The listener still serves after all of that.
  auto good = DialPort(*mss);
  Send(*good, "\x13/multistream/1.0.0\n");
  auto in = mss->Accept();
  ASSERT_TRUE(in);
  (void)(*in)->Close();
  (void)mss->Close();
}

TEST(SharedPort, AfterTheLastListenerClosesThePortBindsAnew) {
  auto mgr = Manager();
  auto first = *mgr->DemultiplexedListen(MA("/ip4/127.0.0.1/tcp/0"), T::MultistreamSelect);
  const auto fixed = first->Multiaddr();
  auto second = *mgr->DemultiplexedListen(fixed, T::HTTP);
  std::thread waiter([&] {
    auto r = first->Accept();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), transport::ErrListenerClosed);
  });
  ASSERT_TRUE(first->Close());
  waiter.join();
  // HTTP still holds the socket.
  auto c = DialPort(*second);
  Send(*c, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(second->Accept());
  ASSERT_TRUE(second->Close());
  // Released: the fixed port binds again, for a kind that was there before.
  auto renewed = mgr->DemultiplexedListen(fixed, T::MultistreamSelect);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ((*renewed)->Multiaddr(), fixed);
  auto d = DialPort(**renewed);
  Send(*d, "\x13/multistream/1.0.0\n");
  ASSERT_TRUE((*renewed)->Accept());
  (void)(*renewed)->Close();
}

// Refuses every inbound connection before anything is read.
class RefuseAll final : public connmgr::ConnectionGater {
 public:
  bool InterceptAccept(const network::ConnMultiaddrs&) override { return false; }
  bool InterceptAddrDial(const peer::ID&, const Multiaddr&) override { return true; }
  bool InterceptPeerDial(const peer::ID&) override { return true; }
  bool InterceptSecured(network::Direction, const peer::ID&, const network::ConnMultiaddrs&) override { return true; }
  connmgr::UpgradedDecision InterceptUpgraded(const network::Conn&) override { return {}; }
};

TEST(SharedPort, TheGaterRefusesBeforeClassification) {
  util::ScopedLogCapture logs;
  auto mgr = ConnMgr::New(true, std::make_shared<RefuseAll>(), nullptr);
  auto mss = *mgr->DemultiplexedListen(MA("/ip4/127.0.0.1/tcp/0"), T::MultistreamSelect);
  auto c = DialPort(*mss);
  Send(*c, "\x13/multistream/1.0.0\n");
  EXPECT_TRUE(EndedByServer(*c));
  EXPECT_TRUE(logs.WaitFor("gater blocked incoming connection on local addr /ip4/127.0.0.1/tcp/", util::testutil::Soon()));
  (void)mss->Close();
}

// With one classification slot, a silent client holds it until the peek limit; the
// connection behind it is classified only then.
TEST(SharedPort, ClassificationsInFlightAreBounded) {
  util::ScopedLogCapture logs;
  ConnMgrOptions o;
  o.peekTimeout = 500ms;
  o.maxClassifications = 1;
  auto mgr = ConnMgr::New(true, nullptr, nullptr, o);
  auto mss = *mgr->DemultiplexedListen(MA("/ip4/127.0.0.1/tcp/0"), T::MultistreamSelect);
  auto silent = DialPort(*mss);
  // Accepted by the kernel; the accept thread may have taken it already.
  auto next = DialPort(*mss);
  Send(*next, "\x13/multistream/1.0.0\n");
  auto in = mss->Accept();
  ASSERT_TRUE(in);
  // The silent one was dropped first: its slot is what let the other through.
  EXPECT_TRUE(logs.Find("error demultiplexing connection: i/o timeout"));
  (void)(*in)->Close();
  (void)mss->Close();
}

TEST(SharedPort, RefusesAddressesWithoutTCP) {
  auto mgr = Manager();
  auto l = mgr->DemultiplexedListen(MA("/ip4/127.0.0.1/udp/1/quic-v1"), T::MultistreamSelect);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "invalid listen addr /ip4/127.0.0.1/udp/1/quic-v1, need tcp address");
}

}  // namespace
}  // namespace p2p::tcpreuse
