// Ping round trips between two basic hosts over QUIC on the loopback, against a
// 32-byte echo on a bare QUIC stream between two Transports in the same run: p50 and
// p99 of each, and their ratios (host ping / bare echo). Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "ping_bench [N]" takes N samples of each (default 5000).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/ping/ping.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kWarmUp = 200;
constexpr auto kPhaseLimit = 20s;  // each phase stops here whatever its count

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

struct Figures {
  double p50us = 0, p99us = 0;
  size_t n = 0;
};

Figures figures(std::vector<util::Duration> v) {
  Figures f;
  f.n = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto us = [](util::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  f.p50us = us(v[v.size() / 2]);
  f.p99us = us(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  return f;
}

// Write 32 bytes, read the 32-byte echo, on one stream of one bare QUIC connection.
std::vector<util::Duration> bareEcho(size_t count) {
  auto newTransport = [] {
    auto t = std::make_unique<quic::Transport>();
    t->Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
    return t;
  };
  auto server = newTransport(), client = newTransport();
  auto l = server->Listen(quic::testing::ServerTLS(), nullptr);
  if (!l.ok()) return {};
  auto c = client->Dial(timeout(10s), server->Conn->LocalAddr(), quic::testing::ClientTLS(), nullptr);
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    return {};
  }
  auto sc = (*l)->Accept(timeout(10s));
  if (!sc.ok()) return {};
  std::thread echo([conn = *sc] {
    auto s = conn->AcceptStream(timeout(10s));
    if (!s.ok()) return;
    std::array<uint8_t, 32> b;
    for (;;) {
      size_t got = 0;
      while (got < b.size()) {
        auto r = (*s)->Read(std::span<uint8_t>(b).subspan(got));
        got += r.N;
        if (r.Err) return;
      }
      if ((*s)->Write(b).Err) return;
    }
  });
  std::vector<util::Duration> rtts;
  auto s = (*c)->OpenStreamSync(timeout(10s));
  if (s.ok()) {
    std::array<uint8_t, 32> out{}, in{};
    const auto end = Clock::now() + kPhaseLimit;
    for (size_t i = 0; i < kWarmUp + count && Clock::now() < end; ++i) {
      out[i % 32] = static_cast<uint8_t>(i);
      const auto t0 = Clock::now();
      if ((*s)->Write(out).Err) break;
      size_t got = 0;
      bool failed = false;
      while (got < in.size() && !failed) {
        auto r = (*s)->Read(std::span<uint8_t>(in).subspan(got));
        got += r.N;
        failed = static_cast<bool>(r.Err);
      }
      if (failed) break;
      if (i >= kWarmUp) rtts.push_back(Clock::now() - t0);
    }
  }
  (void)(*c)->CloseWithError(0, "");
  echo.join();
  (void)(*l)->Close();
  return rtts;
}

// The round trips ping itself reports between two hosts over QUIC.
std::vector<util::Duration> hostPing(size_t count) {
  using p2p::basichost::testing::Kind;
  p2p::basichost::testing::NodeOptions o;
  o.kind = Kind::QUIC;
  o.host.EnablePing = true;
  auto server = p2p::basichost::testing::NewNode(o);
  auto client = p2p::basichost::testing::NewNode(o);
  if (!server.ok() || !client.ok() || !(*server)->Listen().ok()) return {};
  if (auto st = (*client)->host->Connect(timeout(10s), (*server)->Info()); !st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
    return {};
  }
  auto [ctx, cancel] = util::WithTimeout(nullptr, kPhaseLimit);
  auto results = (*client)->host->PingService()->Ping(ctx, (*server)->id);
  std::vector<util::Duration> rtts;
  for (size_t i = 0; i < kWarmUp + count; ++i) {
    auto r = results->Recv(ctx);
    if (!r.ok() || r->Error) break;
    if (i >= kWarmUp) rtts.push_back(r->RTT);
  }
  cancel();
  return rtts;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const Figures bare = figures(bareEcho(count));
  const Figures ping = figures(hostPing(count));
  std::printf("bare QUIC 32-byte echo: p50 %.1f us  p99 %.1f us  (%zu samples)\n", bare.p50us, bare.p99us, bare.n);
  std::printf("host ping:              p50 %.1f us  p99 %.1f us  (%zu samples)\n", ping.p50us, ping.p99us, ping.n);
  if (bare.n > 0 && ping.n > 0) {
    std::printf("ratio ping/bare:        p50 %.2f  p99 %.2f  (goal <= 1.2)\n", ping.p50us / bare.p50us,
                ping.p99us / bare.p99us);
  }
  return 0;
}
