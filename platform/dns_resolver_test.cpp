// The resolver against a dnsmasq on 127.0.0.1 started by the test, and against a
// server that takes queries and never answers.
#include "platform/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "platform/testing/dnsmasq.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::platform {
namespace {

using namespace std::chrono_literals;

// Options that ask one given server. Search domains are off, so a name such as "missing.test" is
// queried as written and the configuration of the test machine cannot alter the result.
DNSQueryOptions Server(const std::string& server, util::Duration timeout = 5s) {
  DNSQueryOptions o;
  o.servers = {server};
  o.use_search = false;
  o.timeout = timeout;
  return o;
}

// Flattens a result to one string, so a table row can expect either addresses or an error; the
// "error: " prefix keeps the two apart.
std::string Addrs(const util::Result<std::vector<IPAddr>>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::string s;
  for (const auto& a : *r) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

// The brackets show where each record begins and ends, so joined strings can be told from separate
// records.
std::string Texts(const util::Result<std::vector<std::string>>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::string s;
  for (const auto& t : *r) s += "[" + t + "]";
  return s;
}

TEST(DNSResolverTest, AnswersAddressAndTextRecordsFromTheServer) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed";
  testing::Dnsmasq dns({
      .hosts = {{"both.test", "10.1.2.3"}, {"both.test", "fd00::3"}, {"v4.test", "10.9.9.9"}},
      .txt = {{"t.test", "dnsaddr=/ip4/10.0.0.1/tcp/1"}, {"t.test", "two strings,  of one record"}},
  });
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  const DNSQueryOptions o = Server(dns.server());

  // Covers both ways of having no answer: v4.test exists but has no AAAA record, while
  // missing.test does not exist at all. The two must give different errors.
  const struct {
    std::string name;
    int family;
    std::string want;
  } addr_cases[] = {
      {"both.test", AF_INET, "10.1.2.3"},
      {"both.test", AF_INET6, "fd00::3"},
      {"v4.test", AF_INET6, "error: lookup v4.test: no records of the requested type"},
      {"missing.test", AF_INET, "error: lookup missing.test: no such host"},
  };
  for (const auto& c : addr_cases) EXPECT_EQ(Addrs(LookupIPAddrs(c.name, c.family, o)), c.want) << c.name;
  auto both = LookupIPAddrs("both.test", AF_UNSPEC, o);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  // Only the count is compared, because the order of the A and AAAA results is up to the resolver.
  EXPECT_EQ(both->size(), 2u) << Addrs(both);

  auto txt = LookupTXT("t.test", o);
  ASSERT_TRUE(txt.ok()) << txt.error().Message();
  std::sort(txt->begin(), txt->end());  // the server's record order is its own
  // The comma in the second configured text separates two character strings and disappears. The
  // two blanks after it belong to the second string and survive the joining.
  EXPECT_EQ(Texts(txt), "[dnsaddr=/ip4/10.0.0.1/tcp/1][two strings  of one record]");

  auto none = LookupTXT("missing.test", o);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(util::Is(none.error(), ErrDNSNotFound)) << none.error().Message();
  auto no_txt = LookupTXT("v4.test", o);
  ASSERT_FALSE(no_txt.ok());
  EXPECT_TRUE(util::Is(no_txt.error(), ErrDNSNoData)) << no_txt.error().Message();
}

// A UDP socket on 127.0.0.1 that receives queries and never answers.
class SilentServer {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back for
  // addr().
  SilentServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until a query has arrived (true) or the shared deadline passed.
  bool WaitQuery() const {
    pollfd p{fd_.get(), POLLIN, 0};
    // Polls without reading, so the query stays in the socket and a later call would return true
    // at once.
    return ::poll(&p, 1, static_cast<int>(util::testutil::kSoonAfter / 1ms)) == 1;
  }

 private:
  util::UniqueFd fd_;
  int port_ = 0;
};

TEST(DNSResolverTest, ASilentServerEndsTheLookupAtItsTimeLimit) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  // 400 ms over three tries gives a first wait of 133 ms, so resending falls within the limit. The
  // loop's deadline and c-ares' own ARES_ETIMEOUT lead to the same message.
  auto r = LookupTXT("_dnsaddr.x.test", Server(silent.addr(), 400ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "lookup _dnsaddr.x.test: i/o timeout");
  EXPECT_TRUE(util::Is(r.error(), ErrDNSTimeout));
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, util::testutil::kSoonAfter);
}

TEST(DNSResolverTest, CancellingTheContextEndsTheLookup) {
  SilentServer silent;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // The limit is far longer than the test allows, so only the cancellation can end the look-up in
  // time.
  DNSQueryOptions o = Server(silent.addr(), 60s);
  o.ctx = ctx;
  // Cancels once a query has reached the server, which makes sure the look-up is under way and not
  // stopped before it began.
  std::thread canceller([&, cancel = cancel] {
    if (silent.WaitQuery()) cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = LookupIPAddrs("host.test", AF_UNSPEC, o);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns on failure; destroying a thread that is still
  // joinable would terminate the test program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), util::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "lookup host.test: context canceled");
  EXPECT_LT(took, util::testutil::kSoonAfter);

  // A context that has already ended sends nothing worth waiting for.
  auto again = LookupTXT("host.test", o);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(util::Is(again.error(), util::ErrCanceled)) << again.error().Message();
}

TEST(DNSResolverTest, TextRecordsOfAResponseJoinTheirCharacterStrings) {
  // A response for "a." with two TXT records: ["ab", "c"] and ["d"].
  const std::vector<uint8_t> msg = {
      0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,  // header: 1 question, 2 answers
      1, 'a', 0, 0, 16, 0, 1,                           // question a. TXT IN
      0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 5, 2, 'a', 'b', 1, 'c',
      0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 2, 1, 'd',
  };
  EXPECT_EQ(Texts(ParseTXTResponse(msg)), "[abc][d]");
  // Removes 2, 1 and 'd', so the message ends in the middle of the second record's length field
  // although the header still announces two answers.
  std::vector<uint8_t> cut(msg.begin(), msg.end() - 3);
  EXPECT_EQ(Texts(ParseTXTResponse(cut)), "error: malformed DNS response");
  // Keeps the 12 header bytes and the 7 question bytes. Byte 7 is the low byte of the answer
  // count; setting it to 0 makes this a well-formed response without answers, not a truncated one.
  std::vector<uint8_t> no_answer(msg.begin(), msg.begin() + 19);
  no_answer[7] = 0;
  EXPECT_TRUE(util::Is(ParseTXTResponse(no_answer).error(), ErrDNSNoData));
}

}  // namespace
}  // namespace vantle::platform
