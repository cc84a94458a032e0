// Address and network texts come from the controller, peers and settings. Whatever
// parses must print as text that parses to the same value, and a network must
// contain its own address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ip.h"

using vantle::platform::IPAddr;

namespace {

void CheckAddr(const IPAddr& a) {
  if (!a.valid()) std::abort();
  const auto again = vantle::platform::ParseIP(a.String());
  if (!again || !(*again == a)) std::abort();
  const int max_bits = static_cast<int>(a.size()) * 8;
  for (int bits : {0, 1, max_bits / 2, max_bits - 1, max_bits}) {
    const IPAddr m = a.Masked(bits);
    if (m.family() != a.family() || !(m.Masked(bits) == m)) std::abort();
  }
  (void)a.IsUnspecified();
  (void)a.IsLoopback();
  (void)a.IsMulticast();
  (void)a.IsLinkLocalUnicast();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = vantle::platform::ParseIP(text)) CheckAddr(*ip);

  if (auto c = vantle::platform::ParseCIDR(text); c.ok()) {
    CheckAddr(c->ip);
    if (!c->net.Contains(c->ip)) std::abort();
    const auto again = vantle::platform::ParseCIDR(c->net.String());
    if (!again.ok() || !(again->net == c->net)) std::abort();
  }

  if (size >= 16) (void)IPAddr::FromBytes(data, size >= 32 ? 16 : 4).String();
  return 0;
}
