// Peer identifiers: the multihash of a node's serialised public key (the identity
// multihash for keys of at most 42 bytes, SHA2-256 otherwise), written as base58btc
// text ("12D3KooW..." for Ed25519, "Qm..." for SHA2-256) and read from that text or
// from a libp2p-key CID in any multibase ("bafz...").
//
// An ID is an immutable value compared, hashed and sorted by its raw bytes; the empty
// ID means "no peer" and is invalid. Safe to read from any number of threads.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/log_sink.h"
#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/multiformats/bytes.h"
#include "p2pstack/multiformats/cid.h"

namespace p2p::peer {

extern const vantle::util::Error& ErrEmptyPeerID;   // "empty peer ID"
extern const vantle::util::Error& ErrNoPublicKey;   // "public key is not embedded in peer ID"

// Serialised public keys up to this length are embedded (identity multihash).
inline constexpr size_t kMaxInlineKeyLength = 42;
// Limits on identifiers read from outside. Real identifiers have at most 44 bytes
// (about 60 characters); the limits keep hostile input from costing quadratic
// base58 time.
inline constexpr size_t kMaxIDLength = 256;
inline constexpr size_t kMaxIDTextLength = 1024;

class ID {
 public:
  ID() = default;

  bool empty() const { return b_.empty(); }
  // The raw multihash bytes.
  ByteView bytes() const { return AsBytes(b_); }

  // Base58btc text; every formatting of an ID in logs and messages uses it.
  std::string String() const;
  // "<peer.ID 12*abcdef>": the first 2 and last 6 characters of the text (the whole
  // text when it has at most 10 characters).
  std::string ShortString() const;
  // {"peerID": text}.
  std::vector<vantle::util::LogField> Loggable() const;
  // ErrEmptyPeerID for the empty ID.
  vantle::util::Status Validate() const;

  bool MatchesPublicKey(const crypto::PubKey& key) const;
  bool MatchesPrivateKey(const crypto::PrivKey& key) const;
  // The key embedded in an identity-multihash ID; ErrNoPublicKey for other IDs.
  vantle::util::Result<crypto::PubKeyPtr> ExtractPublicKey() const;

  // Byte, text and JSON encodings for codecs that carry IDs as fields.
  Bytes Marshal() const { return Bytes(b_.begin(), b_.end()); }
  Bytes MarshalBinary() const { return Marshal(); }
  // Copies the raw bytes into `buf` and returns their count; fails without writing
  // when `buf` is shorter than Size().
  vantle::util::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  size_t Size() const { return b_.size(); }
  // The bytes must be exactly one multihash; on failure the ID becomes empty.
  // Empty bytes fail with ErrEmptyPeerID.
  vantle::util::Status Unmarshal(ByteView data);
  vantle::util::Status UnmarshalBinary(ByteView data) { return Unmarshal(data); }
  // The text as a JSON string.
  std::string MarshalJSON() const;
  // A JSON string holding ID text; a non-string leaves the ID untouched, text that
  // does not decode leaves it empty.
  vantle::util::Status UnmarshalJSON(std::string_view json);
  std::string MarshalText() const { return String(); }
  // Decode of the text; on failure the ID is untouched.
  vantle::util::Status UnmarshalText(std::string_view text);

  friend bool operator==(const ID& a, const ID& b) = default;
  friend auto operator<=>(const ID& a, const ID& b) = default;

 private:
  friend vantle::util::Result<ID> IDFromBytes(ByteView data);
  explicit ID(std::string b) : b_(std::move(b)) {}
  std::string b_;
};

// The identifier of a key: MarshalPublicKey, then the identity multihash for at most
// 42 bytes, SHA2-256 for longer records.
vantle::util::Result<ID> IDFromPublicKey(const crypto::PubKey& key);
vantle::util::Result<ID> IDFromPrivateKey(const crypto::PrivKey& key);
// An ID from raw bytes that must be exactly one multihash of at most kMaxIDLength bytes.
vantle::util::Result<ID> IDFromBytes(ByteView data);
// Reads base58 text ("Qm..." or "1...") or a libp2p-key CID; failures read
// "failed to parse peer ID: <cause>".
vantle::util::Result<ID> Decode(std::string_view text);
// The ID inside a libp2p-key CID; other codecs fail with
// "can't convert CID of type "<codec>" to a peer ID".
vantle::util::Result<ID> FromCid(const cid::Cid& c);
// The CIDv1 libp2p-key form (its String() is the base32 text "bafz...").
cid::Cid ToCid(const ID& id);

// A list of IDs; std::sort orders it by raw bytes.
using IDSlice = std::vector<ID>;
// The texts joined by ", ".
std::string String(const IDSlice& ids);

}  // namespace p2p::peer

template <>
struct std::hash<p2p::peer::ID> {
  size_t operator()(const p2p::peer::ID& id) const {
    return std::hash<std::string_view>{}(p2p::AsString(id.bytes()));
  }
};

template <>
struct fmt::formatter<p2p::peer::ID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const p2p::peer::ID& id, Ctx& ctx) const {
    std::string s = id.String();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
