// Limits files: any text either reads as a configuration that writes a text reading
// back as the same configuration (and the same text), or is refused with an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2pstack/p2p/host/resource-manager/limit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = p2p::rcmgr::ReadLimitConfig(text);
  if (!cfg) {
    if (cfg.error().Message().empty()) std::abort();
    return 0;
  }
  auto written = cfg->MarshalJSON();
  if (!written) std::abort();
  auto again = p2p::rcmgr::ReadLimitConfig(*written);
  if (!again || !(*again == *cfg)) std::abort();
  auto rewritten = again->MarshalJSON();
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
