/*
 * Drives the HTTP client against loopback servers and checks both the result the caller gets and
 * the exact bytes the server received. The slot tests go through HTTPClientFactory, the shared
 * slot that NewHTTPClient and API2Struct draw on; the client tests mostly build clients directly
 * with NewHostHTTPClient or NewDialerHTTPClient. A test that fills the slot has to empty it before
 * its own locals die, as the stored factory may refer to them. Table-driven tests that look at the
 * request start a new server for each case, so last_request speaks of that case alone.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "internal/network/web/api2struct.h"
#include "internal/network/web/http_client.h"
#include "model/dataplane.h"
#include "platform/testing/http_server.h"
#include "platform/testing/self_signed_cert.h"
#include "util/testing/test_deadline.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for one IP address, usable as its own trust root.
struct TestCert {
  // The certificate names the address only as a subject alternative name, with no DNS names, and
  // runs out after an hour.
  explicit TestCert(const char* ip)
      : made(platform::testing::MakeSelfSignedCert(
            {.commonName = "test", .dnsNames = {}, .ipAddresses = {ip}, .notAfter = std::chrono::hours(1)})),
        pem(made.pem) {}
  // Lowering max_version gives a server that cannot negotiate TLS 1.3.
  SSL_CTX* ServerContext(int max_version = TLS1_3_VERSION) const {
    return platform::testing::ServerTLSContext(made, max_version);
  }
  // Has to stay above pem: members are initialized in declaration order, and pem copies from it.
  platform::testing::SelfSignedCert made;
  std::string pem;
};

using TestServer = platform::testing::HTTPTestServer;
using platform::testing::HTTPReply;

// Fills the slot with a host-network factory for the test's lifetime, remembering
// the time-outs it was asked for.
class SlotTest : public ::testing::Test {
 protected:
  // The factory captures this, so it must not stay in the slot longer than the fixture lives.
  void SetUp() override {
    HTTPClientFactory.Store([this](std::chrono::nanoseconds t) {
      asked_ = t;
      return NewHostHTTPClient(t);
    });
  }
  // Runs after a failed ASSERT too, so the slot never keeps a pointer to a dead fixture. The slot
  // may already be empty here, as one test clears it itself.
  void TearDown() override { HTTPClientFactory.Clear(); }
  // Starts at a value no test asks for, so a factory that was never called shows up as a mismatch.
  std::atomic<std::chrono::nanoseconds> asked_{-1ns};
};

// Sends one POST per case through the slot and checks three things: how the reply maps to a value
// or an error, which time-out reached the factory, and how the request looked on the wire.
TEST_F(SlotTest, API2StructOverLoopback) {
  using model::dataplane::Output;
  struct Case {
    const char* name;
    std::string reply;
    bool want_ok;
    bool want_status;        // Output.Status when ok
    const char* want_error;  // exact error text when not ok, nullptr: any
    int want_code;           // HTTPStatusError code when not ok, 0: none
  };
  // The chunked reply splits the JSON inside a key: 6 bytes {"stat and 9 bytes us":true} must be
  // joined into the 15-byte {"status":true} before decoding. The truncated reply promises 50 bytes
  // and closes after 9, which must be an error and not a short body.
  const Case cases[] = {
      {"200 with a record", HTTPReply(200, R"({"status":true,"extra":[1]})"), true, true, nullptr, 0},
      {"200 with an empty body", HTTPReply(200, ""), true, false, nullptr, 0},
      {"200 chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"stat\r\n9\r\nus\":true}\r\n0\r\n\r\n",
       true, true, nullptr, 0},
      {"200 closed without length", "HTTP/1.1 200 OK\r\n\r\n{\"status\":true}", true, true, nullptr, 0},
      {"500 body is the error", HTTPReply(500, "controller exploded"), false, false, "controller exploded", 500},
      {"404 with an empty body", HTTPReply(404, ""), false, false, "", 404},
      {"200 with bad JSON", HTTPReply(200, "not json"), false, false, nullptr, 0},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"status\"", false, false, nullptr, 0},
      {"garbage reply", "SSH-2.0-OpenSSH\r\n", false, false, nullptr, 0},
  };
  for (const auto& c : cases) {
    TestServer server([&](const std::string&) { return c.reply; });
    auto out = API2Struct<Output>("POST", server.URL("/api/v2/inventory/report?x=1"), R"({"sn":"1"})", 10s);
    // Fatal, because the code below reads either the value or the error, and only the one that is
    // present may be touched.
    ASSERT_EQ(out.ok(), c.want_ok) << c.name << ": " << (out.ok() ? "" : out.error().Message());
    if (c.want_ok) {
      EXPECT_EQ(out->Status, c.want_status) << c.name;
    } else {
      // An empty string is still compared: the 404 case wants an empty message, while nullptr
      // skips the check.
      if (c.want_error) {
        EXPECT_EQ(out.error().Message(), c.want_error) << c.name;
      }
      // As finds the status error only for non-2xx replies in this table; for bad JSON, truncation
      // and garbage it must yield null, which counts as code 0.
      const auto* se = out.error().As<HTTPStatusError>();
      EXPECT_EQ(se ? se->status_code() : 0, c.want_code) << c.name;
    }
    EXPECT_EQ(asked_.load(), 10s);
    const std::string req = server.last_request();
    // rfind with position 0 can match only at the start, so this is a prefix test: the method, the
    // path with its query and the version must open the request.
    EXPECT_EQ(req.rfind("POST /api/v2/inventory/report?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << req;
    // The body {"sn":"1"} is 10 bytes long; the same 10 is used below to cut it off the end of the
    // request.
    EXPECT_NE(req.find("Content-Length: 10\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.substr(req.size() - 10), R"({"sn":"1"})");
  }
}

// Follows the slot from filled to empty: the fixture's factory sees raw time-outs, a client
// already made survives the clearing, and clients made afterwards only report the control plane as
// down.
TEST_F(SlotTest, SlotTimeoutsAndEmptySlot) {
  TestServer server([](const std::string&) { return HTTPReply(200, R"({"status":true})"); });

  // Filled: the time-out goes to the factory unchanged.
  (void)NewHTTPClient(0s);
  EXPECT_EQ(asked_.load(), 0s);
  (void)NewHTTPClient(-5s);
  EXPECT_EQ(asked_.load(), -5s);

  // A client made through the slot keeps working after the slot is emptied.
  auto kept = NewHTTPClient(10s);
  // Only the slot is emptied; kept stays owned by this test and has not sent anything yet.
  HTTPClientFactory.Clear();
  EXPECT_FALSE(HTTPClientFactory.Filled());
  auto r = kept->Do({"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  // Three clients have been made by now, but only the one that ran Do opened a connection: making
  // a client does not dial.
  EXPECT_EQ(server.connections(), 1);

  // Empty: the default time-out, and every request fails at once without a connection.
  EXPECT_EQ(NewHTTPClient(0s)->Timeout(), 10s);
  // Zero and negative values both fall back to 10s when the slot is empty; a positive one such as
  // 3s is kept.
  EXPECT_EQ(NewHTTPClient(-1s)->Timeout(), 10s);
  EXPECT_EQ(NewHTTPClient(3s)->Timeout(), 3s);
  auto out = API2Struct<model::dataplane::Output>("POST", server.URL("/api/v1/logs/create"), "{}", 10s);
  ASSERT_FALSE(out.ok());
  // The sentinel must still be found through the text wrapped around it, so callers can test for
  // this state without comparing messages.
  EXPECT_TRUE(Is(out.error(), ErrControlPlaneDown));
  EXPECT_EQ(out.error().Message(),
            fmt::format("Post \"{}\": control plane down", server.URL("/api/v1/logs/create")));
  // Still the one connection from before the slot was emptied.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPClientTest, FactoryDialerCarriesControllerTraffic) {
  // The control plane's factory makes clients that dial through its own stack; here a
  // dialer that takes the controller's tunnel address to the loopback server.
  TestServer server([](const std::string&) { return HTTPReply(200, R"({"status":true})"); });
  // Counts calls so that the test can tell one dial from a retry or a second connection.
  std::atomic<int> dials{0};
  std::string dialled;
  const std::uint16_t port = server.port();
  // Captures dials and dialled by reference, so no client made from this dialer may be used after
  // the test returns. The caller's deadline is passed on to the real dial.
  HTTPDialer tunnel = [&, port](const std::string& host, std::uint16_t p, HTTPDeadline deadline) {
    ++dials;
    dialled = fmt::format("{}:{}", host, p);
    return HostDialer()("127.0.0.1", port, deadline);
  };
  HTTPClientFactory.Store([&](std::chrono::nanoseconds t) { return NewDialerHTTPClient(tunnel, t); });
  auto out = API2Struct<model::dataplane::Output>("GET", "http://100.64.0.1:8080/api/v2/inventory/listbyip", "", 10s);
  // Cleared before the first ASSERT: a failing ASSERT returns from the test at once and would
  // leave a factory in the slot that refers to destroyed locals.
  HTTPClientFactory.Clear();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Status);
  EXPECT_EQ(dials.load(), 1);
  // The dialer is given the host and port of the URL, and the Host header names them too, although
  // the bytes really go to 127.0.0.1.
  EXPECT_EQ(dialled, "100.64.0.1:8080");
  const std::string req = server.last_request();
  EXPECT_NE(req.find("Host: 100.64.0.1:8080\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Content-Length"), std::string::npos) << req;  // GET without body
}

// A host connection that records what each Write was given, taking at most `cap`
// bytes of it.
class RecordingConn final : public HTTPConn {
 public:
  // Owns inner but only borrows writes, which must outlive the connection.
  RecordingConn(std::unique_ptr<HTTPConn> inner, std::size_t cap, std::vector<std::string>* writes)
      : inner_(std::move(inner)), cap_(cap), writes_(writes) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf, HTTPDeadline d) override { return inner_->Read(buf, d); }
  // Offers the inner connection at most cap_ bytes and returns what it took, so the client sees an
  // ordinary short write and has to send the rest itself. With a cap of 1000, a 40000-byte body
  // needs at least 40 calls.
  Result<std::size_t> Write(std::span<const std::uint8_t> buf, HTTPDeadline d) override {
    const auto part = buf.first(std::min(buf.size(), cap_));
    auto n = inner_->Write(part, d);
    // Records the accepted bytes, not the offered ones, so the recorded writes joined together are
    // exactly the stream that was sent.
    if (n.ok()) writes_->emplace_back(reinterpret_cast<const char*>(part.data()), *n);
    return n;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<HTTPConn> inner_;
  std::size_t cap_;
  std::vector<std::string>* writes_;
};

TEST(HTTPClientTest, RequestLeavesInOneWriteAndWholeWhenWritesAreShort) {
  // On a connection without Nagle every write is a segment: a request's head and a
  // small body are gathered into one write; a large body follows in order, also when
  // the connection takes less than it is given.
  std::string big(40000, 'x');
  // A repeating alphabet makes lost or swapped pieces visible: 1000 is 38 * 26 + 12, so a dropped
  // 1000-byte piece shifts the letters by 12. A body of equal letters would hide a swap.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string method, body;
    std::size_t cap;
    bool oneWrite;
  };
  // SIZE_MAX means no cap. The large bodies may take several writes, so oneWrite is false for them
  // and the count is left unchecked.
  const Case cases[] = {{"GET", "GET", "", SIZE_MAX, true},
                        {"small POST", "POST", std::string(200, 'p'), SIZE_MAX, true},
                        {"large POST", "POST", big, SIZE_MAX, false},
                        {"large POST, short writes", "POST", big, 1000, false}};
  for (const auto& c : cases) {
    TestServer server([](const std::string&) { return HTTPReply(200, "ok"); });
    std::vector<std::string> writes;
    HTTPDialer dialer = [&](const std::string& host, std::uint16_t port,
                            HTTPDeadline deadline) -> Result<std::unique_ptr<HTTPConn>> {
      // A failed dial returns from the lambda here, so the client gets the dialer's error.
      VTRY_ASSIGN(auto conn, HostDialer()(host, port, deadline));
      return std::unique_ptr<HTTPConn>(new RecordingConn(std::move(conn), c.cap, &writes));
    };
    auto r = NewDialerHTTPClient(dialer, vantle::util::testutil::kSoonAfter)
                 ->Do({c.method, server.URL("/up"), {}, c.body});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    const std::string req = server.last_request();
    std::string sent;
    for (const auto& w : writes) sent += w;
    // Joined in order, the writes must equal what the server read: nothing sent twice, skipped or
    // reordered after a short write.
    EXPECT_EQ(sent, req) << c.name;
    ASSERT_FALSE(writes.empty()) << c.name;
    if (c.oneWrite) EXPECT_EQ(writes.size(), 1u) << c.name;
    // Without a cap the first write must hold the whole head up to the blank line, even when a
    // large body follows separately.
    if (c.cap == SIZE_MAX) EXPECT_NE(writes[0].find("\r\n\r\n"), std::string::npos) << c.name;
    // The 4 skips the blank line's \r\n\r\n, leaving the body alone.
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), c.body) << c.name;
  }
}

TEST(HTTPClientTest, TimeoutAndRefusal) {
  // This server accepts the request but sends no reply, so only the client's own time-out can end
  // the wait.
  TestServer silent([](const std::string&) { return TestServer::kSilent; });
  auto client = NewHostHTTPClient(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Do({"POST", silent.URL("/slow"), {}, "x"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // The lower bound shows that the client waited its full 300ms and did not fail early for another
  // reason; the upper one is wide so that a busy machine does not fail the test.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);

  // The port is taken from a server that is destroyed at the end of the block, which leaves a port
  // number with no listener behind it.
  std::uint16_t closed_port;
  {
    TestServer gone([](const std::string&) { return HTTPReply(200, ""); });
    closed_port = gone.port();
  }
  // Uses the client that has just timed out, so a failed request must not spoil the next one.
  auto refused = client->Do({"GET", fmt::format("http://127.0.0.1:{}/", closed_port), {}, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
      << refused.error().Message();
}

// Each request must be rejected by the checks made before dialing, with a message that names the
// reason.
TEST(HTTPClientTest, BadRequestsNeverConnect) {
  TestServer server([](const std::string&) { return HTTPReply(200, ""); });
  // Most cases point at a live server, so a request let through by mistake would connect and be
  // counted below.
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  struct Case {
    HTTPRequest req;
    const char* want;
  };
  // Ports are bounded on both sides: 99999 is above 65535, and 0 cannot be dialed. The line breaks
  // in a URL or header value would otherwise end their line and start a header of their own.
  const Case cases[] = {
      {{"GET", "ftp://" + host + "/", {}, ""}, "unsupported protocol scheme \"ftp\""},
      {{"GET", "127.0.0.1/x", {}, ""}, "unsupported protocol scheme"},
      {{"GET", "http:///x", {}, ""}, "no Host"},
      {{"GET", "http://127.0.0.1:99999/", {}, ""}, "invalid port"},
      {{"GET", "http://127.0.0.1:0/", {}, ""}, "invalid port"},
      {{"GET", "http://user:pw@" + host + "/", {}, ""}, "user information"},
      {{"GET", "http://" + host + "/a\r\nX-Injected: 1", {}, ""}, "control character"},
      {{"GET", "http://" + host + "/a b", {}, ""}, "control character"},
      {{"GET", "http://" + host + "/", {{"X-A", "1\r\nX-Injected: 1"}}, ""}, "invalid value for header"},
      {{"GET", "http://" + host + "/", {{"Bad Name", "1"}}, ""}, "invalid header name"},
      {{"GE T", "http://" + host + "/", {}, ""}, "invalid method"},
      {{"", "http://" + host + "/", {}, ""}, "invalid method"},
  };
  auto client = NewHostHTTPClient(2s);
  for (const auto& c : cases) {
    auto r = client->Do(c.req);
    ASSERT_FALSE(r.ok()) << c.req.url;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // One server serves the whole table, so zero here covers every case at once.
  EXPECT_EQ(server.connections(), 0);
}

// Only the first case may succeed; each of the others departs from it in one respect, so its
// failure has a single cause.
TEST(HTTPClientTest, HttpsIsTLS13AndVerified) {
  const TestCert good("127.0.0.1");
  const TestCert other_ip("127.0.0.2");
  struct Case {
    const char* name;
    SSL_CTX* server_tls;
    std::string trusted_pem;  // "" = system roots
    bool want_ok;
  };
  const Case cases[] = {
      {"trusted certificate", good.ServerContext(), good.pem, true},
      {"unknown issuer", good.ServerContext(), "", false},
      {"certificate for another address", other_ip.ServerContext(), other_ip.pem, false},
      {"server limited to TLS 1.2", good.ServerContext(TLS1_2_VERSION), good.pem, false},
  };
  for (const auto& c : cases) {
    TestServer server([](const std::string&) { return HTTPReply(200, R"({"status":true})"); }, c.server_tls);
    HTTPClientOptions opts;
    opts.root_ca_pem = c.trusted_pem;
    auto r = NewHostHTTPClient(vantle::util::testutil::kSoonAfter, opts)->Do({"GET", server.URL("/secure"), {}, ""});
    EXPECT_EQ(r.ok(), c.want_ok) << c.name << ": " << (r.ok() ? "" : r.error().Message());
    if (r.ok()) {
      EXPECT_EQ(r->body, R"({"status":true})");
    } else {
      // The refusal must come from the handshake, before any HTTP reply is read.
      EXPECT_NE(r.error().Message().find("tls handshake"), std::string::npos) << r.error().Message();
    }
  }
}

TEST(HTTPClientTest, StreamingHandsTheBodyOverInPieces) {
  // Three full pieces and 17 bytes more, so the body cannot arrive in one piece and its end does
  // not fall on a piece boundary.
  std::string big(3 * kHTTPBodyPiece + 17, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The whole body is a single chunk with its size in hex, so the client must split a chunk larger
  // than kHTTPBodyPiece.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {{"with a length", HTTPReply(200, big)}, {"chunked", chunked}};
  for (const auto& c : cases) {
    TestServer server([&](const std::string&) { return c.reply; });
    std::string got;
    int heads = 0;
    std::size_t largest = 0;
    HTTPBodySink sink;
    sink.on_head = [&](const HTTPResponse& head) {
      ++heads;
      EXPECT_EQ(head.status_code, 200);
      // The head must be handed over before the first body byte.
      EXPECT_TRUE(got.empty());
      return OkStatus();
    };
    sink.on_data = [&](std::span<const std::uint8_t> piece) {
      largest = std::max(largest, piece.size());
      got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return OkStatus();
    };
    auto r = NewHostHTTPClient(vantle::util::testutil::kSoonAfter)->DoStreaming({"GET", server.URL("/pkg"), {}, ""}, sink);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(heads, 1) << c.name;
    // The body goes to the sink only; the returned response keeps its own body empty.
    EXPECT_TRUE(r->body.empty()) << c.name;
    EXPECT_EQ(got, big) << c.name;
    EXPECT_LE(largest, kHTTPBodyPiece) << c.name;
  }

  // A sink that refuses ends the request with its own error.
  TestServer server([&](const std::string&) { return HTTPReply(200, big); });
  const Error stop = Error::Sentinel("enough");
  HTTPBodySink refuse;
  // on_head is left unset, so a sink with on_data alone must work as well.
  refuse.on_data = [&](std::span<const std::uint8_t>) -> Status { return stop; };
  auto r = NewHostHTTPClient(vantle::util::testutil::kSoonAfter)->DoStreaming({"GET", server.URL("/pkg"), {}, ""}, refuse);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), stop)) << r.error().Message();
}

// Checks that reading the slot while another thread swaps it always yields a usable client.
TEST(HTTPClientTest, SlotSwapsWhileReadersMakeClients) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      if (i % 2 == 0) {
        HTTPClientFactory.Store([](std::chrono::nanoseconds t) { return NewHostHTTPClient(t); });
      } else {
        HTTPClientFactory.Clear();
      }
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> made{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Holds whichever state a reader meets: the stored factory passes 1s on, and an empty slot
        // keeps a positive time-out.
        if (NewHTTPClient(1s)->Timeout() == 1s) ++made;
      }
    });
  }
  // The readers are joined before stop is set, so the writer may keep swapping while they work, up
  // to its 2000 rounds.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  // The writer may have stopped right after a Store, so the slot is emptied here for the tests
  // that follow.
  HTTPClientFactory.Clear();
  // 4 readers times 500 clients.
  EXPECT_EQ(made.load(), 2000);
}

}  // namespace
}  // namespace vantle::util
