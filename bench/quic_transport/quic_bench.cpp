// Figures of QUIC over Transports on the loopback, in one run:
//   - bulk stream throughput of one connection, and DATAGRAM frames per second, each
//     as a ratio against a plain UDP sendmsg/recvmsg loop with datagrams of the same
//     size on the same machine (the median of three UDP/QUIC pairs);
//   - handshakes per second, and per core (CPU seconds of client and server together);
//   - resident memory per idle connection on the client and on the server side (the
//     server runs in a child process so that each side is measured alone), with 10 000
//     connections open and an idle time-out well above the time it takes to open them;
//   - the thread count of each side while they are open.
// Every phase is bounded in time and count. Benchmarks, not tests: nothing is asserted.
// "quic_bench <phase> [n]" runs one phase alone (stream, datagram, handshake, memory with
// n connections); QUIC_BENCH_SERVER_WRAPPER runs the memory phase's server under a
// profiler ("heaptrack -o /tmp/server").
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/self_figures.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quic::Config;
using quic::Connection;
using quic::Transport;

constexpr auto kWarmUp = 500ms;
constexpr auto kWindow = 2s;
constexpr size_t kStreamDatagramSize = 1452;  // full-size QUIC packets once the path MTU is found
constexpr size_t kDatagramPayload = 1200;
constexpr int kPairs = 3;  // UDP/QUIC measurement pairs per throughput phase
constexpr size_t kIdleConnections = 10000;  // "quic_bench memory N" opens N instead
constexpr int kDialThreads = 8;

// ---- process figures ----

size_t rssBytes() { return vantle::platform::testing::ResidentBytes(); }
size_t threadCount() { return vantle::platform::testing::ThreadCount(); }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

vantle::util::ContextPtr timeout(std::chrono::milliseconds d) { return vantle::util::WithTimeout(nullptr, d).first; }

std::unique_ptr<Transport> newTransport() {
  auto t = std::make_unique<Transport>();
  t->Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
  return t;
}

// ---- the plain UDP loop ----

struct rate {
  double bytesPerSec = 0;
  double datagramsPerSec = 0;
};

