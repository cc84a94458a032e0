/*
 * Looks up multicodec codes and names in one constant table: by binary search from code to name,
 * and by a linear scan from name to code.
 */
#include "p2pstack/multiformats/multicodec.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace p2p::multicodec {
namespace {

struct Entry {
  uint64_t code;
  std::string_view name;
  std::string_view tag;
};

// Entries must be in ascending order of code; the binary search in Name would miss codes in an
// unsorted table.
constexpr Entry kTable[] = {
#include "p2pstack/multiformats/multicodec_table.inc"
};

}  // namespace

std::string_view Name(uint64_t code) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), code,
                             [](const Entry& e, uint64_t c) { return e.code < c; });
  if (it == std::end(kTable) || it->code != code) return {};
  return it->name;
}

std::string NameOrCode(uint64_t code) {
  std::string_view n = Name(code);
  if (!n.empty()) return std::string(n);
  return fmt::format("Code({})", code);
}

std::optional<uint64_t> CodeOf(std::string_view name) {
  for (const auto& e : kTable) {
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

}  // namespace p2p::multicodec
