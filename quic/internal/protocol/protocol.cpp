/*
 * Implements the text forms, wire conversions and generators behind the shared protocol types.
 * Text functions return a fallback for unknown values, whereas conversions without a meaningful
 * result abort through Fatal. PacketNumberLengthForHeader and DecodePacketNumber are two ends of
 * one scheme: the sender picks a length from which the receiver can restore the full number.
 * Nearly everything is a pure function; the generators behind GetGreasedVersions are the mutable
 * state kept here, under their own mutex.
 */
#include "quic/internal/protocol/protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/tls_level.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/invariant.h"
#include "util/random.h"

namespace quic::protocol {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  s.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return s;
}

}  // namespace

std::string_view String(EncryptionLevel l) {
  switch (l) {
    case EncryptionLevel::Initial: return "Initial";
    case EncryptionLevel::Handshake: return "Handshake";
    case EncryptionLevel::ZeroRTT: return "0-RTT";
    case EncryptionLevel::OneRTT: return "1-RTT";
  }
  // Reached by a value cast from outside the enumerators, such as 0.
  return "unknown";
}

std::string_view String(KeyPhaseBit b) {
  switch (b) {
    case KeyPhaseBit::Zero: return "0";
    case KeyPhaseBit::One: return "1";
    default: return "undefined";
  }
}

std::string_view String(Perspective p) {
  switch (p) {
    case Perspective::Server: return "server";
    case Perspective::Client: return "client";
  }
  return "invalid perspective";
}

std::string String(PacketType t) {
  switch (t) {
    case PacketType::Initial: return "Initial";
    case PacketType::Retry: return "Retry";
    case PacketType::Handshake: return "Handshake";
    case PacketType::ZeroRTT: return "0-RTT Protected";
  }
  return fmt::format("unknown packet type: {}", static_cast<int>(t));
}

std::string String(ECN e) {
  switch (e) {
    case ECN::Unsupported: return "ECN unsupported";
    case ECN::NotECT: return "Not-ECT";
    case ECN::ECT1: return "ECT(1)";
    case ECN::ECT0: return "ECT(0)";
    case ECN::CE: return "CE";
  }
  return fmt::format("invalid ECN value: {}", static_cast<int>(e));
}

// Inverse of ParseECNHeaderBits for the four codepoints. ECT(1) is 0b01 and ECT(0) is 0b10, the
// opposite of what the digits suggest.
uint8_t ToHeaderBits(ECN e) {
  switch (e) {
    case ECN::NotECT: return 0b00;
    case ECN::ECT1: return 0b01;
    case ECN::ECT0: return 0b10;
    case ECN::CE: return 0b11;
    case ECN::Unsupported: Fatal("protocol", "ECN unsupported");
  }
  Fatal("protocol", String(e));
}

ECN ParseECNHeaderBits(uint8_t bits) {
  switch (bits & 0b11) {
    case 0b00: return ECN::NotECT;
    case 0b01: return ECN::ECT1;
    case 0b10: return ECN::ECT0;
    default: return ECN::CE;
  }
}

PacketNumberLen PacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked) {
  // A length is chosen only while the distance is under half its range, because the receiver
  // resolves numbers to within half a window. With nothing acknowledged (-1), packet 32766 has
  // distance 32767 and takes 2 bytes; packet 32767 has distance 32768 and takes 3.
  const PacketNumber u = pn - largestAcked;
  if (u < (PacketNumber{1} << 15)) return kPacketNumberLen2;
  if (u < (PacketNumber{1} << 23)) return kPacketNumberLen3;
  return kPacketNumberLen4;
}

PacketNumber DecodePacketNumber(PacketNumber truncated, PacketNumberLen length, PacketNumber largest) {
  const PacketNumber expected = largest + 1;
  const PacketNumber win = PacketNumber{1} << (8 * length);
  const PacketNumber hwin = win / 2;
  const PacketNumber mask = win - 1;
  // Puts the received low bits into the window of the expected number. truncated must be below
  // win, or its high bits would mix with those of expected.
  const PacketNumber candidate = (expected & ~mask) | truncated;
  // Too far behind, so the number belongs to the next window. With largest 254 and one byte
  // holding 2, expected is 255 and candidate 2, which becomes 258. The second condition keeps the
  // result below 2^62.
  if (candidate <= expected - hwin && candidate < (PacketNumber{1} << 62) - win) return candidate + win;
  // Too far ahead, so it belongs to the previous window. With largest 256 and one byte holding
  // 250, candidate 506 exceeds 257 + 128 and becomes 250. The second condition keeps the result
  // from going negative.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// ---- connection IDs ----

ConnectionID ParseConnectionID(std::span<const uint8_t> b) {
  if (b.size() > static_cast<size_t>(kMaxConnIDLen)) Fatal("protocol", "invalid conn id length");
  ConnectionID c;
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(c.b_.data(), b.data(), b.size());
  c.l_ = static_cast<uint8_t>(b.size());
  return c;
}

std::string ConnectionID::String() const {
  if (l_ == 0) return "(empty)";
  return Hex(Bytes());
}

std::string ArbitraryLenConnectionID::String() const {
  if (b_.empty()) return "(empty)";
  return Hex(b_);
}

vantle::util::Result<ConnectionID> GenerateConnectionID(int n) {
  if (n < 0 || n > kMaxConnIDLen) Fatal("protocol", "invalid conn id length");
  ConnectionID c;
  VTRY(vantle::util::RandomBytes(std::span<uint8_t>(c.b_.data(), static_cast<size_t>(n))));
  c.l_ = static_cast<uint8_t>(n);
  return c;
}

vantle::util::Result<ConnectionID> GenerateConnectionIDForInitial() {
  uint8_t r = 0;
  VTRY(vantle::util::RandomBytes(std::span<uint8_t>(&r, 1)));
  // A byte of 200 gives 200 % 13 = 5, hence 13 bytes.
  return GenerateConnectionID(kMinConnectionIDLenInitial + r % 13);
}

vantle::util::Result<ConnectionID> DefaultConnectionIDGenerator::GenerateConnectionID() {
  // The qualification is needed: inside this member the plain name would find the member itself,
  // which takes no argument.
  return protocol::GenerateConnectionID(ConnLen);
}

// ---- versions ----

namespace {
constexpr Version kSupported[] = {Version1, Version2};

struct Greaser {
  std::mutex mu;
  std::mt19937_64 position{1};  // fixed seed, like the process's shared generator
  std::mt19937_64 reserved{static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count())};
};
Greaser& TheGreaser() {
  // Built on first use; the language makes that initialization run once even with several threads
  // calling.
  static Greaser g;
  return g;
}
}  // namespace

