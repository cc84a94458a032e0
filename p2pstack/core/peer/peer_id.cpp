/*
 * Builds, parses and prints peer identifiers, which are kept as raw multihash bytes. Bytes from
 * keys, CIDs, base58 text and binary input all pass through IDFromBytes, where the size and
 * multihash checks sit. Decode picks between base58 and CID text, and the JSON and text readers
 * build on it.
 */
#include "p2pstack/core/peer/peer_id.h"

#include <cstring>

#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/multiformats/multicodec.h"
#include "p2pstack/multiformats/multihash.h"

namespace p2p::peer {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrEmptyPeerID = Error::Sentinel("empty peer ID");
const Error& ErrNoPublicKey = Error::Sentinel("public key is not embedded in peer ID");

// The private constructor is called only here, so new ways to make an ID should come through this
// function to keep its checks.
Result<ID> IDFromBytes(ByteView data) {
  if (data.empty()) return ErrEmptyPeerID;
  if (data.size() > kMaxIDLength) return Errorf("peer ID too long: {} bytes (at most {})", data.size(), kMaxIDLength);
  VTRY(multihash::Validate(data));
  return ID(std::string(AsString(data)));
}

Result<ID> IDFromPublicKey(const crypto::PubKey& key) {
  VTRY_ASSIGN(Bytes record, crypto::MarshalPublicKey(key));
  // A 42-byte record is embedded and gives a 44-byte ID with the two header bytes; a 43-byte
  // record is hashed and gives 34 bytes.
  const uint64_t code = record.size() <= kMaxInlineKeyLength ? multicodec::kIdentity : multicodec::kSha2_256;
  VTRY_ASSIGN(Bytes mh, multihash::Sum(record, code));
  return IDFromBytes(mh);
}

Result<ID> IDFromPrivateKey(const crypto::PrivKey& key) { return IDFromPublicKey(*key.GetPublic()); }

Result<ID> FromCid(const cid::Cid& c) {
  if (c.Codec() != multicodec::kLibp2pKey) {
    return Errorf("can't convert CID of type \"{}\" to a peer ID", multicodec::NameOrCode(c.Codec()));
  }
  return IDFromBytes(c.Hash());
}

cid::Cid ToCid(const ID& id) {
  auto c = cid::Cid::NewV1(multicodec::kLibp2pKey, id.Marshal());
  // Failure is not reported: the caller gets a default Cid, as the return type has no room for an
  // error.
  return c ? *c : cid::Cid();
}

Result<ID> Decode(std::string_view text) {
  if (text.size() > kMaxIDTextLength) {
    return Errorf("failed to parse peer ID: text too long: {} characters (at most {})", text.size(),
                  kMaxIDTextLength);
  }
  // Only the first characters choose the form; the hash code is not restricted.
  if (text.substr(0, 2) == "Qm" || text.substr(0, 1) == "1") {
    auto mh = base58::Decode(text);
    if (!mh) return Errorf("failed to parse peer ID: {}", mh.error());
    auto id = IDFromBytes(*mh);
    if (!id) return Errorf("failed to parse peer ID: {}", id.error());
    return id;
  }
  auto c = cid::Decode(text);
  if (!c) return Errorf("failed to parse peer ID: {}", c.error());
  // Errors from here pass through unchanged, without the prefix added above.
  return FromCid(*c);
}

std::string ID::String() const { return base58::Encode(bytes()); }

std::string ID::ShortString() const {
  std::string t = String();
  if (t.size() <= 10) return "<peer.ID " + t + ">";
  // A text starting "QmYy" and ending "Wjhx5N" becomes "<peer.ID Qm*Wjhx5N>".
  return "<peer.ID " + t.substr(0, 2) + "*" + t.substr(t.size() - 6) + ">";
}

std::vector<vantle::util::LogField> ID::Loggable() const { return {{"peerID", String()}}; }

Status ID::Validate() const {
  if (empty()) return ErrEmptyPeerID;
  return {};
}

bool ID::MatchesPublicKey(const crypto::PubKey& key) const {
  auto id = IDFromPublicKey(key);
  // The ID is derived again from the key and compared, which works for hashed IDs too. A key that
  // cannot be serialised counts as no match.
  return id && *id == *this;
}

bool ID::MatchesPrivateKey(const crypto::PrivKey& key) const { return MatchesPublicKey(*key.GetPublic()); }

Result<crypto::PubKeyPtr> ID::ExtractPublicKey() const {
  VTRY_ASSIGN(multihash::DecodedMultihash mh, multihash::Decode(bytes()));
  if (mh.code != multicodec::kIdentity) return ErrNoPublicKey;
  // The identity digest is the serialised key itself, but parsing can still fail: the bytes may
  // form a valid multihash without being a valid key.
  return crypto::UnmarshalPublicKey(mh.digest);
}

Result<size_t> ID::MarshalTo(std::span<uint8_t> buf) const {
  if (buf.size() < b_.size()) {
    return Errorf("buffer too small for peer ID: need {} bytes, have {}", b_.size(), buf.size());
  }
  // An empty ID may meet an empty span with a null pointer, which memcpy must not be given even
  // for zero bytes.
  if (!b_.empty()) std::memcpy(buf.data(), b_.data(), b_.size());
  return b_.size();
}

Status ID::Unmarshal(ByteView data) {
  auto id = IDFromBytes(data);
  if (!id) {
    // Clears the old value on failure, unlike UnmarshalText, which keeps it.
    b_.clear();
    return id.error();
  }
  *this = std::move(*id);
  return {};
}

Status ID::UnmarshalText(std::string_view text) {
  VTRY_ASSIGN(ID id, Decode(text));
  *this = std::move(id);
  return {};
}

std::string String(const IDSlice& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].String();
  }
  return out;
}

}  // namespace p2p::peer
