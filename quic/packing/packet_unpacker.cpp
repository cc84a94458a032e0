/*
 * Removes protection from received long-header and short-header packets and decrypts them inside
 * the caller's buffer. Both paths check the size, save the four bytes at the packet number, unmask
 * the header, parse it, put back bytes that were ciphertext, expand the packet number and only
 * then open the payload. That order is fixed: the sample comes from ciphertext, and the AEAD needs
 * the plain header and the full number. An invalid-reserved-bits error is carried past decryption
 * and returned only if the packet authenticates.
 */
#include "quic/packing/packet_unpacker.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

constexpr size_t kSampleOffset = 4;  // the sample assumes a 4-byte packet number
// Checking for these bytes up front keeps the fixed 4-byte copy and both subspans in
// removeHeaderProtection within the buffer.
constexpr size_t kMinAfterHeader = 4 + handshake::kHeaderProtectionSampleLen;

Error wrapHeaderError(Error e) { return vantle::util::MakeError<headerParseError>(std::move(e)); }

// The real packet number length sits in the masked first byte, so four bytes are saved and
// unmasked before it is known. The copy must precede DecryptHeader, which overwrites them.
template <class Opener>
void removeHeaderProtection(Opener& opener, std::span<uint8_t> data, size_t hdrLen, std::array<uint8_t, 4>& saved) {
  std::memcpy(saved.data(), data.data() + hdrLen, 4);
  opener.DecryptHeader(data.subspan(hdrLen + kSampleOffset, handshake::kHeaderProtectionSampleLen), &data[0],
                       data.subspan(hdrLen, 4));
}

// The bytes after a short packet number were unmasked too, but are ciphertext.
void restore(std::span<uint8_t> data, size_t hdrLen, protocol::PacketNumberLen pnLen,
             const std::array<uint8_t, 4>& saved) {
  // With hdrLen 5 and a 1-byte packet number, bytes 6 to 8 get their ciphertext back; byte 5 stays
  // unmasked.
  for (size_t i = pnLen; i < 4; ++i) data[hdrLen + i] = saved[i];
}

}  // namespace

Status unpackLongHeader(handshake::LongHeaderOpener& opener, const wire::Header& hdr, std::span<uint8_t> data,
                        wire::ExtendedHeader& extHdr) {
  // The plain header ends where the packet number starts, so hdrLen is also the packet number's
  // offset. The extended header's ParsedLen, used by the caller, includes the packet number.
  const auto hdrLen = static_cast<size_t>(hdr.ParsedLen());
  if (data.size() < hdrLen + kMinAfterHeader) {
    // The subtraction is signed so that a buffer shorter than the header prints a negative count
    // instead of wrapping around.
    return wrapHeaderError(Error::New(fmt::format("Packet too small. Expected at least 20 bytes after the header, got {}",
                                                  static_cast<int64_t>(data.size()) - static_cast<int64_t>(hdrLen))));
  }
  std::array<uint8_t, 4> saved{};
  removeHeaderProtection(opener, data, hdrLen, saved);
  Status st = hdr.ParseExtended(data, extHdr);
  const bool reservedBits = !st.ok() && vantle::util::Is(st.error(), wire::ErrInvalidReservedBits);
  if (!st.ok() && !reservedBits) return wrapHeaderError(st.error());
  // This also runs when reserved bits were set, because the caller still has to authenticate that
  // packet and needs the ciphertext intact.
  if (extHdr.PacketNumberLen < 4) restore(data, hdrLen, extHdr.PacketNumberLen, saved);
  return st;
}

