/*
 * Sorts addresses into classes by looking at one deciding component. The public tests first try to
 * read that component as an IP value and ask the platform's IP type about it; the private and
 * public tests fall back to the name rules when it is not one. Names are brought to one form and
 * then matched against domains on label boundaries. An address that yields neither an IP nor a DNS
 * name gets false from each test.
 */
#include "p2pstack/multiaddr/addr_class.h"

#include <array>
#include <optional>
#include <string>

#include "platform/ip.h"

namespace p2p::multiaddr {
namespace {

using vantle::platform::IPAddr;

// The component that decides the class: the first one that is not an IPv6 zone.
std::optional<Component> Deciding(const Multiaddr& m) {
  std::optional<Component> out;
  m.ForEach([&](const Component& c) {
    // Returning true moves on to the next component. With nothing but zones, or no components, the
    // result stays empty.
    if (c.Code() == P_IP6ZONE) return true;
    out = c;
    return false;
  });
  return out;
}

std::optional<IPAddr> DecidingIP(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c || (c->Code() != P_IP4 && c->Code() != P_IP6)) return std::nullopt;
  ByteView raw = c->RawValue();
  IPAddr ip = IPAddr::FromBytes(raw.data(), raw.size());
  if (!ip.valid()) return std::nullopt;
  return ip;
}

std::optional<std::string> DecidingName(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c) return std::nullopt;
  switch (c->Code()) {
    case P_DNS:
    case P_DNS4:
    case P_DNS6:
    case P_DNSADDR:
      return c->Value();
    default:
      return std::nullopt;
  }
}

std::string Canonical(std::string_view name) {
  // Takes off one dot only, so "local.." still ends in a dot and matches no domain.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// `name` (canonical) equals `domain` or ends in "." + domain.
bool Under(std::string_view name, std::string_view domain) {
  if (name == domain) return true;
  // The dot keeps "contest" out of "test" while "x.test" is in. The size test comes first so that
  // the index cannot wrap below zero.
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

constexpr std::array<std::string_view, 6> kSpecialUseDomains = {
    "in-addr.arpa", "ip6.arpa", "invalid", "home.arpa", "local", "test"};

}  // namespace

// The view of the temporary string is good until the end of this full expression, which covers the
// call.
bool IsLocalhostName(std::string_view name) { return Under(Canonical(name), "localhost"); }

bool IsSpecialUseName(std::string_view name) {
  std::string n = Canonical(name);
  for (auto d : kSpecialUseDomains) {
    if (Under(n, d)) return true;
  }
  return false;
}

bool IsIPLoopback(const Multiaddr& m) {
  auto ip = DecidingIP(m);
  return ip && ip->IsLoopback();
}

bool IsIPUnspecified(const Multiaddr& m) {
  auto ip = DecidingIP(m);
  return ip && ip->IsUnspecified();
}

bool IsIP6LinkLocal(const Multiaddr& m) {
  auto ip = DecidingIP(m);
  return ip && ip->is6() && ip->IsLinkLocalUnicast();
}

bool IsPrivateAddr(const Multiaddr& m) {
  if (auto ip = DecidingIP(m)) return ip->IsPrivate() || ip->IsLoopback() || ip->IsLinkLocalUnicast();
  if (auto name = DecidingName(m)) return IsLocalhostName(*name);
  return false;
}

bool IsPublicAddr(const Multiaddr& m) {
  if (auto ip = DecidingIP(m)) return ip->IsPublic();
  // A name such as "printer.local" fails here and in IsPrivateAddr too, so it is in neither class.
  if (auto name = DecidingName(m)) return !IsLocalhostName(*name) && !IsSpecialUseName(*name);
  return false;
}

}  // namespace p2p::multiaddr
