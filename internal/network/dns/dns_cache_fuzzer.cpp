// The controller-name cache file is read back at the next start; whatever it holds,
// resolving from it must not crash and may only ever answer a dotted IPv4 address.
// Input: the name to resolve, a line feed, then the file's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/network/dns/dns.h"
#include "platform/testing/temp_root.h"
#include "util/clock.h"
#include "util/file.h"

namespace {

struct Fixture {
  vantle::platform::testing::TempDir dir{"vantle-dns-cache-fuzz"};
  std::string cache = dir.path() + "/controller-domain-cache.json";
  // A fixed "now", so entries near the age limit are reachable from the input.
  vantle::util::ManualClock clock{vantle::util::MonoTime{},
                                  vantle::util::WallTime{std::chrono::seconds(1'700'000'000)}};
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view name = nl == std::string_view::npos ? in : in.substr(0, nl);
  const std::string_view file = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  Fixture& f = F();
  if (!vantle::util::WriteFileAtomic(f.cache, file, 0600).ok()) std::abort();
  vantle::network::ControllerResolver::Options o;
  o.servers = {"no server"};  // the look-up fails at once, so the cache answers
  o.fallback = std::vector<std::string>{};
  o.cache_path = f.cache;
  o.clock = &f.clock;
  vantle::network::ControllerResolver r(o);
  if (auto ip = r.Resolve(name); ip.ok()) {
    const auto dotted = vantle::network::ParseIPv4Literal(*ip);
    if (!dotted || *dotted != *ip) std::abort();
  }
  return 0;
}
