// The mapping layer over a scripted gateway, its timers on a manual clock.
#include "p2pstack/p2p/net/nat/nat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include "p2pstack/p2p/net/nat/testkit/round_stepper.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace p2p::nat {
namespace {

using internal::IPBytes;
using util::testutil::Soon;

const IPBytes kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 11, 0, 0, 1};

// A gateway whose answers the test sets; counts its calls.
class ScriptedGateway final : public internal::NAT {
 public:
  // The gateway itself is moved into the NAT, so the test keeps this block to script answers and
  // read counts. mu guards it against the background thread.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int adds = 0, deletes = 0, address_reads = 0;
    bool refuse = false;            // AddPortMapping fails
    bool permanent_only = false;    // AddPortMapping with a lease fails with UPnP error 725
    bool bad_address = false;       // GetExternalAddress answers 3 bytes
    std::vector<std::pair<std::string, std::uint16_t>> deleted;
    std::set<std::pair<std::string, std::uint16_t>> live;  // internal ports mapped now
    std::vector<util::Duration> leases;
    std::uint16_t next_port = 40000;

    // Runs pred with mu held, so pred must not lock it again. Returns false if the condition still
    // fails at the deadline.
    bool WaitFor(const std::function<bool()>& pred) {
      std::unique_lock lk(mu);
      return cv.wait_until(lk, Soon(), pred);
    }
  };
  explicit ScriptedGateway(std::shared_ptr<Shared> s, platform::IPAddr device = platform::IPAddr::V4(192, 168, 77, 1),
                           std::string type = "scripted")
      : s_(std::move(s)), device_(device), type_(std::move(type)) {}

  util::Result<std::uint16_t> AddPortMapping(const util::ContextPtr&, std::string_view protocol, std::uint16_t port,
                                             std::string_view description, util::Duration lease) override {
    std::lock_guard lk(s_->mu);
    EXPECT_EQ(description, "libp2p");
    ++s_->adds;
    s_->leases.push_back(lease);
    // The waiter cannot run pred until this call releases mu, so it sees the updated live set as
    // well as the count.
    s_->cv.notify_all();
    if (s_->refuse) return util::Error::New("refused");
    if (s_->permanent_only && lease != util::Duration::zero()) {
      return util::MakeError<internal::UPnPError>("AddPortMapping", internal::kOnlyPermanentLeasesSupported);
    }
    s_->live.emplace(std::string(protocol), port);
    // Only successful calls use up a number, so the ports run 40000, 40001, 40002 and refusals
    // leave no gap.
    return s_->next_port++;
  }
  util::Status DeletePortMapping(const util::ContextPtr&, std::string_view protocol, std::uint16_t port) override {
    std::lock_guard lk(s_->mu);
    ++s_->deletes;
    s_->deleted.emplace_back(std::string(protocol), port);
    s_->live.erase({std::string(protocol), port});
    s_->cv.notify_all();
    return {};
  }
  util::Result<platform::IPAddr> GetDeviceAddress() override {
    // A default-constructed address makes this fail, which is how ChooseGateway's test gets a
    // device without an address.
    if (!device_.valid()) return util::Error::New("no device address");
    return device_;
  }
  util::Result<IPBytes> GetExternalAddress() override {
    std::lock_guard lk(s_->mu);
    ++s_->address_reads;
    s_->cv.notify_all();
    // Three bytes are neither an IPv4 nor an IPv6 length, yet the read itself succeeds, so
    // GetMapping's size check is what gets tested.
    if (s_->bad_address) return IPBytes{1, 2, 3};
    return kMappedV4;
  }
  util::Result<platform::IPAddr> GetInternalAddress() override { return platform::IPAddr::V4(192, 168, 77, 10); }
  std::string Type() override { return type_; }

 private:
  std::shared_ptr<Shared> s_;
  platform::IPAddr device_;
  std::string type_;
};

class MappingTest : public ::testing::Test {
 protected:
  MappingTest() : timers_(clock_) {
    Options o;
    o.timers = &timers_;
    // Looks up during_renewal_ at each renewal, so a test can set the hook after the NAT has been
    // built.
    o.after_renewal_snapshot = [this] {
      if (during_renewal_) during_renewal_();
    };
    // NewNAT reads the external address once before returning, so address_reads starts at 1 in
    // every test of this fixture.
    nat_ = std::move(NewNAT(std::make_unique<ScriptedGateway>(gw_), o).value());
  }

