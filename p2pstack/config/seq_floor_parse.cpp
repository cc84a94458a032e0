// Apart from the file handling, so that its fuzz target links nothing else.
#include <charconv>

#include "p2pstack/config/seq_floor_parse.h"

namespace p2p::config {

std::optional<uint64_t> ParseSeqFloor(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace p2p::config
