/*
 * Seals records into signed envelopes and opens them again. Seal encodes a record, signs its
 * domain, payload type and payload as one byte string, and keeps the parts in a VerifiedEnvelope.
 * ConsumeEnvelope goes the other way: it decodes the parts, checks the signature against the
 * caller's domain, and only then decodes the payload into a record. UnmarshalEnvelope stops after
 * the first of these steps. Signing and verifying both take their bytes from UnsignedBuffer, so
 * the two sides agree on the layout.
 */
#include "p2pstack/core/record/envelope.h"

#include <algorithm>
#include <climits>

#include "util/buffer_pool.h"
#include "p2pstack/core/crypto/key_proto.h"
#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/core/record/pb/envelope.pb.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::record {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrEmptyDomain = Error::Sentinel("envelope domain must not be empty");
const Error& ErrEmptyPayloadType = Error::Sentinel("payloadType must not be empty");
const Error& ErrInvalidSignature = Error::Sentinel("invalid signature or incorrect domain");
const Error& ErrPayloadTypeMismatch = Error::Sentinel("payload type does not match record type");

namespace {

// Must match what three PutField calls write, since both callers size their output by it and
// PutField checks no bounds. An 18-byte domain, a 2-byte type and a 100-byte payload need
// 1+18+1+2+1+100 = 123 bytes.
std::size_t UnsignedSize(std::string_view domain, ByteView type, ByteView payload) {
  return varint::UvarintSize(domain.size()) + domain.size() + varint::UvarintSize(type.size()) +
         type.size() + varint::UvarintSize(payload.size()) + payload.size();
}

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02. Returns the position after the last byte written.
uint8_t* PutUvarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The length prefix fixes where each field ends, so bytes cannot move from one field to the next
// and still give the same signed string.
uint8_t* PutField(uint8_t* p, ByteView field) {
  p = PutUvarint(p, field.size());
  return std::copy(field.begin(), field.end(), p);
}

// The signed bytes in one pooled buffer of exactly their length; the buffer goes back
// to the pool when the caller drops it, after signing or verifying.
vantle::util::Buffer UnsignedBuffer(std::string_view domain, ByteView type, ByteView payload) {
  const std::size_t n = UnsignedSize(domain, type, payload);
  vantle::util::Buffer buf = vantle::util::DefaultBufferPool().Get(n);
  // An empty buffer tells the caller that no room of this size was to be had; Validate and Seal
  // each turn it into an error.
  if (!buf || !buf.SetLen(n)) return {};
  uint8_t* p = buf.Data();
  p = PutField(p, AsBytes(domain));
  p = PutField(p, type);
  PutField(p, payload);
  return buf;
}

struct EnvelopeParts {
  crypto::PubKeyPtr key;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;
};

Bytes ToBytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Result<EnvelopeParts> DecodeParts(ByteView data) {
  ::record::pb::Envelope msg;
  // The parser's length is an int, so the size is checked before it is narrowed.
  if (data.size() > static_cast<std::size_t>(INT_MAX) ||
      !msg.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return Error::New("proto: cannot parse invalid wire-format data");
  }
  // An envelope without field 1 reads as an RSA key record with no data, which the RSA
  // decoder refuses.
  auto key = crypto::PublicKeyFromProto(msg.public_key());
  if (!key) return key.error();
  return EnvelopeParts{std::move(*key), ToBytesOf(msg.payload_type()), ToBytesOf(msg.payload()),
                       ToBytesOf(msg.signature())};
}

// The domain comes from the caller and is not stored in the envelope. A wrong domain therefore
// changes the signed bytes and looks just like a bad signature, which is why one error covers
// both.
Status Validate(const EnvelopeParts& e, std::string_view domain) {
  vantle::util::Buffer unsigned_bytes = UnsignedBuffer(domain, e.payload_type, e.payload);
  if (!unsigned_bytes) return Error::New("envelope too large to verify");
  auto ok = e.key->Verify(unsigned_bytes.Bytes(), e.signature);
  // A check that could not be carried out is reported apart from one that ran and said no.
  if (!ok) return Errorf("failed while verifying signature: {}", ok.error());
  if (!*ok) return ErrInvalidSignature;
  return {};
}

}  // namespace

Envelope::Envelope(crypto::PubKeyPtr key, Bytes payload_type, Bytes payload, Bytes signature)
    : public_key_(std::move(key)),
      payload_type_(std::move(payload_type)),
      raw_payload_(std::move(payload)),
      signature_(std::move(signature)) {}

