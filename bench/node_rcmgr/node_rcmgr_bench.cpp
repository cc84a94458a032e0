// Two nodes built by New with the default resource manager against the same pair with
// the admit-everything manager, in the same run and in alternating rounds, over TCP
// and over QUIC on the loopback: ping round trips (p50 and p99 on one ping stream) and
// stream opens per second (open, negotiate, one byte each way, close). Prints each
// figure and the ratio default / null (for round trips null / default, so that 1.0
// means "as fast" either way). Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "node_rcmgr_bench [ROUNDS]" runs ROUNDS rounds of each kind (default 20).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/context.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace {

namespace util = vantle::util;
namespace config = p2p::config;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPingsPerRound = 200;
constexpr size_t kOpensPerRound = 200;
constexpr auto kPhaseLimit = 60s;  // each transport's measurement stops here
constexpr const char* kEcho = "/vantle-bench/echo/1.0.0";

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

struct Pair {
  config::NodePtr server, client;
  std::shared_ptr<p2p::ping::ResultChan> pings;
  util::CancelFunc stopPings;
  std::vector<double> rttUs;
  double opens = 0;
  util::Duration openTime{};
};

bool makePair(Pair& p, const char* listen, bool nullManager) {
  auto opts = [&]() {
    std::vector<config::Option> o = {config::ListenAddrStrings({listen})};
    if (nullManager) o.push_back(config::ResourceManager(p2p::network::NullResourceManager::Get()));
    return o;
  };
  auto s = config::New(opts());
  auto c = config::New(opts());
  if (!s || !c) {
    std::fprintf(stderr, "New: %s\n", (!s ? s.error() : c.error()).Message().c_str());
    return false;
  }
  p.server = *s;
  p.client = *c;
  p.server->SetStreamHandler(kEcho, [](std::shared_ptr<p2p::network::Stream> st) {
    uint8_t b[1];
    if (st->Read(b).N == 1) (void)st->Write(b);
    (void)st->Close();
  });
  if (auto st = p.client->Connect(timeout(10s), {p.server->ID(), p.server->Network()->ListenAddresses()}); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
    return false;
  }
  auto [ctx, cancel] = util::WithCancel(nullptr);
  p.stopPings = cancel;
  p.pings = p.client->BasicHost()->PingService()->Ping(ctx, p.server->ID());
  return true;
}

bool pingRound(Pair& p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto r = p.pings->Recv(Clock::now() + 10s);
    if (!r.ok() || r->Error) {
      std::fprintf(stderr, "ping failed\n");
      return false;
    }
    p.rttUs.push_back(std::chrono::duration<double, std::micro>(r->RTT).count());
  }
  return true;
}

bool openRound(Pair& p, size_t n) {
  const p2p::host::ProtocolID protos[] = {kEcho};
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto s = p.client->NewStream(timeout(10s), p.server->ID(), protos);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
      return false;
    }
    uint8_t b[1] = {7};
    if ((*s)->Write(b).N != 1 || (*s)->Read(b).N != 1) {
      std::fprintf(stderr, "echo failed\n");
      return false;
    }
    (void)(*s)->Close();
  }
  p.openTime += Clock::now() - t0;
  p.opens += static_cast<double>(n);
  return true;
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

int run(const char* name, const char* listen, size_t rounds) {
  Pair def, null;
  if (!makePair(def, listen, false) || !makePair(null, listen, true)) return 1;
  // Warm-up: pools, caches, the connections' windows.
  if (!pingRound(def, 100) || !pingRound(null, 100) || !openRound(def, 50) || !openRound(null, 50)) return 1;
  def = Pair{def.server, def.client, def.pings, def.stopPings};
  null = Pair{null.server, null.client, null.pings, null.stopPings};
  const auto until = Clock::now() + kPhaseLimit;
  size_t done = 0;
  for (; done < rounds && Clock::now() < until; ++done) {
    // Alternate which pair goes first, so neither always follows the other.
    Pair& first = done % 2 ? null : def;
    Pair& second = done % 2 ? def : null;
    if (!pingRound(first, kPingsPerRound) || !pingRound(second, kPingsPerRound)) return 1;
    if (!openRound(first, kOpensPerRound) || !openRound(second, kOpensPerRound)) return 1;
  }
  auto perSec = [](const Pair& p) { return p.opens / std::chrono::duration<double>(p.openTime).count(); };
  const double d50 = pct(def.rttUs, 0.5), n50 = pct(null.rttUs, 0.5);
  const double d99 = pct(def.rttUs, 0.99), n99 = pct(null.rttUs, 0.99);
  std::printf("%s, %zu rounds: ping p50 %.1f us (default) vs %.1f us (null), ratio %.3f; "
              "p99 %.1f vs %.1f us, ratio %.3f\n",
              name, done, d50, n50, n50 / d50, d99, n99, n99 / d99);
  std::printf("%s: stream opens %.0f/s (default) vs %.0f/s (null), ratio %.3f\n", name, perSec(def), perSec(null),
              perSec(def) / perSec(null));
  for (Pair* p : {&def, &null}) {
    p->stopPings();
    (void)p->client->Close();
    (void)p->server->Close();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  if (run("TCP", "/ip4/127.0.0.1/tcp/0", rounds) != 0) return 1;
  if (run("QUIC", "/ip4/127.0.0.1/udp/0/quic-v1", rounds) != 0) return 1;
  return 0;
}
