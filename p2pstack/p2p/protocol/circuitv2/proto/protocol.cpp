/*
 * Names relay status values by scanning a small fixed table; the returned views point at string
 * literals, so they stay valid for the whole process, and an unlisted value such as 999 yields an
 * empty view.
 */
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"

#include <array>
#include <utility>

namespace p2p::circuitv2::proto {

namespace {

constexpr std::array<std::pair<int32_t, std::string_view>, 9> kStatusNames{{
    {0, "UNUSED"},
    {100, "OK"},
    {200, "RESERVATION_REFUSED"},
    {201, "RESOURCE_LIMIT_EXCEEDED"},
    {202, "PERMISSION_DENIED"},
    {203, "CONNECTION_FAILED"},
    {204, "NO_RESERVATION"},
    {400, "MALFORMED_MESSAGE"},
    {401, "UNEXPECTED_MESSAGE"},
}};

}  // namespace

std::string_view StatusName(int32_t status) {
  for (const auto& [value, name] : kStatusNames) {
    if (value == status) return name;
  }
  return {};
}

}  // namespace p2p::circuitv2::proto
