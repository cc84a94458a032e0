// Figures of QUIC over Transports on the loopback, in one run:
//   - bulk stream throughput of one connection, and DATAGRAM frames per second, each
//     as a ratio against three plain UDP loops with datagrams of the same size on the
//     same machine, in the same run: one datagram per sendmsg/recvmsg, 32 per
//     sendmmsg/recvmmsg, and UDP_SEGMENT sends with UDP_GRO reads of up to 64 KiB (the
//     median of three rounds of the four);
//   - context switches per datagram (getrusage, voluntary and involuntary, of this
//     process: both ends of either loop run in it) beside each throughput figure;
//   - handshakes per second, per CPU second of client and server together, and per CPU
//     second of the server alone (it runs in a child process for this phase), beside
//     bare TLS 1.3 handshakes of the same GnuTLS configuration over a socket pair;
//   - resident memory per idle connection on the client and on the server side (the
//     server runs in a child process so that each side is measured alone), with 10 000
//     connections open and an idle time-out well above the time it takes to open them;
//   - the thread count of each side while they are open.
// Every phase is bounded in time and count. Benchmarks, not tests: nothing is asserted.
// "quic_bench [--load N] <phase> [n]" runs one phase alone (stream, datagram, handshake,
// memory with n connections); "--load N" runs N busy threads beside the phases so the
// ratios can be read on a busy machine. The phases udp-stream, udp32-stream,
// udpgso-stream, quic-stream, udp-datagram and quic-datagram run one window of one side and print its datagram count, for
// counting system calls per datagram from outside (see README.md beside this file).
// QUIC_BENCH_SERVER_WRAPPER runs the memory phase's server under a profiler
// ("heaptrack -o /tmp/server").
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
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

long contextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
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
  double switchesPerDatagram = 0;  // context switches in the window per datagram received
  uint64_t datagrams = 0;          // received in the window
};

rate windowRate(uint64_t bytes, uint64_t datagrams, double secs, long switches) {
  rate r;
  r.bytesPerSec = static_cast<double>(bytes) / secs;
  r.datagramsPerSec = static_cast<double>(datagrams) / secs;
  r.switchesPerDatagram = datagrams ? static_cast<double>(switches) / static_cast<double>(datagrams) : 0;
  r.datagrams = datagrams;
  return r;
}

// How the UDP reference loop crosses into the kernel.
enum class udpMode {
  PerCall,  // one datagram per sendmsg / recvmsg
  Batch32,  // 32 datagrams per sendmmsg / recvmmsg
  Offload,  // UDP_SEGMENT sends of up to 64 KiB, UDP_GRO reads of up to 64 KiB
};

const char* udpModeName(udpMode m) {
  switch (m) {
    case udpMode::PerCall:
      return "1 per call";
    case udpMode::Batch32:
      return "32 per call";
    case udpMode::Offload:
      return "GSO+GRO";
  }
  return "";
}

constexpr udpMode kUDPModes[] = {udpMode::PerCall, udpMode::Batch32, udpMode::Offload};
constexpr size_t kBatch = 32;

rate udpRate(size_t size, udpMode mode = udpMode::PerCall) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  const int buf = 32 << 20;
  for (int fd : {rx, tx}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  }
  if (mode == udpMode::Offload) {
    int on = 1;
    setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  auto addr = *quic::parseAddr("127.0.0.1:0");
  bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
  socklen_t l = sizeof addr;
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &l);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<bool> stop{false}, counting{false};
  std::atomic<uint64_t> bytes{0}, datagrams{0};
  auto count = [&](uint64_t b, uint64_t d) {
    if (!counting.load(std::memory_order_relaxed)) return;
    bytes.fetch_add(b, std::memory_order_relaxed);
    datagrams.fetch_add(d, std::memory_order_relaxed);
  };
  std::thread receiver([&] {
    const size_t slots = mode == udpMode::Batch32 ? kBatch : 1;
    std::vector<uint8_t> b(65536 * slots);
    std::vector<iovec> iov(slots);
    std::vector<mmsghdr> msgs(slots);
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < slots; ++i) {
        iov[i] = iovec{b.data() + i * 65536, 65536};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      if (mode == udpMode::Batch32) {
        const int n = recvmmsg(rx, msgs.data(), slots, MSG_WAITFORONE, nullptr);
        uint64_t got = 0;
        for (int i = 0; i < n; ++i) got += msgs[i].msg_len;
        if (n > 0) count(got, static_cast<uint64_t>(n));
        continue;
      }
      const ssize_t n = recvmsg(rx, &msgs[0].msg_hdr, 0);
      // A coalesced read holds n / size datagrams (the last may be shorter).
      if (n > 0) count(static_cast<uint64_t>(n), (static_cast<uint64_t>(n) + size - 1) / size);
    }
  });
  std::thread sender([&] {
    const size_t segs = mode == udpMode::Offload ? std::min<size_t>(64, 65507 / size) : 1;
    std::vector<uint8_t> b(size * (mode == udpMode::Batch32 ? kBatch : segs), 0x5a);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))]{};
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t len = mode == udpMode::Offload ? b.size() : size;
      iov[i] = iovec{b.data() + (mode == udpMode::Batch32 ? i * size : 0), len};
      msgs[i].msg_hdr.msg_name = &addr;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    if (mode == udpMode::Offload) {
      auto* c = reinterpret_cast<cmsghdr*>(control);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      msgs[0].msg_hdr.msg_control = control;
      msgs[0].msg_hdr.msg_controllen = sizeof control;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      if (mode == udpMode::Batch32) {
        (void)sendmmsg(tx, msgs.data(), kBatch, 0);
      } else {
        (void)sendmsg(tx, &msgs[0].msg_hdr, 0);
      }
    }
  });
  std::this_thread::sleep_for(kWarmUp);  // a benchmark's measuring window, not a wait for a condition
  counting = true;
  const long cs0 = contextSwitches();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long cs = contextSwitches() - cs0;
  stop = true;
  sender.join();
  receiver.join();
  close(rx);
  close(tx);
  return windowRate(bytes.load(), datagrams.load(), secs, cs);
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