Result<unpackedPacket> packetUnpacker::UnpackLongHeader(const wire::Header& hdr, std::span<uint8_t> data) {
  protocol::EncryptionLevel level;
  switch (hdr.Type) {
    case protocol::PacketType::Initial:
      level = protocol::EncryptionLevel::Initial;
      break;
    case protocol::PacketType::Handshake:
      level = protocol::EncryptionLevel::Handshake;
      break;
    case protocol::PacketType::ZeroRTT:
      level = protocol::EncryptionLevel::ZeroRTT;
      break;
    default:
      return Error::New(fmt::format("unknown packet type: {}", hdr.PacketType()));
  }
  auto opener = level == protocol::EncryptionLevel::Initial     ? cs_->GetInitialOpener()
                : level == protocol::EncryptionLevel::Handshake ? cs_->GetHandshakeOpener()
                                                                : cs_->Get0RTTOpener();
  // Returned before the buffer is touched, so a packet whose keys are not available yet keeps its
  // protection and can be unpacked later.
  if (!opener.ok()) return opener.error();
  unpackedPacket out;
  out.encryptionLevel = level;
  Status hst = unpackLongHeader(**opener, hdr, data, out.hdr);
  if (!hst.ok() && !vantle::util::Is(hst.error(), wire::ErrInvalidReservedBits)) return hst.error();

  out.hdr.PacketNumber = (*opener)->DecodePacketNumber(out.hdr.PacketNumber, out.hdr.PacketNumberLen);
  const auto extLen = static_cast<size_t>(out.hdr.ParsedLen());
  auto ciphertext = data.subspan(extLen);
  // Source and destination are the same span, so the plaintext replaces the ciphertext. The
  // associated data is the unprotected header, including the packet number bytes.
  auto opened = (*opener)->Open(ciphertext, ciphertext, out.hdr.PacketNumber, data.first(extLen));
  if (!opened.ok()) return opened.error();
  // Reserved bits only count once the packet proved authentic.
  if (!hst.ok()) return hst.error();
  if (opened->empty()) return qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "empty packet");
  out.data = *opened;
  return out;
}

Result<unpackedShortHeaderPacket> packetUnpacker::UnpackShortHeader(vantle::util::MonoTime rcvTime,
                                                                    std::span<uint8_t> data) {
  auto opener = cs_->Get1RTTOpener();
  if (!opener.ok()) return opener.error();
  // A short header doesn't carry its connection ID length, so the configured one locates the
  // packet number. With 4-byte IDs it starts at offset 5 and the packet needs at least 25 bytes.
  const size_t hdrLen = 1 + static_cast<size_t>(shortHdrConnIDLen_);
  if (data.size() < hdrLen + kMinAfterHeader) {
    return wrapHeaderError(Error::New(fmt::format("packet too small, expected at least 20 bytes after the header, got {}",
                                                  static_cast<int64_t>(data.size()) - static_cast<int64_t>(hdrLen))));
  }
  std::array<uint8_t, 4> saved{};
  removeHeaderProtection(**opener, data, hdrLen, saved);
  wire::ParsedShortHeader sh;
  Status st = wire::ParseShortHeader(data, shortHdrConnIDLen_, sh);
  const bool reservedBits = !st.ok() && vantle::util::Is(st.error(), wire::ErrInvalidReservedBits);
  if (!st.ok() && !reservedBits) return wrapHeaderError(st.error());
  if (sh.PacketNumberLen < 4) restore(data, hdrLen, sh.PacketNumberLen, saved);

  unpackedShortHeaderPacket out;
  out.pn = (*opener)->DecodePacketNumber(sh.PacketNumber, sh.PacketNumberLen);
  out.pnLen = sh.PacketNumberLen;
  out.kp = sh.KeyPhase;
  auto ciphertext = data.subspan(sh.Len);
  auto opened = (*opener)->Open(ciphertext, ciphertext, rcvTime, out.pn, out.kp, data.first(sh.Len));
  if (!opened.ok()) return opened.error();
  // Other parse errors have already returned, so st can only hold the reserved-bits error here. It
  // takes precedence over the empty-packet error below.
  if (!st.ok()) return st.error();
  if (opened->empty()) return qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "empty packet");
  out.data = *opened;
  return out;
}

}  // namespace quic
