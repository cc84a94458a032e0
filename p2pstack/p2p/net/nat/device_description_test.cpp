/*
 * Checks ParseDeviceDescription on XML held in strings, with no network involved. Desc builds a
 * gateway document around one control URL, and Services flattens the parsed tree through
 * VisitServices so a test can look at the services directly. The cases cover URL resolution, URLs
 * that leave the device, entities in a DOCTYPE, and the size and depth limits.
 */
#include "p2pstack/p2p/net/nat/device_description.h"

#include <gtest/gtest.h>

namespace p2p::nat {
namespace {

const HTTPURL kLocation = *ParseHTTPURL("http://192.168.1.1:5000/rootDesc.xml");

// The one service sits two levels below the root device, so finding it proves the recursion works.
// extra_root goes ahead of the root device, where a URLBase belongs. Neither argument is escaped,
// so both must be valid XML text.
std::string Desc(const std::string& extra_root, const std::string& control) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra_root +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
         "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>"
         "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>" +
         control + "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

std::vector<UPnPService> Services(const RootDevice& root) {
  std::vector<UPnPService> out;
  VisitServices(root.device, [&](const UPnPService& s) { out.push_back(s); });
  return out;
}

TEST(DeviceDescription, WalksTheTreeAndResolvesControlURLs) {
  auto root = ParseDeviceDescription(Desc("", "/ctl/IPConn"), kLocation);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->device.device_type, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  auto svcs = Services(*root);
  ASSERT_EQ(svcs.size(), 1u);
  EXPECT_EQ(svcs[0].service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
  // The path starts with a slash, so it replaces "/rootDesc.xml" and keeps the host and port.
  EXPECT_EQ(svcs[0].control_url.String(), "http://192.168.1.1:5000/ctl/IPConn");

  // A URLBase on the same host and port is the base of relative control URLs.
  root = ParseDeviceDescription(Desc("<URLBase>http://192.168.1.1:5000/base/</URLBase>", "ctl"), kLocation);
  ASSERT_TRUE(root) << root.error().Message();
  // The base path ends in a slash, so "ctl" is added after "/base/".
  EXPECT_EQ(Services(*root)[0].control_url.String(), "http://192.168.1.1:5000/base/ctl");
}

TEST(DeviceDescription, RefusesURLsOffTheDevice) {
  // In order: another host, the right host on another port, a foreign URLBase under a relative
  // control URL, and an https URL whose host and port do match.
  for (const auto& [extra, control] : std::vector<std::pair<std::string, std::string>>{
           {"", "http://127.0.0.1:8080/api"},
           {"", "http://192.168.1.1:5001/ctl"},
           {"<URLBase>http://10.0.0.1:5000/</URLBase>", "/ctl"},
           {"", "https://192.168.1.1:5000/ctl"},
       }) {
    EXPECT_FALSE(ParseDeviceDescription(Desc(extra, control), kLocation)) << extra << control;
  }
}

TEST(DeviceDescription, ExpandsNoDeclaredEntity) {
  // One entity holds a loopback URL and the other names a local file. Expanding ctl would give a
  // control URL off the device and fail the parse, and expanding ext would change the device type.
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY ctl \"http://127.0.0.1:1/x\"> <!ENTITY ext SYSTEM "
      "\"file:///etc/passwd\">]><root><device><deviceType>a&amp;b&#x41;&ext;</deviceType><serviceList><service>"
      "<serviceType>s</serviceType><controlURL>&ctl;</controlURL></service></serviceList></device></root>";
  auto root = ParseDeviceDescription(xml, kLocation);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->device.device_type, "a&bA&ext;");  // predefined and character references only
  // The undeclared-looking reference stays text: a relative path on the device.
  EXPECT_EQ(Services(*root).at(0).control_url.HostPort(), "192.168.1.1:5000");
}

TEST(DeviceDescription, RefusesBrokenAndOversizedDocuments) {
  // In order: unclosed elements, a wrong root element, a root without a device, and a body one
  // byte over the limit.
  EXPECT_FALSE(ParseDeviceDescription("<root><device>", kLocation));
  EXPECT_FALSE(ParseDeviceDescription("<other/>", kLocation));
  EXPECT_FALSE(ParseDeviceDescription("<root/>", kLocation));
  EXPECT_FALSE(ParseDeviceDescription(std::string(kMaxDescriptionBytes + 1, ' '), kLocation));
  // Nesting past the depth limit is cut off, not followed.
  std::string deep = "<root>";
  for (int i = 0; i < 50; ++i) deep += "<device><deviceType>d</deviceType><deviceList>";
  for (int i = 0; i < 50; ++i) deep += "</deviceList></device>";
  deep += "</root>";
  auto root = ParseDeviceDescription(deep, kLocation);
  ASSERT_TRUE(root);
  int depth = 0;
  // Counts steps down the first embedded device. Devices at depths 0 to 7 are kept, which makes 8
  // devices and 7 steps.
  for (const UPnPDevice* d = &root->device; !d->devices.empty(); d = &d->devices[0]) ++depth;
  EXPECT_EQ(depth, kMaxDeviceDepth - 1);
}

}  // namespace
}  // namespace p2p::nat
