// The libp2p QUIC transport (socket manager, TLS identity, connection wrapper) against
// a bare QUIC connection between two Transports, on the loopback in one run, printed
// as ratios (libp2p / bare):
//   - DATAGRAM frames of 1100 bytes per second, one connection, for a fixed window;
//   - bulk stream throughput of one stream in MB/s;
//   - resident memory per idle connection, each side of each kind measured in a child
//     process of its own with N connections open (default 1000). The libp2p
//     connections run with the socket manager's large windows (16 MiB per stream,
//     32 MiB per connection), which must grow with data rather than be allocated.
// The bare connection runs the QUIC defaults with datagrams on; a second bare pair with
// the socket manager's settings isolates the libp2p layer's own cost. Every phase is
// bounded in time and count. Nothing is asserted.
// "libp2p_quic_bench memory <bare|libp2p> [n]" runs one memory phase alone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/self_figures.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "p2pstack/p2p/transport/quicreuse/config.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;
constexpr size_t kDatagram = 1100;
constexpr size_t kIdleDefault = 1000;

vantle::util::ContextPtr Ctx(std::chrono::nanoseconds d = 30s) {
  return vantle::util::WithTimeout(vantle::util::Background(), d).first;
}

// What a phase needs of one connection's two ends.
// A writer and a reader of one new stream, and how to end the reader's wait.
struct StreamEnds {
  std::function<size_t(std::span<const uint8_t>)> write;
  std::function<size_t(std::span<uint8_t>)> read;
  std::function<void()> stopReading;
};

struct Ends {
  std::function<vantle::util::Status(std::span<const uint8_t>)> send;
  std::function<vantle::util::Result<std::vector<uint8_t>>(const vantle::util::ContextPtr&)> recv;
  std::function<StreamEnds()> stream;
};

// ---- bare QUIC ----

struct Bare {
  // managerSettings: the socket manager's settings (windows, tunnel tuning) in place of
  // the defaults, so the ratio shows the libp2p layer alone.
  explicit Bare(bool managerSettings = false) {
    server.Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
    client.Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
    // The bare connection of the QUIC benchmarks: default windows, datagrams on.
    conf.EnableDatagrams = true;
    conf.MaxIdleTimeout = 60s;
    if (managerSettings) conf = p2p::quicreuse::DefaultQUICConfig().Clone();
    ln = *server.Listen(quic::testing::ServerTLS(), &conf);
  }
  ~Bare() {
    (void)ln->Close();
    (void)client.Close();
    (void)server.Close();
  }
  std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>> Connect() {
    auto c = *client.Dial(Ctx(), server.Conn->LocalAddr(), quic::testing::ClientTLS(), &conf);
    auto s = *ln->Accept(Ctx());
    return {c, s};
  }
  quic::Transport server, client;
  quic::Config conf;
  std::shared_ptr<quic::Listener> ln;
};

// ---- libp2p QUIC ----

struct Node {
  Node() {
    cm = std::move(*p2p::quicreuse::ConnManager::New({}, {}));
    auto kp = *p2p::crypto::GenerateEd25519Key();
    id = *p2p::peer::IDFromPrivateKey(*kp.priv);
    tpt = *p2p::libp2pquic::NewTransport(kp.priv, cm.get(), {}, nullptr, nullptr, {p2p::libp2pquic::WithDatagrams()});
  }
  std::unique_ptr<p2p::quicreuse::ConnManager> cm;
  p2p::peer::ID id;
  std::shared_ptr<p2p::transport::Transport> tpt;
};