// Goodput of one stream from the client to the server; its datagrams are counted as
// the goodput in full-size datagrams.
rate quicStreamRate() {
  quicPair p;
  Config config;
  config.MaxStreamReceiveWindow = 32 << 20;
  config.MaxConnectionReceiveWindow = 64 << 20;
  if (!p.connect(config)) return {};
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
  if (!s.ok()) return {};
  std::thread writer([&] {
    std::vector<uint8_t> b(256 << 10, 0x61);
    while (!stop.load(std::memory_order_relaxed)) {
      if ((*s)->Write(b).Err) return;
    }
    (void)(*s)->Close();
  });
  std::this_thread::sleep_for(kWarmUp);
  counting = true;
  const long cs0 = contextSwitches();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long cs = contextSwitches() - cs0;
  stop = true;
  writer.join();
  (void)p.clientConn->CloseWithError(0, "");
  reader.join();
  return windowRate(bytes.load(), bytes.load() / kStreamDatagramSize, secs, cs);
}

// DATAGRAM frames per second received, with the daemon's tunnel settings.
rate quicDatagramRate() {
  quicPair p;
  Config config;
  config.EnableDatagrams = true;
  config.EnableTunnelOptimizations = true;
  if (!p.connect(config)) return {};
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
  const long cs0 = contextSwitches();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long cs = contextSwitches() - cs0;
  stop = true;
  (void)p.clientConn->CloseWithError(0, "");
  sender.join();
  (void)p.serverConn->CloseWithError(0, "");
  reader.join();
  return windowRate(received.load() * kDatagramPayload, received.load(), secs, cs);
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

// The child: reads the certificate and key the parent trusts, listens, prints "READY <port> <rss>", accepts and keeps every connection,
// prints "RSS <rss> <threads> <accepted>" for each line read from standard input, ends
// at end of input.
// A child's TLS configuration from the certificate line the parent sends first
// ("<der hex> <key hex>").
std::shared_ptr<quic::handshake::TLSConfig> childServerTLS() {
  static char certLine[16384];
  if (!std::fgets(certLine, sizeof certLine, stdin)) return nullptr;
  const std::string certText(certLine);
  const auto sp = certText.find(' ');
  if (sp == std::string::npos) return nullptr;
  auto creds = quic::handshake::Credentials::New();
  const std::vector<std::vector<uint8_t>> chain = {fromHex(certText.substr(0, sp))};
  if (!creds.ok() || !(*creds)->SetCertificate(chain, fromHex(certText.substr(sp + 1))).ok()) return nullptr;
  auto tls = std::make_shared<quic::handshake::TLSConfig>();
  tls->Certificates = *creds;
  tls->NextProtos = {quic::testing::kTestALPN};
  tls->KeyLogWriter = quic::handshake::KeyLogFromEnvironment();
  return tls;
}

int memoryServer() {
  auto tls = childServerTLS();
  if (!tls) return 1;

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

// A server child process of this program, talking over its standard input and output.
struct child {
  pid_t pid = -1;
  FILE* in = nullptr;   // the child's output
  FILE* out = nullptr;  // the child's input
  explicit operator bool() const { return pid > 0; }
  void end() {
    if (out) fclose(out);  // the child ends at end of input
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
    if (in) fclose(in);
    *this = child{};
  }
};

// Starts "<self> <flag>" and hands it the certificate and key the clients trust.
child spawnServer(const char* self, const char* flag) {
  child out;
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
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
  if (readlink(self, exe, sizeof exe - 1) < 0) return {};
  words.push_back(exe);
  words.push_back(flag);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  out.pid = pid;
  out.in = fdopen(fromChild[0], "r");
  out.out = fdopen(toChild[1], "w");
  std::fprintf(out.out, "%s %s\n", toHex(quic::testing::LocalhostCert().der).c_str(),
               toHex(quic::testing::LocalhostCert().key).c_str());
  std::fflush(out.out);
  return out;
}

memoryFigures idleMemory(const char* self, size_t count) {
  memoryFigures out;
  child server = spawnServer(self, "--memory-server");
  if (!server) return out;
  FILE* in = server.in;
  FILE* outp = server.out;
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
  server.end();
  return out;
}

// ---- handshakes, with the server in a child process ----

// The child: listens with the default configuration, accepts and drops every
// connection, prints "READY <port>", and "CPU <seconds> <accepted>" (its own user and
// system time) for each line read from standard input; ends at end of input.
int handshakeServer() {
  auto tls = childServerTLS();
  if (!tls) return 1;
  auto server = newTransport();
  auto l = server->Listen(tls, nullptr);
  if (!l.ok()) return 1;
  std::atomic<size_t> accepted{0};
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept(nullptr);
      if (!c.ok()) return;
      accepted.fetch_add(1);
    }
  });
  std::printf("READY %u\n", quic::addrPort(server->Conn->LocalAddr()));
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    std::printf("CPU %.6f %zu\n", cpuSeconds(), accepted.load());
    std::fflush(stdout);
  }
  (void)(*l)->Close();
  acceptor.join();
  (void)server->Close();
  return 0;
}

