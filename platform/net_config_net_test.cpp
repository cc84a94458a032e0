// Interface addresses of every interface, read in a namespace of the test's own with
// two veth pairs (addresses on one end of each).
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/net_config.h"
#include "platform/testing/netns.h"

namespace vantle::platform {
namespace {

// SetUp builds the namespace and its links afresh before each test; a test changes them through
// ns_->Ip and calls the code under test inside ns_->Run. An ASSERT that fails within such a lambda
// returns from the lambda alone, so the rest of the test body still runs.
class NetConfigNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so ns_ is not used while it is still null.
    if (!testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ns_ = std::make_unique<testing::NetNamespace>("ifa");
    ASSERT_TRUE(ns_->ok()) << ns_->error().Message();
    // Order matters: a link has to exist before it can take an address. Both ends of each pair are
    // set up because a veth has no carrier while its peer is down. The nodad flag makes the IPv6
    // address usable at once instead of tentative during duplicate detection.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
             {"link", "add", "vc", "type", "veth", "peer", "name", "vd"},
             {"addr", "add", "10.77.1.1/24", "dev", "va"},
             {"addr", "add", "10.77.2.1/24", "dev", "vc"},
             {"addr", "add", "fd77::1/64", "dev", "vc", "nodad"},
             {"link", "set", "va", "up"}, {"link", "set", "vb", "up"},
             {"link", "set", "vc", "up"}, {"link", "set", "vd", "up"}}) {
      auto r = ns_->Ip(args);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  std::unique_ptr<testing::NetNamespace> ns_;
};

// Index and address must match in the same entry, so the right address listed under the wrong
// interface does not count.
bool Has(const std::vector<HostAddr>& all, int ifindex, const std::string& ip) {
  return std::any_of(all.begin(), all.end(), [&](const HostAddr& h) {
    return h.ifindex == ifindex && h.addr.local.String() == ip;
  });
}

TEST_F(NetConfigNetTest, ListsTheAddressesOfEveryInterfaceWithTheirInterface) {
  ns_->Run([&] {
    // A failed lookup becomes -1, an index no interface can have, so the checks below fail instead
    // of matching by chance.
    const int lo = LinkIndex("lo").value_or(-1), va = LinkIndex("va").value_or(-1),
              vc = LinkIndex("vc").value_or(-1);
    ASSERT_GT(va, 0);
    ASSERT_GT(vc, 0);

    auto v4 = ListAllAddresses(AF_INET);
    ASSERT_TRUE(v4.ok()) << v4.error().Message();
    // One address each on lo, va and vc; vb and vd carry no IPv4 address. The IPv6 list gets no
    // exact count below, since the kernel may add link-local addresses of its own.
    ASSERT_EQ(v4->size(), 3u);
    EXPECT_TRUE(Has(*v4, lo, "127.0.0.1"));
    EXPECT_TRUE(Has(*v4, va, "10.77.1.1"));
    EXPECT_TRUE(Has(*v4, vc, "10.77.2.1"));
    for (const auto& h : *v4) EXPECT_TRUE(h.addr.local.is4());

    auto v6 = ListAllAddresses(AF_INET6);
    ASSERT_TRUE(v6.ok()) << v6.error().Message();
    EXPECT_TRUE(Has(*v6, lo, "::1"));
    EXPECT_TRUE(Has(*v6, vc, "fd77::1"));
    for (const auto& h : *v6) EXPECT_TRUE(h.addr.local.is6());

    // The one-interface form is the same list cut to that interface.
    auto both = ListAllAddresses(AF_UNSPEC);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->size(), v4->size() + v6->size());
    auto of_vc = ListAddresses(vc, AF_UNSPEC);
    ASSERT_TRUE(of_vc.ok());
    // Compared as whole vectors, so ListAddresses must also give the addresses in the order in
    // which the full list has them.
    std::vector<IfAddr> want;
    for (const auto& h : *both) {
      if (h.ifindex == vc) want.push_back(h.addr);
    }
    EXPECT_EQ(*of_vc, want);
  });
}

