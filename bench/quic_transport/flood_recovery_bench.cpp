// How soon a listening Transport serves again after a flood of junk on the loopback:
// each round sends 200 000 junk datagrams (the flood test's mix) from four sockets
// over about 3 s, then measures, from the flood's last datagram, how long until
//   - a Version Negotiation reply arrives for a datagram of an unknown version, and
//   - a new client, on a socket of its own, completes its handshake.
// It also reports how many connections the server made for the junk, and how much of
// the flood the server had taken in by its end. Bounded in count and time; nothing is
// asserted. "quic_flood_recovery_bench [rounds]" (default 3).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_flood.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantle::util::UniqueFd;

constexpr size_t kFloodDatagrams = 200000;
constexpr size_t kFloodSenders = 4;
constexpr auto kFloodSpread = 3s;
constexpr auto kFloodLimit = 15s;
constexpr auto kReplyLimit = 10s;
constexpr auto kHandshakeIdleTimeout = 1s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

UniqueFd udpSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

void sendTo(int fd, std::span<const uint8_t> b, const sockaddr_storage& to) {
  (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), quic::addrLen(to));
}

// Sends the flood, paced over kFloodSpread; the datagrams sent.
size_t flood(const sockaddr_storage& to) {
  std::vector<UniqueFd> fds;
  for (size_t i = 0; i < kFloodSenders; ++i) fds.push_back(udpSocket());
  quic::testing::junkMaker junk;
  constexpr size_t kBurst = 1000;
  const auto start = Clock::now();
  size_t sent = 0;
  for (size_t i = 0; i < kFloodDatagrams && Clock::now() - start < kFloodLimit; ++i) {
    if (i % kBurst == 0) std::this_thread::sleep_until(start + kFloodSpread * i / kFloodDatagrams);
    auto b = junk.Next(i);
    if (::sendto(fds[i % fds.size()].get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 quic::addrLen(to)) == static_cast<ssize_t>(b.size())) {
      ++sent;
    }
  }
  return sent;
}

// Time until the socket receives a datagram, or a negative value after kReplyLimit.
double waitReply(int fd, Clock::time_point since) {
  pollfd p{fd, POLLIN, 0};
  const auto until = since + kReplyLimit;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) > 0) return seconds(Clock::now() - since);
  }
  return -1;
}

struct roundResult {
  size_t sent = 0;
  double floodSeconds = 0, vnAfter = -1, handshakeAfter = -1;
  size_t connsMade = 0;
};

roundResult runRound(quic::Transport& server, const std::atomic<size_t>& made) {
  roundResult r;
  const auto to = server.Conn->LocalAddr();
  const size_t madeBefore = made.load();
  const auto start = Clock::now();
  r.sent = flood(to);
  const auto end = Clock::now();
  r.floodSeconds = seconds(end - start);

  // An Initial-sized datagram of a version nobody speaks: the server answers it with
  // Version Negotiation once it gets to it.
  UniqueFd probe = udpSocket();
  std::vector<uint8_t> unknownVersion(1200, 0);
  unknownVersion[0] = 0xc0;
  unknownVersion[4] = 0x1a;  // version 0x0000001a
  unknownVersion[5] = 8;     // destination ID length
  sendTo(probe.get(), unknownVersion, to);
  std::thread vn([&] { r.vnAfter = waitReply(probe.get(), end); });

  quic::Transport client;
  client.Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, kReplyLimit);
  auto c = client.Dial(ctx, to, quic::testing::ClientTLS(), nullptr);
  if (c.ok()) {
    r.handshakeAfter = seconds(Clock::now() - end);
    (void)(*c)->CloseWithError(0, "");
  }
  vn.join();
  r.connsMade = made.load() - madeBefore;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  quic::Transport server;
  server.Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
  std::atomic<size_t> made{0};
  quic::Config sc;
  sc.HandshakeIdleTimeout = kHandshakeIdleTimeout;
  sc.Tracer = [&](const vantle::util::ContextPtr&, quic::protocol::Perspective, const quic::protocol::ConnectionID&) {
    made.fetch_add(1);
    return std::shared_ptr<quic::logging::ConnectionTracer>();
  };
  auto l = server.Listen(quic::testing::ServerTLS(), &sc);
  if (!l.ok()) {
    std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept(vantle::util::Background());
      if (!c.ok()) return;
    }
  });

  std::vector<double> handshakes;
  for (int i = 0; i < rounds; ++i) {
    const roundResult r = runRound(server, made);
    std::printf("round %d: %zu junk datagrams in %.2f s, %zu connections made for them; after the flood: "
                "Version Negotiation %.3f s, new client's handshake %.3f s\n",
                i + 1, r.sent, r.floodSeconds, r.connsMade, r.vnAfter, r.handshakeAfter);
    handshakes.push_back(r.handshakeAfter);
    // The junk's connections end on their handshake time-out before the next round.
    std::this_thread::sleep_for(kHandshakeIdleTimeout + 1s);
  }
  const auto failed = std::count_if(handshakes.begin(), handshakes.end(), [](double t) { return t < 0; });
  std::erase_if(handshakes, [](double t) { return t < 0; });
  std::sort(handshakes.begin(), handshakes.end());
  if (!handshakes.empty()) {
    std::printf("new client's handshake after the flood: median %.3f s, worst %.3f s", handshakes[handshakes.size() / 2],
                handshakes.back());
  }
  std::printf("; %td of %d rounds without a handshake within %.0f s\n", failed, rounds, seconds(kReplyLimit));
  (void)(*l)->Close();
  acceptor.join();
  return 0;
}
