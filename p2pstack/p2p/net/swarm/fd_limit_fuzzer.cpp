// Fuzzes the parse of LIBP2P_SWARM_FD_LIMIT: any text gives a usable limit, and only a
// plain decimal number gives anything but the default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2pstack/p2p/net/swarm/limiter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const p2p::swarm::FDLimitSetting s = p2p::swarm::ParseFDLimit(text.c_str());
  if (s.limit < 1) std::abort();
  if (!s.warning.empty() && s.limit != p2p::swarm::DefaultFDLimit) std::abort();
  if (s.limit != p2p::swarm::DefaultFDLimit) {
    // Accepted: an optional '+' and digits, up to the first NUL (as the environment has it).
    const std::string value(text.c_str());
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (!(c >= '0' && c <= '9') && !(i == 0 && c == '+')) std::abort();
    }
  }
  return 0;
}
