// Any bytes a controller (or anyone on the LAN) sends as a profile: the reader takes
// them in pieces of the sizes the input picks, the parser reads what the reader kept,
// and a profile that parses is logged without its key. The same bytes as a
// provision key never crash its decoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/controller/provision/profile_reader.h"
#include "internal/controller/provision/provision_key.h"
#include "model/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace provision = vantle::provision;
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + data[0] % 64;
  provision::ProfileReader reader;
  for (std::size_t at = 0; at < all.size() && !reader.Done(); at += piece) reader.Feed(all.substr(at, piece));
  if (reader.bytes().size() > provision::kMaxProfileBytes) std::abort();
  if (auto p = provision::ParseProfile(reader.bytes())) {
    auto shown = provision::ParseProfile(provision::LoggableProfile(*p));
    if (!shown || !shown->VPN.AuthKey.empty() || shown->VPN.ID != p->VPN.ID) std::abort();
  }
  (void)provision::decodeProvisionKeyPayload(all);
  return 0;
}
