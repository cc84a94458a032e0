// The controller's neighbour list and resend answer as the agent reads them (keys
// without case, the whole reply failing on a wrong type): never a crash, and what was
// read writes out to a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/controller.h"
#include "model/json.h"

namespace {

template <class Parse>
void roundTrip(std::string_view text, Parse parse) {
  auto r = parse(text);
  if (!r.ok()) return;
  const std::string again = vantle::model::ToJson(*r);
  auto back = parse(again);
  if (!back.ok() || vantle::model::ToJson(*back) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = vantle::model::controller;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, c::ParseInventoryListResponse);
  roundTrip(text, c::ParseMagicLinkResendResult);
  return 0;
}
