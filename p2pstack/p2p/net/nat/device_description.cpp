/*
 * Turns the XML of a device description into a tree of devices whose control URLs all name the
 * host and port the description came from. ParseDeviceDescription checks the size, loads the
 * document and settles the base URL, then ReadDevice recurses through the embedded devices. Walk
 * carries the base and the expected host and port unchanged down that recursion. A URL that leaves
 * the device fails the whole parse, not just its service.
 */
#include "p2pstack/p2p/net/nat/device_description.h"

#include <pugixml.hpp>

#include <cstring>

#include <fmt/format.h>

#include "util/text.h"

namespace p2p::nat {

using util::Error;
using util::Result;

namespace {

// Element names compared without their namespace prefix: gateways differ in whether
// they write one.
std::string_view LocalName(const pugi::xml_node& n) {
  // For example, "u:device" gives "device", and "device" is returned as it is.
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children and returns the first match. With no match it returns a null node,
// which tests false and can be passed on to Text.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (auto c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  }
  return {};
}

// A missing element and an empty one both give an empty string.
std::string Text(const pugi::xml_node& parent, std::string_view name) {
  return std::string(util::TrimSpace(Child(parent, name).child_value()));
}

struct Walk {
  HTTPURL base;
  std::string location_hostport;
};

Result<UPnPDevice> ReadDevice(const pugi::xml_node& node, const Walk& w, int depth) {
  UPnPDevice dev;
  dev.device_type = Text(node, "deviceType");
  if (auto list = Child(node, "serviceList")) {
    for (auto s = list.first_child(); s; s = s.next_sibling()) {
      if (s.type() != pugi::node_element || LocalName(s) != "service") continue;
      UPnPService svc;
      svc.service_type = Text(s, "serviceType");
      const std::string control = Text(s, "controlURL");
      if (control.empty()) continue;  // a service we could not call anyway
      VTRY_ASSIGN(svc.control_url, ResolveHTTPURL(w.base, control));
      if (svc.control_url.HostPort() != w.location_hostport) {
        return Error::New(fmt::format("control URL {} is not on the device's host {}",
                                      svc.control_url.String(), w.location_hostport));
      }
      dev.services.push_back(std::move(svc));
    }
  }
  // The root device has depth 0. With a limit of 8, a device at depth 7 is still read, but 7 + 1
  // is not below 8, so its own list is skipped without an error.
  if (auto list = Child(node, "deviceList"); list && depth + 1 < kMaxDeviceDepth) {
    for (auto d = list.first_child(); d; d = d.next_sibling()) {
      if (d.type() != pugi::node_element || LocalName(d) != "device") continue;
      VTRY_ASSIGN(UPnPDevice sub, ReadDevice(d, w, depth + 1));
      dev.devices.push_back(std::move(sub));
    }
  }
  return dev;
}

}  // namespace

Result<RootDevice> ParseDeviceDescription(std::string_view xml, const HTTPURL& location) {
  if (xml.size() > kMaxDescriptionBytes) return Error::New("device description too large");
  pugi::xml_document doc;
  // parse_default leaves out parse_doctype: a DOCTYPE is skipped, never interpreted, so
  // no declared or external entity is expanded.
  const auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) return Error::New(fmt::format("device description: {}", res.description()));
  pugi::xml_node root = doc.document_element();
  if (!root || LocalName(root) != "root") return Error::New("device description: no root element");
  pugi::xml_node device = Child(root, "device");
  if (!device) return Error::New("device description: no root device");

  // Without a URLBase, control URLs are resolved against LOCATION itself.
  Walk w{location, location.HostPort()};
  if (const std::string base = Text(root, "URLBase"); !base.empty()) {
    VTRY_ASSIGN(w.base, ParseHTTPURL(base));
    if (w.base.HostPort() != w.location_hostport) {
      return Error::New(fmt::format("URLBase {} is not the device's host {}", w.base.String(), w.location_hostport));
    }
  }
  RootDevice out;
  out.location = location;
  VTRY_ASSIGN(out.device, ReadDevice(device, w, 0));
  return out;
}

}  // namespace p2p::nat
