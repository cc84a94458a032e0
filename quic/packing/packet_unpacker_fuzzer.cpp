// Fuzzes the packet unpacker as a server with keys installed for every level. The
// first input byte picks the mode, the version, the 1-RTT cipher suite and the
// length of our connection IDs.
//
// Raw mode: the rest of the input is one datagram, split into coalesced packets the
// way the receive path splits it and handed to the unpacker, with some keys missing
// or dropped and a small failed-decryption limit when the control bits say so.
// Garbage never authenticates, so every packet must be refused.
//
// Sealed mode: the input describes packets (level, packet-number length and value,
// reserved bits, key-phase bit, connection IDs, token, payload), which the client's
// keys protect and coalesce into datagrams; one bit may then be flipped anywhere.
// Each packet must come out exactly as expected: the payload that was sealed, the
// header unprotected in the buffer, the full packet number; or the error that the
// unpacker documents: invalid reserved bits and "empty packet" only for packets that
// authenticated, a decryption failure for a packet number outside the decoding
// window, a wrong key phase or a flipped bit.
// Any abort, sanitizer report or leak is a find.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/header.h"
#include "quic/packing/packet_unpacker.h"
#include "quic/packing/test_crypto.h"

namespace {

using namespace quic;
using protocol::EncryptionLevel;
using vantle::util::Is;

[[noreturn]] void Fail(const char* what, long long a = 0) {
  std::fprintf(stderr, "packet unpacker fuzzer: %s (%lld)\n", what, a);
  std::abort();
}

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return pos_ >= n_; }
  uint8_t U8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
  std::vector<uint8_t> Bytes(size_t n) {  // zeros past the end of the input
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = U8();
    return b;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> b(d_ + std::min(pos_, n_), d_ + n_);
    pos_ = n_;
    return b;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// Index of a level in per-level arrays.
size_t Idx(EncryptionLevel l) { return static_cast<size_t>(l) - 1; }

// Client sealers and server openers of every level, from fixed secrets.
struct Keys {
  Keys(protocol::Version v, uint16_t suiteID)
      : client1RTT(&rtt, nullptr, utils::Logger(), v), server1RTT(&rtt, nullptr, utils::Logger(), v) {
    auto pair = [&](uint8_t seed, EncryptionLevel level) {
      const auto cid = protocol::ParseConnectionID(std::vector<uint8_t>(8, seed));
      auto c = handshake::NewInitialAEAD(cid, protocol::Perspective::Client, v);
      auto s = handshake::NewInitialAEAD(cid, protocol::Perspective::Server, v);
      sealers[Idx(level)] = std::move(c.Sealer);
      return std::shared_ptr<handshake::LongHeaderOpener>(std::move(s.Opener));
    };
    // Handshake and 0-RTT keys: Initial derivations from other IDs serve as distinct keys.
    server.initialOpener = pair(1, EncryptionLevel::Initial);
    server.handshakeOpener = pair(2, EncryptionLevel::Handshake);
    server.zeroRTTOpener = pair(3, EncryptionLevel::ZeroRTT);
    const auto& suite = handshake::getCipherSuite(suiteID);
    std::vector<uint8_t> secret(suite.HashLen());
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 13 + 5);
    client1RTT.SetWriteKey(suite, secret);
    server1RTT.SetReadKey(suite, secret);
    server.oneRTTOpener = &server1RTT;
  }

  utils::RTTStats rtt;
  handshake::updatableAEAD client1RTT, server1RTT;
  std::array<std::unique_ptr<handshake::LongHeaderSealer>, 3> sealers;  // Initial, Handshake, 0-RTT
  testing::FakeCryptoSetup server;
};

struct Result {
  size_t datagram = 0, offset = 0;
  EncryptionLevel level = EncryptionLevel::Initial;
  vantle::util::Status status;
  protocol::PacketNumber pn = 0;
  protocol::PacketNumberLen pnLen = 0;
  protocol::ConnectionID dcid, scid;
  std::vector<uint8_t> token;
  size_t hdrLen = 0;
  std::vector<uint8_t> payload;
};

