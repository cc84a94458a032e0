// Peer ID decoders (text and bytes) and address records in JSON. An accepted ID must
// give back the same bytes through its text form.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/core/peer/addr_info.h"

using namespace p2p::peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::ByteView in(data, size);
  std::string_view text = p2p::AsString(in);
  if (auto id = Decode(text)) {
    auto cid_form = Decode(ToCid(*id).String());
    if (!cid_form || *cid_form != *id) abort();
    (void)id->ExtractPublicKey();
  }
  ID b;
  if (b.Unmarshal(in).ok()) {
    if (b.Marshal() != p2p::Bytes(in.begin(), in.end())) abort();
    (void)b.ShortString();
  }
  AddrInfo info;
  if (info.UnmarshalJSON(text).ok()) {
    auto json = info.MarshalJSON();
    AddrInfo again;
    if (!json || !again.UnmarshalJSON(*json).ok() || again != info) abort();
  }
  return 0;
}
