// STUN messages, the classification, and detections against test servers on
// 127.0.0.1 and 127.0.0.2 that fake a NAT's mapping and filtering.
#include "internal/network/nat/nat.h"

#include <gtest/gtest.h>

#include "internal/logger/log_lines_testing.h"
#include "internal/network/nat/stun_client.h"
#include "internal/network/nat/stun_message.h"
#include "internal/network/nat/stun_test_server.h"

namespace vantle::network {
namespace {

using namespace std::chrono_literals;
using testing::StunTestServer;

// Sets many fields at once, with different addresses in each, so a mix-up between attributes would
// show.
TEST(StunMessageTest, RoundTripAndXorVector) {
  stun::Message m;
  m.type = stun::kBindingSuccess;
  m.id = stun::NewTransactionID(true);
  // Endpoints hold the IPv4 address as a number in host byte order: 0x0a000001 is 10.0.0.1.
  m.mapped = stun::Endpoint{0x0a000001, 1000};
  m.xor_mapped = stun::Endpoint{0xc0000201, 32853};
  m.other = stun::Endpoint{0x0a000002, 3479};
  m.response_origin = stun::Endpoint{0x0a000001, 3478};
  m.change_request = stun::kChangeIP;
  m.error_code = 420;
  m.error_reason = "odd";
  auto bytes = stun::Encode(m);
  auto back = stun::Decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->HasCookie());
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->mapped, m.mapped);
  // Both mapped forms are present and differ, so this shows that Mapped() prefers the XOR form.
  EXPECT_EQ(back->Mapped(), m.xor_mapped);
  EXPECT_EQ(back->Alternate(), m.other);
  EXPECT_EQ(back->response_origin, m.response_origin);
  EXPECT_EQ(back->change_request, m.change_request);
  EXPECT_EQ(back->error_code, 420);
  EXPECT_EQ(back->error_reason, "odd");

  // The XOR-MAPPED-ADDRESS of 192.0.2.1:32853 as RFC 5769 writes it.
  const uint8_t xored[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  // Searching the whole message keeps the check independent of the order in which Encode writes
  // the attributes.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin(xored), std::end(xored)),
            bytes.end());
  stun::Message classic;
  // An ID made with false stands for the older protocol, which has no magic cookie; Decode must
  // accept the message and report that.
  classic.id = stun::NewTransactionID(false);
  EXPECT_FALSE(stun::Decode(stun::Encode(classic))->HasCookie());
}

