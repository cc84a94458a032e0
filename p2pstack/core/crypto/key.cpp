/*
 * Converts keys to and from the key record, and holds helpers that do not depend on one key type.
 * Decoding runs from record bytes through ParseRecord, which insists on both fields, to TypeIndex,
 * which selects a decoder table entry; that entry then judges the data. Encoding runs the other
 * way, from Raw through a message to bytes. The private-key path also wipes the copies it makes on
 * the way.
 */
#include "p2pstack/core/crypto/key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "p2pstack/core/crypto/key_proto.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::crypto {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrBadKeyType = Error::Sentinel("invalid or unsupported key type");

namespace {

using PubKeyUnmarshaller = Result<PubKeyPtr> (*)(ByteView);
using PrivKeyUnmarshaller = Result<PrivKeyPtr> (*)(ByteView);

// The decoder tables, indexed by key type.
constexpr PubKeyUnmarshaller kPubKeyUnmarshallers[] = {
    UnmarshalRsaPublicKey, UnmarshalEd25519PublicKey, UnmarshalSecp256k1PublicKey, UnmarshalECDSAPublicKey};
// Entry order in both tables must follow the KeyType values, since the value is the index: 2
// selects the Secp256k1 decoder in each. A new type needs an entry here and a higher bound in
// TypeIndex.
constexpr PrivKeyUnmarshaller kPrivKeyUnmarshallers[] = {
    UnmarshalRsaPrivateKey, UnmarshalEd25519PrivateKey, UnmarshalSecp256k1PrivateKey, UnmarshalECDSAPrivateKey};

// True when the unknown fields of a parsed record hold field 1 as a varint: a key
// type value the enumeration does not know.
bool HasUnknownType(const std::string& unknown) {
  ByteView b = AsBytes(unknown);
  while (!b.empty()) {
    auto tag = varint::ReadUvarint(b);
    if (!tag) return false;
    b = b.subspan(tag->length);
    // A tag is field number * 8 + wire type, so field 1 as a varint is 0x08. A record starting 08
    // 05 leaves those two bytes in the unknown fields, because 5 is no enumeration value.
    if (tag->value == 0x08) return true;
    // The wire type tells how many bytes to skip: a varint, 8 bytes, a length-prefixed run or 4
    // bytes. Groups end the scan with false.
    switch (tag->value & 7) {
      case 0: {
        auto v = varint::ReadUvarint(b);
        if (!v) return false;
        b = b.subspan(v->length);
        break;
      }
      case 1:
        if (b.size() < 8) return false;
        b = b.subspan(8);
        break;
      case 2: {
        auto len = varint::ReadUvarint(b);
        // Subtracting from the remaining size, rather than adding the two lengths, keeps a huge
        // declared length from wrapping around.
        if (!len || len->value > b.size() - len->length) return false;
        b = b.subspan(len->length + len->value);
        break;
      }
      case 5:
        if (b.size() < 4) return false;
        b = b.subspan(4);
        break;
      default:
        return false;
    }
  }
  return false;
}

// Parses a key record; the schema makes both fields required.
template <class Msg>
Status ParseRecord(Msg& msg, ByteView record) {
  // The size is checked first because the parser takes an int. The partial parse tolerates missing
  // required fields, so the checks below can name the absent one.
  if (record.size() > static_cast<size_t>(INT_MAX) || !msg.ParsePartialFromArray(record.data(), static_cast<int>(record.size()))) {
    return Error::New("proto: cannot parse invalid wire-format data");
  }
  if (!msg.has_type()) {
    if (HasUnknownType(msg.unknown_fields())) return ErrBadKeyType;
    return Error::New("proto: required field Type not set");
  }
  if (!msg.has_data()) return Error::New("proto: required field Data not set");
  return {};
}

// Maps 0..3 to themselves and anything else to -1, so 4 gives -1 and never reaches a table.
int TypeIndex(int value) { return value >= 0 && value < 4 ? value : -1; }

}  // namespace

std::string String(KeyType t) {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return std::to_string(static_cast<int32_t>(t));
}

Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so large requests go in chunks of at most 1 MiB: 2.5 MiB
    // takes three calls. An empty span succeeds without a call.
    int n = static_cast<int>(std::min<size_t>(out.size() - done, 1 << 20));
    if (RAND_bytes(out.data() + done, n) != 1) return Error::New("system random source failed");
    done += static_cast<size_t>(n);
  }
  return {};
}

bool basicEquals(const Key& a, const Key& b) {
  if (a.Type() != b.Type()) return false;
  auto ra = a.Raw();
  auto rb = b.Raw();
  if (!ra || !rb) return false;
  // The sizes must match before the bytes are compared, or the comparison would read past the
  // shorter buffer.
  bool eq = ra->size() == rb->size() && CRYPTO_memcmp(ra->data(), rb->data(), ra->size()) == 0;
  OPENSSL_cleanse(ra->data(), ra->size());
  OPENSSL_cleanse(rb->data(), rb->size());
  return eq;
}

Result<PubKeyPtr> PublicKeyFromProto(const ::crypto::pb::PublicKey& msg) {
  int i = TypeIndex(msg.type());
  if (i < 0) return ErrBadKeyType;
  return kPubKeyUnmarshallers[i](AsBytes(msg.data()));
}

Result<::crypto::pb::PublicKey> PublicKeyToProto(const PubKey& key) {
  VTRY_ASSIGN(Bytes raw, key.Raw());
  ::crypto::pb::PublicKey msg;
  // The cast relies on both enumerations using the same numbers.
  msg.set_type(static_cast<::crypto::pb::KeyType>(key.Type()));
  msg.set_data(raw.data(), raw.size());
  return msg;
}

Result<PubKeyPtr> UnmarshalPublicKey(ByteView record) {
  ::crypto::pb::PublicKey msg;
  VTRY(ParseRecord(msg, record));
  return PublicKeyFromProto(msg);
}

Result<Bytes> MarshalPublicKey(const PubKey& key) {
  VTRY_ASSIGN(::crypto::pb::PublicKey msg, PublicKeyToProto(key));
  std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<PrivKeyPtr> UnmarshalPrivateKey(ByteView record) {
  ::crypto::pb::PrivateKey msg;
  VTRY(ParseRecord(msg, record));
  int i = TypeIndex(msg.type());
  // The result is held instead of returned at once, so that the wipe below runs whether decoding
  // succeeded or failed.
  auto key = i < 0 ? Result<PrivKeyPtr>(ErrBadKeyType) : kPrivKeyUnmarshallers[i](AsBytes(msg.data()));
  std::string* data = msg.mutable_data();
  if (!data->empty()) OPENSSL_cleanse(data->data(), data->size());
  return key;
}

Result<Bytes> MarshalPrivateKey(const PrivKey& key) {
  VTRY_ASSIGN(Bytes raw, key.Raw());
  ::crypto::pb::PrivateKey msg;
  msg.set_type(static_cast<::crypto::pb::KeyType>(key.Type()));
  msg.set_data(raw.data(), raw.size());
  // The message has its own copy by now, so this one can go before serialising.
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string out = msg.SerializeAsString();
  Bytes record(out.begin(), out.end());
  OPENSSL_cleanse(out.data(), out.size());
  std::string* data = msg.mutable_data();
  OPENSSL_cleanse(data->data(), data->size());
  return record;
}

}  // namespace p2p::crypto
