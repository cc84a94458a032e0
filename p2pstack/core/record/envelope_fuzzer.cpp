// Signed envelopes from outside: decoding, verification for a domain, and the record
// decoded through the registry. A decoded envelope must encode and decode back to an
// equal envelope.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/core/record/envelope.h"

using namespace p2p::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::ByteView in(data, size);
  if (auto env = UnmarshalEnvelope(in)) {
    auto wire = (*env)->Marshal();
    if (!wire) abort();
    auto again = UnmarshalEnvelope(*wire);
    if (!again || !(*again)->Equal(**env)) abort();
    (void)(*env)->Record();
  }
  if (auto c = ConsumeEnvelope(in, "libp2p-peer-record")) {
    if (!c->envelope || !c->record) abort();
  }
  return 0;
}
