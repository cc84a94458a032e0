// Ping round trips between two basic hosts over QUIC on the loopback, against a
// 32-byte echo on a bare QUIC stream between two Transports in the same run, in
// alternating rounds: p50 and p99 of each, and their ratios (host ping / bare echo).
// Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "ping_bench [N]" takes N samples of each (default 5000).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/util/latency.h"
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
constexpr size_t kRound = 100;  // samples of one kind before switching to the other
constexpr auto kPhaseLimit = 40s;  // the measurement stops here whatever its count

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

using vantle::bench::Figures;
Figures figures(std::vector<util::Duration> v) { return vantle::bench::LatencyFigures(std::move(v)); }

// Write 32 bytes, read the 32-byte echo, on one stream of one bare QUIC connection.
class BareEcho {
 public:
  bool Open() {
    auto newTransport = [] {
      auto t = std::make_unique<quic::Transport>();
      t->Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
      return t;
    };
    server_ = newTransport();
    client_ = newTransport();
    auto l = server_->Listen(quic::testing::ServerTLS(), nullptr);
    if (!l.ok()) return false;
    listener_ = *l;
    auto c = client_->Dial(timeout(10s), server_->Conn->LocalAddr(), quic::testing::ClientTLS(), nullptr);
    if (!c.ok()) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      return false;
    }
    conn_ = *c;
    auto sc = listener_->Accept(timeout(10s));
    if (!sc.ok()) return false;
    echo_ = std::thread([conn = *sc] {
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
    auto s = conn_->OpenStreamSync(timeout(10s));
    if (!s.ok()) return false;
    stream_ = *s;
    return true;
  }
  // Appends up to n round trips; false once the stream failed.
  bool Sample(size_t n, std::vector<util::Duration>& out) {
    std::array<uint8_t, 32> buf{};
    for (size_t i = 0; i < n; ++i) {
      buf[i % 32] = static_cast<uint8_t>(i);
      const auto t0 = Clock::now();
      if (stream_->Write(buf).Err) return false;
      size_t got = 0;
      while (got < buf.size()) {
        auto r = stream_->Read(std::span<uint8_t>(buf).subspan(got));
        got += r.N;
        if (r.Err) return false;
      }
      out.push_back(Clock::now() - t0);
    }
    return true;
  }
  ~BareEcho() {
    if (conn_) (void)conn_->CloseWithError(0, "");
    if (echo_.joinable()) echo_.join();
    if (listener_) (void)listener_->Close();
  }

 private:
  std::unique_ptr<quic::Transport> server_, client_;
  std::shared_ptr<quic::Listener> listener_;
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<quic::Stream> stream_;
  std::thread echo_;
};

// The round trips ping itself reports between two hosts over QUIC.
class HostPing {
 public:
  bool Open() {
    p2p::basichost::testing::NodeOptions o;
    o.kind = p2p::basichost::testing::Kind::QUIC;
    o.host.EnablePing = true;
    auto server = p2p::basichost::testing::NewNode(o);
    auto client = p2p::basichost::testing::NewNode(o);
    if (!server.ok() || !client.ok()) return false;
    server_ = std::move(*server);
    client_ = std::move(*client);
    if (!server_->Listen().ok()) return false;
    if (auto st = client_->host->Connect(timeout(10s), server_->Info()); !st.ok()) {
      std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
      return false;
    }
    std::tie(ctx_, cancel_) = util::WithCancel(nullptr);
    results_ = client_->host->PingService()->Ping(ctx_, server_->id);
    return true;
  }
  bool Sample(size_t n, std::vector<util::Duration>& out) {
    for (size_t i = 0; i < n; ++i) {
      auto r = results_->Recv(Clock::now() + 10s);
      if (!r.ok() || r->Error) return false;
      out.push_back(r->RTT);
    }
    return true;
  }
  ~HostPing() {
    if (cancel_) cancel_();
  }

 private:
  std::unique_ptr<p2p::basichost::testing::Node> server_, client_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  std::shared_ptr<p2p::ping::ResultChan> results_;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  BareEcho bare;
  HostPing ping;
  if (!bare.Open() || !ping.Open()) return 1;
  std::vector<util::Duration> warm, bareRtts, pingRtts;
  if (!bare.Sample(kWarmUp, warm) || !ping.Sample(kWarmUp, warm)) return 1;
  // Rounds alternate between the two, so a change in the machine's load falls on both.
  const auto end = Clock::now() + kPhaseLimit;
  while (bareRtts.size() < count && Clock::now() < end) {
    if (!bare.Sample(kRound, bareRtts) || !ping.Sample(kRound, pingRtts)) break;
  }
  const Figures b = figures(bareRtts), p = figures(pingRtts);
  std::printf("bare QUIC 32-byte echo: p50 %.1f us  p99 %.1f us  (%zu samples)\n", b.p50us, b.p99us, b.n);
  std::printf("host ping:              p50 %.1f us  p99 %.1f us  (%zu samples)\n", p.p50us, p.p99us, p.n);
  if (b.n > 0 && p.n > 0) {
    std::printf("ratio ping/bare:        p50 %.2f  p99 %.2f  (goal <= 1.2)\n", p.p50us / b.p50us, p.p99us / b.p99us);
  }
  return 0;
}