// Splits one datagram as the receive path does and unpacks every packet in it.
void Unpack(packetUnpacker& u, int connIDLen, size_t index, std::vector<uint8_t>& d, std::vector<Result>* out) {
  size_t off = 0;
  for (int i = 0; i < 64 && off < d.size(); ++i) {
    Result r;
    r.datagram = index;
    r.offset = off;
    std::span<uint8_t> rest = std::span(d).subspan(off);
    if (rest[0] & 0x80) {
      wire::Header hdr;
      std::span<const uint8_t> packet, next;
      if (!wire::ParsePacket(rest, hdr, packet, next).ok()) return;
      if (packet.empty()) Fail("empty packet view");
      auto res = u.UnpackLongHeader(hdr, rest.first(packet.size()));
      if (res.ok()) {
        r.level = res->encryptionLevel;
        r.pn = res->hdr.PacketNumber;
        r.pnLen = res->hdr.PacketNumberLen;
        r.dcid = res->hdr.DestConnectionID;
        r.scid = res->hdr.SrcConnectionID;
        r.token = res->hdr.Token;
        r.hdrLen = static_cast<size_t>(res->hdr.ParsedLen());
        if (res->data.data() != rest.data() + r.hdrLen) Fail("payload not in place");
        r.payload.assign(res->data.begin(), res->data.end());
      } else {
        r.status = res.error();
      }
      off += packet.size();
    } else {
      auto res = u.UnpackShortHeader(vantle::util::MonoTime{}, rest);
      r.level = EncryptionLevel::OneRTT;
      if (res.ok()) {
        r.pn = res->pn;
        r.pnLen = res->pnLen;
        r.hdrLen = 1 + static_cast<size_t>(connIDLen) + res->pnLen;
        if (res->kp == protocol::KeyPhaseBit::Undefined) Fail("no key phase");
        if (res->data.data() != rest.data() + r.hdrLen) Fail("payload not in place");
        r.payload.assign(res->data.begin(), res->data.end());
      } else {
        r.status = res.error();
      }
      off = d.size();
    }
    if (out) out->push_back(std::move(r));
  }
}

// Unwrapped or not, an unpacker error is one of the documented kinds.
void CheckErrorKind(const vantle::util::Error& e) {
  if (e.As<headerParseError>() || Is(e, handshake::ErrDecryptionFailed) || Is(e, handshake::ErrKeysDropped) ||
      Is(e, handshake::ErrKeysNotYetAvailable) || Is(e, wire::ErrInvalidReservedBits) ||
      e.As<qerr::TransportError>() || e.Message().rfind("unknown packet type", 0) == 0) {
    return;
  }
  Fail("undocumented error kind");
}

void RawMode(uint8_t ctl, Input& in, Keys& k, int connIDLen) {
  if (ctl & 0x40) {  // some keys not there
    const uint8_t m = in.U8();
    if (m & 1) k.server.initialOpener.reset();
    if (m & 2) k.server.initialDropped = true;
    if (m & 4) k.server.handshakeOpener.reset();
    if (m & 8) k.server.zeroRTTOpener.reset();
    if (m & 16) k.server.oneRTTOpener = nullptr;
  }
  if (ctl & 0x80) k.server1RTT.SetInvalidPacketLimitForTesting(1 + in.U8() % 4);
  packetUnpacker u(&k.server, connIDLen);
  std::vector<uint8_t> d = in.Rest();
  std::vector<Result> results;
  Unpack(u, connIDLen, 0, d, &results);
  for (const auto& r : results) {
    if (r.status.ok()) Fail("garbage authenticated", static_cast<long long>(r.offset));
    CheckErrorKind(r.status.error());
  }
}

struct Sealed {
  size_t datagram = 0, begin = 0, end = 0;
  EncryptionLevel level = EncryptionLevel::Initial;
  protocol::PacketNumber pn = 0;
  protocol::PacketNumberLen pnLen = 1;
  bool reserved = false, wrongKeyPhase = false;
  protocol::ConnectionID dcid, scid;
  std::vector<uint8_t> token, header, payload;
};

