// Peer records from outside, bare and inside signed envelopes. A decoded record must
// encode and decode back to an equal record.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"

using namespace p2p::peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::ByteView in(data, size);
  PeerRecord rec;
  if (rec.UnmarshalRecord(in).ok()) {
    auto wire = rec.MarshalRecord();
    PeerRecord again;
    if (!wire || !again.UnmarshalRecord(*wire).ok() || !again.Equal(rec)) abort();
  }
  if (auto env = p2p::record::UnmarshalEnvelope(in)) {
    if (auto r = (*env)->Record()) {
      if (!dynamic_cast<const PeerRecord*>(r->get())) abort();
    }
  }
  (void)p2p::record::ConsumeEnvelope(in, kPeerRecordEnvelopeDomain);
  return 0;
}