  // Moves the clock round by round and waits until the last round has finished and
  // armed the next timer.
  void AdvanceTo(int seconds, const std::function<bool()>& done) {
    ASSERT_TRUE(rounds_.AdvanceTo(std::chrono::seconds(seconds)));
    ASSERT_TRUE(gw_->WaitFor(done));
  }

  util::ManualClock clock_;
  util::TimerService timers_;
  testkit::RoundStepper rounds_{clock_, timers_};
  std::shared_ptr<ScriptedGateway::Shared> gw_ = std::make_shared<ScriptedGateway::Shared>();
  std::function<void()> during_renewal_;  // set before the clock moves, read by the renewal
  // Declared last and so destroyed first: its destructor joins the background thread while the
  // hook, gateway state, timers and clock still exist.
  std::unique_ptr<NAT> nat_;
};

// Follows the two periods on one timer: address reads fall at 15 and 30 s, renewals at 20 and 40
// s. The checks at 14 and 39 s show that nothing runs early.
TEST_F(MappingTest, RefreshesAt15And30AndRenewsAt20And40) {
  ASSERT_TRUE(nat_->AddMapping(nullptr, "udp", 4001));
  auto m = nat_->GetMapping("udp", 4001);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "11.0.0.1:40000");
  EXPECT_EQ(m->ip, kMappedV4);  // kept as the gateway gave it
  EXPECT_EQ(gw_->leases.at(0), std::chrono::seconds(60));

  AdvanceTo(14, [&] { return true; });
  EXPECT_EQ(gw_->address_reads, 1);
  AdvanceTo(15, [&] { return gw_->address_reads == 2; });
  EXPECT_EQ(gw_->adds, 1);
  AdvanceTo(20, [&] { return gw_->adds == 2; });
  EXPECT_EQ(gw_->address_reads, 2);
  AdvanceTo(30, [&] { return gw_->address_reads == 3; });
  EXPECT_EQ(gw_->adds, 2);
  AdvanceTo(39, [&] { return true; });
  EXPECT_EQ(gw_->adds, 2);
  AdvanceTo(40, [&] { return gw_->adds == 3; });
  // The first add got 40000, the renewal at 20 s 40001 and the one at 40 s 40002.
  EXPECT_EQ(nat_->GetMapping("udp", 4001)->port, 40002);  // the renewal's answer is kept
}

// The refused mapping stays in the table with external port 0, so GetMapping hides it while Renew
// still picks it up. Once the gateway accepts, the renewal at 40 s makes it visible.
TEST_F(MappingTest, FailedMappingIsNotFoundAndRetriedAtEachRenewal) {
  gw_->refuse = true;
  ASSERT_TRUE(nat_->AddMapping(nullptr, "tcp", 4001));  // not an error: renewals retry
  EXPECT_FALSE(nat_->GetMapping("tcp", 4001));
  EXPECT_EQ(gw_->adds, 1);  // a refusal that is not "permanent leases only" is not retried with lease 0
  AdvanceTo(20, [&] { return gw_->adds == 2; });
  EXPECT_FALSE(nat_->GetMapping("tcp", 4001));
  {
    std::lock_guard lk(gw_->mu);
    gw_->refuse = false;
  }
  AdvanceTo(40, [&] { return gw_->adds == 3; });
  EXPECT_TRUE(nat_->GetMapping("tcp", 4001));
}

TEST_F(MappingTest, MappingRemovedDuringRenewalIsDeletedOnTheGateway) {
  ASSERT_TRUE(nat_->AddMapping(nullptr, "udp", 4001));
  ASSERT_TRUE(nat_->AddMapping(nullptr, "udp", 4002));
  // Runs on the background thread between the copy and the gateway calls. RemoveMapping takes the
  // table lock, so this works only because Renew holds no lock there.
  during_renewal_ = [&] { EXPECT_TRUE(nat_->RemoveMapping(nullptr, "udp", 4002)); };
  // Two adds come from AddMapping and two from the renewal, which still has 4002 in its copy and
  // maps it again.
  AdvanceTo(20, [&] { return gw_->adds == 4; });
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->deletes == 2; }));  // by RemoveMapping, then after the renewal
  std::lock_guard lk(gw_->mu);
  // 4002 was removed, mapped again by the renewal and then deleted in the merge, so only 4001 is
  // left.
  EXPECT_EQ(gw_->live, (std::set<std::pair<std::string, std::uint16_t>>{{"udp", 4001}}));
}

