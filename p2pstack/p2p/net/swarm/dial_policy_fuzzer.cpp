// Fuzzes what the dial policy does with a peer's addresses, which come from other
// nodes: ranking returns every address once with a bounded delay, and black-hole
// filtering splits the list without losing or reordering an address.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/net/swarm/dial_ranker.h"
#include "p2pstack/p2p/net/swarm/limiter.h"

namespace {

using p2p::multiaddr::Multiaddr;

// Each address is a length byte and that many bytes of binary form; invalid ones are
// skipped.
std::vector<Multiaddr> Addresses(const uint8_t* data, size_t size) {
  std::vector<Multiaddr> out;
  size_t i = 0;
  while (i < size && out.size() < 64) {
    const size_t n = std::min<size_t>(data[i], size - i - 1);
    auto m = Multiaddr::FromBytes(p2p::ByteView(data + i + 1, n));
    if (m) out.push_back(*m);
    i += 1 + n;
  }
  return out;
}

void CheckRanked(std::vector<Multiaddr> in, const std::vector<p2p::network::AddrDelay>& ranked, bool noDelay) {
  if (ranked.size() != in.size()) std::abort();
  std::vector<Multiaddr> out;
  for (const auto& ad : ranked) {
    out.push_back(ad.Addr);
    if (ad.Delay < std::chrono::nanoseconds(0) || ad.Delay > std::chrono::seconds(10)) std::abort();
    if (noDelay && ad.Delay != std::chrono::nanoseconds(0)) std::abort();
  }
  std::sort(in.begin(), in.end());
  std::sort(out.begin(), out.end());
  if (in != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Multiaddr> addrs = Addresses(data, size);
  CheckRanked(addrs, p2p::swarm::DefaultDialRanker(addrs), false);
  CheckRanked(addrs, p2p::swarm::NoDelayDialRanker(addrs), true);

  static auto udp = p2p::swarm::BlackHoleSuccessCounter::New(2, 1, "UDP").value();
  static auto ip6 = p2p::swarm::BlackHoleSuccessCounter::New(3, 1, "IPv6").value();
  p2p::swarm::blackHoleDetector d(udp, ip6, nullptr, false);
  auto [kept, blackHoled] = d.FilterAddrs(addrs);
  if (kept.size() + blackHoled.size() != addrs.size()) std::abort();
  // Both lists keep the input order: merging them back by position gives the input.
  size_t k = 0, b = 0;
  for (const Multiaddr& a : addrs) {
    if (k < kept.size() && kept[k] == a) {
      ++k;
    } else if (b < blackHoled.size() && blackHoled[b] == a) {
      ++b;
    } else {
      std::abort();
    }
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    d.RecordResult(addrs[i], (data[i % size] & 1) != 0);
    (void)p2p::swarm::isFdConsumingAddr(addrs[i]);
  }
  return 0;
}