rate udpRate(size_t size) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  const int buf = 32 << 20;
  for (int fd : {rx, tx}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  }
  auto addr = *quic::parseAddr("127.0.0.1:0");
  bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
  socklen_t l = sizeof addr;
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &l);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<bool> stop{false}, counting{false};
  std::atomic<uint64_t> bytes{0}, datagrams{0};
  std::thread receiver([&] {
    std::vector<uint8_t> b(65536);
    iovec iov{b.data(), b.size()};
    while (!stop.load(std::memory_order_relaxed)) {
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      ssize_t n = recvmsg(rx, &m, 0);
      if (n > 0 && counting.load(std::memory_order_relaxed)) {
        bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        datagrams.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  std::thread sender([&] {
    std::vector<uint8_t> b(size, 0x5a);
    iovec iov{b.data(), b.size()};
    while (!stop.load(std::memory_order_relaxed)) {
      msghdr m{};
      m.msg_name = &addr;
      m.msg_namelen = sizeof(sockaddr_in);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      (void)sendmsg(tx, &m, 0);
    }
  });
  std::this_thread::sleep_for(kWarmUp);  // a benchmark's measuring window, not a wait for a condition
  counting = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  sender.join();
  receiver.join();
  close(rx);
  close(tx);
  return {static_cast<double>(bytes.load()) / secs, static_cast<double>(datagrams.load()) / secs};
}

// ---- QUIC over two Transports ----

struct quicPair {
  std::unique_ptr<Transport> server = newTransport(), client = newTransport();
  std::shared_ptr<quic::Listener> listener;
  std::shared_ptr<Connection> serverConn, clientConn;

  bool connect(const Config& config) {
    auto l = server->Listen(quic::testing::ServerTLS(), &config);
    if (!l.ok()) return false;
    listener = *l;
    auto c = client->Dial(timeout(10s), server->Conn->LocalAddr(), quic::testing::ClientTLS(), &config);
    if (!c.ok()) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      return false;
    }
    clientConn = *c;
    auto s = listener->Accept(timeout(10s));
    if (!s.ok()) return false;
    serverConn = *s;
    return true;
  }
  ~quicPair() {
    if (clientConn) (void)clientConn->CloseWithError(0, "");
    if (listener) (void)listener->Close();
  }
};

// Goodput of one stream from the client to the server.
double quicStreamRate() {
  quicPair p;
  Config config;
  config.MaxStreamReceiveWindow = 32 << 20;
  config.MaxConnectionReceiveWindow = 64 << 20;
  if (!p.connect(config)) return 0;
  std::atomic<bool> stop{false}, counting{false};
  std::atomic<uint64_t> bytes{0};
  std::thread reader([&] {
    auto s = p.serverConn->AcceptStream(timeout(10s));
    if (!s.ok()) return;
    std::vector<uint8_t> b(256 << 10);
    for (;;) {
      auto r = (*s)->Read(b);
      if (counting.load(std::memory_order_relaxed)) bytes.fetch_add(r.N, std::memory_order_relaxed);
      if (r.Err) return;
    }
  });
  auto s = p.clientConn->OpenStreamSync(timeout(10s));
  if (!s.ok()) return 0;
  std::thread writer([&] {
    std::vector<uint8_t> b(256 << 10, 0x61);
    while (!stop.load(std::memory_order_relaxed)) {
      if ((*s)->Write(b).Err) return;
    }
    (void)(*s)->Close();
  });
  std::this_thread::sleep_for(kWarmUp);
  counting = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  writer.join();
  (void)p.clientConn->CloseWithError(0, "");
  reader.join();
  return static_cast<double>(bytes.load()) / secs;
}

// DATAGRAM frames per second received, with the daemon's tunnel settings.
double quicDatagramRate() {
  quicPair p;
  Config config;
  config.EnableDatagrams = true;
  config.EnableTunnelOptimizations = true;
  if (!p.connect(config)) return 0;
  std::atomic<bool> stop{false}, counting{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    for (;;) {
      auto d = p.serverConn->ReceiveDatagram(nullptr);
      if (!d.ok()) return;
      if (counting.load(std::memory_order_relaxed)) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread sender([&] {
    std::vector<uint8_t> b(kDatagramPayload, 0x62);
    while (!stop.load(std::memory_order_relaxed)) {
      if (!p.clientConn->SendDatagram(b).ok()) return;
    }
  });
  std::this_thread::sleep_for(kWarmUp);
  counting = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  (void)p.clientConn->CloseWithError(0, "");
  sender.join();
  (void)p.serverConn->CloseWithError(0, "");
  reader.join();
  return static_cast<double>(received.load()) / secs;
}

struct handshakeRate {
  double perSec = 0;
  double perCoreSec = 0;
  size_t count = 0;
};

// Sequential handshakes (dial, accept, close) for at most 3 s or 5000 handshakes.
handshakeRate quicHandshakes() {
  auto server = newTransport(), client = newTransport();
  auto l = server->Listen(quic::testing::ServerTLS(), nullptr);
  if (!l.ok()) return {};
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept(nullptr);
      if (!c.ok()) return;
    }
  });
  auto tls = quic::testing::ClientTLS();
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  size_t n = 0;
  while (n < 5000 && Clock::now() - t0 < 3s) {
    auto c = client->Dial(timeout(5s), server->Conn->LocalAddr(), tls, nullptr);
    if (!c.ok()) break;
    (void)(*c)->CloseWithError(0, "");
    ++n;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  (void)(*l)->Close();
  acceptor.join();
  return {static_cast<double>(n) / secs, cpu > 0 ? static_cast<double>(n) / cpu : 0, n};
}

// ---- memory per idle connection, with the server in a child process ----

Config idleConfig() {
  Config c;
  c.MaxIdleTimeout = 10min;
  c.HandshakeIdleTimeout = 60s;
  c.EnableDatagrams = true;
  c.EnableTunnelOptimizations = true;
  return c;
}

std::string toHex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The child: reads the certificate and key the parent trusts ("<der hex> <key hex>"),
// listens, prints "READY <port> <rss>", accepts and keeps every connection,
// prints "RSS <rss> <threads> <accepted>" for each line read from standard input, ends
// at end of input.
int memoryServer() {
  static char certLine[16384];
  if (!std::fgets(certLine, sizeof certLine, stdin)) return 1;
  const std::string certText(certLine);
  const auto sp = certText.find(' ');
  if (sp == std::string::npos) return 1;
  auto creds = quic::handshake::Credentials::New();
  const std::vector<std::vector<uint8_t>> chain = {fromHex(certText.substr(0, sp))};
  if (!creds.ok() || !(*creds)->SetCertificate(chain, fromHex(certText.substr(sp + 1))).ok()) return 1;
  auto tls = std::make_shared<quic::handshake::TLSConfig>();
  tls->Certificates = *creds;
  tls->NextProtos = {quic::testing::kTestALPN};

  auto server = newTransport();
  const Config config = idleConfig();
  auto l = server->Listen(tls, &config);
  if (!l.ok()) return 1;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> conns;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept(nullptr);
      if (!c.ok()) return;
      std::lock_guard<std::mutex> lk(mu);
      conns.push_back(*c);
    }
  });
  std::printf("READY %u %zu\n", quic::addrPort(server->Conn->LocalAddr()), rssBytes());
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    size_t accepted;
    {
      std::lock_guard<std::mutex> lk(mu);
      accepted = conns.size();
    }
    std::printf("RSS %zu %zu %zu\n", rssBytes(), threadCount(), accepted);
    std::fflush(stdout);
  }
  (void)(*l)->Close();
  acceptor.join();
  {
    std::lock_guard<std::mutex> lk(mu);
    conns.clear();
  }
  (void)server->Close();
  return 0;
}

