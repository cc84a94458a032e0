// Service proxies on loopback aliases: 127.0.0.3 plays the tunnel address, services
// listen on 127.0.0.2 and 127.0.0.4.
#include "internal/dataPlane/service/proxy.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>


#include "internal/config/config.h"
#include "internal/dataPlane/service/proxy_test_util.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::service {
namespace {

using namespace testing;
// An IPv4 address distinct from those of the services and of the plain client, so a test can tell
// by the source address alone whether a connection or datagram came from the proxy. It also makes
// "::1" a target of the wrong family.
constexpr const char* kTunnel = "127.0.0.3";

// Exercises the checks that need no running service: first the predicates on their own, then the
// order in which ensureProxy reports failures, each case being built to get past the checks before
// it.
TEST(ProxyChecksTest, AvailabilityPortsAndAddresses) {
  struct {
    const char* listen;
    const char* tunnel;
    const char* proto;
    bool ok;
  } cases[] = {
      {"127.0.0.1", "10.8.0.5", "TCP", true},  {"192.168.1.10", "10.8.0.5", "udp", true},
      {"0.0.0.0", "10.8.0.5", "tcp", false},   {"::", "10.8.0.5", "tcp", false},
      {"[::]", "10.8.0.5", "tcp", false},      {"10.8.0.5", "10.8.0.5", "tcp", false},
      {"127.0.0.1", "", "tcp", false},         {"127.0.0.1", "10.8.0.5", "sctp", false},
      {"", "10.8.0.5", "tcp", false},          {"localhost", "10.8.0.5", "tcp", false},
  };
  for (const auto& c : cases) {
    // Protocol case is ignored. Refused are a wildcard in any of its three spellings, the tunnel's
    // own address, an unknown tunnel, and a listen value that is not an IP literal, such as
    // "localhost".
    EXPECT_EQ(proxyAvailable(c.listen, c.tunnel, c.proto), c.ok) << c.listen << " " << c.tunnel << " " << c.proto;
  }
  // Only plain decimal from 1 to 65535 passes: "08" fails on its leading zero and "+1" on its
  // sign, though a lenient integer parser would take both.
  for (const char* bad : {"0", "65536", "", "08", "+1", "http"}) EXPECT_FALSE(validateProxyPort(bad).ok()) << bad;
  EXPECT_TRUE(validateProxyPort("65535").ok());
  // An empty address stays empty instead of becoming an error; TunnelIP in services.cpp passes the
  // configured address through this call to drop a suffix such as "/16".
  EXPECT_EQ(plainIP(""), "");
  EXPECT_EQ(plainIP("10.8.0.5/16"), "10.8.0.5");
  EXPECT_EQ(plainIP("10.8.0.5"), "10.8.0.5");

  auto err = [](util::Status st) { return st.ok() ? std::string("ok") : st.error().Message(); };
  EXPECT_EQ(err(ensureProxy("udp", kTunnel, "127.0.0.2", "53", true, "")),
            "https proxy is only available for tcp services");
  EXPECT_EQ(err(ensureProxy("tcp", kTunnel, "127.0.0.2", "80", false, "0")), "invalid proxy port");
  EXPECT_EQ(err(ensureProxy("tcp", kTunnel, "127.0.0.2", "80", false, "65536")), "invalid proxy port");
  EXPECT_EQ(err(ensureProxy("tcp", kTunnel, "0.0.0.0", "80", false, "")),
            "proxy is only available for tcp/udp services bound to a specific non-tunnel IP");
  // "::1" is a specific non-tunnel address, so the availability check lets it through and the
  // family check has to catch it: the proxy dials from the IPv4 tunnel address and could not reach
  // an IPv6 target.
  EXPECT_EQ(err(ensureProxy("tcp", kTunnel, "::1", "80", false, "")),
            "proxy target must have the tunnel address's family");
}

// The daemon's own management ports are never a proxy target, at any address.
TEST(ProxyChecksTest, RefusesManagementPorts) {
  const platform::testing::TempRoot root("vantle-proxy");
  ASSERT_TRUE(config::EnsureDirectories().ok());
  // Kept as a copy because the configuration is process-wide; it is put back at the end so that
  // later tests see the ports they started with.
  auto saved = config::VANTLEAGENTCFG();
  auto cfg = saved;
  cfg.MgmtPortHttp = "18080";
  cfg.MgmtPortHttps = "18443";
  config::UpdateVantleAgentCfg(cfg);
  // Two different addresses with the same ports show that the refusal goes by port and not by
  // address.
  for (const char* target : {"127.0.0.1", "127.0.0.2"}) {
    for (const char* port : {"18080", "18443"}) {
      auto st = ensureProxy("tcp", kTunnel, target, port, false, "28080");
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), "proxy target is a management port of this daemon");
      // The refusal must come before anything is started, so no proxy may be running under the
      // key.
      EXPECT_FALSE(proxyStatus("tcp", kTunnel, "28080", false).running);
    }
  }
  // The lower-level start function has to refuse as well, since callers can reach it without
  // ensureProxy.
  EXPECT_FALSE(startHTTPSProxy(kTunnel, "127.0.0.1", "18080", "28081").ok());
  config::UpdateVantleAgentCfg(saved);
}

