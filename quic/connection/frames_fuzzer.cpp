// Fuzzes the frame handling of an established server connection. A client and a
// server connection complete a handshake over the loopback; then the client is
// stopped without a word and each input becomes the payload of a 1-RTT packet
// protected with the client's keys, handed to the server connection as if its socket
// had read it. So the whole receive path runs on live connection state: header
// protection, decryption, duplicate detection, frame parsing and every frame handler
// with its side effects (streams, flow control, ACK processing, connection IDs, path
// validation, datagrams, the replies it sends).
//
// Most mutated inputs end in bytes that do not parse as a frame, and a frame that does
// not parse closes the connection, which then costs a new handshake: so the packet
// carries the input's leading whole frames (as the connection's own parser reads
// them), and the whole input, unparsable tail included, only for one input in
// kWholeEvery (chosen by length, so that the choice is the input's own). An input
// without a whole frame at its start sends nothing, unless it is one of those.
//
// Each input waits (bounded) until the server has handled its packet or closed. A
// connection that an input closed (a protocol violation, a CONNECTION_CLOSE frame),
// or that no longer opens the packets (a key update it started itself), is replaced
// by a new pair; so is a pair after kInputsPerPair inputs, so that the state an input
// meets stays bounded. About a third of the inputs still close the connection, so
// pairs are built kBatch at a time, their handshakes overlapping, and the spares wait
// for the next inputs that need one. A crash, a sanitizer report, a leak or a wait
// that runs out is a find.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "quic/connection/loopback_harness.h"
#include "quic/connection/testing/connection_testing.h"
#include "quic/internal/wire/frame_parser.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kInputsPerPair = 20000;
constexpr size_t kWholeEvery = 32;
constexpr size_t kBatch = 8;
constexpr protocol::PacketNumberLen kPacketNumberLen = 4;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "connection frames fuzzer: %s\n", what);
  std::abort();
}

// What the server connection did with the packets handed to it.
class ServerProbe {
 public:
  enum class Outcome { Handled, Closed, Undecryptable, TimedOut };

  std::shared_ptr<logging::ConnectionTracer> Tracer(const std::shared_ptr<ServerProbe>& self) {
    auto t = std::make_shared<logging::ConnectionTracer>();
    t->ReceivedShortHeaderPacket = [self](const logging::ShortHeader& h, protocol::ByteCount, protocol::ECN,
                                          const logging::Frames&) {
      std::lock_guard l(self->mu_);
      self->largest_ = std::max(self->largest_, h.PacketNumber);
      self->cv_.notify_all();
    };
    // Late handshake packets of the client may be dropped too: only 1-RTT ones count.
    t->DroppedPacket = [self](logging::PacketType type, protocol::PacketNumber, protocol::ByteCount,
                              logging::PacketDropReason r) {
      if (type != logging::PacketType::OneRTT || (r != logging::PacketDropReason::PayloadDecryptError &&
                                                  r != logging::PacketDropReason::KeyUnavailable)) {
        return;
      }
      std::lock_guard l(self->mu_);
      self->undecryptable_ = true;
      self->cv_.notify_all();
    };
    t->Close = [self] {
      std::lock_guard l(self->mu_);
      self->closed_ = true;
      self->cv_.notify_all();
    };
    return t;
  }

  // Waits until the 1-RTT packet pn was handled, a 1-RTT packet could not be opened
  // (the keys no longer match), or the connection closed.
  Outcome Wait(protocol::PacketNumber pn, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return largest_ >= pn || undecryptable_ || closed_; })) {
      return Outcome::TimedOut;
    }
    if (closed_) return Outcome::Closed;
    return largest_ >= pn ? Outcome::Handled : Outcome::Undecryptable;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  protocol::PacketNumber largest_ = -1;
  bool undecryptable_ = false;
  bool closed_ = false;
};

// The client's original destination ID (which names the pair on both sides), and the
// destination ID and largest packet number of its 1-RTT packets.
class ClientProbe {
 public:
  std::shared_ptr<logging::ConnectionTracer> Tracer(const std::shared_ptr<ClientProbe>& self,
                                                    const protocol::ConnectionID& origDest) {
    {
      std::lock_guard l(mu_);
      origDest_ = origDest;
    }
    auto t = std::make_shared<logging::ConnectionTracer>();
    t->SentShortHeaderPacket = [self](const logging::ShortHeader& h, protocol::ByteCount, protocol::ECN,
                                      const wire::AckFrame*, const logging::Frames&) {
      std::lock_guard l(self->mu_);
      self->dest_ = h.DestConnectionID;
      self->largest_ = std::max(self->largest_, h.PacketNumber);
    };
    return t;
  }
  protocol::ConnectionID OrigDest() {
    std::lock_guard l(mu_);
    return origDest_;
  }
  std::pair<protocol::ConnectionID, protocol::PacketNumber> Last() {
    std::lock_guard l(mu_);
    return {dest_, largest_};
  }

