// Drives the address book with operations read from the input: addresses in their
// binary form from outside, TTLs, clock steps, collections, streams, signed records
// and envelopes as they arrive from peers. Small limits make the caps, the eviction
// and the expiry heaps work hard; the checks after each step catch a table and a heap
// that disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/timer_service.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/p2p/host/peerstore/addr_book.h"

namespace {

using namespace std::chrono_literals;
using p2p::peerstore::Duration;

class InlineTarget final : public vantle::util::JobTarget {
 public:
  bool Post(vantle::util::Job job) override {
    job();
    return true;
  }
};

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  p2p::ByteView Take(size_t k) {
    k = std::min(k, n);
    p2p::ByteView out(p, k);
    p += k;
    n -= k;
    return out;
  }
};

constexpr Duration kTTLs[] = {0s, -1s, 1s, 10s, 60s, 2min, 1h, p2p::peerstore::TTLConnected,
                              p2p::peerstore::TTLPermanent};

struct Peers {
  std::vector<p2p::crypto::KeyPair> keys;
  std::vector<p2p::peer::ID> ids;
  Peers() {
    for (int i = 0; i < 3; ++i) {
      keys.push_back(p2p::crypto::GenerateEd25519Key().value());
      ids.push_back(p2p::peer::IDFromPublicKey(*keys.back().pub).value());
    }
  }
};

const Peers& TestPeers() {
  static const Peers* p = new Peers();
  return *p;
}

std::vector<p2p::multiaddr::Multiaddr> ReadAddrs(Input& in) {
  std::vector<p2p::multiaddr::Multiaddr> out;
  const int count = in.Byte() % 4;
  for (int i = 0; i < count; ++i) {
    auto addr = p2p::multiaddr::NewMultiaddrBytes(in.Take(in.Byte() % 48));
    if (addr) out.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Peers& peers = TestPeers();
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  p2p::peerstore::AddrBookConfig cfg;
  cfg.timers = &timers;
  cfg.target = std::make_shared<InlineTarget>();
  cfg.max_unconnected_addrs = 12;
  cfg.max_unconnected_addrs_per_peer = 5;
  cfg.max_signed_peer_records = 2;
  p2p::peerstore::MemoryAddrBook book(cfg);
  std::vector<std::shared_ptr<p2p::peerstore::AddrChan>> streams;
  std::vector<vantle::util::CancelFunc> cancels;

  // Signing costs far more than the book's work: a few records per input suffice.
  int seals_left = 2;
  Input in{data, size};
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    const size_t who = in.Byte() % peers.ids.size();
    const auto& p = peers.ids[who];
    const Duration ttl = kTTLs[in.Byte() % std::size(kTTLs)];
    switch (op % 10) {
      case 0: book.AddAddrs(p, ReadAddrs(in), ttl); break;
      case 1: book.SetAddrs(p, ReadAddrs(in), ttl); break;
      case 2: book.UpdateAddrs(p, ttl, kTTLs[in.Byte() % std::size(kTTLs)]); break;
      case 3: book.ClearAddrs(p); break;
      case 4: clock.Advance(std::chrono::seconds(in.Byte())); break;
      case 5: {
        auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
        streams.push_back(book.AddrStream(ctx, p));
        cancels.push_back(cancel);
        break;
      }
      case 6:
        if (!cancels.empty()) cancels[in.Byte() % cancels.size()]();
        break;
      case 7: {
        // A record signed by the peer itself, with addresses from the input.
        p2p::peer::PeerRecord rec;
        rec.PeerID = p;
        rec.Addrs = ReadAddrs(in);
        rec.Seq = in.Byte();
        if (seals_left-- <= 0) break;
        auto env = p2p::record::Seal(rec, *peers.keys[who].priv);
        if (env) (void)book.ConsumePeerRecord(*env, ttl);
        break;
      }
      case 8: {
        // Envelope bytes exactly as a peer would send them.
        auto env = p2p::record::UnmarshalEnvelope(in.Take(in.Byte()));
        if (env) (void)book.ConsumePeerRecord(*env, ttl);
        break;
      }
      case 9:
        for (auto& s : streams) {
          while (s->TryRecv()) {
          }
        }
        break;
    }
    // Each peer holds at most its cap of unconnected addresses; the limit may be
    // passed by one call's worth (3 addresses) at most.
    const size_t unconnected = book.NumUnconnectedAddrs();
    if (unconnected > peers.ids.size() * cfg.max_unconnected_addrs_per_peer) abort();
    if (unconnected > cfg.max_unconnected_addrs + 3) abort();
  }
  book.GC();
  clock.Advance(2h);
  for (const auto& id : book.PeersWithAddrs()) {
    for (const auto& a : book.Addrs(id)) (void)a;
  }
  return 0;
}
