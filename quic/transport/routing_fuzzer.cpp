// Fuzzes the routing of datagrams by a listening Transport. A server Transport (TLS
// set up, no address validation, so that Initials create connections) and a client
// Transport on the loopback hold one established connection with a stream echo. Each
// input is cut into up to kMaxDatagrams datagrams that a plain UDP socket sends to the
// server's socket, so its read thread routes them the way it routes anything off the
// wire: non-QUIC datagrams, junk, headers addressed to the established connection's
// IDs, junk Initials big enough to create connections, and Initials sealed with the
// real Initial keys whose payload is the fuzz input (so the new connection parses it
// as frames, CRYPTO data reaching TLS).
//
// An input ends once the read thread has routed all of its datagrams: the last one
// is a marker that the read thread hands to ReadNonQUICPacket, which keeps the order
// of the socket. Inputs take turns among kInjectors sockets on distinct loopback
// addresses, so that one address's share of half-open handshakes does not turn most
// fuzz Initials into Retries. The connections that inputs create are not closed by the
// fuzzer: they end on the short handshake time-out, the cap on half-open handshakes bounds
// how many live at once, and the closed ones leave the routing table after its
// retirement time. Every kCheckEvery inputs (or kCheckPeriod) the established
// connection must still echo. A crash, a sanitizer report, a leak, a marker that
// never arrives or an echo that fails is a find.
//
// When libFuzzer ends the run it calls exit(). Before the static destructors run, an
// exit handler closes the connection, the echo server and both Transports, then drains
// and stops the shared executor, so that no connection job (TLS, timers, routing) runs
// while the process and its libraries tear down; a shutdown that does not finish is a
// find too.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "quic/connection/testing/connection_testing.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/wire/header.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "quic/transport/transport_impl.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kServerConnIDLen = 8;
constexpr size_t kMaxDatagrams = 16;  // with the marker, fewer than the 32 kept non-QUIC datagrams
constexpr uint64_t kCheckEvery = 2000;
constexpr auto kCheckPeriod = 2s;
constexpr auto kMarkerWait = 5s;
constexpr size_t kMaxDatagramSize = 1500;  // the read thread cuts what exceeds 1452
constexpr auto kShutdownWait = 20s;
// Senders of the inputs: with the server's 8 half-open handshakes per address, room
// for the server's 256 in all.
constexpr size_t kInjectors = 32;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "routing fuzzer: %s\n", what);
  std::abort();
}

// Issues random IDs and remembers those made while recording is on: the IDs of the
// established connection.
class recordingGenerator final : public protocol::ConnectionIDGenerator {
 public:
  vantle::util::Result<protocol::ConnectionID> GenerateConnectionID() override {
    auto id = inner_.GenerateConnectionID();
    if (id.ok() && recording_.load()) {
      std::lock_guard l(mu_);
      ids_.push_back(*id);
    }
    return id;
  }
  int ConnectionIDLen() const override { return kServerConnIDLen; }
  std::vector<protocol::ConnectionID> Stop() {
    recording_ = false;
    std::lock_guard l(mu_);
    return ids_;
  }

 private:
  protocol::DefaultConnectionIDGenerator inner_{kServerConnIDLen};
  std::atomic<bool> recording_{true};
  std::mutex mu_;
  std::vector<protocol::ConnectionID> ids_;
};

