/*
 * Checks the parts of the SSDP code that work on plain values: reply parsing, URL parsing and
 * resolving, the LOCATION rules and the request text. No socket is opened and SSDPSearch itself is
 * not run, so the tests need no network. Refusals are mostly tables whose failing row is printed,
 * so a new case is one more row.
 */
#include "p2pstack/p2p/net/nat/ssdp.h"

#include <gtest/gtest.h>

namespace p2p::nat {
namespace {

using platform::IPAddr;

// The extra blanks around the Location value test trimming, and its own colons test that a header
// line is split at the first one only.
TEST(SSDPReply, ParsesHeadersInAnyCase) {
  auto r = ParseSSDPReply(
      "HTTP/1.1 200 OK\r\nCache-Control: max-age=120\r\nst: urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
      "Location:  http://192.168.1.1:5000/rootDesc.xml \r\nUSN: uuid:x::y\r\nEXT:\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->location, "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(r->st, "urn:schemas-upnp-org:device:WANConnectionDevice:1");
  EXPECT_EQ(r->usn, "uuid:x::y");
}

TEST(SSDPReply, RefusesWhatIsNotAnAnswer) {
  // The second input fails for want of a CRLF after the status line. The NOTIFY and 404 inputs do
  // carry a LOCATION, so only their first line can get them refused.
  for (std::string_view d : {"", "HTTP/1.1 200 OK", "NOTIFY * HTTP/1.1\r\nLOCATION: http://a/\r\n\r\n",
                             "HTTP/1.1 404 Not Found\r\nLOCATION: http://a/\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nST: x\r\n\r\n"}) {
    EXPECT_FALSE(ParseSSDPReply(d)) << d;
  }
}

TEST(HTTPURL, ParseAndResolve) {
  auto u = ParseHTTPURL("HTTP://192.168.1.1:5000/root.xml?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "http://192.168.1.1:5000/root.xml?x=1");
  EXPECT_EQ(ParseHTTPURL("http://10.0.0.1")->String(), "http://10.0.0.1:80/");
  // Ports 0 and 65536 lie just outside the accepted range on either side.
  for (std::string_view bad : {"https://10.0.0.1/", "ftp://x/", "http://user@10.0.0.1/", "http://[::1]:80/",
                               "http://10.0.0.1:0/", "http://10.0.0.1:65536/", "http://10.0.0.1:x/", "http://:80/",
                               "http://10.0.0.1/a b"}) {
    EXPECT_FALSE(ParseHTTPURL(bad)) << bad;
  }
  const HTTPURL base = *ParseHTTPURL("http://192.168.1.1:5000/dev/root.xml");
  EXPECT_EQ(ResolveHTTPURL(base, "/ctl/IPConn")->String(), "http://192.168.1.1:5000/ctl/IPConn");
  EXPECT_EQ(ResolveHTTPURL(base, "ctl")->String(), "http://192.168.1.1:5000/dev/ctl");
  // Resolving does not hold the result to the base's host.
  EXPECT_EQ(ResolveHTTPURL(base, "http://10.0.0.9:80/x")->HostPort(), "10.0.0.9:80");
  EXPECT_FALSE(ResolveHTTPURL(base, "//10.0.0.9/x"));
  EXPECT_FALSE(ResolveHTTPURL(base, "https://192.168.1.1:5000/x"));
}

TEST(SSDPLocation, FollowedOnlyToTheSenderOnALinkOfOurs) {
  const std::vector<platform::HostAddr> local = {
      {1, {IPAddr::V4(127, 0, 0, 1), 8, {}}},
      {2, {IPAddr::V4(192, 168, 1, 10), 24, {}}},
  };
  // In the loopback, own-address and off-subnet rows the sender equals the LOCATION host, so they
  // pass the sender check and reach the later ones.
  struct Row {
    const char* location;
    IPAddr sender;
    bool followed;
  } rows[] = {
      {"http://192.168.1.1:5000/root.xml", IPAddr::V4(192, 168, 1, 1), true},
      {"http://192.168.1.1:5000/root.xml", IPAddr::V4(192, 168, 1, 2), false},  // another host than the sender
      {"http://127.0.0.1:5000/root.xml", IPAddr::V4(127, 0, 0, 1), false},      // loopback
      {"http://192.168.1.10:5000/root.xml", IPAddr::V4(192, 168, 1, 10), false},  // ourselves
      {"http://10.1.1.1:5000/root.xml", IPAddr::V4(10, 1, 1, 1), false},        // not on a connected subnet
      {"http://router.lan:5000/root.xml", IPAddr::V4(192, 168, 1, 1), false},   // not an address
      {"https://192.168.1.1:5000/root.xml", IPAddr::V4(192, 168, 1, 1), false},  // not http
  };
  for (const auto& r : rows) {
    SSDPReply reply;
    reply.location = r.location;
    reply.sender = r.sender;
    EXPECT_EQ(CheckLocation(reply, local).has_value(), r.followed) << r.location << " from " << r.sender.String();
  }
}

TEST(SSDPSearch, RequestNamesTargetAndWait) {
  EXPECT_EQ(MSearchRequest("ssdp:all", 5),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n");
}

}  // namespace
}  // namespace p2p::nat