 private:
  std::mutex mu_;
  protocol::ConnectionID origDest_, dest_;
  protocol::PacketNumber largest_ = -1;
};

// A connection the server built, with its probe and the client's original destination ID.
struct ServerSide {
  Conn conn;
  std::shared_ptr<ServerProbe> probe;
  protocol::ConnectionID origDest;
};

// The server's connections, in arrival order.
class Accepted {
 public:
  void Add(ServerSide c) {
    std::lock_guard l(mu_);
    conns_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::optional<ServerSide> Next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return !conns_.empty(); })) return std::nullopt;
    ServerSide c = std::move(conns_.front());
    conns_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServerSide> conns_;
};

Config BaseConfig() {
  Config c;
  c.EnableDatagrams = true;
  c.MaxIdleTimeout = 10min;  // inputs may come slowly (libFuzzer's own work between them)
  return c;
}

// An established server connection and what it takes to forge its peer's packets.
struct Pair {
  Conn client, server;
  std::shared_ptr<ClientProbe> clientProbe;
  std::shared_ptr<ServerProbe> probe;
  handshake::ShortHeaderSealer* sealer = nullptr;
  protocol::ConnectionID dest;
  protocol::PacketNumber nextPN = 0;
  sockaddr_storage clientAddr{};
  uint64_t inputs = 0;
};

class Fixture {
 public:
  Fixture()
      : server_(false, ServerConfig(),
                [this](Conn c) {
                  // The tracer of this connection was made just before, on the same thread.
                  std::lock_guard l(mu_);
                  accepted_.Add(ServerSide{std::move(c), std::move(lastServerProbe_), lastServerOrigDest_});
                }),
        client_(false) {}

  // Builds the first pairs (outside the fuzzing loop, so their coverage is no input's).
  void Start() { pair_ = TakeSpare(); }

  // The input goes to the server in a packet of its own, followed by a packet of
  // padding: the packets are handled in order, so once the second was handled the
  // input's packet was handled without closing the connection.
  void Run(std::span<const uint8_t> input) {
    Pair& p = *pair_;
    ++inputs_;
    auto payload = input.first(std::min(input.size(), MaxPayload(p)));
    const size_t whole = WholeFrames(payload);
    if (whole < payload.size()) {
      if (input.size() % kWholeEvery == kWholeEvery - 1) {
        ++unparsableSent_;
      } else {
        payload = payload.first(whole);
        if (payload.empty()) return;
      }
    }
    Deliver(p, Seal(p, payload));
    const protocol::PacketNumber sentinel = p.nextPN;
    const uint8_t padding[] = {0};
    Deliver(p, Seal(p, padding));
    switch (p.probe->Wait(sentinel, 10s)) {
      case ServerProbe::Outcome::TimedOut:
        Fail("the server connection neither handled a packet nor closed in 10 s");
      case ServerProbe::Outcome::Closed:
        if (!p.server.ended->Wait(10s)) Fail("a closed server connection did not finish in 10 s");
        ++closedByInput_;
        break;
      case ServerProbe::Outcome::Handled:
        if (++p.inputs < kInputsPerPair) return;
        Close(p.server);
        break;
      case ServerProbe::Outcome::Undecryptable:
        Close(p.server);
        break;
    }
    // A new batch is built in the run of the input that needed it, so that its coverage
    // belongs to that input.
    pair_.reset();
    pair_ = TakeSpare();
  }

  // Ends every pair, so that no connection of the fuzzer runs while the process exits.
  void Shutdown() {
    if (pair_) Close(pair_->server);
    pair_.reset();
    for (auto& p : spares_) Close(p->server);
    spares_.clear();
  }

  void PrintStats() const {
    std::fprintf(stderr,
                 "connection frames fuzzer: %llu inputs, %llu sent with an unparsable tail, %llu closed the "
                 "connection, %llu pairs built\n",
                 static_cast<unsigned long long>(inputs_), static_cast<unsigned long long>(unparsableSent_),
                 static_cast<unsigned long long>(closedByInput_), static_cast<unsigned long long>(pairsBuilt_));
  }

