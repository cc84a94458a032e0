// Identification replies come from servers on the network: any text must decode or
// fail cleanly, and a message that decodes must survive a round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/overlay/ident_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ov = vantle::overlay;
  auto m = ov::UnmarshalIdentMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  auto again = ov::UnmarshalIdentMsg(ov::MarshalIdentMsg(*m));
  // The parser takes only UTF-8 texts and the data goes out as base64: nothing changes.
  if (!again.ok() || !(*again == *m)) std::abort();
  return 0;
}
