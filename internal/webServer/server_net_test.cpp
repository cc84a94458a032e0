// The management servers listen on the loopback address only: a client in another
// namespace, one veth hop away, reaches neither port, while a local client does.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "internal/network/web/self_signed_cert.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "platform/testing/netns.h"

namespace vantle::webserver {
namespace {

// True only when the TCP handshake completes; a refusal and a timeout both give false. On Linux
// the send timeout also bounds connect, so an unanswered SYN costs 3 s instead of the much longer
// kernel default. The socket belongs to the network namespace of the calling thread, so call this
// inside Run of the namespace to test from.
bool Connects(const std::string& ip, int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  timeval tv{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(ServerNet, NothingOutsideTheHostReachesEitherPort) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  platform::testing::NetNamespace host("mg85h"), other("mg85o");
  ASSERT_TRUE(host.ok() && other.ok());
  const std::string dev = platform::testing::UniqueName("m85a"), peer = platform::testing::UniqueName("m85b");
  ASSERT_TRUE(host.Ip({"link", "add", dev, "type", "veth", "peer", "name", peer, "netns", other.name()}));
  ASSERT_TRUE(host.Ip({"addr", "add", "10.85.0.1/24", "dev", dev}));
  ASSERT_TRUE(host.Ip({"link", "set", dev, "up"}));
  ASSERT_TRUE(other.Ip({"addr", "add", "10.85.0.2/24", "dev", peer}));
  ASSERT_TRUE(other.Ip({"link", "set", peer, "up"}));

  auto cert = network::web::MakeSelfSignedCertificate({.host = "127.0.0.1"});
  ASSERT_TRUE(cert.has_value());
  auto engine = std::make_shared<Engine>();
  engine->Group("/").GET("/ping", [](Context& c) { c.Reply(200, "text/plain", "pong"); });
  std::unique_ptr<Server> http, https;
  host.Run([&] {
    // Made inside the namespace: the servers' threads and sockets live there.
    auto runtime = NewRuntime();
    // Port "0" lets the kernel choose, so the two servers cannot collide; Port() gives the real
    // number after Start.
    auto a = Server::New(engine, {.port = "0", .runtime = runtime});
    auto b = Server::New(engine, {.tls = true, .port = "0", .tls_cert_pem = cert->certificate_pem,
                                  .tls_key_pem = cert->private_key_pem, .runtime = runtime});
    // A failed ASSERT here leaves only the lambda, not the test. http and https then stay null,
    // which the check after Run catches.
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_TRUE((*a)->Start());
    ASSERT_TRUE((*b)->Start());
    http = std::move(*a);
    https = std::move(*b);
  });
  ASSERT_TRUE(http && https);
  const int ports[] = {std::stoi(http->Port()), std::stoi(https->Port())};
  for (int port : ports) {
    // The loopback connect is the control: it shows the port is served, so the two refusals below
    // cannot come from a dead server.
    EXPECT_TRUE(host.Run([&] { return Connects("127.0.0.1", port); })) << port;
    // The host's own veth address, tried from the host itself, would connect if the server were
    // bound to the wildcard address.
    EXPECT_FALSE(host.Run([&] { return Connects("10.85.0.1", port); })) << port;
    EXPECT_FALSE(other.Run([&] { return Connects("10.85.0.1", port); })) << port;
  }
  // The link itself works: the host answers a ping from the other side.
  EXPECT_TRUE(other.Exec({"ping", "-c", "1", "-W", "3", "10.85.0.1"}).has_value());
  host.Run([&] {
    http.reset();
    https.reset();
  });
}

}  // namespace
}  // namespace vantle::webserver
