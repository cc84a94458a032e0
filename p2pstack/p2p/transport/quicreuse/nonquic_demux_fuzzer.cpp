// Datagrams from anyone on a listening socket: those that are not QUIC (first byte
// with the two top bits clear) reach the shared packet reader unchanged, the others
// never do, and nothing the socket receives disturbs it.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "util/fd.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"
#include "quic/internal/handshake/test_tls.h"
#include "quic/sys/addr.h"

namespace {

using namespace p2p::quicreuse;

struct Fixture {
  Fixture() {
    cm = std::move(*ConnManager::New({}, {}));
    ln = *cm->ListenQUIC(*p2p::multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/0/quic-v1"),
                         quic::testing::LocalhostServerTLS("libp2p"), nullptr);
    pc = std::move(*cm->SharedNonQUICPacketConn("udp4", ln->Addr()));
    sender = vantle::util::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    to = ln->Addr();
    // The reader's queue exists from its first read on.
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now());
    uint8_t b[1];
    (void)pc->ReadFrom(b);
    (void)pc->SetReadDeadline(vantle::util::MonoTime{});
  }
  void Send(const uint8_t* p, size_t n) {
    if (::sendto(sender.get(), p, n, 0, reinterpret_cast<const sockaddr*>(&to), quic::addrLen(to)) < 0) abort();
  }
  std::unique_ptr<ConnManager> cm;
  std::shared_ptr<Listener> ln;
  std::unique_ptr<NonQUICPacketConn> pc;
  vantle::util::UniqueFd sender;
  sockaddr_storage to{};
  uint32_t seq = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0 || size > 1400) return 0;
  const bool quicLooking = (data[0] & 0xc0) != 0;
  f->Send(data, size);
  // A marker that is never QUIC tells where this input's datagrams end.
  uint8_t marker[5] = {0x00};
  const uint32_t seq = ++f->seq;
  std::memcpy(marker + 1, &seq, 4);
  f->Send(marker, sizeof marker);
  std::vector<uint8_t> buf(2048);
  bool sawInput = false;
  for (;;) {
    (void)f->pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto got = f->pc->ReadFrom(buf);
    if (!got) abort();  // the marker is lost or the reader broke
    if (got->first == sizeof marker && std::memcmp(buf.data(), marker, sizeof marker) == 0) break;
    if (quicLooking) abort();
    if (got->first != size || std::memcmp(buf.data(), data, size) != 0) abort();
    sawInput = true;
  }
  if (!quicLooking && !sawInput) abort();
  return 0;
}
