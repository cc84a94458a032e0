// Any provision key a user may type: decoding never crashes, a decoded key names a
// controller, and the controller is that of the key's payload or the whole key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/controller/provision/provision_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace provision = vantle::provision;
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  auto payload = provision::decodeProvisionKeyPayload(key);
  if (payload && payload->Controller.empty()) std::abort();
  if (provision::ProvisionController(key) != (payload ? payload->Controller : std::string(key))) std::abort();
  return 0;
}