struct handshakeRate {
  double perSec = 0;
  double perCPUSec = 0;        // client and server CPU together
  double perServerCPUSec = 0;  // the server's CPU alone
  size_t count = 0;
};

// Sequential handshakes (dial, accept, close) for at most 3 s or 5000 handshakes.
handshakeRate quicHandshakes(const char* self) {
  child server = spawnServer(self, "--handshake-server");
  if (!server) return {};
  unsigned port = 0;
  if (!nextLine(server.in, "READY", [&](const char* l) { return std::sscanf(l, "READY %u", &port) == 1; })) {
    server.end();
    return {};
  }
  auto serverCPU = [&] {
    double cpu = 0;
    size_t accepted = 0;
    std::fprintf(server.out, "cpu\n");
    std::fflush(server.out);
    (void)nextLine(server.in, "CPU", [&](const char* l) { return std::sscanf(l, "CPU %lf %zu", &cpu, &accepted) == 2; });
    return cpu;
  };
  auto client = newTransport();
  auto tls = quic::testing::ClientTLS();
  const auto to = *quic::parseAddr("127.0.0.1:" + std::to_string(port));
  auto dialOne = [&] {
    auto c = client->Dial(timeout(5s), to, tls, nullptr);
    if (!c.ok()) return false;
    (void)(*c)->CloseWithError(0, "");
    return true;
  };
  for (int i = 0; i < 20; ++i) (void)dialOne();  // loads the libraries and starts the shared threads
  const double server0 = serverCPU();
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  size_t n = 0;
  while (n < 5000 && Clock::now() - t0 < 3s && dialOne()) ++n;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double clientCPU = cpuSeconds() - cpu0;
  const double serverSecs = serverCPU() - server0;
  server.end();
  handshakeRate r;
  r.count = n;
  r.perSec = static_cast<double>(n) / secs;
  if (clientCPU + serverSecs > 0) r.perCPUSec = static_cast<double>(n) / (clientCPU + serverSecs);
  if (serverSecs > 0) r.perServerCPUSec = static_cast<double>(n) / serverSecs;
  return r;
}

// ---- bare TLS 1.3 handshakes: the library's own ceiling ----

// GnuTLS's priorities for QUIC sessions: TLS 1.3 only, the three QUIC suites, X25519
// first, no middlebox compatibility mode.
constexpr const char* kTLSPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:"
    "+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192:%DISABLE_TLS13_COMPAT_MODE";

bool tlsHandshake(gnutls_session_t s, int fd) {
  gnutls_transport_set_int(s, fd);
  int r;
  do {
    r = gnutls_handshake(s);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0);
  return r == 0;
}

