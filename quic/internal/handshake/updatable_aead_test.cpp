/*
 * Checks how two 1-RTT AEAD endpoints roll, confirm, refuse and drop keys as packets pass between
 * them. Each test builds a Link, whose client and server share one random secret per direction,
 * and moves packets through Seal and Open or the one-call shortcuts over them. Time is an argument
 * of Open, so key expiry is tested by passing later instants instead of sleeping. Results are read
 * from the returned status, the captured log and the tracer events. Packets the client would not
 * produce are sealed by hand with keys derived in the test.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "util/testing/log_capture.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;
using protocol::KeyPhaseBit;
using vantle::util::MonoTime;

std::vector<uint8_t> RandomSecret(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Tests search the captured log for debug lines, so both endpoints must log at this level.
utils::Logger DebugLogger() {
  utils::Logger l;
  l.SetLogLevel(utils::LogLevel::Debug);
  return l;
}

// A client and a server 1-RTT AEAD wired back to back, with a recording tracer on the
// server. The RTT statistics have no sample, so 3 PTO is 600 ms.
struct Link {
  explicit Link(uint16_t suiteID = kTLSAES128GCMSHA256, protocol::Version v = protocol::Version1)
      : suite(getCipherSuite(suiteID)),
        tracer(std::make_shared<logging::ConnectionTracer>()),
        client(&rtt, nullptr, DebugLogger(), v),
        server(&rtt, tracer, DebugLogger(), v),
        c2s(RandomSecret(suite.HashLen())),
        s2c(RandomSecret(suite.HashLen())) {
    // Both callbacks capture this, and the endpoints hold the address of rtt, so a Link has to
    // stay where it was constructed.
    tracer->UpdatedKey = [this](protocol::KeyPhase p, bool remote) { events.push_back(fmt::format("updated {} {}", p, remote)); };
    tracer->DroppedKey = [this](protocol::KeyPhase p) { events.push_back(fmt::format("dropped {}", p)); };
    // The secrets are crossed: c2s is the client's write and the server's read secret, s2c the
    // reverse. Installing one on the wrong side would make every Open fail.
    client.SetWriteKey(suite, c2s);
    client.SetReadKey(suite, s2c);
    server.SetReadKey(suite, c2s);
    server.SetWriteKey(suite, s2c);
    // QUIC forbids starting a key update before the handshake is confirmed, so both ends are
    // confirmed before a packet is sent.
    client.SetHandshakeConfirmed();
    server.SetHandshakeConfirmed();
  }

  struct Packet {
    protocol::PacketNumber pn;
    KeyPhaseBit kp;
    std::vector<uint8_t> bytes;
  };
  static Packet Seal(updatableAEAD& from, protocol::PacketNumber pn) {
    // KeyPhase() is evaluated before Seal, so kp is the phase this packet is sealed in. Packet 100
    // of the first test already reports One here.
    Packet p{pn, from.KeyPhase(), std::vector<uint8_t>(3 + kAEADOverhead)};
    // The last byte is the low byte of the packet number, which lets Open tell one packet's
    // plaintext from another's.
    const uint8_t msg[3] = {1, 2, static_cast<uint8_t>(pn)};
    from.Seal(p.bytes, msg, pn, kHeader);
    return p;
  }
  static vantle::util::Status Open(updatableAEAD& to, const Packet& p, MonoTime t) {
    std::vector<uint8_t> out(p.bytes.size());
    auto r = to.Open(out, p.bytes, t, p.pn, p.kp, kHeader);
    if (!r.ok()) return r.error();
    if ((*r)[2] != static_cast<uint8_t>(p.pn)) return vantle::util::Error::New("wrong plaintext");
    return {};
  }
  vantle::util::Status ClientToServer(protocol::PacketNumber pn, MonoTime t) { return Open(server, Seal(client, pn), t); }
  vantle::util::Status ServerToClient(protocol::PacketNumber pn, MonoTime t) { return Open(client, Seal(server, pn), t); }

  // Associated data for every packet, so both sides must pass the same bytes. It never reflects
  // the key phase, which is why Packet carries kp separately.
  static constexpr uint8_t kHeader[4] = {0x40, 0, 0, 1};
  vantle::util::ScopedLogCapture quiet;  // records the debug lines instead of printing them
  // Members are initialized in declaration order: suite comes before the secrets, which need its
  // hash length, and rtt and tracer before the endpoints that receive them.
  const cipherSuite& suite;
  utils::RTTStats rtt;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  updatableAEAD client, server;
  std::vector<uint8_t> c2s, s2c;
  std::vector<std::string> events;
};

// As yields null for an error of another kind, which counts as no match; code and message must
// both be equal.
bool IsTransportError(const vantle::util::Error& e, qerr::TransportErrorCode code, std::string_view msg) {
  auto* te = e.As<qerr::TransportError>();
  return te != nullptr && te->ErrorCode == code && te->ErrorMessage == msg;
}

TEST(KeyUpdate, RollsAfter100PacketsAndDropsTheOldKeyAfter3PTO) {
  Link l;
  auto& logs = l.quiet;
  const MonoTime t0 = std::chrono::steady_clock::now();
  std::vector<Link::Packet> late;
  // Packets 0 to 99 make up phase 0. Numbers 50 and 60 are held back, so the server opens 98 of
  // them before the update.
  for (int pn = 0; pn < 100; ++pn) {
    auto p = Link::Seal(l.client, pn);
    EXPECT_EQ(p.kp, KeyPhaseBit::Zero) << pn;  // the 100th packet is still in phase 0
    if (pn == 50 || pn == 60) {
      late.push_back(p);  // delivered after the update
      continue;
    }
    ASSERT_TRUE(Link::Open(l.server, p, t0).ok());
  }
  // The next packet starts phase 1; the server follows it.
  ASSERT_TRUE(l.ClientToServer(100, t0).ok());
  EXPECT_EQ(l.client.CurrentKeyPhase(), 1u);
  EXPECT_EQ(l.server.CurrentKeyPhase(), 1u);
  EXPECT_TRUE(logs.Find("Peer updated keys to 1"));
  // The 600 ms are three times the 200 ms default PTO. The key goes when a later Open carries a
  // time past that point, here t0 + 601 ms.
  EXPECT_TRUE(logs.Find("Starting key drop timer to drop key phase 0 (in 600ms)"));
  // Only the server has the tracer, so the single event is its own; true marks an update begun by
  // the peer.
  EXPECT_EQ(l.events, std::vector<std::string>{"updated 1 true"});

  // A reordered phase-0 packet still opens with the previous key within 3 PTO...
  ASSERT_TRUE(Link::Open(l.server, late[0], t0 + 100ms).ok());
  // ...and the server answers in phase 1, which confirms the update to the client.
  ASSERT_TRUE(l.ServerToClient(0, t0 + 100ms).ok());
  EXPECT_TRUE(logs.Find("Peer confirmed key update to phase 1"));

  // The first packet opened more than 3 PTO after the update drops the old key.
  ASSERT_TRUE(l.ClientToServer(101, t0 + 601ms).ok());
  EXPECT_TRUE(logs.Find("Dropping key phase 0"));
  EXPECT_EQ(l.events.back(), "dropped 0");
  // Packet 60 was sealed with the phase-0 key. It is reported as ErrKeysDropped, not as a failed
  // decryption.
  EXPECT_TRUE(vantle::util::Is(Link::Open(l.server, late[1], t0 + 602ms).error(), ErrKeysDropped));
}

TEST(KeyUpdate, LaterUpdatesWaitForTheAcknowledgementOfTheCurrentPhase) {
  Link l;
  const MonoTime t = std::chrono::steady_clock::now();
  for (int pn = 0; pn < 100; ++pn) ASSERT_TRUE(l.ClientToServer(pn, t).ok());
  // Phase 1: whatever the counters, no update without an ACK of a phase-1 packet.
  protocol::PacketNumber pn = 100;
  // Seals kKeyUpdateInterval + 5 packets in phase 1, more than the interval, so only the missing
  // acknowledgement can be holding the update back.
  for (; pn < 100 + static_cast<protocol::PacketNumber>(kKeyUpdateInterval) + 5; ++pn) {
    auto p = Link::Seal(l.client, pn);
    ASSERT_EQ(p.kp, KeyPhaseBit::One) << pn;
    // One delivered packet is enough to move the server to phase 1; the others only advance the
    // client's count.
    if (pn == 100) {
      ASSERT_TRUE(Link::Open(l.server, p, t).ok());
    }
  }
  // The server's phase-1 packet has to arrive before the ACK. Without it, SetLargestAcked(100)
  // fails with the key update error tested below.
  ASSERT_TRUE(l.ServerToClient(0, t).ok());
  ASSERT_TRUE(l.client.SetLargestAcked(100).ok());
  // Phase 2 is even, so its bit is Zero again; the phase counter on the next line tells it from
  // phase 0.
  EXPECT_EQ(Link::Seal(l.client, pn).kp, KeyPhaseBit::Zero);
  EXPECT_EQ(l.client.CurrentKeyPhase(), 2u);
}

TEST(KeyUpdate, KeyUpdateErrors) {
  const MonoTime t = std::chrono::steady_clock::now();
  {
    // The client moved to phase 1 and the server acknowledges a phase-1 packet
    // without having sent one itself.
    Link l;
    for (int pn = 0; pn < 100; ++pn) ASSERT_TRUE(l.ClientToServer(pn, t).ok());
    // Packet 100 is sealed but not delivered, so the server stays in phase 0 and the client has
    // seen nothing in phase 1.
    ASSERT_EQ(Link::Seal(l.client, 100).kp, KeyPhaseBit::One);
    auto err = l.client.SetLargestAcked(100).error();
    EXPECT_TRUE(IsTransportError(err, qerr::TransportErrorCode::KeyUpdateError,
                                 "received ACK for key phase 1, but peer didn't update keys"));
    EXPECT_TRUE(l.client.SetLargestAcked(99).ok());  // an ACK of phase 0 is fine
  }
  {
    // In phase 1 the peer updates again before the server sent any phase-1 packet.
    Link l;
    for (int pn = 0; pn < 101; ++pn) ASSERT_TRUE(l.ClientToServer(pn, t).ok());
    ASSERT_EQ(l.server.CurrentKeyPhase(), 1u);
    // Each phase's secret is derived from the one before, so two steps from c2s give phase 2. The
    // client cannot supply this packet, as it would not update again without an ACK.
    auto s1 = hkdfExpandLabel(l.suite.Hash(), l.c2s, {}, "quic ku", l.suite.HashLen());
    auto s2 = hkdfExpandLabel(l.suite.Hash(), s1, {}, "quic ku", l.suite.HashLen());
    xorNonceAEAD phase2 = createAEAD(l.suite, s2, protocol::Version1);
    // Number 101 follows packet 100, which began phase 1, so the Zero bit here means phase 2 and
    // not a late phase-0 packet.
    Link::Packet p{101, KeyPhaseBit::Zero, std::vector<uint8_t>(3 + kAEADOverhead)};
    const uint8_t msg[3] = {1, 2, 101};
    std::array<uint8_t, 8> nonce;
    PutPacketNumberNonce(nonce, 101);
    phase2.Seal(p.bytes.data(), msg, nonce, Link::kHeader);
    EXPECT_TRUE(IsTransportError(Link::Open(l.server, p, t).error(), qerr::TransportErrorCode::KeyUpdateError,
                                 "keys updated too quickly"));
  }
}

TEST(KeyUpdate, FailedDecryptionLimitClosesTheConnection) {
  for (uint16_t suite : {kTLSAES128GCMSHA256, kTLSChaCha20Poly1305SHA256}) {
    Link l(suite);
    // With a limit of 3, the first two failures are ordinary errors and the third is fatal.
    // Opening the same damaged packet again counts each time.
    l.server.SetInvalidPacketLimitForTesting(3);
    const MonoTime t = std::chrono::steady_clock::now();
    auto p = Link::Seal(l.client, 7);
    p.bytes[0] ^= 0xff;
    EXPECT_EQ(Link::Open(l.server, p, t).error(), ErrDecryptionFailed);
    EXPECT_EQ(Link::Open(l.server, p, t).error(), ErrDecryptionFailed);
    auto err = Link::Open(l.server, p, t).error();
    EXPECT_TRUE(IsTransportError(err, qerr::TransportErrorCode::AEADLimitReached, "")) << err.Message();
  }
  // The loop runs with a lowered limit, so the real limits are pinned here at compile time.
  static_assert(kChaChaInvalidPacketLimit == (uint64_t{1} << 36) && kAESGCMInvalidPacketLimit == (uint64_t{1} << 52));
}

TEST(KeyUpdate, NextSecretUsesTheVersionsLabel) {
  const MonoTime t = std::chrono::steady_clock::now();
  for (auto [v, label, other] : {std::tuple{protocol::Version1, "quic ku", "quicv2 ku"},
                                 std::tuple{protocol::Version2, "quicv2 ku", "quic ku"}}) {
    // Every label gets a fresh Link, because a packet that opens moves the server to phase 1.
    for (const char* used : {label, other}) {
      Link l(kTLSAES256GCMSHA384, v);
      auto next = hkdfExpandLabel(l.suite.Hash(), l.c2s, {}, used, l.suite.HashLen());
      xorNonceAEAD phase1 = createAEAD(l.suite, next, v);
      // The server is still in phase 0, so the One bit makes it try its own next key, which
      // matches only if both sides used the same label.
      Link::Packet p{5, KeyPhaseBit::One, std::vector<uint8_t>(3 + kAEADOverhead)};
      const uint8_t msg[3] = {1, 2, 5};
      std::array<uint8_t, 8> nonce;
      PutPacketNumberNonce(nonce, 5);
      phase1.Seal(p.bytes.data(), msg, nonce, Link::kHeader);
      // This compares pointers, not text; it works because used is a copy of either label or
      // other.
      EXPECT_EQ(Link::Open(l.server, p, t).ok(), used == label) << v.String() << " " << used;
    }
  }
}

}  // namespace
}  // namespace quic::handshake
