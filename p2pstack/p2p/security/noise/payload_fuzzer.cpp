// The peer's side of a handshake: a payload as message 2 or 3 carries it, and whole
// handshake messages. Any bytes either fail with an error or yield an identity whose
// identifier is the one its key derives and whose signature covers the static key.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/p2p/security/noise/session.h"

namespace {

using namespace p2p;
using namespace p2p::noise;

constexpr Key32 kStatic = {0x42, 0x17};

void CheckPayload(ByteView data) {
  auto r = HandleRemoteHandshakePayload(data, kStatic, {}, false);
  if (!r) return;
  auto id = peer::IDFromPublicKey(*r->key);
  if (!id || *id != r->id) abort();
  if (r->extensions && r->extensions->StreamMuxers.size() > 100000) abort();
  // With a check, the same identity must pass against itself and fail against another.
  if (!HandleRemoteHandshakePayload(data, kStatic, r->id, true)) abort();
  auto other = HandleRemoteHandshakePayload(data, kStatic, peer::ID(), true);
  if (other || other.error().As<sec::ErrPeerIDMismatch>() == nullptr) abort();
}

// A responder reading message 1, answering, then reading the rest as message 3; and an
// initiator reading the input as message 2.
void CheckMessages(ByteView data) {
  static const DHKey* keys = [] {
    auto k = DHKeyFromPrivate(Key32{1, 2, 3});
    return k ? new DHKey(*k) : nullptr;
  }();
  if (keys == nullptr) abort();
  CipherState c1, c2;
  Bytes payload, out(HandshakeState::kMaxOverhead + 16);
  const size_t first = std::min<size_t>(data.size(), 48);
  HandshakeState resp(false, {}, *keys, Key32{4, 5, 6});
  if (resp.ReadMessage(data.first(first), payload, c1, c2)) {
    // A low-order ephemeral key from the peer fails the key agreement here.
    if (resp.WriteMessage({}, out, c1, c2) && resp.ReadMessage(data.subspan(first), payload, c1, c2)) {
      abort();  // message 3 would need a forged tag
    }
  }
  HandshakeState init(true, {}, *keys, Key32{7, 8, 9});
  if (!init.WriteMessage({}, out, c1, c2)) abort();
  if (init.ReadMessage(data, payload, c1, c2)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    CheckMessages(rest);
  } else {
    CheckPayload(rest);
  }
  return 0;
}