// Sequential handshakes over a fresh socket pair each, the server on a thread of its
// own, with the test certificate (ECDSA P-256, GnuTLS signing), ALPN and certificate
// verification as the QUIC handshakes have them: what the TLS library alone allows, for
// at most 3 s or 5000 handshakes. perServerCPUSec is per CPU second of the process.
handshakeRate bareTLSHandshakes() {
  const auto& cert = vantle::platform::testing::LocalhostCert();
  gnutls_certificate_credentials_t scred = nullptr, ccred = nullptr;
  gnutls_certificate_allocate_credentials(&scred);
  gnutls_certificate_allocate_credentials(&ccred);
  gnutls_datum_t der{const_cast<unsigned char*>(cert.der.data()), static_cast<unsigned>(cert.der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(cert.key.data()), static_cast<unsigned>(cert.key.size())};
  handshakeRate out;
  if (gnutls_certificate_set_x509_key_mem2(scred, &der, &key, GNUTLS_X509_FMT_DER, nullptr, 0) < 0 ||
      gnutls_certificate_set_x509_trust_mem(ccred, &der, GNUTLS_X509_FMT_DER) < 0) {
    std::fprintf(stderr, "bare TLS: credentials refused\n");
    return out;
  }
  gnutls_priority_t prio = nullptr;
  if (gnutls_priority_init2(&prio, kTLSPriority, nullptr, 0) < 0) return out;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(quic::testing::kTestALPN)),
                      static_cast<unsigned>(std::strlen(quic::testing::kTestALPN))};
  auto session = [&](unsigned flags) {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, flags);
    gnutls_priority_set(s, prio);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, flags & GNUTLS_SERVER ? scred : ccred);
    gnutls_alpn_set_protocols(s, &alpn, 1, 0);
    return s;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fds;  // server ends waiting; -1 ends the server
  std::thread server([&] {
    for (;;) {
      int fd;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !fds.empty(); });
        fd = fds.front();
        fds.erase(fds.begin());
      }
      if (fd < 0) return;
      gnutls_session_t s = session(GNUTLS_SERVER);
      (void)tlsHandshake(s, fd);
      gnutls_deinit(s);
      close(fd);
    }
  });
  auto one = [&] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    {
      std::lock_guard l(mu);
      fds.push_back(sv[1]);
    }
    cv.notify_one();
    gnutls_session_t c = session(GNUTLS_CLIENT);
    gnutls_server_name_set(c, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(c, "localhost", 0);
    const bool ok = tlsHandshake(c, sv[0]);
    gnutls_deinit(c);
    close(sv[0]);
    return ok;
  };
  for (int i = 0; i < 20; ++i) (void)one();
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  size_t n = 0;
  while (n < 5000 && Clock::now() - t0 < 3s && one()) ++n;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  {
    std::lock_guard l(mu);
    fds.push_back(-1);
  }
  cv.notify_one();
  server.join();
  gnutls_priority_deinit(prio);
  gnutls_certificate_free_credentials(scred);
  gnutls_certificate_free_credentials(ccred);
  out.count = n;
  out.perSec = static_cast<double>(n) / secs;
  if (cpu > 0) out.perCPUSec = out.perServerCPUSec = static_cast<double>(n) / cpu;
  return out;
}

// ---- a busy machine ----

// N threads that spin until the program ends, so that the phases share the CPUs.
class busyLoad {
 public:
  explicit busyLoad(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 10000; ++k) x = x + 1;
        }
      });
    }
  }
  ~busyLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void printLoad() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) == 3) std::printf("machine load: %.2f %.2f %.2f\n", l[0], l[1], l[2]);
}

}  // namespace

// One throughput phase: kPairs rounds of the three UDP references and the QUIC side back
// to back; each line gives QUIC's ratio to each reference, the end the median ratios.
// perDatagram: compare datagrams per second (DATAGRAM frames), else bytes per second.
template <class F>
void phase(const char* name, size_t udpSize, F quic, bool perDatagram) {
  std::vector<double> ratios[std::size(kUDPModes)];
  auto figure = [&](const rate& r) { return perDatagram ? r.datagramsPerSec : r.bytesPerSec / 1e6; };
  const char* unit = perDatagram ? "/s" : "MB/s";
  for (int pair = 0; pair < kPairs; ++pair) {
    rate udp[std::size(kUDPModes)];
    for (size_t m = 0; m < std::size(kUDPModes); ++m) udp[m] = udpRate(udpSize, kUDPModes[m]);
    const rate q = quic();
    std::printf("%s: %.1f %s (%.2f cs/dgram); UDP of %zu-byte datagrams:", name, figure(q), unit, q.switchesPerDatagram,
                udpSize);
    for (size_t m = 0; m < std::size(kUDPModes); ++m) {
      ratios[m].push_back(figure(udp[m]) > 0 ? figure(q) / figure(udp[m]) : 0);
      std::printf("  %s %.1f %s (%.2f cs/dgram) ratio %.2f", udpModeName(kUDPModes[m]), figure(udp[m]), unit,
                  udp[m].switchesPerDatagram, ratios[m].back());
    }
    std::printf("\n");
  }
  std::printf("%s, median ratios of %d pairs:", name, kPairs);
  for (size_t m = 0; m < std::size(kUDPModes); ++m) std::printf("  %s %.2f", udpModeName(kUDPModes[m]), median(ratios[m]));
  std::printf("\n");
}

