// The relay's answer to a billing record: any bytes parse or fail, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/billing/session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vantle::billing::UnmarshalSessionResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