// Reads lines until one starts with tag (a profiler around the child may print its own
// lines first) and parses it.
template <class Parse>
bool nextLine(FILE* in, const char* tag, Parse parse) {
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    if (std::strncmp(line, tag, std::strlen(tag)) == 0) return parse(line);
  }
  return false;
}

struct memoryFigures {
  double clientPerConn = 0, serverPerConn = 0;
  size_t opened = 0, accepted = 0, clientThreads = 0, serverThreads = 0;
  double openSecs = 0;
};

memoryFigures idleMemory(const char* self, size_t count) {
  memoryFigures out;
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  // QUIC_BENCH_SERVER_WRAPPER (for example "heaptrack -o /tmp/server") runs the server
  // under a profiler: its words come first, then this program.
  std::vector<std::string> words;
  if (const char* w = std::getenv("QUIC_BENCH_SERVER_WRAPPER")) {
    std::string all = w;
    for (size_t i = 0, j; i < all.size(); i = j + 1) {
      j = all.find(' ', i);
      if (j == std::string::npos) j = all.size();
      if (j > i) words.push_back(all.substr(i, j - i));
    }
  }
  char exe[4096] = {};
  if (readlink(self, exe, sizeof exe - 1) < 0) return out;
  words.push_back(exe);
  words.push_back("--memory-server");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return out;
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  FILE* in = fdopen(fromChild[0], "r");
  FILE* outp = fdopen(toChild[1], "w");
  std::fprintf(outp, "%s %s\n", toHex(quic::testing::LocalhostCert().der).c_str(), toHex(quic::testing::LocalhostCert().key).c_str());
  std::fflush(outp);
  unsigned port = 0;
  size_t childRSS0 = 0;
  if (!nextLine(in, "READY", [&](const char* l) { return std::sscanf(l, "READY %u %zu", &port, &childRSS0) == 2; })) {
    return out;
  }

  auto client = newTransport();
  const Config config = idleConfig();
  auto tls = quic::testing::ClientTLS();
  auto to = *quic::parseAddr("127.0.0.1:" + std::to_string(port));
  std::vector<std::shared_ptr<Connection>> conns;
  std::mutex mu;
  auto dialSome = [&](size_t n) {
    std::vector<std::thread> ts;
    std::atomic<int64_t> left{static_cast<int64_t>(n)};
    for (int t = 0; t < kDialThreads; ++t) {
      ts.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          auto c = client->Dial(timeout(30s), to, tls, &config);
          if (!c.ok()) {
            std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
            return;
          }
          std::lock_guard<std::mutex> lk(mu);
          conns.push_back(*c);
          if (conns.size() % 1000 == 0) std::fprintf(stderr, "  %zu connections open\n", conns.size());
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  dialSome(kDialThreads);  // loads the libraries and starts the shared threads
  const size_t rss0 = rssBytes();
  const size_t base = conns.size();
  const auto t0 = Clock::now();
  dialSome(count - base);
  out.openSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  out.opened = conns.size();
  out.clientPerConn = static_cast<double>(rssBytes() - rss0) / static_cast<double>(out.opened - base);
  out.clientThreads = threadCount();

  std::fprintf(outp, "report\n");
  std::fflush(outp);
  size_t childRSS = 0;
  const bool got = nextLine(in, "RSS", [&](const char* l) {
    return std::sscanf(l, "RSS %zu %zu %zu", &childRSS, &out.serverThreads, &out.accepted) == 3;
  });
  if (got && out.accepted > 0) {
    out.serverPerConn = static_cast<double>(childRSS - childRSS0) / static_cast<double>(out.accepted);
  }
  fclose(outp);  // the child ends
  int status;
  waitpid(pid, &status, 0);
  fclose(in);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--memory-server") == 0) return memoryServer();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("quic_bench: QUIC over Transports on 127.0.0.1, %u cores\n\n", std::thread::hardware_concurrency());

  // "quic_bench <phase> [n]" runs one phase alone: stream, datagram, handshake or memory
  // (with n idle connections).
  const std::string only = argc >= 2 ? argv[1] : "";
  auto want = [&](const char* phase) { return only.empty() || only == phase; };
  // The plain-UDP reference swings by a third from one window to the next (where the
  // scheduler puts its two threads), so each phase measures three UDP/QUIC pairs back
  // to back and reports the median of the pairs' ratios.
  if (want("stream")) {
    std::vector<double> ratios;
    for (int pair = 0; pair < kPairs; ++pair) {
      const rate udpBig = udpRate(kStreamDatagramSize);
      const double stream = quicStreamRate();
      ratios.push_back(udpBig.bytesPerSec > 0 ? stream / udpBig.bytesPerSec : 0);
      std::printf("bulk stream, one connection:  %8.1f MB/s   plain UDP (%zu-byte datagrams): %8.1f MB/s   ratio %.2f\n",
                  stream / 1e6, kStreamDatagramSize, udpBig.bytesPerSec / 1e6, ratios.back());
    }
    std::printf("bulk stream ratio, median of %d pairs: %.2f (goal >= 0.5)\n", kPairs, median(ratios));
  }
  if (want("datagram")) {
    std::vector<double> ratios;
    for (int pair = 0; pair < kPairs; ++pair) {
      const rate udpSmall = udpRate(kDatagramPayload + 40);  // a DATAGRAM frame's packet
      const double dgrams = quicDatagramRate();
      ratios.push_back(udpSmall.datagramsPerSec > 0 ? dgrams / udpSmall.datagramsPerSec : 0);
      std::printf("DATAGRAM frames (%zu B):      %8.0f /s     plain UDP (%zu-byte datagrams): %8.0f /s     ratio %.2f\n",
                  kDatagramPayload, dgrams, kDatagramPayload + 40, udpSmall.datagramsPerSec, ratios.back());
    }
    std::printf("DATAGRAM ratio, median of %d pairs: %.2f (goal >= 0.5)\n", kPairs, median(ratios));
  }
  if (want("handshake")) {
    const handshakeRate hs = quicHandshakes();
    std::printf("handshakes:                   %8.0f /s (%zu sequential), %.0f per CPU second (client and server work)\n",
                hs.perSec, hs.count, hs.perCoreSec);
  }
  if (want("memory")) {
    const size_t count = argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : kIdleConnections;
    const memoryFigures m = idleMemory("/proc/self/exe", std::max<size_t>(count, 2 * kDialThreads));
    std::printf("idle connections:             %zu opened in %.1f s, %zu accepted\n", m.opened, m.openSecs, m.accepted);
    std::printf("resident memory per idle connection: client %.1f KiB, server %.1f KiB (goal <= 32 KiB each)\n",
                m.clientPerConn / 1024, m.serverPerConn / 1024);
    std::printf("threads with them open:       client process %zu, server process %zu\n", m.clientThreads,
                m.serverThreads);
  }
  return 0;
}
