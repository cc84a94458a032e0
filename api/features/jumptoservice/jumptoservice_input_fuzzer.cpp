// Arbitrary bodies through the decoding of the jump-to-service entry and its checks: no
// input may crash them, a decoded entry survives its own encoding, the checks agree
// with themselves, and an entry that passes has a known type and a canonical port of
// 1 to 65535 in plain digits, as the proxy reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/features/config/checks.h"
#include "api/features/jumptoservice/jumptoservice.h"
#include "model/json.h"

namespace jts = vantle::api::features::jumptoservice;
namespace cf = vantle::api::features::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vantle::model::jump_to_service::JumpToServiceInput in;
  if (!vantle::model::FromJson(body, in)) return 0;
  const std::string once = vantle::model::ToJson(in);
  vantle::model::jump_to_service::JumpToServiceInput again;
  if (!vantle::model::FromJson(once, again) || vantle::model::ToJson(again) != once) std::abort();
  const auto failures = jts::CheckEntry(in);
  if (failures != jts::CheckEntry(again)) std::abort();
  if (failures.empty()) {
    const std::string port = cf::CanonicalPort(in.Port);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::abort();
    }
    const int n = std::stoi(port);
    if (n < 1 || n > 65535 || in.Name.empty()) std::abort();
  }
  return 0;
}