// Walks one registry key, made of protocol, tunnel address and proxy port, through a failed start,
// a start, a repeated start, a change of target and a stop. Two echo servers on different
// addresses show which target is being served.
TEST(ProxyRegistryTest, StartStatusRestartAndStop) {
  TestServer a("127.0.0.2", Echo);
  TestServer b("127.0.0.4", Echo);
  std::string port = std::to_string(a.port());
  // Stays open for the whole test, so a proxy asked to listen on this port fails with an address
  // in use.
  Sock taken = Bound(SOCK_STREAM, kTunnel);
  std::string busy = std::to_string(LocalPort(taken.get()));

  // A start that fails is remembered until a start succeeds or the key is stopped.
  ASSERT_FALSE(ensureProxy("tcp", kTunnel, "127.0.0.2", port, false, busy).ok());
  auto st = proxyStatus("tcp", kTunnel, busy, false);
  EXPECT_FALSE(st.running);
  EXPECT_NE(st.error.find("already in use"), std::string::npos) << st.error;
  stopProxy("tcp", kTunnel, busy, false);
  EXPECT_EQ(proxyStatus("tcp", kTunnel, busy, false).error, "");

  // Finds a free port by letting the system pick one, reading its number and closing the socket.
  // The close has to come before ensureProxy, which binds the same address and port itself.
  Sock free_probe = Bound(SOCK_STREAM, kTunnel);
  std::string proxy_port = std::to_string(LocalPort(free_probe.get()));
  free_probe = Sock();
  ASSERT_TRUE(ensureProxy("tcp", kTunnel, "127.0.0.2", port, false, proxy_port).ok());
  EXPECT_TRUE(ensureProxy("TCP", kTunnel, "127.0.0.2", port, false, proxy_port).ok());  // no restart
  EXPECT_EQ(proxyStatus("tcp", kTunnel, proxy_port, false).running, true);
  {
    Sock c = Connect(kTunnel, uint16_t(std::stoi(proxy_port)));
    SendAll(c.get(), "one");
    EXPECT_EQ(ReadUpTo(c.get(), 3), "one");
  }
  // The proxy's connection to the service leaves from the tunnel address.
  ASSERT_EQ(a.peers().size(), 1u);
  EXPECT_EQ(a.peers()[0], kTunnel);

  // The service moved to another address: the proxy on the same key follows it.
  std::string bport = std::to_string(b.port());
  ASSERT_TRUE(ensureProxy("tcp", kTunnel, "127.0.0.4", bport, false, proxy_port).ok());
  {
    Sock c = Connect(kTunnel, uint16_t(std::stoi(proxy_port)));
    SendAll(c.get(), "two");
    EXPECT_EQ(ReadUpTo(c.get(), 3), "two");
  }
  // Exactly one connection shows that "two" was echoed by the new target and not by a proxy still
  // pointing at the old one.
  EXPECT_EQ(b.accepted(), 1u);

  stopServiceProxies("tcp", kTunnel, bport, proxy_port, false);
  EXPECT_FALSE(proxyStatus("tcp", kTunnel, proxy_port, false).running);
  // Checks the socket and not just the registry: with the listener gone the connect fails, and the
  // helper returns an empty Sock whose descriptor is -1.
  EXPECT_EQ(Connect(kTunnel, uint16_t(std::stoi(proxy_port))).get(), -1);
}

