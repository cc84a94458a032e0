// CID (content identifier), versions 0 and 1, binary and text forms, per the
// published CID format. libp2p uses CIDv1 with the libp2p-key codec (0x72)
// as the self-describing text form of peer identifiers.
//
// A Cid is an immutable value; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"
#include "p2pstack/multiformats/multibase.h"

namespace p2p::cid {

class Cid {
 public:
  // The undefined CID (Defined() false).
  Cid() = default;
  // Version 0: the codec is dag-pb and `mh` must be a 34-byte SHA2-256 multihash.
  static vantle::util::Result<Cid> NewV0(Bytes mh);
  // Version 1 with `codec`; `mh` must be exactly one multihash.
  static vantle::util::Result<Cid> NewV1(uint64_t codec, Bytes mh);

  bool Defined() const { return version_ != kUndefined; }
  uint64_t Version() const { return version_; }
  uint64_t Codec() const { return codec_; }
  // The multihash.
  const Bytes& Hash() const { return hash_; }

  // Binary form: the bare multihash for v0, <0x01><codec><multihash> for v1.
  Bytes ToBytes() const;
  // Text form: base58btc without prefix for v0, multibase base32 for v1.
  std::string String() const;
  // Text form in another multibase encoding (v0 only has base58btc).
  vantle::util::Result<std::string> StringOfBase(multibase::Encoding e) const;

  friend bool operator==(const Cid& a, const Cid& b) = default;

 private:
  static constexpr uint64_t kUndefined = ~uint64_t{0};
  uint64_t version_ = kUndefined;
  uint64_t codec_ = 0;
  Bytes hash_;
};

// Decodes the text form (CIDv0 base58 or any multibase CIDv1).
vantle::util::Result<Cid> Decode(std::string_view text);
// Decodes the binary form; the bytes must hold exactly one CID.
vantle::util::Result<Cid> Cast(ByteView data);

}  // namespace p2p::cid
