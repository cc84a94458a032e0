// Stream throughput from B to A on the loopback through the relay service (in a child
// process of its own, so its CPU time can be read), through the test relay R, and on a
// direct stream between two hosts over QUIC, in alternating rounds of the same run:
// MB/s of each, their ratios against the direct stream, and the service's CPU seconds
// per MB relayed. Bounded in count and time.
// A benchmark, not a test: nothing is asserted.
// "circuit_bench [MiB] [rounds] [buffer]" moves MiB per transfer (default 64), rounds
// times each (default 3), through a service copying with buffers of `buffer` bytes
// (default: the service's own, 2048).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2pstack/core/network/context.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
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

// The relay service in a child: prints its address on `out`, runs until its parent's
// end of `hold` closes. Forked before the parent starts any thread.
[[noreturn]] void serviceChild(int out, int hold, int buffer) {
  circuit::testing::CircuitNodeOptions plain;
  plain.client = false;
  auto n = circuit::testing::NewCircuitNode(plain);
  if (!n) _exit(1);
  // Unlimited, as the test relay is: a transfer is many times the default data limit.
  std::vector<circuit::relay::Option> opts = {circuit::relay::WithLimit(std::nullopt)};
  if (buffer > 0) {
    opts.push_back([buffer](circuit::relay::Relay& r) -> util::Status {
      r.rc.BufferSize = buffer;
      return {};
    });
  }
  auto relay = circuit::relay::Relay::New((*n)->Host(), std::move(opts));
  if (!relay) _exit(1);
  const auto info = (*n)->Info();
  const std::string line = info.Addrs.at(0).String() + "/p2p/" + info.ID.String() + "\n";
  if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  close(out);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  _exit(0);
}

// CPU seconds (user + system) the process `pid` has used.
double cpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (3) ... utime (14), stime (15).
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < s.size() && fields.size() < 13) {
    const auto sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    pos = sp == std::string::npos ? s.size() : sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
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
  const int buffer = argc > 3 ? std::atoi(argv[3]) : 0;
  const size_t bytes = std::max<size_t>(1, mib) << 20;

  int addrPipe[2], holdPipe[2];
  if (pipe(addrPipe) != 0 || pipe(holdPipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(addrPipe[0]);
    close(holdPipe[1]);
    serviceChild(addrPipe[1], holdPipe[0], buffer);
  }
  close(addrPipe[1]);
  close(holdPipe[0]);
  std::string serviceLine;
  for (char c; read(addrPipe[0], &c, 1) == 1 && c != '\n';) serviceLine.push_back(c);
  close(addrPipe[0]);
  auto serviceInfo = p2p::peer::AddrInfoFromString(serviceLine);
  if (!serviceInfo) {
    std::fprintf(stderr, "relay service failed to start\n");
    return 1;
  }
  // Ends the child however this process leaves.
  struct Reap {
    int fd;
    pid_t pid;
    ~Reap() {
      close(fd);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  } reap{holdPipe[1], child};

  circuit::testing::CircuitNodeOptions plain;
  plain.client = false;
  auto r = circuit::testing::NewCircuitNode(plain);
  auto a = circuit::testing::NewCircuitNode();
  auto direct = circuit::testing::NewCircuitNode();
  auto relayed = circuit::testing::NewCircuitNode();
  auto viaSvc = circuit::testing::NewCircuitNode();
  if (!r || !a || !direct || !relayed || !viaSvc) {
    std::fprintf(stderr, "nodes failed\n");
    return 1;
  }
  circuit::testing::TestRelay relay((*r)->Host(), (*r)->node->keys.priv);
  (*a)->Host().SetStreamHandler(kSink, sink);
  if (auto res = circuit::client::Reserve(timeout(20s), (*a)->Host(), (*r)->Info()); !res) {
    std::fprintf(stderr, "reserve: %s\n", res.error().Message().c_str());
    return 1;
  }
  if (auto res = circuit::client::Reserve(timeout(20s), (*a)->Host(), *serviceInfo); !res) {
    std::fprintf(stderr, "reserve on the service: %s\n", res.error().Message().c_str());
    return 1;
  }
  auto svcCirc = p2p::multiaddr::Multiaddr::FromString(serviceInfo->Addrs.at(0).String() + "/p2p/" +
                                                       serviceInfo->ID.String() + "/p2p-circuit");
  if (auto st = (*viaSvc)->Host().Connect(timeout(20s), p2p::peer::AddrInfo{(*a)->node->id, {*svcCirc}}); !st.ok()) {
    std::fprintf(stderr, "connect through the service: %s\n", st.error().Message().c_str());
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

  std::vector<double> viaRelay, viaQUIC, viaService;
  double serviceCPU = 0, serviceMB = 0;
  const auto deadline = Clock::now() + kTimeLimit;
  (void)transfer((*direct)->Host(), aid, bytes / 8);  // warm-up of both paths
  (void)transfer((*relayed)->Host(), aid, bytes / 8);
  (void)transfer((*viaSvc)->Host(), aid, bytes / 8);
  for (int i = 0; i < rounds && Clock::now() < deadline; ++i) {
    const double d = transfer((*direct)->Host(), aid, bytes);
    const double v = transfer((*relayed)->Host(), aid, bytes);
    const double cpu0 = cpuSeconds(child);
    const double sv = transfer((*viaSvc)->Host(), aid, bytes);
    serviceCPU += cpuSeconds(child) - cpu0;
    serviceMB += static_cast<double>(bytes) / 1e6;
    if (d < 0 || v < 0 || sv < 0) {
      std::fprintf(stderr, "transfer failed in round %d\n", i);
      return 1;
    }
    viaQUIC.push_back(d);
    viaRelay.push_back(v);
    viaService.push_back(sv);
  }
  const double dm = median(viaQUIC), vm = median(viaRelay), sm = median(viaService);
  std::printf("transfer %zu MiB, %zu rounds\n", bytes >> 20, viaQUIC.size());
  std::printf("direct QUIC stream:         %8.1f MB/s (median)\n", dm);
  std::printf("through the relay service:  %8.1f MB/s (median)\n", sm);
  std::printf("through the test relay:     %8.1f MB/s (median)\n", vm);
  std::printf("ratio service/direct:    %.2f\n", dm > 0 ? sm / dm : 0.0);
  std::printf("ratio test relay/direct: %.2f\n", dm > 0 ? vm / dm : 0.0);
  std::printf("relay service CPU:       %.4f s per MB\n", serviceMB > 0 ? serviceCPU / serviceMB : 0.0);
  return 0;
}