// Runs one TCP proxy with a cap of two connections through half-close, the cap and cancellation,
// then starts a second one on the same port for a target that refuses.
TEST(TcpProxyTest, HalfCloseRefusedTargetAndConnectionCap) {
  // The handler answers only after it has seen the end of the stream, so a reply proves that the
  // proxy passed the client's half-close on while keeping the other direction open.
  TestServer target("127.0.0.2", [](Sock s, sockaddr_in) {
    // Holds the connection until the client's end of stream, then answers.
    std::string got;
    char buf[256];
    while (WaitReadable(s.get())) {
      ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    SendAll(s.get(), "reply to " + got);
  });
  ProxyLimits limits;
  limits.max_connections = 2;
  auto proxy = startTCPProxy(kTunnel, "127.0.0.2", std::to_string(target.port()), "0", limits);
  ASSERT_FALSE(proxy.ok());  // "0" is no port
  Sock probe = Bound(SOCK_STREAM, kTunnel);
  uint16_t pport = LocalPort(probe.get());
  probe = Sock();
  proxy = startTCPProxy(kTunnel, "127.0.0.2", std::to_string(target.port()), std::to_string(pport), limits);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();

  {
    // A client that half-closes still receives the whole reply.
    Sock c = Connect(kTunnel, pport);
    SendAll(c.get(), "hello");
    ::shutdown(c.get(), SHUT_WR);
    // The limit of 100 is more than the 14 bytes of the reply, so the read goes on to the end of
    // the stream and would also pick up stray extra bytes.
    EXPECT_EQ(ReadUpTo(c.get(), 100), "reply to hello");
  }

  // Two connections held open; the third is closed at once.
  Sock c1 = Connect(kTunnel, pport), c2 = Connect(kTunnel, pport);
  SendAll(c1.get(), "x");
  SendAll(c2.get(), "y");
  // The half-closed connection above was the first, so c1 and c2 bring the count to three. Waiting
  // for it ensures that both hold their places before c3 arrives; otherwise c3 might be let in.
  ASSERT_TRUE(target.WaitAccepted(3));
  Sock c3 = Connect(kTunnel, pport);
  EXPECT_TRUE(ClosedByPeer(c3.get()));
  // Still three: the surplus client was turned away without a connection being opened to the
  // target.
  EXPECT_EQ(target.accepted(), 3u);
  ::shutdown(c1.get(), SHUT_WR);
  // The connections within the cap are unharmed by the refusal of c3; c1 still gets its full
  // reply.
  EXPECT_EQ(ReadUpTo(c1.get(), 100), "reply to x");
  c1 = Sock();

  proxy->cancel();
  EXPECT_TRUE(ClosedByPeer(c2.get()));  // cancelling ends open connections
  // The listener must be gone before the next part, because p2 binds the same port.
  EXPECT_TRUE(proxy->close().ok());

  // A target that refuses connections: the client is disconnected at once.
  Sock gone = Bound(SOCK_STREAM, "127.0.0.2");
  uint16_t dead = LocalPort(gone.get());
  gone = Sock();
  auto p2 = startTCPProxy(kTunnel, "127.0.0.2", std::to_string(dead), std::to_string(pport));
  ASSERT_TRUE(p2.ok());
  Sock c4 = Connect(kTunnel, pport);
  // The client's own connect succeeds because the proxy is listening; the failure to reach the
  // target shows only as the close that follows.
  EXPECT_TRUE(ClosedByPeer(c4.get()));
}

// The target is a bare socket driven by the test itself, so it decides when, and whether, each
// datagram is answered.
TEST(UdpProxyTest, OneReplyPerDatagramAndExchangeCap) {
  Sock target = Bound(SOCK_DGRAM, "127.0.0.2");
  uint16_t tport = LocalPort(target.get());
  Sock probe = Bound(SOCK_DGRAM, kTunnel);
  uint16_t pport = LocalPort(probe.get());
  probe = Sock();
  ProxyLimits limits;
  limits.max_udp_exchanges = 2;
  // The waits below are tuned to this value: 150 ms falls inside an exchange's life and 400 ms
  // outlasts it. Change them together.
  limits.udp_reply_timeout = std::chrono::milliseconds(300);
  auto proxy = startUDPProxy(kTunnel, "127.0.0.2", std::to_string(tport), std::to_string(pport), limits);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();

  Sock client = Bound(SOCK_DGRAM, "127.0.0.1");
  auto to = Addr(kTunnel, pport);
  auto send = [&](const std::string& d) {
    ::sendto(client.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  struct Got {
    std::string data;
    sockaddr_in from{};
  };
  // Returns nothing when no datagram arrives in time, which lets the test assert silence. The
  // sender's address is kept because replies must go back to the port the proxy used for that
  // exchange.
  auto recv_target = [&](int ms) -> std::optional<Got> {
    if (!WaitReadable(target.get(), ms)) return std::nullopt;
    Got g;
    char buf[2048];
    socklen_t len = sizeof g.from;
    ssize_t n = ::recvfrom(target.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&g.from), &len);
    // recvfrom returns -1 on error, which would become a huge length if converted to size_t
    // directly, so it is clamped to 0.
    g.data.assign(buf, size_t(std::max<ssize_t>(n, 0)));
    return g;
  };

  // Echo: one reply to the client from the proxy's address.
  send("ping");
  auto g = recv_target(kWaitMs);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data, "ping");
  EXPECT_EQ(PeerText(g->from), kTunnel);
  ::sendto(target.get(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&g->from), sizeof g->from);
  ::sendto(target.get(), "more", 4, 0, reinterpret_cast<sockaddr*>(&g->from), sizeof g->from);
  ASSERT_TRUE(WaitReadable(client.get()));
  char buf[64];
  EXPECT_EQ(::recv(client.get(), buf, sizeof buf, 0), 4);
  EXPECT_FALSE(WaitReadable(client.get(), 200));  // at most one reply per datagram

  // A silent target: each datagram comes from a new port, and while two exchanges
  // wait for their answer, further datagrams are dropped.
  for (int i = 0; i < 5; ++i) send("d" + std::to_string(i));
  auto first = recv_target(kWaitMs), second = recv_target(kWaitMs);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->from.sin_port, second->from.sin_port);
  EXPECT_FALSE(recv_target(150));
  EXPECT_FALSE(WaitReadable(client.get(), 400));  // no reply after the time-out
  send("later");
  auto later = recv_target(kWaitMs);  // the exchanges ended, so there is room again
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, "later");
}