TEST(StunMessageTest, MalformedInputIsAnError) {
  // Builds a 20-byte header whose length field is `len`, high byte first, whatever really follows
  // it. The cases use this to make the field disagree with the data.
  auto header = [](uint16_t len) {
    std::vector<uint8_t> b = {0x01, 0x01, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                              0x21, 0x12, 0xa4, 0x42};
    b.resize(20, 7);
    return b;
  };
  // Sets the length field to the attribute's true size, so that only the attribute itself can be
  // at fault.
  auto with = [&](std::vector<uint8_t> attr) {
    auto b = header(static_cast<uint16_t>(attr.size()));
    b.insert(b.end(), attr.begin(), attr.end());
    return b;
  };
  // The first case is one byte short of a header. The case with length 2 is resized to 22 bytes,
  // so its length is true and only the alignment is wrong, whereas header(8) promises 8 bytes that
  // do not follow.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short", std::vector<uint8_t>(19, 0)},
      {"not stun", [&] { auto b = header(0); b[0] = 0xc0; return b; }()},
      {"length not a multiple of 4", [&] { auto b = header(2); b.resize(22); return b; }()},
      {"length beyond the datagram", header(8)},
      {"attribute overrun", with({0x00, 0x01, 0x00, 0x10, 0, 1, 0, 0})},
      {"unknown family", with({0x00, 0x01, 0x00, 0x08, 0, 3, 0, 1, 1, 2, 3, 4})},
      {"IPv4 attribute too long", with({0x00, 0x20, 0x00, 0x0c, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"address too short", with({0x00, 0x01, 0x00, 0x02, 0, 1, 0, 0})},
      {"bad change request", with({0x00, 0x03, 0x00, 0x02, 0, 4, 0, 0})},
      {"short error code", with({0x00, 0x09, 0x00, 0x02, 0, 4, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(stun::Decode(c.bytes).ok()) << c.what;

  // An IPv6 address is read past, unknown attributes are skipped.
  std::vector<uint8_t> v6 = {0x00, 0x20, 0x00, 0x14, 0, 2, 0, 1};
  // 4 bytes of attribute header and 20 of value, matching the length 0x14.
  v6.resize(24, 9);
  // The unknown attribute has a one-byte value and three bytes of padding, so the reader must also
  // step over padding.
  v6.insert(v6.end(), {0x7f, 0x01, 0x00, 0x01, 0xaa, 0, 0, 0});
  auto m = stun::Decode(with(v6));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Reading past the IPv6 address leaves no mapped address, although decoding succeeded.
  EXPECT_FALSE(m->Mapped());
}

TEST(NATClassificationTest, Table) {
  const std::string ei(kEndpointIndependent), nonat(kEndpointIndependentNoNAT),
      ad(kAddressDependent), apd(kAddressAndPortDependent), inc(kInconclusive);
  // Besides the pairs that name a type, this holds valid behaviours in combinations without a
  // name, failed tests and empty texts, which must come out as Unknown.
  const struct {
    std::string mapping, filtering;
    NATType want;
  } cases[] = {
      {ei, ei, NATType::FullCone},
      {nonat, ei, NATType::FullCone},
      {ei, ad, NATType::RestrictedCone},
      {ei, apd, NATType::PortRestrictedCone},
      {apd, apd, NATType::Symmetric},
      {ad, ei, NATType::Unknown},
      {ad, apd, NATType::Unknown},
      {apd, ei, NATType::Unknown},
      {nonat, apd, NATType::Unknown},
      {inc, ei, NATType::Unknown},
      {ei, inc, NATType::Unknown},
      {"", "", NATType::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NATTypeFromText(ClassifyNATBehavior(c.mapping, c.filtering)), c.want)
        << c.mapping << " / " << c.filtering;
  }
  EXPECT_EQ(NATTypeText(NATType::PortRestrictedCone), "Port Restricted Cone");
  EXPECT_EQ(NATTypeText(NATType::NoNAT), "No NAT");
  // Pins the numeric value, which a reordering of the enum would otherwise change unnoticed.
  EXPECT_EQ(static_cast<int>(NATType::Symmetric), 5);
}

// Fake NATs in front of a test server on loopback.
struct Fake {
  const char* name;
  bool mapping_by_destination;  // a new mapping per destination address and port
  // Plays the NAT's filtering: from the flags of a change request it decides whether an answer is
  // given.
  std::function<bool(uint32_t)> answer_change;
  NATType want;
};

StunTestServer::Options Faking(const Fake& f) {
  StunTestServer::Options o;
  // The flag is captured by value, so the returned options do not refer to `f`.
  o.mapped = [by_dest = f.mapping_by_destination](stun::Endpoint, stun::Endpoint to) {
    uint16_t port =
        by_dest ? static_cast<uint16_t>(1024 + ((to.ip & 0xff) * 7919u + to.port) % 60000) : 40000;
    // This address is never the client's loopback address, so the tests cannot take the "no NAT"
    // path.
    return stun::Endpoint{0xcb007109, port};  // 203.0.113.9
  };
  o.answer_change = f.answer_change;
  return o;
}

// The restricted fake answers only when the port alone is to change; a request to change the
// address too stays unanswered, which is what tells it from the full cone.
TEST(NATAttemptTest, EveryMethodClassifiesFakedNATs) {
  const Fake fakes[] = {
      {"full cone", false, [](uint32_t) { return true; }, NATType::FullCone},
      {"restricted", false, [](uint32_t c) { return c == stun::kChangePort; },
       NATType::RestrictedCone},
      {"port restricted", false, [](uint32_t) { return false; }, NATType::PortRestrictedCone},
      {"symmetric", true, [](uint32_t) { return false; }, NATType::Symmetric},
  };
  auto ctx = util::Background();
  for (const Fake& f : fakes) {
    auto srv = StunTestServer::Start(Faking(f));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    for (NATMethod m : {NATMethod::RFC5780, NATMethod::RFC5389, NATMethod::RFC3489}) {
      // A refused change request shows only as silence and costs the whole time-out, hence the
      // short one.
      BehaviorResult r = RunNATAttempt(m, (*srv)->address(), 150ms, ctx);
      EXPECT_EQ(NATTypeFromText(ClassifyNATBehavior(r.mapping, r.filtering)), f.want)
          << f.name << " " << NATMethodName(m) << ": " << r.mapping << " / " << r.filtering;
    }
  }
}

TEST(NATDetectorTest, FirstDecisiveServerEndsTheDetection) {
  Fake restricted{"restricted", false, [](uint32_t c) { return c == stun::kChangePort; },
                  NATType::RestrictedCone};
  auto first = StunTestServer::Start(Faking(restricted));
  auto second = StunTestServer::Start({});
  ASSERT_TRUE(first.ok() && second.ok());
  NATDetectionSettings s;
  s.servers = {(*first)->address(), (*second)->address()};
  s.request_timeout = 200ms;
  NATDetector d(s);
  NATDetection got = d.Detect();
  EXPECT_EQ(got.type, NATType::RestrictedCone);
  EXPECT_EQ(got.method, "RFC5780");
  EXPECT_EQ(got.mapping, "endpoint independent");
  EXPECT_EQ(got.filtering, "address dependent");
  // No request at all reached the second server, so the decisive first one ended the search.
  EXPECT_EQ((*second)->requests(), 0);
}

// The server reports the address it really sees, which equals the local one. The mapping text then
// says "no NAT", but the type is still Full Cone.
TEST(NATDetectorTest, NoNATOnLoopbackIsFullCone) {
  auto srv = StunTestServer::Start({});
  ASSERT_TRUE(srv.ok());
  NATDetectionSettings s;
  s.servers = {(*srv)->address()};
  s.request_timeout = 200ms;
  NATDetection got = NATDetector(s).Detect();
  EXPECT_EQ(got.type, NATType::FullCone);
  EXPECT_EQ(got.mapping, "endpoint independent (no NAT)");
}

// Collects the daemon log's lines while it lives.
using logger::LogLines;

TEST(NATDetectorTest, TimedOutDetectionIsCancelledAndTheNextStartsClean) {
  LogLines logs;
  StunTestServer::Options quiet;
  quiet.silent = true;
  auto silent = StunTestServer::Start(quiet);
  auto good = StunTestServer::Start({});
  ASSERT_TRUE(silent.ok() && good.ok());

  NATDetectionSettings s;
  // An RFC5780 attempt against a silent server lasts about 600 ms, 300 for each of its two tests,
  // so the overall time-out of 700 ms strikes during the second attempt.
  s.servers = std::vector<std::string>(9, (*silent)->address());
  s.request_timeout = 300ms;
  s.overall_timeout = 700ms;
  NATDetector d(s);
  auto start = std::chrono::steady_clock::now();
  NATDetection got = d.Detect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(got.type, NATType::Unknown);
  EXPECT_TRUE(logs.Find("NAT type detection timed out after 1 minute"));

  // The next detection waits for the abandoned run to end; it ends at once because
  // it was cancelled (left alone it would go on for 27 attempts of 300 ms each).
  s.servers = {(*good)->address()};
  d.SetSettings(s);
  // The clock restarts before Detect, so the limit below also covers the wait for the cancelled
  // run.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Detect().type, NATType::FullCone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(NATDetectorTest, UnresolvableServersAreInconclusive) {
  NATDetectionSettings s;
  // The first entry has no port and fails in ResolveServer before any lookup.
  s.servers = {"not-an-address", "10.0.0.1:0"};
  s.request_timeout = 100ms;
  NATDetection got = NATDetector(s).Detect();
  EXPECT_EQ(got.type, NATType::Unknown);
  // Detect returned a result here instead of timing out: a time-out would leave this text empty.
  EXPECT_EQ(got.mapping, "inconclusive");
}

}  // namespace
}  // namespace vantle::network
