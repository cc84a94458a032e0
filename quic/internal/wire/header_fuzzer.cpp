// Fuzzes the packet-header readers on arbitrary datagrams: coalesced long headers
// (ParsePacket, ParseExtended), short headers, routing IDs, Version Negotiation. What
// parses is written back and must parse to the same header. Any abort is a find.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quic/internal/wire/header.h"
#include "quic/internal/wire/version_negotiation.h"

namespace {

using namespace quic;

// Aborting is what makes the fuzzing engine record the current input as a failure.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "header fuzzer: %s\n", what);
  std::abort();
}

// Writes h, pads it into a full packet and parses that again. Reserved bits are not compared,
// because Append writes them as zero.
void CheckLongHeader(const wire::ExtendedHeader& h) {
  std::vector<uint8_t> out;
  if (!h.Append(out, h.Version).ok()) return;  // a Length beyond 2 bytes cannot be written
  if (h.Type != protocol::PacketType::Retry &&
      static_cast<protocol::ByteCount>(out.size()) != h.GetLength(h.Version)) {
    Fail("GetLength differs from the bytes written");
  }
  if (h.Type == protocol::PacketType::Retry) {
    // Stands in for the integrity tag; without these 16 bytes the parser would count the token's
    // end as the tag.
    out.resize(out.size() + 16);
  } else {
    // Length already includes the packet number that Append wrote, so this pads a few bytes too
    // many. They end up in r, which is not examined.
    out.resize(out.size() + static_cast<size_t>(h.Length), 0);
  }
  wire::Header back;
  std::span<const uint8_t> p, r;
  if (!wire::ParsePacket(out, back, p, r).ok()) Fail("written header does not parse back");
  if (back.Type != h.Type || back.Version != h.Version || back.DestConnectionID != h.DestConnectionID ||
      back.SrcConnectionID != h.SrcConnectionID || back.Token != h.Token) {
    Fail("written header parses to another header");
  }
  // A Retry has no packet number, so the comparison ends here.
  if (h.Type == protocol::PacketType::Retry) return;
  wire::ExtendedHeader ext;
  auto st = back.ParseExtended(out, ext);
  if (!st.ok() && !(st.error() == wire::ErrInvalidReservedBits)) Fail("written header has no packet number");
  if (ext.PacketNumber != h.PacketNumber || ext.PacketNumberLen != h.PacketNumberLen || ext.Length != h.Length) {
    Fail("packet number differs after writing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> dgram(data, size);
  (void)wire::IsVersionNegotiationPacket(dgram);
  (void)wire::Is0RTTPacket(dgram);
  (void)wire::ParseVersion(dgram);
  (void)wire::ParseArbitraryLenConnectionIDs(dgram);
  // Covers an empty ID, two middle sizes and the 20-byte maximum.
  for (int cidLen : {0, 4, 8, 20}) (void)wire::ParseConnectionID(dgram, cidLen);
  if (wire::IsVersionNegotiationPacket(dgram)) (void)wire::ParseVersionNegotiationPacket(dgram);

  // Short header with a 4-byte connection ID, written back.
  wire::ParsedShortHeader sh;
  auto st = wire::ParseShortHeader(dgram, 4, sh);
  // Inputs with reserved bits set are left out, as ParseShortHeader reports them as an error.
  // Success also proves the 4 ID bytes exist for subspan(1, 4).
  if (st.ok()) {
    std::vector<uint8_t> out;
    if (!wire::AppendShortHeader(out, protocol::ParseConnectionID(dgram.subspan(1, 4)), sh.PacketNumber,
                                 sh.PacketNumberLen, sh.KeyPhase)
             .ok()) {
      Fail("short header not written");
    }
    wire::ParsedShortHeader back;
    if (!wire::ParseShortHeader(out, 4, back).ok() || back.PacketNumber != sh.PacketNumber ||
        back.KeyPhase != sh.KeyPhase || back.Len != sh.Len) {
      Fail("short header differs after writing");
    }
  }

  // Coalesced long-header packets; the rest is read as protected-free.
  std::span<const uint8_t> rest = dgram;
  // The cap bounds the work on one input; each accepted packet covers at least its header, so rest
  // shrinks every round.
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    wire::Header hdr;
    std::span<const uint8_t> packet, next;
    if (!wire::ParsePacket(rest, hdr, packet, next).ok()) break;
    if (packet.size() + next.size() != rest.size()) Fail("packet and rest do not cover the datagram");
    // A Version Negotiation packet has no type or packet number to write back.
    if (hdr.Version.value == 0) break;
    if (hdr.Type == protocol::PacketType::Retry) {
      wire::ExtendedHeader ext;
      // Only the base part is filled in; the packet number fields keep their defaults, which
      // Append ignores for a Retry.
      static_cast<wire::Header&>(ext) = hdr;
      CheckLongHeader(ext);
      break;
    }
    wire::ExtendedHeader ext;
    auto est = hdr.ParseExtended(packet, ext);
    // A reserved-bit error still comes with a complete header, so it is checked too.
    if (est.ok() || est.error() == wire::ErrInvalidReservedBits) CheckLongHeader(ext);
    rest = next;
  }
  return 0;
}
