/*
 * Converts the simple QUIC frames between their records and wire bytes. Each writer grows the
 * output once by the whole frame size and then fills it through a moving pointer, so Length and
 * Append must agree to the byte. Each reader runs a Cursor over the payload after the type and
 * returns the cursor's position, which therefore leaves out the type itself. CRYPTO and DATAGRAM
 * frames can also tell how much data fits a given size, and a CRYPTO frame can be split to fit.
 */
#include "quic/internal/wire/frames.h"

#include <cstring>

#include <fmt/format.h>

#include "quic/internal/protocol/params.h"
#include "quic/internal/wire/cursor.h"
#include "quic/internal/wire/frame_readers.h"

namespace quic::wire {

using detail::Cursor;
using detail::Grow;
using quicvarint::ErrEOF;
using quicvarint::Put;
using vantle::util::Errorf;
using vantle::util::Result;

namespace {
// Both overloads return the position after the varint, so that writes can be chained. The signed
// one serves fields such as byte counts, which must not be negative: the cast would turn -1 into a
// number beyond the varint limit of 2^62 - 1.
inline uint8_t* PutV(uint8_t* p, uint64_t v) { return p + Put(p, v); }
inline uint8_t* PutV(uint8_t* p, int64_t v) { return p + Put(p, static_cast<uint64_t>(v)); }
inline uint8_t* PutBytes(uint8_t* p, const void* src, size_t n) {
  // An empty container may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(p, src, n);
  return p + n;
}
}  // namespace

// ---- writers ----

void ResetStreamFrame::Append(std::vector<uint8_t>& b, Version v) const {
  // Room for the type byte and all fields is made here in one go, and nothing below checks bounds.
  // A field added to the writer must be added to Length too, or the writes run past the end. The
  // types written here are below 0x40, so a single byte is their complete varint.
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x04;
  p = PutV(p, StreamID);
  p = PutV(p, ErrorCode);
  PutV(p, FinalSize);
}

void StopSendingFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x05;
  p = PutV(p, StreamID);
  PutV(p, ErrorCode);
}

void CryptoFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x06;
  p = PutV(p, Offset);
  p = PutV(p, static_cast<uint64_t>(Data.size()));
  PutBytes(p, Data.data(), Data.size());
}

// The largest data size that keeps the frame within maxSize, or 0 when not even the header fits.
// The header is first counted with a 1-byte length field, which is enough for up to 63 bytes of
// data.
ByteCount CryptoFrame::MaxDataLen(ByteCount maxSize) const {
  const ByteCount header = 1 + detail::VLen(Offset) + 1;
  if (header > maxSize) return 0;
  ByteCount n = maxSize - header;
  // With Offset 0 and maxSize 100 the header is 3 and n is 97, lowered to 96: 1 + 1 + 2 + 96 =
  // 100. When n is exactly 64 it drops to 63, whose length needs only 1 byte, so one byte of
  // maxSize stays unused.
  if (n >= 64) n--;  // the length field then takes 2 bytes
  return n;
}

// Cuts the front off into a new frame, while this one keeps the tail. The bool tells whether a
// split was needed: {nullopt, false} means the frame fits whole, {nullopt, true} that it is too
// big but no data would fit. For example, 200 bytes at Offset 0 with maxSize 100 give a first
// frame of 96 bytes at Offset 0, and this frame is left with 104 bytes at Offset 96.
std::pair<std::optional<CryptoFrame>, bool> CryptoFrame::MaybeSplitOffFrame(ByteCount maxSize, Version v) {
  if (Length(v) <= maxSize) return {std::nullopt, false};
  const ByteCount n = MaxDataLen(maxSize);
  if (n == 0) return {std::nullopt, true};
  CryptoFrame first;
  first.Offset = Offset;
  first.Data.assign(Data.begin(), Data.begin() + n);
  // The tail is copied into a vector of its own before Data is replaced, since it is read from
  // Data.
  std::vector<uint8_t> rest(Data.begin() + n, Data.end());
  Data = std::move(rest);
  // Moves on by what was split off, so the two frames join without gap or overlap. first has
  // already taken the old Offset.
  Offset += n;
  return {std::move(first), true};
}

void NewTokenFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x07;
  p = PutV(p, static_cast<uint64_t>(Token.size()));
  PutBytes(p, Token.data(), Token.size());
}

void MaxDataFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x10;
  PutV(p, MaximumData);
}

void MaxStreamDataFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x11;
  p = PutV(p, StreamID);
  PutV(p, MaximumStreamData);
}

void MaxStreamsFrame::Append(std::vector<uint8_t>& b, Version v) const {
  // The stream type travels in the lowest bit of the frame type; parseMaxStreamsFrame maps it back
  // the same way.
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = Type == protocol::StreamType::Bidi ? 0x12 : 0x13;
  PutV(p, MaxStreamNum);
}

void DataBlockedFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x14;
  PutV(p, MaximumData);
}

void StreamDataBlockedFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x15;
  p = PutV(p, StreamID);
  PutV(p, MaximumStreamData);
}

void StreamsBlockedFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = Type == protocol::StreamType::Bidi ? 0x16 : 0x17;
  PutV(p, StreamLimit);
}

vantle::util::Status NewConnectionIDFrame::Append(std::vector<uint8_t>& b, Version v) const {
  // Checked before Grow, so b is unchanged when the error is returned.
  if (ConnectionID.Len() > protocol::kMaxConnIDLen) {
    return Errorf("invalid connection ID length: {}", ConnectionID.Len());
  }
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x18;
  p = PutV(p, SequenceNumber);
  p = PutV(p, RetirePriorTo);
  *p++ = static_cast<uint8_t>(ConnectionID.Len());
  p = PutBytes(p, ConnectionID.Bytes().data(), ConnectionID.Bytes().size());
  PutBytes(p, StatelessResetToken.data(), StatelessResetToken.size());
  return {};
}

void RetireConnectionIDFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = 0x19;
  PutV(p, SequenceNumber);
}

void PathChallengeFrame::Append(std::vector<uint8_t>& b, Version) const {
  // The size is fixed: 1 type byte and 8 bytes of data.
  uint8_t* p = Grow(b, 9);
  *p++ = 0x1a;
  PutBytes(p, Data.data(), 8);
}

void PathResponseFrame::Append(std::vector<uint8_t>& b, Version) const {
  uint8_t* p = Grow(b, 9);
  *p++ = 0x1b;
  PutBytes(p, Data.data(), 8);
}

void ConnectionCloseFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = IsApplicationError ? 0x1d : 0x1c;
  p = PutV(p, ErrorCode);
  // Only the transport form carries the type of the frame that caused the error;
  // parseConnectionCloseFrame skips the field under the same condition.
  if (!IsApplicationError) p = PutV(p, FrameType);
  p = PutV(p, static_cast<uint64_t>(ReasonPhrase.size()));
  PutBytes(p, ReasonPhrase.data(), ReasonPhrase.size());
}

DatagramFrame DatagramFrame::Of(bool dataLenPresent, std::span<const uint8_t> payload) {
  DatagramFrame f;
  f.DataLenPresent = dataLenPresent;
  // The payload is copied into a pooled buffer, so the frame does not depend on the caller's span
  // afterwards.
  f.Data = vantle::util::DefaultBufferPool().Get(payload.size());
  if (!payload.empty()) std::memcpy(f.Data.Data(), payload.data(), payload.size());
  (void)f.Data.SetLen(payload.size());
  return f;
}

void DatagramFrame::Append(std::vector<uint8_t>& b, Version v) const {
  uint8_t* p = Grow(b, static_cast<size_t>(Length(v)));
  *p++ = DataLenPresent ? 0x31 : 0x30;
  const auto data = Payload();
  // Without a length field the data runs to the end of the packet, so nothing may be written after
  // such a frame.
  if (DataLenPresent) p = PutV(p, static_cast<uint64_t>(data.size()));
  PutBytes(p, data.data(), data.size());
}

ByteCount DatagramFrame::MaxDataLen(ByteCount maxSize, Version) const {
  const ByteCount header = DataLenPresent ? 2 : 1;
  if (header > maxSize) return 0;
  ByteCount n = maxSize - header;
  // As in CryptoFrame::MaxDataLen, 64 bytes or more need a 2-byte length: maxSize 100 gives 98,
  // then 97, and 1 + 2 + 97 = 100. The form without a length field can use all 99 bytes after the
  // type.
  if (DataLenPresent && n >= 64) n--;
  return n;
}