TEST_F(MappingTest, OnlyPermanentLeasesGetLeaseZero) {
  gw_->permanent_only = true;
  ASSERT_TRUE(nat_->AddMapping(nullptr, "udp", 4001));
  EXPECT_TRUE(nat_->GetMapping("udp", 4001));
  // The 60 s request is refused and repeated at once with lease 0, so a single AddMapping leaves
  // two entries.
  EXPECT_EQ(gw_->leases, (std::vector<util::Duration>{std::chrono::seconds(60), util::Duration::zero()}));
}

// The mapping stays in the table throughout; only the address becomes unusable at 15 s. The good
// read at 30 s makes it visible again without another AddMapping.
TEST_F(MappingTest, InvalidExternalAddressHidesEveryMapping) {
  ASSERT_TRUE(nat_->AddMapping(nullptr, "udp", 4001));
  ASSERT_TRUE(nat_->GetMapping("udp", 4001));
  {
    std::lock_guard lk(gw_->mu);
    gw_->bad_address = true;
  }
  AdvanceTo(15, [&] { return gw_->address_reads == 2; });
  EXPECT_FALSE(nat_->GetMapping("udp", 4001));
  {
    std::lock_guard lk(gw_->mu);
    gw_->bad_address = false;
  }
  AdvanceTo(30, [&] { return gw_->address_reads == 3; });
  EXPECT_TRUE(nat_->GetMapping("udp", 4001));
}

TEST_F(MappingTest, ErrorRowsAndClose) {
  auto bad = nat_->AddMapping(nullptr, "sctp", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid protocol: sctp");
  EXPECT_EQ(nat_->RemoveMapping(nullptr, "icmp", 1).error().Message(), "invalid protocol: icmp");
  EXPECT_EQ(nat_->RemoveMapping(nullptr, "udp", 1).error().Message(), "unknown mapping");
  // Rejected calls must fail before they reach the gateway.
  EXPECT_EQ(gw_->adds, 0);

  ASSERT_TRUE(nat_->AddMapping(nullptr, "udp", 4001));
  ASSERT_TRUE(nat_->AddMapping(nullptr, "tcp", 4002));
  ASSERT_TRUE(nat_->RemoveMapping(nullptr, "tcp", 4002));
  EXPECT_FALSE(nat_->GetMapping("tcp", 4002));
  EXPECT_EQ(gw_->deletes, 1);

  ASSERT_TRUE(nat_->Close());
  // Can be checked without waiting, since Close returns only after the background thread has run
  // Shutdown and ended.
  EXPECT_EQ(gw_->deletes, 2);  // Close deleted the one left
  EXPECT_EQ(gw_->deleted.back(), (std::pair<std::string, std::uint16_t>{"udp", 4001}));
  EXPECT_EQ(nat_->AddMapping(nullptr, "udp", 4001).error().Message(), "closed");
  // RemoveMapping does not test the closed flag; it fails because Shutdown has cleared the table.
  EXPECT_EQ(nat_->RemoveMapping(nullptr, "udp", 4001).error().Message(), "unknown mapping");
  EXPECT_FALSE(nat_->GetMapping("udp", 4001));
  EXPECT_TRUE(nat_->Close());  // again: nothing to do
  EXPECT_EQ(gw_->adds, 2);
}

// Each row lists device addresses in discovery order and the index expected. In the first row both
// 0 and 1 match the default gateway and the later one, 1, wins; in the fourth none matches, so the
// last index is taken.
TEST(ChooseGateway, LastOnTheDefaultGatewayElseLast) {
  const auto gw = platform::IPAddr::V4(192, 168, 77, 1), other = platform::IPAddr::V4(10, 0, 0, 1);
  struct Row {
    std::vector<platform::IPAddr> devices;
    util::Result<platform::IPAddr> default_gateway;
    std::size_t want;
  } rows[] = {
      {{gw, gw, other}, gw, 1},
      {{other, gw, other}, gw, 1},
      {{gw, platform::IPAddr(), other}, gw, 0},  // a failed device address counts as not equal
      {{other, other}, gw, 1},
      {{gw, other}, util::Error::New("no route"), 1},  // nothing to compare with: the last
  };
  for (const auto& r : rows) {
    std::vector<std::unique_ptr<internal::NAT>> nats;
    // Each gateway gets its own state block, as only its device address matters here.
    for (const auto& d : r.devices) nats.push_back(std::make_unique<ScriptedGateway>(std::make_shared<ScriptedGateway::Shared>(), d));
    EXPECT_EQ(internal::ChooseGateway(nats, r.default_gateway), r.want);
  }
}

}  // namespace
}  // namespace p2p::nat
