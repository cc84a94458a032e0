/*
 * Builds CIDs and moves them between binary and text form. Cast and Decode read outside input and
 * end in NewV0 or NewV1, which check the multihash, so a Cid that has a version has passed that
 * check. In the other direction ToBytes makes the binary form, and String and StringOfBase wrap it
 * in a base encoding. Version 0 is a bare multihash without version or codec bytes, so it takes
 * its own branch in both directions.
 */
#include "p2pstack/multiformats/cid.h"

#include "p2pstack/multiformats/multicodec.h"
#include "p2pstack/multiformats/multihash.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::cid {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;

namespace {
bool IsV0Multihash(ByteView mh) {
  return mh.size() == 34 && mh[0] == multicodec::kSha2_256 && mh[1] == 32;
}
}  // namespace

Result<Cid> Cid::NewV0(Bytes mh) {
  if (!IsV0Multihash(mh)) return Error::New("invalid hash for cidv0: must be a 32-byte sha2-256 multihash");
  Cid c;
  c.version_ = 0;
  c.codec_ = multicodec::kDagPb;
  c.hash_ = std::move(mh);
  return c;
}

Result<Cid> Cid::NewV1(uint64_t codec, Bytes mh) {
  if (auto st = multihash::Validate(mh); !st) return Errorf("invalid multihash in cid: {}", st.error());
  Cid c;
  c.version_ = 1;
  c.codec_ = codec;
  c.hash_ = std::move(mh);
  return c;
}

Bytes Cid::ToBytes() const {
  if (version_ == 0) return hash_;
  Bytes out;
  varint::AppendUvarint(out, version_);
  varint::AppendUvarint(out, codec_);
  out.insert(out.end(), hash_.begin(), hash_.end());
  return out;
}

std::string Cid::String() const {
  if (!Defined()) return "b";
  if (version_ == 0) return base58::Encode(hash_);
  // value() cannot fail here, since Base32 is in the multibase codec table.
  return multibase::Encode(multibase::Encoding::Base32, ToBytes()).value();
}

Result<std::string> Cid::StringOfBase(multibase::Encoding e) const {
  if (version_ == 0) {
    if (e != multibase::Encoding::Base58BTC) return Error::New("invalid base encoding for cidv0");
    return base58::Encode(hash_);
  }
  return multibase::Encode(e, ToBytes());
}

Result<Cid> Cast(ByteView data) {
  // Version 0 is tested first: its leading 0x12 would otherwise be read as version number 18.
  if (IsV0Multihash(data)) return Cid::NewV0(Bytes(data.begin(), data.end()));
  auto version = varint::ReadUvarint(data);
  if (!version) return Errorf("invalid cid version: {}", version.error());
  if (version->value != 1) {
    return Errorf("expected 1 as the cid version number, got: {}", version->value);
  }
  ByteView rest = data.subspan(version->length);
  auto codec = varint::ReadUvarint(rest);
  if (!codec) return Errorf("invalid cid codec: {}", codec.error());
  rest = rest.subspan(codec->length);
  // All remaining bytes go in as the multihash, so a trailing byte fails the check in NewV1.
  return Cid::NewV1(codec->value, Bytes(rest.begin(), rest.end()));
}

Result<Cid> Decode(std::string_view text) {
  if (text.size() < 2) return Error::New("cid too short");
  // 'Q' is not a supported multibase prefix, so this branch takes no text away from the multibase
  // path.
  if (text.size() == 46 && text.substr(0, 2) == "Qm") {
    auto mh = base58::Decode(text);
    if (!mh) return mh.error();
    return Cast(*mh);
  }
  auto decoded = multibase::Decode(text);
  if (!decoded) return decoded.error();
  // A multibase CIDv0 is not allowed, and there is no CIDv18 to confuse it with.
  if (!decoded->data.empty() && decoded->data[0] == multicodec::kSha2_256) {
    return Error::New("invalid cid: cidv0 may not be multibase encoded");
  }
  return Cast(decoded->data);
}

}  // namespace p2p::cid
