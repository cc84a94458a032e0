// Stream throughput from B to A through the test relay R on the loopback, against a
// direct stream between two hosts over QUIC, in alternating rounds of the same run:
// MB/s of each and their ratio (relayed / direct). Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "circuit_bench [MiB] [rounds]" moves MiB per transfer (default 64), rounds times
// each (default 3).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2pstack/core/network/context.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/relay.h"

namespace {

namespace util = vantle::util;
namespace circuit = p2p::circuitv2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSink = "/bench/sink/1.0.0";
constexpr size_t kChunk = 64 * 1024;
constexpr auto kTimeLimit = 120s;  // the whole measurement stops here whatever its count

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

// Reads everything, then answers one byte, so the writer times delivery, not buffering.
void sink(std::shared_ptr<p2p::network::Stream> s) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto r = s->Read(buf);
    if (r.Err) break;
  }
  const uint8_t ack = 1;
  (void)s->Write(std::span<const uint8_t>(&ack, 1));
  (void)s->Close();
}

// MB/s of one transfer of `bytes` from `from` to `to`; negative on failure.
double transfer(p2p::host::Host& from, const p2p::peer::ID& to, size_t bytes) {
  const p2p::network::ProtocolID protos[] = {kSink};
  auto s = from.NewStream(p2p::network::WithAllowLimitedConn(timeout(20s), "bench"), to, protos);
  if (!s) {
    std::fprintf(stderr, "stream: %s\n", s.error().Message().c_str());
    return -1;
  }
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  const auto t0 = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += kChunk) {
    if ((*s)->Write(chunk).Err) return -1;
  }
  (void)(*s)->CloseWrite();
  std::array<uint8_t, 1> ack;
  if (!p2p::msgio::ReadFull(**s, ack).ok()) return -1;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)(*s)->Close();
  return static_cast<double>(bytes) / 1e6 / secs;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t bytes = std::max<size_t>(1, mib) << 20;

  circuit::testing::CircuitNodeOptions plain;
  plain.client = false;
  auto r = circuit::testing::NewCircuitNode(plain);
  auto a = circuit::testing::NewCircuitNode();
  auto direct = circuit::testing::NewCircuitNode();
  auto relayed = circuit::testing::NewCircuitNode();
  if (!r || !a || !direct || !relayed) {
    std::fprintf(stderr, "nodes failed\n");
    return 1;
  }
  circuit::testing::TestRelay relay((*r)->Host(), (*r)->node->keys.priv);
  (*a)->Host().SetStreamHandler(kSink, sink);
  if (auto res = circuit::client::Reserve(timeout(20s), (*a)->Host(), (*r)->Info()); !res) {
    std::fprintf(stderr, "reserve: %s\n", res.error().Message().c_str());
    return 1;
  }
  const auto rinfo = (*r)->Info();
  auto circ = p2p::multiaddr::Multiaddr::FromString(rinfo.Addrs.at(0).String() + "/p2p/" + rinfo.ID.String() +
                                                    "/p2p-circuit");
  const p2p::peer::ID aid = (*a)->node->id;
  if (auto st = (*relayed)->Host().Connect(timeout(20s), p2p::peer::AddrInfo{aid, {*circ}}); !st.ok()) {
    std::fprintf(stderr, "relayed connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = (*direct)->Host().Connect(timeout(20s), (*a)->Info()); !st.ok()) {
    std::fprintf(stderr, "direct connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  for (const auto& c : (*relayed)->Host().Network()->ConnsToPeer(aid)) {
    std::printf("relayed connection: %s\n", c->RemoteMultiaddr().String().c_str());
  }

  std::vector<double> viaRelay, viaQUIC;
  const auto deadline = Clock::now() + kTimeLimit;
  (void)transfer((*direct)->Host(), aid, bytes / 8);  // warm-up of both paths
  (void)transfer((*relayed)->Host(), aid, bytes / 8);
  for (int i = 0; i < rounds && Clock::now() < deadline; ++i) {
    const double d = transfer((*direct)->Host(), aid, bytes);
    const double v = transfer((*relayed)->Host(), aid, bytes);
    if (d < 0 || v < 0) {
      std::fprintf(stderr, "transfer failed in round %d\n", i);
      return 1;
    }
    viaQUIC.push_back(d);
    viaRelay.push_back(v);
  }
  const double dm = median(viaQUIC), vm = median(viaRelay);
  std::printf("transfer %zu MiB, %zu rounds\n", bytes >> 20, viaQUIC.size());
  std::printf("direct QUIC stream:  %8.1f MB/s (median)\n", dm);
  std::printf("through the relay:   %8.1f MB/s (median)\n", vm);
  std::printf("ratio relayed/direct: %.2f\n", dm > 0 ? vm / dm : 0.0);
  return 0;
}
