/*
 * Builds the datagrams a server sends to a client without a connection, a Retry or an Initial
 * carrying CONNECTION_CLOSE, and checks whether a received Initial is authentic. The functions
 * share no state of their own: each works from the client's parsed long header, and the composers
 * return the header along with the bytes. Replies swap direction, so the client's source
 * connection ID becomes the destination.
 */
#include "quic/transport/server_replies.h"

#include "quic/internal/handshake/initial_aead.h"
#include "quic/packing/packet_unpacker.h"
#include "quic/transport/params.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Result;

namespace {
// Packet numbers of the close datagram are always written in 4 bytes, so the header
// protection sample starts right after the header.
constexpr protocol::PacketNumberLen kClosePacketNumberLen = 4;
}  // namespace

Result<serverReply> composeRetry(const wire::Header& clientHdr, const protocol::ConnectionID& newSrcConnID,
                                 std::span<const uint8_t> token) {
  serverReply r;
  r.hdr.Type = protocol::PacketType::Retry;
  r.hdr.Version = clientHdr.Version;
  r.hdr.SrcConnectionID = newSrcConnID;
  r.hdr.DestConnectionID = clientHdr.SrcConnectionID;
  r.hdr.Token.assign(token.begin(), token.end());
  r.datagram.reserve(kMaxRetrySize);
  VTRY(r.hdr.Append(r.datagram, r.hdr.Version));
  // The tag covers the finished Retry header and token plus the client's original destination ID,
  // which is not in the datagram, so it must be computed last and appended.
  const auto tag = handshake::GetRetryIntegrityTag(r.datagram, clientHdr.DestConnectionID, r.hdr.Version);
  r.datagram.insert(r.datagram.end(), tag.begin(), tag.end());
  return r;
}

Result<serverReply> composeInitialClose(const wire::Header& clientHdr, qerr::TransportErrorCode code) {
  const protocol::Version v = clientHdr.Version;
  // Initial keys derive from the destination ID the client chose, so it can open this packet
  // without any server state.
  auto aead = handshake::NewInitialAEAD(clientHdr.DestConnectionID, protocol::Perspective::Server, v);
  const wire::ConnectionCloseFrame frame{false, static_cast<uint64_t>(code), 0, {}};
  const auto frameLen = static_cast<size_t>(frame.Length(v));
  const size_t overhead = aead.Sealer->Overhead();

  serverReply r;
  r.hdr.Type = protocol::PacketType::Initial;
  r.hdr.Version = v;
  r.hdr.SrcConnectionID = clientHdr.DestConnectionID;
  r.hdr.DestConnectionID = clientHdr.SrcConnectionID;
  r.hdr.PacketNumber = 0;
  r.hdr.PacketNumberLen = kClosePacketNumberLen;
  // Length counts everything after the Length field: a 4-byte frame with a 16-byte tag and 4-byte
  // packet number gives 24.
  r.hdr.Length = static_cast<protocol::ByteCount>(frameLen + overhead + kClosePacketNumberLen);
  auto& b = r.datagram;
  b.reserve(static_cast<size_t>(r.hdr.GetLength(v)) + frameLen + overhead);
  VTRY(r.hdr.Append(b, v));
  const size_t hdrLen = b.size();
  frame.Append(b, v);
  // Grows the buffer for the tag before any span is taken, since a resize may move the bytes.
  b.resize(hdrLen + frameLen + overhead);
  std::span<uint8_t> all(b);
  // Seals in place with the still unprotected header as associated data; header protection must
  // follow because it samples the ciphertext.
  aead.Sealer->Seal(all.subspan(hdrLen), all.subspan(hdrLen, frameLen), 0, all.first(hdrLen));
  const size_t pnOffset = hdrLen - kClosePacketNumberLen;
  aead.Sealer->EncryptHeader(all.subspan(pnOffset + 4, 16), &b[0], all.subspan(pnOffset, kClosePacketNumberLen));
  return r;
}

initialCheck authenticateInitial(const wire::Header& hdr, std::span<const uint8_t> datagram) {
  initialCheck out;
  const auto packetLen = static_cast<size_t>(hdr.ParsedLen() + hdr.Length);
  // Length may end before the datagram does, as other packets can be coalesced behind this one;
  // only the first is checked.
  if (hdr.Length < 0 || packetLen > datagram.size()) return out;
  // Header protection is removed in place: work on a copy so the caller's datagram stays as
  // received.
  std::vector<uint8_t> packet(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(packetLen));
  auto aead = handshake::NewInitialAEAD(hdr.DestConnectionID, protocol::Perspective::Server, hdr.Version);
  wire::ExtendedHeader ext;
  if (!unpackLongHeader(*aead.Opener, hdr, packet, ext).ok()) return out;
  const auto extLen = static_cast<size_t>(ext.ParsedLen());
  std::span<uint8_t> all(packet);
  auto ciphertext = all.subspan(extLen);
  // Success proves the sender used keys matching this destination ID and that header and payload
  // are unaltered, not that it owns its address.
  if (!aead.Opener->Open(ciphertext, ciphertext, ext.PacketNumber, all.first(extLen)).ok()) {
    out.reason = logging::PacketDropReason::PayloadDecryptError;
    return out;
  }
  out.authentic = true;
  // The connection this Initial creates, on this thread, takes over the keys.
  handshake::KeepInitialAEAD(hdr.DestConnectionID, protocol::Perspective::Server, hdr.Version, std::move(aead));
  return out;
}

}  // namespace quic