// ---- readers ----

Result<size_t> parseResetStreamFrame(ResetStreamFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t id, code, size;
  // The conditions run left to right, which is the wire order of the fields. f is filled only
  // after all of them have been read.
  if (!c.Varint(id) || !c.Varint(code) || !c.Varint(size)) return ErrEOF;
  f.StreamID = static_cast<protocol::StreamID>(id);
  f.ErrorCode = code;
  f.FinalSize = static_cast<ByteCount>(size);
  return c.pos;
}

Result<size_t> parseStopSendingFrame(StopSendingFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t id, code;
  if (!c.Varint(id) || !c.Varint(code)) return ErrEOF;
  f.StreamID = static_cast<protocol::StreamID>(id);
  f.ErrorCode = code;
  return c.pos;
}

Result<size_t> parseCryptoFrame(CryptoFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t off, len;
  if (!c.Varint(off) || !c.Varint(len)) return ErrEOF;
  std::span<const uint8_t> data;
  // The length is compared as a 64-bit value before the cast, which could otherwise cut a huge
  // length down to a small one where size_t is narrower.
  if (len > c.Remaining() || !c.Take(static_cast<size_t>(len), data)) return ErrEOF;
  f.Offset = static_cast<ByteCount>(off);
  f.Data.assign(data.begin(), data.end());
  return c.pos;
}

Result<size_t> parseNewTokenFrame(NewTokenFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t len;
  if (!c.Varint(len)) return ErrEOF;
  // An empty token is an error of its own, told apart from truncated input.
  if (len == 0) return vantle::util::Error::New("token must not be empty");
  std::span<const uint8_t> tok;
  if (len > c.Remaining() || !c.Take(static_cast<size_t>(len), tok)) return ErrEOF;
  f.Token.assign(tok.begin(), tok.end());
  return c.pos;
}

Result<size_t> parseMaxDataFrame(MaxDataFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t v;
  if (!c.Varint(v)) return ErrEOF;
  f.MaximumData = static_cast<ByteCount>(v);
  return c.pos;
}

Result<size_t> parseMaxStreamDataFrame(MaxStreamDataFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t id, v;
  if (!c.Varint(id) || !c.Varint(v)) return ErrEOF;
  f.StreamID = static_cast<protocol::StreamID>(id);
  f.MaximumStreamData = static_cast<ByteCount>(v);
  return c.pos;
}

namespace {
// Reads the count shared by MAX_STREAMS and STREAMS_BLOCKED and applies one upper limit to both.
// The limit itself is still accepted.
Result<uint64_t> ReadStreamCount(Cursor& c) {
  uint64_t n;
  if (!c.Varint(n)) return ErrEOF;
  // Two bits of a stream ID are taken by its type, so the count needs a tighter bound than the
  // varint gives.
  if (n > static_cast<uint64_t>(protocol::kMaxStreamCount)) {
    return Errorf("{} exceeds the maximum stream count", n);
  }
  return n;
}
}  // namespace

Result<size_t> parseMaxStreamsFrame(MaxStreamsFrame& f, std::span<const uint8_t> b, uint64_t type, Version) {
  Cursor c(b);
  auto n = ReadStreamCount(c);
  if (!n) return n.error();
  f.Type = type == 0x12 ? protocol::StreamType::Bidi : protocol::StreamType::Uni;
  f.MaxStreamNum = static_cast<protocol::StreamNum>(*n);
  return c.pos;
}

Result<size_t> parseDataBlockedFrame(DataBlockedFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t v;
  if (!c.Varint(v)) return ErrEOF;
  f.MaximumData = static_cast<ByteCount>(v);
  return c.pos;
}

Result<size_t> parseStreamDataBlockedFrame(StreamDataBlockedFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t id, v;
  if (!c.Varint(id) || !c.Varint(v)) return ErrEOF;
  f.StreamID = static_cast<protocol::StreamID>(id);
  f.MaximumStreamData = static_cast<ByteCount>(v);
  return c.pos;
}

