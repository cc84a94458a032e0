// Decodes controller and peer JSON into the records that arrive from outside, then
// encodes what was decoded and decodes it again: neither step may fail or crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/controller.h"
#include "model/dataplane.h"
#include "model/json.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T v{};
  if (!vantle::model::FromJson(text, v).ok()) return;
  std::string again = vantle::model::ToJson(v);
  T w{};
  if (!vantle::model::FromJson(again, w).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace c = vantle::model::controller;
  namespace d = vantle::model::dataplane;
  RoundTrip<c::InventoryReportResponse>(text);
  RoundTrip<c::DiscoverResponse>(text);
  RoundTrip<c::DeviceAuthDecision>(text);
  RoundTrip<d::CtlMsg>(text);
  RoundTrip<d::PeerCfg>(text);
  RoundTrip<d::StatusOutput>(text);
  return 0;
}
