// The exit's TCP dispatch fed crafted segments, options included: records of an input
// become segments from two peers on four client ports towards a listener on this
// process's own network namespace (made at start, so no packet leaves it). A record may
// take its sequence numbers from the connection as seen so far, which carries inputs
// past the handshake into the data, window, FIN and retransmission paths. Every packet
// the exit answers with must be a whole TCP packet with valid checksums, addressed to
// the client; at the end of each input every connection is reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/exit_parse.h"
#include "internal/dataPlane/forwarding/exit_test_util.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "util/clock.h"
#include "util/timer_service.h"

using namespace vantle::dataplane::forwarding;
using namespace vantle::dataplane::forwarding::exittest;
namespace util = vantle::util;

namespace {

constexpr uint32_t kDst = 0xcb00710a;  // 203.0.113.10, on this namespace's loopback
constexpr uint16_t kDstPort = 80;
constexpr uint32_t kClients[2] = {0x0a000002, 0x0a000003};
const char* const kPeers[2] = {"peerA", "peerB"};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Accepts, answers each connection with a little data and closes it.
void Serve(int listener) {
  std::vector<uint8_t> reply(3000, 'x');
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

struct World {
  util::ManualClock clock;
  util::TimerService timers{clock};
  std::shared_ptr<FakePlane> plane = std::make_shared<FakePlane>();
  ExitNode exit{{.timers = &timers,
                 .current_running = [this]() -> std::shared_ptr<ExitPlane> { return plane; },
                 .host_addresses = [] { return std::vector<uint32_t>{}; }}};
  std::size_t seen = 0;
  struct Side {
    uint32_t client_next = 0;
    uint32_t server_next = 0;
  };
  std::map<int, Side> sides;  // by peer * 4 + port
};

World* TheWorld() {
  static World* w = [] {
    // Everything the fuzzer dials stays in a namespace of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "exit tcp fuzzer: needs CAP_SYS_ADMIN for its own network namespace\n");
      std::abort();
    }
    Check(std::system("ip link set lo up && ip addr add 203.0.113.10/32 dev lo") == 0);
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDstPort);
    a.sin_addr.s_addr = htonl(kDst);
    Check(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 512) == 0);
    std::thread(Serve, l).detach();
    auto* world = new World;
    world->plane->peers[kClients[0]] = kPeers[0];
    world->plane->peers[kClients[1]] = kPeers[1];
    return world;
  }();
  return w;
}

// Checks what the exit sent since last time and follows the exit's sequence numbers.
void Observe(World& w) {
  for (const auto& s : w.plane->SentFrom(w.seen)) {
    ++w.seen;
    auto t = ReadTcp(s.packet);
    Check(t.has_value() && t->sums_ok);
    Check(t->src == kDst || t->src == 0x7f000001 || t->src == 0xc6336405);
    const int peer = s.peer == kPeers[0] ? 0 : 1;
    Check(s.peer == kPeers[peer] && t->dst == kClients[peer]);
    auto& side = w.sides[peer * 4 + (t->dport & 3)];
    const uint32_t end = t->seq + static_cast<uint32_t>(t->payload.size()) + ((t->flags & (0x02 | 0x01)) ? 1 : 0);
    if ((t->flags & 0x02) || static_cast<int32_t>(end - side.server_next) > 0) side.server_next = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = *TheWorld();
  std::span<const uint8_t> in(data, size);
  // The parser alone, on the whole input as one packet.
  const std::vector<uint8_t> whole(data, data + size);
  if (auto s = parseTCPPacket(whole)) {
    Check(s->payload.data() >= whole.data() && s->payload.data() + s->payload.size() <= whole.data() + whole.size());
  }
  // Records: control byte, length byte, that many bytes of TCP header, options and data.
  while (in.size() >= 2) {
    const uint8_t ctl = in[0];
    const std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    std::vector<uint8_t> tcp(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(2 + len);
    if (ctl & 0x80) {  // time passes: the timers' paths
      w.clock.Advance(std::chrono::milliseconds(250) * (1 + (ctl & 0x7f)));
      w.exit.Sync();
      Observe(w);
      continue;
    }
    const int peer = ctl & 1;
    const int port = (ctl >> 1) & 3;
    if (tcp.size() < 20) tcp.resize(20, 0);
    Store16(tcp.data(), static_cast<uint16_t>(1000 + port));
    Store16(tcp.data() + 2, kDstPort);
    if ((tcp[12] >> 4) < 5) tcp[12] = static_cast<uint8_t>(0x50 | (tcp[12] & 0x0f));
    auto& side = w.sides[peer * 4 + port];
    if (ctl & 0x08) {  // numbers from the connection, nudged by the record's own
      Store32(tcp.data() + 4, side.client_next + static_cast<uint32_t>(static_cast<int8_t>(tcp[4])));
      Store32(tcp.data() + 8, side.server_next - static_cast<uint32_t>(tcp[8] & 0x0f));
    }
    const uint32_t dst = (ctl & 0x70) == 0x70 ? 0x7f000001 : (ctl & 0x70) == 0x60 ? 0xc6336405 : kDst;
    std::vector<uint8_t> packet(20 + tcp.size());
    IPv4Fields ip{.src = kClients[peer], .dst = dst, .protocol = 6, .ttl = 64, .tos = 0, .id = 0,
                  .dont_fragment = true};
    Check(WriteIPv4Header(packet, ip, static_cast<uint16_t>(packet.size())) == 20);
    std::copy(tcp.begin(), tcp.end(), packet.begin() + 20);
    if (auto s = parseTCPPacket(packet)) {
      const uint32_t seq = Load32(tcp.data() + 4);
      const uint32_t consumed = static_cast<uint32_t>(s->payload.size()) + ((s->flags & 0x03) ? 1 : 0);
      if (s->flags & 0x02) side.client_next = seq + 1;
      else if (seq == side.client_next) side.client_next += consumed;
    }
    w.exit.handleExitNodePacketFromPeer(*w.plane, packet, kPeers[peer]);
    // A dial completes on the exit's thread; other answers are sent before the call returns.
    if (tcp[13] & 0x02) w.exit.Sync();
    Observe(w);
  }
  // Every connection of this input ends.
  for (int peer = 0; peer < 2; ++peer) {
    for (int port = 0; port < 4; ++port) {
      for (uint32_t dst : {kDst, 0xc6336405u}) {
        std::vector<uint8_t> packet = TcpPacket(
            TcpOut().From(kClients[peer], static_cast<uint16_t>(1000 + port)).To(dst, kDstPort).Flags(kTCPRst));
        w.exit.handleExitNodePacketFromPeer(*w.plane, packet, kPeers[peer]);
      }
    }
  }
  w.exit.Sync();
  Observe(w);
  Check(w.exit.TCPConnCount() == 0 && w.exit.TCPDialCount() == 0);
  w.sides.clear();
  w.plane->Clear();  // nothing kept from one input to the next
  w.seen = 0;
  return 0;
}
