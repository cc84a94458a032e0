// Arbitrary bodies through the decoding of the configuration saves' record: no input
// may crash it, a decoded record survives its own encoding, and making its ports
// canonical is idempotent and keeps every port that is no number as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/features/config/checks.h"
#include "model/json.h"

namespace cf = vantle::api::features::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vantle::model::config::ConfigInput in;
  if (!vantle::model::FromJson(body, in)) return 0;
  const std::string once = vantle::model::ToJson(in);
  vantle::model::config::ConfigInput again;
  if (!vantle::model::FromJson(once, again) || vantle::model::ToJson(again) != once) std::abort();
  const auto canonical = cf::Canonical(in);
  if (vantle::model::ToJson(cf::Canonical(canonical)) != vantle::model::ToJson(canonical)) std::abort();
  for (const auto* p : {&in.MgmtPortHttp, &in.MgmtPortHttps, &in.ControlPlaneTunPort, &in.DataPlaneTunPort}) {
    if (!cf::ParseDecimal(*p) && cf::CanonicalPort(*p) != *p) std::abort();
  }
  return 0;
}
