// The sequence file's content: any bytes give a number or none, and a number read back
// from its own text is the same number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2pstack/config/seq_floor_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = p2p::config::ParseSeqFloor(text)) {
    if (p2p::config::ParseSeqFloor(std::to_string(*v) + "\n") != v) std::abort();
  }
  return 0;
}