TEST_F(NetConfigNetTest, ListsInterfacesWithTheirFlags) {
  // vd goes down and vc loses multicast so that both flags are seen set on one veth and clear on
  // another.
  ASSERT_TRUE(ns_->Ip({"link", "set", "vd", "down"}).ok());
  ASSERT_TRUE(ns_->Ip({"link", "set", "vc", "multicast", "off"}).ok());
  ns_->Run([&] {
    auto all = ListInterfaces();
    ASSERT_TRUE(all.ok()) << all.error().Message();
    // A name that is not listed yields a default Interface, which avoids dereferencing end().
    auto find = [&](const std::string& name) {
      auto it = std::find_if(all->begin(), all->end(), [&](const Interface& i) { return i.name == name; });
      return it == all->end() ? Interface{} : *it;
    };
    const Interface lo = find("lo"), va = find("va"), vc = find("vc"), vd = find("vd");
    EXPECT_EQ(lo.index, LinkIndex("lo").value_or(-1));
    EXPECT_TRUE(lo.up && lo.loopback && !lo.multicast);
    EXPECT_EQ(va.index, LinkIndex("va").value_or(-1));
    EXPECT_TRUE(va.up && va.multicast && !va.loopback && !va.point_to_point);
    EXPECT_TRUE(vc.up && !vc.multicast);
    // An interface that is down must still be listed, with a real index.
    EXPECT_GT(vd.index, 0);
    EXPECT_FALSE(vd.up);
  });
}

// `ip route get` is the reference: outgoing interface, gateway and preferred source of
// each destination must be the kernel's own answer.
TEST_F(NetConfigNetTest, LookupRouteAgreesWithIpRouteGet) {
  // The second address comes first because the kernel refuses a route whose src is not a local
  // address. It shares the subnet of va's first address and so becomes a secondary: the default
  // route picks .5 by its explicit src, while a neighbour on the link is still reached from .1.
  // The first and third cases tell these two apart.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.77.1.5/24", "dev", "va"},
           {"route", "add", "default", "via", "10.77.1.254", "dev", "va", "src", "10.77.1.5"},
           {"route", "add", "192.0.2.0/24", "via", "10.77.2.9", "dev", "vc"},
           {"-6", "route", "add", "2001:db8::/32", "via", "fd77::9", "dev", "vc"}}) {
    auto r = ns_->Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  struct Case {
    const char* dst;
    const char* dev;
    const char* via;  // "" when on the link
    const char* src;
  };
  const Case cases[] = {
      {"203.0.113.7", "va", "10.77.1.254", "10.77.1.5"},
      {"192.0.2.44", "vc", "10.77.2.9", "10.77.2.1"},
      {"10.77.1.77", "va", "", "10.77.1.1"},
      {"2001:db8::1", "vc", "fd77::9", "fd77::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    auto text = ns_->Ip({"route", "get", c.dst});
    ASSERT_TRUE(text.ok()) << text.error().Message();
    // The blank that ends each search string stops a shorter value from matching the start of a
    // longer one, such as .5 within .50.
    EXPECT_NE(text->find(std::string("dev ") + c.dev + " "), std::string::npos) << *text;
    EXPECT_NE(text->find(std::string("src ") + c.src + " "), std::string::npos) << *text;
    // An empty via marks a destination on the link, for which there is no gateway text to look
    // for.
    if (*c.via) {
      EXPECT_NE(text->find(std::string("via ") + c.via + " "), std::string::npos) << *text;
    }
    ns_->Run([&] {
      auto got = LookupRoute(*ParseIP(c.dst));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->oif, LinkIndex(c.dev).value_or(-1));
      EXPECT_EQ(LinkName(got->oif).value_or(""), c.dev);
      auto dev = LookupRouteDevice(*ParseIP(c.dst), std::chrono::milliseconds(250));
      ASSERT_TRUE(dev.ok()) << dev.error().Message();
      EXPECT_EQ(dev->name, c.dev);
      EXPECT_EQ(dev->route.oif, got->oif);
      // An invalid gateway is turned into "", the table's own mark for a destination on the link.
      EXPECT_EQ(got->gateway.valid() ? got->gateway.String() : "", c.via);
      EXPECT_EQ(got->preferred_source.String(), c.src);
      EXPECT_EQ(got->kind, RouteKind::Unicast);
    });
  }
  // An index no interface has.
  ns_->Run([&] {
    // Interface indexes start at 1, so 0 names none. For the huge index below just the failure is
    // checked, not its errno.
    EXPECT_EQ(ErrnoOf(LinkName(0).error()), ENODEV);
    EXPECT_FALSE(LinkName(1 << 30).ok());
  });
  // No IPv6 default route in the namespace: the kernel's refusal comes back as such.
  ns_->Run([&] {
    // This destination lies outside the prefix on vc and the IPv6 route added above, so no route
    // covers it.
    auto none = LookupRoute(*ParseIP("2606:4700::1"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(ErrnoOf(none.error()), ENETUNREACH) << none.error().Message();
  });
}

}  // namespace
}  // namespace vantle::platform