std::string Version::String() const {
  switch (value) {
    case 0x00000001: return "v1";
    case 0x6b3343cf: return "v2";
    case 0xff00001d: return "draft-29";
    case 0xffffffff: return "unknown";
    default: break;
  }
  if (value >= 0x51303031 && value <= 0x51303439) {
    // The low hex digit gives the units and the scaled offset the tens. For 0x51303433 that is 3 +
    // 10 * 1027 / 256 = 3 + 40 = 43. The + 1 matters when the units are 0: 0x51303430 gives 10 *
    // 1024 / 256 = 40, where 1023 would round down to 39.
    const uint32_t n = value % 16 + static_cast<uint32_t>(10u * (value - 0x51303031u + 1u)) / 256u;
    return fmt::format("gQUIC {}", n);
  }
  return fmt::format("{:#x}", value);
}

std::span<const Version> SupportedVersions() { return kSupported; }

bool IsSupportedVersion(std::span<const Version> list, Version v) {
  for (Version x : list) {
    if (x == v) return true;
  }
  return false;
}

bool IsValidVersion(Version v) { return v == Version1 || IsSupportedVersion(kSupported, v); }

std::optional<Version> ChooseSupportedVersion(std::span<const Version> ours,
                                              std::span<const Version> theirs) {
  // The order of ours decides: {v1, v2} against {v2, v1} gives v1.
  for (Version v : ours) {
    if (IsSupportedVersion(theirs, v)) return v;
  }
  return std::nullopt;
}

std::vector<Version> GetGreasedVersions(std::span<const Version> list) {
  Greaser& g = TheGreaser();
  size_t p = 0;
  uint32_t x = 0;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    // The upper bound is inclusive, so the extra version can also land at the end; for an empty
    // list it is the only entry.
    p = std::uniform_int_distribution<size_t>(0, list.size())(g.position);
    x = static_cast<uint32_t>(g.reserved() >> 32);
  }
  std::vector<Version> out;
  out.reserve(list.size() + 1);
  out.insert(out.end(), list.begin(), list.begin() + static_cast<ptrdiff_t>(p));
  // Forces the low half of each byte to a and keeps the high half, the pattern QUIC reserves for
  // versions that are never real: 0x12345678 becomes 0x1a3a5a7a.
  out.push_back(Version((x | 0x0a0a0a0au) & 0xfafafafau));
  out.insert(out.end(), list.begin() + static_cast<ptrdiff_t>(p), list.end());
  return out;
}

// ---- TLS levels ----

gnutls_record_encryption_level_t ToTLSEncryptionLevel(EncryptionLevel l) {
  // Mapped by name because the numbering differs: here Handshake comes before ZeroRTT, while
  // GnuTLS puts EARLY before HANDSHAKE. A cast would swap them.
  switch (l) {
    case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionLevel::ZeroRTT: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case EncryptionLevel::OneRTT: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  Fatalf("protocol", "unexpected encryption level: {}", String(l));
}

EncryptionLevel FromTLSEncryptionLevel(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncryptionLevel::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return EncryptionLevel::ZeroRTT;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return EncryptionLevel::OneRTT;
  }
  Fatalf("protocol", "unexpect encryption level: {}", static_cast<int>(l));
}

}  // namespace quic::protocol

size_t std::hash<quic::protocol::ConnectionID>::operator()(
    const quic::protocol::ConnectionID& c) const noexcept {
  // FNV-1a over the bytes; IDs are random, so this only has to mix cheaply.
  uint64_t h = 1469598103934665603ull;
  // Covers only the bytes within the length, so IDs that compare equal hash equal. The
  // multiplication wraps in unsigned arithmetic, which is well defined.
  for (uint8_t b : c.Bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h ^ static_cast<uint64_t>(c.Len()));
}
