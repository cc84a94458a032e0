// Controller name resolution against small DNS responders on 127.0.0.1 inside a
// namespace of the test's own (no default route: nothing can leave the machine).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/network/dns/dns.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace vantle::network {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers A queries from a table: a name with addresses gets them, a name with an
// empty list gets an answer without records (as for a name with IPv6 addresses
// only), any other name NXDOMAIN.
class Responder {
 public:
  // Binds to port 0, since `a` starts zeroed, so that the kernel picks a free port and several
  // responders can run side by side. The socket is bound before the thread starts, so a query sent
  // straight after construction waits in the socket's buffer.
  explicit Responder(std::map<std::string, std::vector<std::string>> names)
      : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last: Serve reads fd_, stop_ and names_ without a lock, so they must be final by
    // now. Only queries_ changes while both threads run, hence the atomic.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() { Stop(); }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  // Closes the socket: later queries meet a closed port.
  void Stop() {
    // Lets a test call Stop itself and the destructor call it again: once joined, the thread is no
    // longer joinable and the descriptors are not closed twice.
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    // The join comes before the closes, or Serve could poll a descriptor number that has already
    // been closed and reused.
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Serving ends on a stop request, a poll error or 10 s without a query. A stop wins over a
      // query that is ready at the same time.
      if (::poll(p, 2, 10000) <= 0 || p[1].revents) return;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // The shortest possible question: 12 header bytes, 1 for the root name, 2 for the type and 2
      // for the class.
      if (n < 17) continue;
      ++queries_;
      // The question: labels from offset 12, then type and class.
      std::string name;
      // Each label is a length byte and its text. For "ctl.local" i goes 12, 16, 22 and stops at
      // the zero byte; type and class fill bytes 23 to 26, so qend is 27.
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        size_t l = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), l);
        i += l + 1;
      }
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
      // Copying the query keeps its ID and question, which the reply must repeat. Whatever
      // followed the question is cut off, so the record counts are cleared below.
      std::vector<uint8_t> r(q, q + qend);
      r[2] = 0x81;  // response, recursion desired
      r[3] = 0x80;  // recursion available, NOERROR
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      auto it = names_.find(name);
      if (it == names_.end()) {
        r[3] |= 3;  // NXDOMAIN
      } else if (qtype == 1) {
        // A known name asked for another type skips this branch and keeps a count of 0: success
        // without records.
        r[7] = static_cast<uint8_t>(it->second.size());
        for (const auto& ip : it->second) {
          // 0xc00c is a compression pointer to the name at offset 12; then come type A, class IN,
          // a TTL of 60 s and a data length of 4. The address fills the last four bytes.
          uint8_t rr[16] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          inet_pton(AF_INET, ip.c_str(), rr + 12);
          r.insert(r.end(), rr, rr + 16);
        }
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  std::map<std::string, std::vector<std::string>> names_;
  int fd_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 that nobody listens on.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Gives each test its own namespace, clock and temporary directory. Resolvers built from Opts
// share the cache file and the clock, so constructing another one acts as a restart.
class DNSNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, which would otherwise use a null ns_.
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ns_ = std::make_unique<platform::testing::NetNamespace>("dns");
    ASSERT_TRUE(ns_->ok()) << ns_->error().Message();
  }
  ControllerResolver::Options Opts(std::vector<std::string> servers,
                                   std::vector<std::string> fallback) {
    ControllerResolver::Options o;
    o.servers = std::move(servers);
    o.fallback = std::move(fallback);
    o.attempt_timeout = 600ms;
    o.cache_path = cache_;
    // The resolver keeps only this pointer, so the fixture's clock has to outlive it; advancing
    // the clock ages the entries of existing resolvers too.
    o.clock = &clock_;
    return o;
  }
  std::string Cache() const {
    std::ifstream in(cache_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<platform::testing::NetNamespace> ns_;
  util::ManualClock clock_;
  const platform::testing::TempDir dir_{"dns"};
  // Declared after dir_, whose path it uses. The "support" directory does not exist yet, so the
  // first store has to create it.
  const std::string cache_ = dir_.path() + "/support/controller-domain-cache.json";
};

std::string Text(const util::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().Message();
}

TEST_F(DNSNetTest, ResolvesCachesOnlyConfiguredAnswersAndFallsBackToTheCache) {
  ns_->Run([&] {
    // The servers give different addresses for ctl.local, so the result shows which one answered.
    Responder configured({{"ctl.local", {"10.20.30.40", "10.20.30.41"}}, {"v6only.local", {}}});
    Responder fallback({{"ctl.local", {"10.66.66.66"}}, {"v6only.local", {"10.9.9.9"}}});
    ControllerResolver r(Opts({configured.addr()}, {fallback.addr()}));

    const struct {
      std::string name, want;
    } cases[] = {
        {"ctl.local", "10.20.30.40"},
        {"ctl.local.", "10.20.30.40"},
        {"  ctl.local \t", "10.20.30.40"},
        {"v6only.local", "10.9.9.9"},  // no A record at the configured server
        {"unknown.local", "error: no valid IPv4 address found for domain unknown.local"},
        {"::1", "error: no valid IPv4 address found for domain ::1"},
        {"", "error: domain is empty"},
        {".", "error: domain is empty"},
    };
    // "::1" is IPv6 but not IPv4-mapped, so it is no literal and is tried as a name. "." is empty
    // once its trailing dot is removed.
    for (const auto& c : cases) EXPECT_EQ(Text(r.Resolve(c.name)), c.want) << c.name;

    // Literals never reach a server nor the cache.
    const int asked = configured.queries() + fallback.queries();
    EXPECT_EQ(Text(r.Resolve("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(Text(r.Resolve("::ffff:10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(configured.queries() + fallback.queries(), asked);

    // Only the configured server's answer is kept, in a file for root alone.
    struct stat st{};
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string file = Cache();
    EXPECT_NE(file.find(R"("ctl.local":{"ipv4":"10.20.30.40","updated_at":)"), std::string::npos)
        << file;
    EXPECT_EQ(file.find("v6only"), std::string::npos) << file;

    configured.Stop();
    fallback.Stop();
    // Both look-ups fail now, so this comes from the resolver's in-memory entry, whose age is
    // still 0 on the manual clock.
    EXPECT_EQ(Text(r.Resolve("ctl.local")), "10.20.30.40");
    EXPECT_EQ(Text(r.Resolve("v6only.local")),
              "error: no valid IPv4 address found for domain v6only.local");

    // After a restart the file serves the name, until its entry is a day old.
    ControllerResolver restarted(Opts({ClosedPort()}, {ClosedPort()}));
    EXPECT_EQ(Text(restarted.Resolve("ctl.local.")), "10.20.30.40");
    // An entry is fresh only below 86400 s; this makes it 86401 s old. The new resolver then
    // rejects it while loading the file.
    clock_.Advance(kControllerCacheMaxAge + 1s);
    ControllerResolver later(Opts({ClosedPort()}, {ClosedPort()}));
    EXPECT_EQ(Text(later.Resolve("ctl.local")),
              "error: no valid IPv4 address found for domain ctl.local");
  });
}

TEST_F(DNSNetTest, CacheEntriesThatAreNotAddressesOrHaveNoUsableTimeAreIgnored) {
  // Taken from the resolver's own clock, so the entries stamped with it have age 0 and only their
  // address decides.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  fs::create_directories(fs::path(cache_).parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // resolver makes its single read of it.
  std::ofstream(cache_) << R"({"plain.local":"10.0.0.5",)"
                        << R"("bad.local":{"ipv4":"not-an-ip","updated_at":)" << now << "},"
                        << R"("mapped.local":{"ipv4":"::ffff:10.0.0.7","updated_at":)" << now << "},"
                        << R"("past.local":{"ipv4":"10.0.0.8","updated_at":-9223372036854775808},)"
                        << R"("future.local":{"ipv4":"10.0.0.9","updated_at":9223372036854775807}})";
  ns_->Run([&] {
    ControllerResolver r(Opts({ClosedPort()}, {ClosedPort()}));
    // The address is normalised on loading, so the mapped form comes back as plain dotted text.
    EXPECT_EQ(Text(r.Resolve("mapped.local")), "10.0.0.7");
    EXPECT_EQ(Text(r.Resolve("bad.local")),
              "error: no valid IPv4 address found for domain bad.local");
    EXPECT_EQ(Text(r.Resolve("plain.local")),
              "error: no valid IPv4 address found for domain plain.local");
    // Times at the ends of the range are merely stale (they once overflowed the age).
    EXPECT_EQ(Text(r.Resolve("past.local")), "error: no valid IPv4 address found for domain past.local");
    // Both extremes are valid integers and pass the type check; they fail the freshness bounds,
    // which are now - 86400 and now + 86400.
    EXPECT_EQ(Text(r.Resolve("future.local")), "error: no valid IPv4 address found for domain future.local");
  });
}

TEST_F(DNSNetTest, LookupIsBoundedByItsTimeout) {
  ns_->Run([&] {
    // A server that takes the query and never answers.
    int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    IPv4LookupOptions o;
    o.servers = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
    o.timeout = 400ms;
    // Real time, because the look-up takes no clock option and the fixture's manual clock does not
    // move by itself.
    auto start = std::chrono::steady_clock::now();
    auto r = LookupIPv4("ctl.local", o);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(silent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "lookup ctl.local: i/o timeout");
    EXPECT_GE(took, 400ms);
    // Leaves 1100 ms for a slow machine, yet four tries of 400 ms each (1600 ms) would fail: the
    // timeout covers the whole look-up.
    EXPECT_LT(took, 1500ms);
  });
}

}  // namespace
}  // namespace vantle::network
