// The inventory report's reply as the agent reads it (keys without case, the whole
// reply failing on a wrong type): never a crash, and what was read writes out to a
// text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/controller.h"
#include "model/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = vantle::model::controller;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = c::ParseInventoryReportResponse(text);
  if (!reply.ok()) return 0;
  const std::string again = vantle::model::ToJson(*reply);
  auto back = c::ParseInventoryReportResponse(again);
  if (!back.ok() || vantle::model::ToJson(*back) != again) std::abort();
  return 0;
}