// Covers the two halves of the HTTPS proxy: its answer when the target is unreachable, and the
// fields of the certificate it generates.
TEST(HttpsProxyTest, BadGatewayAndCertificate) {
  Sock gone = Bound(SOCK_STREAM, "127.0.0.2");
  uint16_t dead = LocalPort(gone.get());
  gone = Sock();
  Sock probe = Bound(SOCK_STREAM, kTunnel);
  uint16_t pport = LocalPort(probe.get());
  probe = Sock();
  auto proxy = startHTTPSProxy(kTunnel, "127.0.0.2", std::to_string(dead), std::to_string(pport));
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  // The TLS handshake succeeds even though the target is dead, so the client learns of the failure
  // as an HTTP status and not as a broken connection.
  std::string res = HttpsExchange(kTunnel, pport, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << res;

  auto cert = generateProxyCertificate("10.8.0.5");
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  // The BIO reads straight from the string's memory without copying it, so cert must outlive the
  // BIO.
  BIO* bio = BIO_new_mem_buf(cert->certificate_pem.data(), int(cert->certificate_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "10.8.0.5");
  // OpenSSL matches an IP only against the subject alternative names and ignores the common name,
  // so the check above does not cover this one.
  EXPECT_EQ(X509_check_ip_asc(x, "10.8.0.5", 0), 1);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_key_usage(x) & KU_KEY_ENCIPHERMENT);
  // Valid from an hour before it was made until a calendar year after; measured from
  // the validity start, since a loaded machine may take seconds between making and
  // reading it.
  int days = 0, secs = 0;
  // A null start means the current time, so a start in the past gives negative parts: one hour ago
  // yields 0 days and -3600 seconds, which the negation turns into 3600.
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x));
  const long sinceStart = -(days * 86400L + secs);
  EXPECT_GE(sinceStart, 3600);
  EXPECT_LE(sinceStart, 3600 + vantle::util::testutil::kSoonAfter.count());
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  // Takes off the hour of back-dating, leaving the calendar year: 365 days, or 366 when it spans a
  // leap day.
  const long validFor = days * 86400L + secs - 3600;
  EXPECT_GE(validFor, 365 * 86400L);
  EXPECT_LE(validFor, 366 * 86400L);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  X509_free(x);
  // Text that is not an IP address must be refused; in OpenSSL's textual form of alternative names
  // the comma would begin a second entry.
  EXPECT_FALSE(generateProxyCertificate("evil,DNS:x").ok());
}

}  // namespace
}  // namespace vantle::dataplane::service