struct Libp2p {
  Libp2p() { ln = *a.tpt->Listen(*p2p::multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/0/quic-v1")); }
  ~Libp2p() { (void)ln->Close(); }
  std::pair<std::shared_ptr<p2p::transport::CapableConn>, std::shared_ptr<p2p::transport::CapableConn>> Connect() {
    std::shared_ptr<p2p::transport::CapableConn> in;
    std::thread acc([&] { in = *ln->Accept(); });
    auto out = *b.tpt->Dial(Ctx(), ln->Multiaddr(), a.id);
    acc.join();
    return {out, in};
  }
  Node a, b;
  std::shared_ptr<p2p::transport::Listener> ln;
};

Ends BareEnds(const std::shared_ptr<quic::Connection>& out, const std::shared_ptr<quic::Connection>& in) {
  Ends e;
  e.send = [out](std::span<const uint8_t> d) { return out->SendDatagram(d); };
  e.recv = [in](const vantle::util::ContextPtr& ctx) { return in->ReceiveDatagram(ctx); };
  e.stream = [out, in] {
    auto w = *out->OpenStreamSync(Ctx());
    (void)w->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
    auto r = *in->AcceptStream(Ctx());
    return StreamEnds{[w](auto b) { return w->Write(b).N; }, [r](auto b) { return r->Read(b).N; },
                      [r] { r->CancelRead(0); }};
  };
  return e;
}

Ends Libp2pEnds(const std::shared_ptr<p2p::transport::CapableConn>& out,
                const std::shared_ptr<p2p::transport::CapableConn>& in) {
  Ends e;
  auto* dOut = dynamic_cast<p2p::transport::DatagramCapableConn*>(out.get());
  auto* dIn = dynamic_cast<p2p::transport::DatagramCapableConn*>(in.get());
  e.send = [dOut, out](std::span<const uint8_t> d) { return dOut->SendDatagram(d); };
  e.recv = [dIn, in](const vantle::util::ContextPtr& ctx) { return dIn->ReceiveDatagram(ctx); };
  e.stream = [out, in] {
    auto w = *out->OpenStream(Ctx());
    (void)w->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
    auto r = *in->AcceptStream();
    return StreamEnds{[w](auto b) { return w->Write(b).N; }, [r](auto b) { return r->Read(b).N; },
                      [r] { (void)r->Reset(); }};
  };
  return e;
}

// Datagrams received per second while the sender sends as fast as the connection takes them.
double DatagramRate(Ends& e) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread rx([&] {
    while (!stop) {
      auto d = e.recv(Ctx(200ms));
      if (d) ++got;
    }
  });
  std::vector<uint8_t> dg(kDatagram, 0x42);
  const auto start = Clock::now();
  const uint64_t before = got;
  while (Clock::now() - start < kWindow) {
    if (!e.send(dg)) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = double(got - before) / secs;
  stop = true;
  rx.join();
  return rate;
}

// Bytes per second through one stream.
double StreamRate(Ends& e) {
  StreamEnds ends = e.stream();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread rx([&] {
    std::vector<uint8_t> buf(256 * 1024);
    while (!stop) {
      const size_t n = ends.read(buf);
      if (n == 0) break;
      got += n;
    }
  });
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  const auto start = Clock::now();
  while (Clock::now() - start < kWindow) {
    if (ends.write(chunk) != chunk.size()) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = double(got.load()) / secs;
  stop = true;
  // The reader refers to this frame's locals and to the stream: it is stopped and
  // joined before either goes.
  ends.stopReading();
  rx.join();
  return rate;
}

// Resident bytes per connection with n idle connections open (both ends in this process).
double MemoryPerConn(const std::string& kind, size_t n) {
  std::vector<std::shared_ptr<void>> keep;
  if (kind == "bare") {
    auto b = std::make_shared<Bare>();
    (void)b->Connect();  // warm up: first-connection set-up is not per-connection cost
    const size_t before = vantle::platform::testing::ResidentBytes();
    for (size_t i = 0; i < n; ++i) {
      auto [c, s] = b->Connect();
      keep.push_back(c);
      keep.push_back(s);
    }
    const size_t after = vantle::platform::testing::ResidentBytes();
    keep.push_back(b);
    return double(after - before) / double(n);
  }
  auto l = std::make_shared<Libp2p>();
  (void)l->Connect();
  const size_t before = vantle::platform::testing::ResidentBytes();
  for (size_t i = 0; i < n; ++i) {
    auto [c, s] = l->Connect();
    keep.push_back(c);
    keep.push_back(s);
  }
  const size_t after = vantle::platform::testing::ResidentBytes();
  keep.push_back(l);
  return double(after - before) / double(n);
}

double MemoryInChild(const char* self, const std::string& kind, size_t n) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  const std::string count = std::to_string(n);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("memory"), const_cast<char*>(kind.c_str()),
                  const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[256];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out.empty() ? -1 : std::stod(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "memory") {
    const size_t n = argc >= 4 ? std::stoul(argv[3]) : kIdleDefault;
    std::printf("%.0f\n", MemoryPerConn(argv[2], n));
    std::fflush(stdout);
    std::_Exit(0);  // skip tearing down thousands of connections
  }
  const size_t n = argc >= 2 ? std::stoul(argv[1]) : kIdleDefault;

  double bareDg = 0, p2pDg = 0, bareSt = 0, p2pSt = 0, sameDg = 0, sameSt = 0;
  {
    Bare b;
    auto [c, s] = b.Connect();
    auto e = BareEnds(c, s);
    bareDg = DatagramRate(e);
    bareSt = StreamRate(e);
  }
  {
    Bare b(true);
    auto [c, s] = b.Connect();
    auto e = BareEnds(c, s);
    sameDg = DatagramRate(e);
    sameSt = StreamRate(e);
  }
  {
    Libp2p l;
    auto [c, s] = l.Connect();
    auto e = Libp2pEnds(c, s);
    p2pDg = DatagramRate(e);
    p2pSt = StreamRate(e);
  }
  std::printf("datagrams/s (%zu B): bare %.0f  libp2p %.0f  ratio %.3f (goal >= 0.95)\n", kDatagram, bareDg, p2pDg,
              p2pDg / bareDg);
  std::printf("stream MB/s:         bare %.1f  libp2p %.1f  ratio %.3f (goal >= 0.9)\n", bareSt / 1e6, p2pSt / 1e6,
              p2pSt / bareSt);
  std::printf("same QUIC settings:  datagrams/s bare %.0f ratio %.3f; stream MB/s bare %.1f ratio %.3f\n", sameDg,
              p2pDg / sameDg, sameSt / 1e6, p2pSt / sameSt);
  const double bareMem = MemoryInChild(argv[0], "bare", n);
  const double p2pMem = MemoryInChild(argv[0], "libp2p", n);
  std::printf("RSS per idle conn (%zu, both ends): bare %.0f B  libp2p %.0f B  ratio %.3f (goal <= 1.2)\n", n, bareMem,
              p2pMem, p2pMem / bareMem);
  std::fflush(stdout);
  std::_Exit(0);
}
