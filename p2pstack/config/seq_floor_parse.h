// The sequence file's content: a decimal number, optionally followed by line breaks or
// spaces; anything else is no number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace p2p::config {

std::optional<uint64_t> ParseSeqFloor(std::string_view text);

}  // namespace p2p::config
