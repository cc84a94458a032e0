// Signed envelopes: a record together with its signer's public key and a signature
// that binds the record to a purpose (its domain) and to its type.
//
// The signed bytes are uvarint(len(domain)) || domain || uvarint(len(payload type)) ||
// payload type || uvarint(len(payload)) || payload; the public key is not part of
// them. The wire form is the "record.pb" Envelope message (fields 1, 2, 3 and 5).
//
// Two kinds of envelope exist:
//   - Envelope: what UnmarshalEnvelope decodes. Nothing about it is verified; read it
//     only to forward or compare it.
//   - VerifiedEnvelope: an Envelope whose signature is known to hold for the record's
//     domain. Only Seal and ConsumeEnvelope make one, so code that stores signed
//     records (the peer store) accepts this type and cannot be handed a forgery.
//
// Envelopes are immutable after they are made and shared by pointer; every operation
// is safe from any thread. The record is decoded on first use of Record(), once, and
// the result (or the error) is kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/record/record.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::record {

extern const vantle::util::Error& ErrEmptyDomain;           // "envelope domain must not be empty"
extern const vantle::util::Error& ErrEmptyPayloadType;      // "payloadType must not be empty"
extern const vantle::util::Error& ErrInvalidSignature;      // "invalid signature or incorrect domain"
extern const vantle::util::Error& ErrPayloadTypeMismatch;   // "payload type does not match record type"

class Envelope;
class VerifiedEnvelope;
using EnvelopePtr = std::shared_ptr<const Envelope>;
using VerifiedEnvelopePtr = std::shared_ptr<const VerifiedEnvelope>;

class Envelope {
 public:
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;
  virtual ~Envelope() = default;

  const crypto::PubKeyPtr& PublicKey() const { return public_key_; }
  const Bytes& PayloadType() const { return payload_type_; }
  const Bytes& RawPayload() const { return raw_payload_; }
  const Bytes& Signature() const { return signature_; }

  // The wire form.
  vantle::util::Result<Bytes> Marshal() const;
  // Equal keys (Equals) and byte-for-byte equal payload types, signatures and payloads.
  bool Equal(const Envelope& other) const;
  // The payload decoded through the registry on the first call; every later call
  // returns the same record or the same error without decoding again.
  vantle::util::Result<RecordPtr> Record() const;

 protected:
  Envelope(crypto::PubKeyPtr key, Bytes payload_type, Bytes payload, Bytes signature);

 private:
  friend vantle::util::Result<EnvelopePtr> UnmarshalEnvelope(ByteView data);

  const crypto::PubKeyPtr public_key_;
  const Bytes payload_type_;
  const Bytes raw_payload_;
  const Bytes signature_;

  mutable std::once_flag unmarshal_once_;
  mutable RecordPtr cached_;
  mutable vantle::util::Error unmarshal_error_;
};

// Either envelope absent: equal only when both are.
bool Equal(const Envelope* a, const Envelope* b);

struct Consumed;

class VerifiedEnvelope final : public Envelope {
 public:
  // Decodes the payload into `dest` (every call, replacing its contents). Fails with
  // ErrPayloadTypeMismatch, before touching `dest`, when the envelope's payload type
  // is not dest's Codec: a payload signed as one record type is never read as another.
  vantle::util::Status TypedRecord(record::Record& dest) const;

 private:
  friend vantle::util::Result<VerifiedEnvelopePtr> Seal(const record::Record& rec,
                                                        const crypto::PrivKey& key);
  friend vantle::util::Result<Consumed> ConsumeEnvelope(ByteView data, std::string_view domain);
  using Envelope::Envelope;
};

// Serialises `rec` and signs it under its domain with `key`. Fails with "error
// marshaling record: <cause>", ErrEmptyDomain, ErrEmptyPayloadType, or the signing
// error.
vantle::util::Result<VerifiedEnvelopePtr> Seal(const record::Record& rec, const crypto::PrivKey& key);

struct Consumed {
  VerifiedEnvelopePtr envelope;
  RecordPtr record;
};

// Decodes an envelope, verifies its signature for `domain` (the one the caller expects,
// never one taken from the envelope) and decodes its record through the registry.
// Failures read "failed when unmarshalling the envelope: %w", "failed to validate
// envelope: %w" or "failed to unmarshal envelope payload: %w".
vantle::util::Result<Consumed> ConsumeEnvelope(ByteView data, std::string_view domain);

// Decodes the wire form without verifying anything.
vantle::util::Result<EnvelopePtr> UnmarshalEnvelope(ByteView data);

// The signed bytes of (domain, payload type, payload), for tests and tools; Seal and
// verification build them in a pooled buffer instead.
Bytes MakeUnsigned(std::string_view domain, ByteView payload_type, ByteView payload);

}  // namespace p2p::record
