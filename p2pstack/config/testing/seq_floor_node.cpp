// seq_floor_node KEY-FILE [SEQ-FILE]: builds a node with the identity in KEY-FILE (and
// the sequence floor in SEQ-FILE), prints "wall <seconds since 1970>" and then its
// signed peer record as one line of hex, and exits.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "util/file.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: seq_floor_node KEY-FILE [SEQ-FILE]\n");
    return 2;
  }
  auto raw = vantle::util::ReadFile(argv[1]);
  if (!raw) return 1;
  auto key = p2p::crypto::UnmarshalPrivateKey(
      p2p::ByteView(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  if (!key) return 1;
  std::vector<p2p::config::Option> opts = {p2p::config::Identity(*key),
                                           p2p::config::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})};
  if (argc == 3) opts.push_back(p2p::config::SeqFloorFile(argv[2]));
  auto node = p2p::config::New(std::move(opts));
  if (!node) {
    std::fprintf(stderr, "seq_floor_node: %s\n", node.error().Message().c_str());
    return 1;
  }
  // The first record is sealed before the node listens; wait for one with addresses.
  p2p::record::VerifiedEnvelopePtr rec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    rec = (*node)->BasicHost()->SignedPeerRecord();
    if (rec) {
      auto r = rec->Record();
      auto pr = r ? std::dynamic_pointer_cast<const p2p::peer::PeerRecord>(*r) : nullptr;
      if (pr && !pr->Addrs.empty()) break;
    }
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto bytes = rec->Marshal();
  if (!bytes) return 1;
  std::string hex;
  for (uint8_t b : *bytes) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  std::printf("wall %lld\n%s\n", static_cast<long long>(wall), hex.c_str());
  (void)(*node)->Close();
  return 0;
}