Result<size_t> parseStreamsBlockedFrame(StreamsBlockedFrame& f, std::span<const uint8_t> b, uint64_t type,
                                        Version) {
  Cursor c(b);
  auto n = ReadStreamCount(c);
  if (!n) return n.error();
  f.Type = type == 0x16 ? protocol::StreamType::Bidi : protocol::StreamType::Uni;
  f.StreamLimit = static_cast<protocol::StreamNum>(*n);
  return c.pos;
}

Result<size_t> parseNewConnectionIDFrame(NewConnectionIDFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t seq, retire;
  if (!c.Varint(seq) || !c.Varint(retire)) return ErrEOF;
  // Retire Prior To covers the sequence numbers below it, so a larger value would retire the very
  // ID this frame brings: 5 with sequence number 3 is refused, 3 with 3 is accepted.
  if (retire > seq) {
    return Errorf("Retire Prior To value ({}) larger than Sequence Number ({})", retire, seq);
  }
  uint8_t len;
  if (!c.Byte(len)) return ErrEOF;
  // Zero and overlong lengths are refused before any ID bytes are taken, so a bad length is
  // reported as such even if the input also ends early.
  if (len == 0) return vantle::util::Error::New("invalid zero-length connection ID");
  if (len > protocol::kMaxConnIDLen) return vantle::util::Error::New("invalid Connection ID length");
  std::span<const uint8_t> id;
  if (!c.Take(len, id)) return ErrEOF;
  // The last check that can fail. Copy writes nothing when fewer than 16 bytes are left, so f
  // stays unchanged on every error.
  if (!c.Copy(f.StatelessResetToken.data(), 16)) return ErrEOF;
  f.SequenceNumber = seq;
  f.RetirePriorTo = retire;
  f.ConnectionID = protocol::ParseConnectionID(id);
  return c.pos;
}

Result<size_t> parseRetireConnectionIDFrame(RetireConnectionIDFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  uint64_t seq;
  if (!c.Varint(seq)) return ErrEOF;
  f.SequenceNumber = seq;
  return c.pos;
}

Result<size_t> parsePathChallengeFrame(PathChallengeFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  if (!c.Copy(f.Data.data(), 8)) return ErrEOF;
  return c.pos;
}

Result<size_t> parsePathResponseFrame(PathResponseFrame& f, std::span<const uint8_t> b, Version) {
  Cursor c(b);
  if (!c.Copy(f.Data.data(), 8)) return ErrEOF;
  return c.pos;
}

Result<size_t> parseConnectionCloseFrame(ConnectionCloseFrame& f, std::span<const uint8_t> b, uint64_t type,
                                         Version) {
  Cursor c(b);
  // Set before the fields are read, because it decides whether a frame type follows the error
  // code. For type 0x1d that field is absent and FrameType becomes 0.
  f.IsApplicationError = type == 0x1d;
  uint64_t code, frameType = 0, len;
  if (!c.Varint(code)) return ErrEOF;
  if (!f.IsApplicationError && !c.Varint(frameType)) return ErrEOF;
  if (!c.Varint(len)) return ErrEOF;
  std::span<const uint8_t> phrase;
  if (len > c.Remaining() || !c.Take(static_cast<size_t>(len), phrase)) return ErrEOF;
  f.ErrorCode = code;
  f.FrameType = frameType;
  f.ReasonPhrase.assign(reinterpret_cast<const char*>(phrase.data()), phrase.size());
  return c.pos;
}

Result<size_t> parseDatagramFrame(DatagramFrame& f, std::span<const uint8_t> b, uint64_t type, Version) {
  Cursor c(b);
  f.DataLenPresent = (type & 0x01) != 0;
  // Type 0x30 has no length field, so its data takes all that is left of the payload and no frame
  // can follow it.
  size_t len = c.Remaining();
  if (f.DataLenPresent) {
    uint64_t l;
    if (!c.Varint(l)) return ErrEOF;
    if (l > c.Remaining()) return ErrEOF;
    len = static_cast<size_t>(l);
  }
  std::span<const uint8_t> data;
  // Cannot fail: len is either all the remaining bytes or was checked against them above.
  c.Take(len, data);
  // Replaces the whole record, so DataLenPresent is passed on to keep it. Of copies the data out
  // of the packet payload.
  f = DatagramFrame::Of(f.DataLenPresent, data);
  return c.pos;
}

}  // namespace quic::wire