// Encodes from the four stored parts, not from the bytes the envelope may have been read from.
Result<Bytes> Envelope::Marshal() const {
  return p2p::internal::Guard("libp2p envelope marshal", [&]() -> Result<Bytes> {
    auto key = crypto::PublicKeyToProto(*public_key_);
    if (!key) return key.error();
    ::record::pb::Envelope msg;
    *msg.mutable_public_key() = std::move(*key);
    msg.set_payload_type(payload_type_.data(), payload_type_.size());
    msg.set_payload(raw_payload_.data(), raw_payload_.size());
    msg.set_signature(signature_.data(), signature_.size());
    std::string out = msg.SerializeAsString();
    return Bytes(out.begin(), out.end());
  });
}

bool Envelope::Equal(const Envelope& other) const {
  return public_key_->Equals(*other.public_key_) && payload_type_ == other.payload_type_ &&
         signature_ == other.signature_ && raw_payload_ == other.raw_payload_;
}

bool Equal(const Envelope* a, const Envelope* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

Result<RecordPtr> Envelope::Record() const {
  // The payload is decoded on the first call only. Later calls get the same shared record or the
  // same error, and threads arriving together wait for that one decoding.
  std::call_once(unmarshal_once_, [&] {
    auto blank = BlankRecordForPayloadType(payload_type_);
    if (!blank) {
      unmarshal_error_ = blank.error();
      return;
    }
    std::shared_ptr<record::Record> rec = std::move(*blank);
    Status st = p2p::internal::Guard("libp2p envelope record unmarshal",
                                     [&] { return rec->UnmarshalRecord(raw_payload_); });
    if (!st) {
      unmarshal_error_ = st.error();
      return;
    }
    // Stored only after decoding succeeded, so a partly filled record is never handed out.
    cached_ = std::move(rec);
  });
  if (unmarshal_error_) return unmarshal_error_;
  return cached_;
}

Status VerifiedEnvelope::TypedRecord(record::Record& dest) const {
  // Comparing the types first leaves dest untouched when the payload belongs to another kind of
  // record.
  if (dest.Codec() != PayloadType()) return ErrPayloadTypeMismatch;
  return dest.UnmarshalRecord(RawPayload());
}

Result<VerifiedEnvelopePtr> Seal(const record::Record& rec, const crypto::PrivKey& key) {
  // Encoding comes before the domain and type checks, so its error wins when several things are
  // wrong.
  auto payload = rec.MarshalRecord();
  if (!payload) return Error::New(fmt::format("error marshaling record: {}", payload.error().Message()));
  const std::string domain = rec.Domain();
  if (domain.empty()) return ErrEmptyDomain;
  Bytes payload_type = rec.Codec();
  if (payload_type.empty()) return ErrEmptyPayloadType;

  vantle::util::Buffer unsigned_bytes = UnsignedBuffer(domain, payload_type, *payload);
  if (!unsigned_bytes) return Error::New("record too large to seal");
  auto sig = key.Sign(unsigned_bytes.Bytes());
  // The signature is made, so the buffer can be given up before the envelope is built.
  unsigned_bytes.Reset();
  if (!sig) return sig.error();
  return VerifiedEnvelopePtr(new VerifiedEnvelope(key.GetPublic(), std::move(payload_type),
                                                  std::move(*payload), std::move(*sig)));
}

Result<Consumed> ConsumeEnvelope(ByteView data, std::string_view domain) {
  auto parts = DecodeParts(data);
  if (!parts) return Errorf("failed when unmarshalling the envelope: {}", parts.error());
  // Must come before the VerifiedEnvelope is built and the payload decoded, so that neither
  // happens for a signature that does not match.
  if (Status st = Validate(*parts, domain); !st) {
    return Errorf("failed to validate envelope: {}", st.error());
  }
  VerifiedEnvelopePtr env(new VerifiedEnvelope(std::move(parts->key), std::move(parts->payload_type),
                                               std::move(parts->payload), std::move(parts->signature)));
  auto rec = env->Record();
  if (!rec) return Errorf("failed to unmarshal envelope payload: {}", rec.error());
  return Consumed{std::move(env), std::move(*rec)};
}

// The signature is not checked here, so the result is a plain Envelope and not a VerifiedEnvelope.
Result<EnvelopePtr> UnmarshalEnvelope(ByteView data) {
  auto parts = DecodeParts(data);
  if (!parts) return parts.error();
  return EnvelopePtr(new Envelope(std::move(parts->key), std::move(parts->payload_type),
                                  std::move(parts->payload), std::move(parts->signature)));
}

// Gives the same bytes as UnsignedBuffer, but in memory the caller owns instead of a pooled
// buffer.
Bytes MakeUnsigned(std::string_view domain, ByteView payload_type, ByteView payload) {
  Bytes out(UnsignedSize(domain, payload_type, payload));
  uint8_t* p = out.data();
  p = PutField(p, AsBytes(domain));
  p = PutField(p, payload_type);
  PutField(p, payload);
  return out;
}

}  // namespace p2p::record