void SealedMode(uint8_t ctl, Input& in, Keys& k, protocol::Version v, int connIDLen) {
  std::optional<size_t> flip;
  if (ctl & 0x40) flip = static_cast<size_t>(in.U16()) << 3 | in.U8() % 8;  // bit index over all datagrams

  std::vector<std::vector<uint8_t>> datagrams(1);
  std::vector<Sealed> sealed;
  std::array<protocol::PacketNumber, 4> next{};  // the next packet number sent per level
  for (int i = 0; i < 16 && !in.Empty(); ++i) {
    const uint8_t d1 = in.U8(), d2 = in.U8();
    static constexpr EncryptionLevel kLevels[] = {EncryptionLevel::Initial, EncryptionLevel::Handshake,
                                                  EncryptionLevel::ZeroRTT, EncryptionLevel::OneRTT};
    Sealed s;
    s.level = kLevels[d1 & 3];
    s.pnLen = static_cast<protocol::PacketNumberLen>((d1 >> 2 & 3) + 1);
    const bool shortHdr = s.level == EncryptionLevel::OneRTT;
    // Reserved bits: 0x0c of a long header, 0x18 of a short one.
    static constexpr uint8_t kLong[] = {0, 0x04, 0x08, 0x0c}, kShort[] = {0, 0x08, 0x10, 0x18};
    const uint8_t rbits = shortHdr ? kShort[d2 & 3] : kLong[d2 & 3];
    s.reserved = rbits != 0;
    s.wrongKeyPhase = shortHdr && (d2 & 4);
    // Mostly the next packet number, sometimes any: outside the decoding window the
    // opener reconstructs another number and the packet must not open.
    s.pn = (d2 & 8) ? in.U32() : next[Idx(s.level)] + in.U8() % 4;
    next[Idx(s.level)] = s.pn + 1;
    const bool endDatagram = d2 & 16;
    if (shortHdr) {
      s.dcid = protocol::ParseConnectionID(in.Bytes(static_cast<size_t>(connIDLen)));
    } else {
      s.dcid = protocol::ParseConnectionID(in.Bytes(in.U8() % 21));
      s.scid = protocol::ParseConnectionID(in.Bytes(in.U8() % 21));
      if (s.level == EncryptionLevel::Initial) s.token = in.Bytes(in.U8() % 48);
    }
    s.payload = in.Bytes(in.U16() % 1300);
    // A packet needs 4 bytes after the packet number's start for the sample: pad.
    if (s.pnLen + s.payload.size() < 4) s.payload.resize(4 - s.pnLen, 0);

    std::vector<uint8_t>& b = datagrams.back();
    const size_t start = b.size();
    if (shortHdr) {
      const auto kp = s.wrongKeyPhase ? protocol::KeyPhaseBit::One : protocol::KeyPhaseBit::Zero;
      if (!wire::AppendShortHeader(b, s.dcid, s.pn, s.pnLen, kp).ok()) Fail("short header not written");
    } else {
      wire::ExtendedHeader h;
      h.Type = s.level == EncryptionLevel::Initial     ? protocol::PacketType::Initial
               : s.level == EncryptionLevel::Handshake ? protocol::PacketType::Handshake
                                                       : protocol::PacketType::ZeroRTT;
      h.Version = v;
      h.DestConnectionID = s.dcid;
      h.SrcConnectionID = s.scid;
      h.Token = s.token;
      h.PacketNumber = s.pn;
      h.PacketNumberLen = s.pnLen;
      h.Length = s.pnLen + static_cast<protocol::ByteCount>(s.payload.size() + handshake::kAEADOverhead);
      if (!h.Append(b, v).ok()) Fail("long header not written");
    }
    const size_t hdrLen = b.size() - start;
    b[start] |= rbits;
    s.header.assign(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
    b.insert(b.end(), s.payload.begin(), s.payload.end());
    b.resize(b.size() + handshake::kAEADOverhead);
    auto body = std::span(b).subspan(start + hdrLen);
    auto ad = std::span(b).subspan(start, hdrLen);
    auto sample = std::span(b).subspan(start + hdrLen - s.pnLen + 4, handshake::kHeaderProtectionSampleLen);
    auto pnBytes = std::span(b).subspan(start + hdrLen - s.pnLen, s.pnLen);
    if (shortHdr) {
      k.client1RTT.Seal(body, body.first(s.payload.size()), s.pn, ad);
      k.client1RTT.EncryptHeader(sample, &b[start], pnBytes);
    } else {
      auto& sealer = *k.sealers[Idx(s.level)];
      sealer.Seal(body, body.first(s.payload.size()), s.pn, ad);
      sealer.EncryptHeader(sample, &b[start], pnBytes);
    }
    s.datagram = datagrams.size() - 1;
    s.begin = start;
    s.end = b.size();
    sealed.push_back(std::move(s));
    // A short header runs to the end of its datagram.
    if (shortHdr || endDatagram) datagrams.emplace_back();
  }
  if (datagrams.back().empty()) datagrams.pop_back();

  // Flip one bit; it spoils the packet it falls in.
  std::optional<std::pair<size_t, size_t>> flipped;  // datagram, offset
  if (flip) {
    size_t total = 0;
    for (auto& d : datagrams) total += d.size();
    if (total > 0) {
      size_t bit = *flip % (total * 8), byte = bit / 8;
      for (size_t i = 0; i < datagrams.size(); ++i) {
        if (byte < datagrams[i].size()) {
          datagrams[i][byte] ^= static_cast<uint8_t>(1u << (bit % 8));
          flipped.emplace(i, byte);
          break;
        }
        byte -= datagrams[i].size();
      }
    }
  }

  packetUnpacker u(&k.server, connIDLen);
  std::array<protocol::PacketNumber, 4> highest{};  // the openers' highest opened packet numbers
  std::vector<bool> seen(sealed.size());
  for (size_t di = 0; di < datagrams.size(); ++di) {
    std::vector<Result> results;
    Unpack(u, connIDLen, di, datagrams[di], &results);
    for (const Result& r : results) {
      if (!r.status.ok()) CheckErrorKind(r.status.error());
      size_t si = 0;
      while (si < sealed.size() && !(sealed[si].datagram == di && sealed[si].begin == r.offset)) ++si;
      if (si == sealed.size()) {  // split differently after a flipped length
        if (!flipped || r.status.ok()) Fail("a packet opened where none was sealed", static_cast<long long>(r.offset));
        continue;
      }
      const Sealed& s = sealed[si];
      if (seen[si]) Fail("packet unpacked twice");
      seen[si] = true;
      if (flipped && flipped->first == di && flipped->second >= s.begin && flipped->second < s.end) {
        if (r.status.ok()) Fail("a packet with a flipped bit opened", static_cast<long long>(si));
        continue;
      }
      protocol::PacketNumber& hi = highest[Idx(s.level)];
      const protocol::PacketNumber mask = (protocol::PacketNumber{1} << (8 * s.pnLen)) - 1;
      const bool decodes = protocol::DecodePacketNumber(s.pn & mask, s.pnLen, hi) == s.pn;
      if (!decodes || s.wrongKeyPhase) {
        if (r.status.ok()) Fail("opened with the wrong packet number or key phase", static_cast<long long>(si));
        if (!s.wrongKeyPhase && !Is(r.status.error(), handshake::ErrDecryptionFailed)) {
          Fail("packet number outside the window: not a decryption failure", static_cast<long long>(si));
        }
        continue;
      }
      hi = std::max(hi, s.pn);  // it authenticated, whatever comes after
      if (s.reserved) {
        if (r.status.ok() || !Is(r.status.error(), wire::ErrInvalidReservedBits)) {
          Fail("reserved bits not reported", static_cast<long long>(si));
        }
        continue;
      }
      if (s.payload.empty()) {
        auto* te = r.status.ok() ? nullptr : r.status.error().As<qerr::TransportError>();
        if (!te || te->ErrorCode != qerr::TransportErrorCode::ProtocolViolation) Fail("empty packet accepted");
        continue;
      }
      if (!r.status.ok()) Fail("a sealed packet did not open", static_cast<long long>(si));
      if (r.level != s.level || r.pn != s.pn || r.pnLen != s.pnLen || r.payload != s.payload) {
        Fail("opened packet differs", static_cast<long long>(si));
      }
      if (r.hdrLen != s.header.size() ||
          !std::equal(s.header.begin(), s.header.end(), datagrams[di].begin() + static_cast<std::ptrdiff_t>(s.begin))) {
        Fail("header not left unprotected", static_cast<long long>(si));
      }
      if (s.level != EncryptionLevel::OneRTT && (r.dcid != s.dcid || r.scid != s.scid || r.token != s.token)) {
        Fail("long header fields differ", static_cast<long long>(si));
      }
    }
  }
  if (!flipped) {
    for (size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i]) Fail("sealed packet never reached the unpacker", static_cast<long long>(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in(data, size);
  const uint8_t ctl = in.U8();
  const protocol::Version v = (ctl & 2) ? protocol::Version2 : protocol::Version1;
  static constexpr uint16_t kSuites[] = {handshake::kTLSAES128GCMSHA256, handshake::kTLSAES256GCMSHA384,
                                         handshake::kTLSChaCha20Poly1305SHA256, handshake::kTLSAES128GCMSHA256};
  static constexpr int kConnIDLens[] = {0, 4, 8, 20};
  const int connIDLen = kConnIDLens[ctl >> 4 & 3];
  Keys keys(v, kSuites[ctl >> 2 & 3]);
  if (ctl & 1) {
    SealedMode(ctl, in, keys, v, connIDLen);
  } else {
    RawMode(ctl, in, keys, connIDLen);
  }
  return 0;
}