// One window of one side, for counting system calls per datagram from outside.
int singleWindow(const std::string& phase) {
  rate r;
  if (phase == "udp-stream") r = udpRate(kStreamDatagramSize);
  if (phase == "quic-stream") r = quicStreamRate();
  if (phase == "udp-datagram") r = udpRate(kDatagramPayload + 40);
  if (phase == "udp32-stream") r = udpRate(kStreamDatagramSize, udpMode::Batch32);
  if (phase == "udpgso-stream") r = udpRate(kStreamDatagramSize, udpMode::Offload);
  if (phase == "quic-datagram") r = quicDatagramRate();
  std::printf("%s: %llu datagrams in the window (%.0f /s, %.2f context switches per datagram)\n", phase.c_str(),
              static_cast<unsigned long long>(r.datagrams), r.datagramsPerSec, r.switchesPerDatagram);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--memory-server") == 0) return memoryServer();
  if (argc >= 2 && std::strcmp(argv[1], "--handshake-server") == 0) return handshakeServer();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int load = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
      load = std::atoi(argv[++i]);
    } else {
      args.emplace_back(argv[i]);
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("quic_bench: QUIC over Transports on 127.0.0.1, %u cores (%d usable), %d busy threads beside it\n",
              std::thread::hardware_concurrency(), usable, load);
  printLoad();
  std::printf("\n");
  busyLoad busy(load);

  // "quic_bench [--load N] <phase> [n]" runs one phase alone: stream, datagram,
  // handshake or memory (with n idle connections), or one window of one side.
  const std::string only = args.empty() ? "" : args[0];
  if (only.find('-') != std::string::npos) return singleWindow(only);
  auto want = [&](const char* phase) { return only.empty() || only == phase; };
  // The plain-UDP reference swings by a third from one window to the next (where the
  // scheduler puts its two threads), so each phase measures three UDP/QUIC pairs back
  // to back and reports the median of the pairs' ratios.
  if (want("stream")) {
    phase("bulk stream, one connection", kStreamDatagramSize, [] { return quicStreamRate(); }, false);
  }
  if (want("datagram")) {
    // A DATAGRAM frame's packet.
    phase("DATAGRAM frames (1200 B)", kDatagramPayload + 40, [] { return quicDatagramRate(); }, true);
  }
  if (want("handshake")) {
    const handshakeRate hs = quicHandshakes("/proc/self/exe");
    std::printf("handshakes:                   %8.0f /s (%zu sequential), %.0f per CPU second of client and server, "
                "%.0f per CPU second of the server alone\n",
                hs.perSec, hs.count, hs.perCPUSec, hs.perServerCPUSec);
    const handshakeRate tls = bareTLSHandshakes();
    std::printf("bare TLS 1.3 handshakes (GnuTLS, socket pair): %8.0f /s (%zu sequential), %.0f per CPU second of "
                "client and server; QUIC reaches %.2f of that per CPU second\n",
                tls.perSec, tls.count, tls.perCPUSec, tls.perCPUSec > 0 ? hs.perCPUSec / tls.perCPUSec : 0);
  }
  if (want("memory")) {
    const size_t count = args.size() >= 2 ? std::strtoul(args[1].c_str(), nullptr, 10) : kIdleConnections;
    const memoryFigures m = idleMemory("/proc/self/exe", std::max<size_t>(count, 2 * kDialThreads));
    std::printf("idle connections:             %zu opened in %.1f s, %zu accepted\n", m.opened, m.openSecs, m.accepted);
    std::printf("resident memory per idle connection: client %.1f KiB, server %.1f KiB (goal <= 32 KiB each)\n",
                m.clientPerConn / 1024, m.serverPerConn / 1024);
    std::printf("threads with them open:       client process %zu, server process %zu\n", m.clientThreads,
                m.serverThreads);
  }
  printLoad();
  return 0;
}