 private:
  Config ServerConfig() {
    Config c = BaseConfig();
    c.Tracer = [this](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID& id) {
      auto probe = std::make_shared<ServerProbe>();
      std::lock_guard l(mu_);
      lastServerProbe_ = probe;
      lastServerOrigDest_ = id;
      return probe->Tracer(probe);
    };
    return c;
  }

  // A spare pair, after building a batch when none is left; a few tries.
  std::unique_ptr<Pair> TakeSpare() {
    for (int attempt = 0; attempt < 3 && spares_.empty(); ++attempt) {
      for (auto& p : TryEstablish(kBatch)) spares_.push_back(std::move(p));
    }
    if (spares_.empty()) Fail("could not establish a connection in 3 attempts");
    auto p = std::move(spares_.front());
    spares_.pop_front();
    return p;
  }

  // Up to n new pairs, their handshakes run side by side; each with its client
  // stopped and its keys taken over. Pairs that did not come up are dropped.
  std::vector<std::unique_ptr<Pair>> TryEstablish(size_t n) {
    // Server connections of an abandoned attempt that arrived late.
    while (auto stale = accepted_.Next(std::chrono::steady_clock::now())) Close(stale->conn);
    std::vector<std::unique_ptr<Pair>> pending;
    for (size_t i = 0; i < n; ++i) {
      auto p = std::make_unique<Pair>();
      p->clientProbe = std::make_shared<ClientProbe>();
      Config cc = BaseConfig();
      cc.Tracer = [probe = p->clientProbe](const vantle::util::ContextPtr&, protocol::Perspective,
                                           const protocol::ConnectionID& id) { return probe->Tracer(probe, id); };
      p->client = client_.Dial(server_.Ep().Addr(), cc);
      pending.push_back(std::move(p));
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (size_t matched = 0; matched < n;) {
      auto s = accepted_.Next(deadline);
      if (!s) break;
      auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
        return !p->server.conn && p->clientProbe->OrigDest() == s->origDest;
      });
      if (it == pending.end() || !s->probe) {
        Close(s->conn);
        continue;
      }
      (*it)->server = std::move(s->conn);
      (*it)->probe = std::move(s->probe);
      ++matched;
    }
    // Each step runs for every pair before the next starts, so that the waits overlap.
    auto keep = [&](auto&& ok) {
      std::vector<std::unique_ptr<Pair>> kept;
      for (auto& p : pending) {
        if (p->server.conn && ok(*p)) {
          kept.push_back(std::move(p));
        } else {
          Abandon(*p);
        }
      }
      pending = std::move(kept);
    };
    deadline = std::chrono::steady_clock::now() + 5s;
    keep([&](Pair& p) {
      return p.client.conn->HandshakeComplete()->Wait(deadline) && p.server.conn->HandshakeComplete()->Wait(deadline);
    });
    // A datagram goes out at once in a 1-RTT packet (an ACK would wait for the ACK
    // delay). Once the server opened it, the client sends nothing more and its keys
    // are the fuzzer's.
    const uint8_t hello[] = {1};
    keep([&](Pair& p) { return p.client.conn->SendDatagram(hello).ok(); });
    keep([&](Pair& p) { return p.probe->Wait(0, 5s) == ServerProbe::Outcome::Handled; });
    for (auto& p : pending) p->client.conn->destroy(vantle::util::Error::New("the fuzzer takes over"));
    for (auto& p : pending) {
      if (!p->client.ended->Wait(10s)) Fail("a destroyed client connection did not finish in 10 s");
      auto sealer = OneRTTSealerForTesting(*p->client.conn);
      if (!sealer) Fail("the client has no 1-RTT sealer");
      p->sealer = *sealer;
      auto [dest, largest] = p->clientProbe->Last();
      if (largest < 0) Fail("the client sent no 1-RTT packet");
      p->dest = dest;
      p->nextPN = largest + 1;
      p->clientAddr = client_.Ep().Addr();
    }
    pairsBuilt_ += pending.size();
    return pending;
  }

  static void Abandon(Pair& p) {
    p.client.conn->destroy(vantle::util::Error::New("abandoned"));
    (void)p.client.ended->Wait(10s);
    if (p.server.conn) {
      (void)p.server.conn->CloseWithError(0, "");
      (void)p.server.ended->Wait(10s);
    }
  }

  static void Close(Conn& server) {
    (void)server.conn->CloseWithError(0, "");
    if (!server.ended->Wait(10s)) Fail("a closed server connection did not finish in 10 s");
  }

  static void Deliver(Pair& p, const std::vector<uint8_t>& packet) {
    auto buf = getPacketBuffer();
    if (!buf.SetLen(packet.size())) Fail("packet larger than a buffer");
    std::memcpy(buf.Data(), packet.data(), packet.size());
    receivedPacket rp;
    rp.buffer = std::move(buf);
    rp.data = rp.buffer.Bytes();
    rp.remoteAddr = p.clientAddr;
    rp.rcvTime = std::chrono::steady_clock::now();
    rp.ecn = protocol::ECN::NotECT;
    p.server.conn->handlePacket(std::move(rp));
  }

  // The largest payload of a 1-RTT packet of the client that fits a datagram.
  static size_t MaxPayload(const Pair& p) {
    return kPacketBufferSize - static_cast<size_t>(wire::ShortHeaderLen(p.dest, kPacketNumberLen)) -
           p.sealer->Overhead();
  }

  // The length of the whole frames at the start of payload, read as the server
  // connection reads them (DATAGRAM frames on, the client's ACK delay exponent).
  static size_t WholeFrames(std::span<const uint8_t> payload) {
    wire::FrameParser parser(true);
    parser.SetAckDelayExponent(protocol::kAckDelayExponent);
    size_t n = 0;
    while (n < payload.size()) {
      wire::Frame f;
      auto used = parser.ParseNext(payload.subspan(n), protocol::EncryptionLevel::OneRTT, protocol::Version1, f);
      if (!used.ok()) break;
      if (std::holds_alternative<std::monostate>(f)) return payload.size();  // only PADDING left
      n += *used;
    }
    return n;
  }

  // A 1-RTT packet of the client with the given payload (cut to what fits a datagram).
  static std::vector<uint8_t> Seal(Pair& p, std::span<const uint8_t> payload) {
    const size_t hdrLen = static_cast<size_t>(wire::ShortHeaderLen(p.dest, kPacketNumberLen));
    const size_t overhead = p.sealer->Overhead();
    payload = payload.first(std::min(payload.size(), MaxPayload(p)));
    const protocol::PacketNumber pn = p.nextPN++;
    std::vector<uint8_t> b;
    b.reserve(hdrLen + payload.size() + overhead);
    if (!wire::AppendShortHeader(b, p.dest, pn, kPacketNumberLen, p.sealer->KeyPhase()).ok()) {
      Fail("could not write a short header");
    }
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(hdrLen + payload.size() + overhead);
    std::span<uint8_t> all(b);
    p.sealer->Seal(all.subspan(hdrLen), all.subspan(hdrLen, payload.size()), pn, all.first(hdrLen));
    const size_t pnOffset = hdrLen - kPacketNumberLen;
    p.sealer->EncryptHeader(all.subspan(pnOffset + 4, handshake::kHeaderProtectionSampleLen), &b[0],
                            all.subspan(pnOffset, kPacketNumberLen));
    return b;
  }

  std::mutex mu_;
  std::shared_ptr<ServerProbe> lastServerProbe_;  // guarded by mu_
  protocol::ConnectionID lastServerOrigDest_;     // guarded by mu_
  Accepted accepted_;
  Server server_;
  Client client_;
  std::unique_ptr<Pair> pair_;
  std::deque<std::unique_ptr<Pair>> spares_;
  uint64_t inputs_ = 0, unparsableSent_ = 0, closedByInput_ = 0, pairsBuilt_ = 0;
};

Fixture* fixture = nullptr;

}  // namespace
}  // namespace quic::testing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quic::testing::fixture = new quic::testing::Fixture();
  quic::testing::fixture->Start();
  // libFuzzer ends a run with exit(). This runs before the statics made so far are
  // destroyed; what is left afterwards and not reachable is a leak.
  std::atexit([] {
    quic::testing::fixture->PrintStats();
    quic::testing::fixture->Shutdown();
    delete quic::testing::fixture;
    if (!quic::testing::StopSharedExecutor(std::chrono::seconds(20))) {
      quic::testing::Fail("the shared executor did not drain at exit");
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quic::testing::fixture->Run({data, size});
  return 0;
}