// Reads the input front to back; past its end every read yields zeros.
class reader {
 public:
  explicit reader(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, in_.size() - std::min(pos_, in_.size()));
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

void appendID(std::vector<uint8_t>& b, const protocol::ConnectionID& id) {
  b.push_back(static_cast<uint8_t>(id.Len()));
  b.insert(b.end(), id.Bytes().begin(), id.Bytes().end());
}

// A connection ID of 0..20 bytes taken from the input.
protocol::ConnectionID idFrom(reader& r, size_t len) {
  std::vector<uint8_t> b(std::min<size_t>(len, 20), 0);
  auto s = r.take(b.size());
  std::copy(s.begin(), s.end(), b.begin());
  return protocol::ParseConnectionID(b);
}

// A client Initial sealed with the Initial keys of dest whose payload is `frames`,
// padded with PADDING frames to padTo bytes.
std::vector<uint8_t> sealedInitial(protocol::Version v, const protocol::ConnectionID& dest,
                                   const protocol::ConnectionID& src, std::span<const uint8_t> token,
                                   protocol::PacketNumber pn, std::span<const uint8_t> frames, size_t padTo) {
  auto aead = handshake::NewInitialAEAD(dest, protocol::Perspective::Client, v);
  wire::ExtendedHeader h;
  h.Type = protocol::PacketType::Initial;
  h.Version = v;
  h.DestConnectionID = dest;
  h.SrcConnectionID = src;
  h.Token.assign(token.begin(), token.end());
  h.PacketNumber = pn;
  h.PacketNumberLen = 4;
  const size_t hdrLen = static_cast<size_t>(h.GetLength(v));
  const size_t overhead = aead.Sealer->Overhead();
  // At least 4 bytes of payload: the header protection sample starts 4 bytes after the
  // packet number.
  size_t payloadLen = std::max<size_t>(frames.size(), 4);
  if (hdrLen + payloadLen + overhead < padTo) payloadLen = padTo - hdrLen - overhead;
  h.Length = static_cast<protocol::ByteCount>(4 + payloadLen + overhead);
  std::vector<uint8_t> b;
  if (!h.Append(b, v).ok()) return {};
  const size_t start = b.size();
  b.insert(b.end(), frames.begin(), frames.end());
  b.resize(start + payloadLen + overhead, 0);
  std::span<uint8_t> all(b);
  aead.Sealer->Seal(all.subspan(start), all.subspan(start, payloadLen), pn, all.first(start));
  aead.Sealer->EncryptHeader(all.subspan(start, 16), &b[0], all.subspan(start - 4, 4));
  return b;
}

class harness {
 public:
  harness() {
    auto loop = *parseAddr("127.0.0.1:0");
    server_.Conn = *packetSocket::ListenUDP(loop);
    server_.ConnectionIDLength = kServerConnIDLen;
    server_.ConnectionIDGenerator = generator_;
    StatelessResetKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    server_.StatelessResetKey = key;
    Config sc;
    // Connections made by fuzz Initials never finish their handshake: they end soon.
    sc.HandshakeIdleTimeout = 1s;
    sc.EnableDatagrams = true;
    auto l = server_.Listen(ServerTLS(), &sc);
    if (!l.ok()) Fail("listen failed");
    echo_ = std::make_unique<echoServer>(*l);

    client_.Conn = *packetSocket::ListenUDP(loop);
    Config cc;
    cc.KeepAlivePeriod = 1s;
    cc.HandshakeIdleTimeout = 5s;
    cc.EnableDatagrams = true;
    auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
    auto c = client_.Dial(ctx, server_.Conn->LocalAddr(), ClientTLS(), &cc);
    if (!c.ok()) Fail("dial failed");
    conn_ = *c;
    if (RoundTrip(*conn_, "hello") != "hello") Fail("no echo after the handshake");
    auto map = server_.implForTesting()->handlerMapForTesting();
    for (const auto& id : generator_->Stop()) {
      if (map->Get(id)) estIDs_.push_back(id);
    }
    if (estIDs_.empty()) Fail("the established connection has no routed ID");

    for (size_t i = 0; i < kInjectors; ++i) {
      const uint8_t ip[4] = {127, 0, 2, static_cast<uint8_t>(i + 1)};
      const auto from = makeAddr(ip, 0);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), addrLen(from)) != 0) {
        Fail("no injector socket");
      }
      const int buf = 4 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      injectors_.push_back(fd);
    }
    to_ = server_.Conn->LocalAddr();
    // Non-QUIC datagrams are kept for the reader only from its first call on.
    std::vector<uint8_t> none(1);
    (void)server_.ReadNonQUICPacket(vantle::util::WithTimeout(nullptr, 0ms).first, none);
    lastCheck_ = std::chrono::steady_clock::now();
  }

  // Ends everything the harness started; the process is about to exit.
  void Shutdown() {
    echo_.reset();  // closes the listener and the accepted connection, joins its threads
    (void)conn_->CloseWithError(0, "");
    if (!client_.Close().ok() || !server_.Close().ok()) Fail("closing a Transport failed");
    for (int fd : injectors_) ::close(fd);
    // The Transports' connections end in jobs on the shared executor: they run now.
    if (!StopSharedExecutor(kShutdownWait)) Fail("the shared executor did not drain at exit");
  }

  void Run(std::span<const uint8_t> in) {
    reader r(in);
    injector_ = injectors_[inputs_ % injectors_.size()];
    for (size_t n = 0; n < kMaxDatagrams && !r.done(); ++n) send(datagram(r));
    sync();
    ++inputs_;
    if (inputs_ % kCheckEvery == 0 || std::chrono::steady_clock::now() - lastCheck_ > kCheckPeriod) {
      if (RoundTrip(*conn_, "still there?") != "still there?") Fail("the established connection stopped echoing");
      lastCheck_ = std::chrono::steady_clock::now();
    }
  }

 private:
  std::vector<uint8_t> datagram(reader& r) {
    const uint8_t mode = r.byte();
    size_t len = r.byte();
    if (mode & 0x80) len = (len << 3) | (r.byte() & 7);  // up to 2047
    len = std::min(len, kMaxDatagramSize);
    const auto& est = estIDs_[(mode >> 3) % estIDs_.size()];
    std::vector<uint8_t> b;
    switch (mode & 7) {
      case 0:  // raw bytes
      default: {
        auto s = r.take(len);
        b.assign(s.begin(), s.end());
        break;
      }
      case 1: {  // short header to the established connection
        b.push_back(static_cast<uint8_t>(0x40 | (r.byte() & 0x3f)));
        b.insert(b.end(), est.Bytes().begin(), est.Bytes().end());
        auto s = r.take(len);
        b.insert(b.end(), s.begin(), s.end());
        break;
      }
      case 2: {  // long header to the established connection, any type and version
        b.push_back(static_cast<uint8_t>(0x80 | r.byte()));
        const uint8_t v = r.byte();
        const uint32_t version = v < 0x80 ? protocol::Version1.value : v < 0xc0 ? protocol::Version2.value : v;
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(version >> shift));
        appendID(b, est);
        appendID(b, idFrom(r, r.byte() % 21));
        auto s = r.take(len);
        b.insert(b.end(), s.begin(), s.end());
        break;
      }
      case 3: {  // a junk long-header packet, padded to the size of an Initial
        b.push_back(static_cast<uint8_t>(0xc0 | (r.byte() & 0x3f)));
        const uint32_t version = (r.byte() & 1) ? protocol::Version2.value : protocol::Version1.value;
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(version >> shift));
        appendID(b, idFrom(r, 8 + r.byte() % 13));
        appendID(b, idFrom(r, r.byte() % 21));
        auto s = r.take(len);
        b.insert(b.end(), s.begin(), s.end());
        if (b.size() < protocol::kMinInitialPacketSize) b.resize(protocol::kMinInitialPacketSize, 0);
        break;
      }
      case 4:
      case 5: {  // an Initial sealed with real keys carrying the input as frames
        const uint8_t flags = r.byte();
        const auto dest = idFrom(r, 8 + (flags & 7));
        const auto src = idFrom(r, (flags >> 3) & 7);
        const protocol::Version v = (flags & 0x40) ? protocol::Version2 : protocol::Version1;
        const auto token = (flags & 0x80) ? r.take(r.byte() % 64) : std::span<const uint8_t>{};
        const protocol::PacketNumber pn = r.byte();
        b = sealedInitial(v, dest, src, token, pn, r.take(len), (mode & 7) == 4 ? protocol::kMinInitialPacketSize : 0);
        break;
      }
      case 6: {  // a stateless-reset-sized short header to an unknown ID
        auto s = r.take(std::min<size_t>(len, 64));
        b.push_back(0x40);
        b.insert(b.end(), s.begin(), s.end());
        break;
      }
    }
    if (b.size() > kMaxDatagramSize) b.resize(kMaxDatagramSize);
    return b;
  }

  void send(std::span<const uint8_t> b) {
    // A full send buffer may drop a datagram; routing it is what matters, not its arrival.
    (void)::sendto(injector_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), addrLen(to_));
  }

  // Waits until the read thread has routed everything sent so far.
  void sync() {
    uint8_t marker[16] = {0x00, 'm', 'a', 'r', 'k'};
    const uint64_t seq = ++seq_;
    std::memcpy(marker + 8, &seq, sizeof seq);
    send(marker);
    auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, kMarkerWait);
    std::vector<uint8_t> buf(kMaxDatagramSize);
    for (size_t i = 0; i <= kMaxDatagrams; ++i) {
      auto r = server_.ReadNonQUICPacket(ctx, buf);
      if (!r.ok()) Fail("the read thread did not route the marker in time");
      if (r->first == sizeof marker && std::memcmp(buf.data(), marker, sizeof marker) == 0) return;
    }
    Fail("more non-QUIC datagrams than sent");
  }

  std::shared_ptr<recordingGenerator> generator_ = std::make_shared<recordingGenerator>();
  Transport server_, client_;
  std::unique_ptr<echoServer> echo_;
  std::shared_ptr<Connection> conn_;
  std::vector<protocol::ConnectionID> estIDs_;
  std::vector<int> injectors_;
  int injector_ = -1;  // of this input
  sockaddr_storage to_{};
  uint64_t seq_ = 0;
  uint64_t inputs_ = 0;
  std::chrono::steady_clock::time_point lastCheck_;
};

harness* current = nullptr;

// Made on first use. Its exit handler is registered after everything the harness set
// up, so it runs before the destructors of that state.
harness& Harness() {
  if (!current) {
    current = new harness();
    std::atexit([] {
      current->Shutdown();
      delete current;
      current = nullptr;
    });
  }
  return *current;
}

}  // namespace
}  // namespace quic::testing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quic::testing::Harness().Run(std::span<const uint8_t>(data, size));
  return 0;
}
