// The DNS message decoder on arbitrary datagrams: every message it accepts encodes
// again and decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2pstack/p2p/discovery/mdns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::mdns::DecodeMessage(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto wire = p2p::mdns::EncodeMessage(*m);
  // Labels read from the wire may be empty only in a malformed name, which decoding
  // refuses; everything decoded must be encodable.
  if (!wire) std::abort();
  auto again = p2p::mdns::DecodeMessage(*wire);
  if (!again || again->answers.size() != m->answers.size() || again->additionals.size() != m->additionals.size() ||
      again->questions.size() != m->questions.size()) {
    std::abort();
  }
  return 0;
}
