/*
 * Builds and parses digests that carry their own hash code and length as uvarints. Sum computes a
 * digest and hands it to Encode for framing. Decode, Validate and ReadLength start from
 * ReadHeader, which parses both numbers and bounds the length, and then compare that length with
 * the bytes left in the buffer. No state is kept between calls.
 */
#include "p2pstack/multiformats/multihash.h"

#include <openssl/evp.h>

#include "p2pstack/multiformats/multicodec.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::multihash {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrTooShort = Error::Sentinel("multihash too short. must be >= 2 bytes");
const Error& ErrInconsistentLen = Error::Sentinel("multihash length inconsistent");
const Error& ErrLenTooLarge = Error::Sentinel("digest too long, supporting only <= 2^31-1");
const Error& ErrUnknownCode = Error::Sentinel("unknown multihash code");

namespace {

struct Header {
  uint64_t code;
  uint64_t length;
  // Bytes taken by the two varints together, which is also the offset of the digest.
  size_t header_len;
};

Result<Header> ReadHeader(ByteView buf) {
  if (buf.size() < 2) return ErrTooShort;
  auto code = varint::ReadUvarint(buf);
  if (!code) return Errorf("failed to read multihash code: {}", code.error());
  // If the code uses up the whole buffer, this subspan is empty and ReadUvarint reports
  // ErrUnderflow.
  auto len = varint::ReadUvarint(buf.subspan(code->length));
  if (!len) return Errorf("failed to read multihash length: {}", len.error());
  // The bound also keeps the later casts of the length to size_t lossless where size_t has 32
  // bits.
  if (len->value > kMaxDigestLength) return ErrLenTooLarge;
  return Header{code->value, len->value, code->length + len->length};
}

// Identity has no entry because Sum handles it before calling here; nullptr tells Sum that the
// code is unsupported.
const EVP_MD* Digest(uint64_t code) {
  switch (code) {
    case multicodec::kSha1: return EVP_sha1();
    case multicodec::kSha2_256: return EVP_sha256();
    case multicodec::kSha2_384: return EVP_sha384();
    case multicodec::kSha2_512: return EVP_sha512();
    case multicodec::kSha3_224: return EVP_sha3_224();
    case multicodec::kSha3_256: return EVP_sha3_256();
    case multicodec::kSha3_384: return EVP_sha3_384();
    case multicodec::kSha3_512: return EVP_sha3_512();
    default: return nullptr;
  }
}

}  // namespace

Bytes Encode(ByteView digest, uint64_t code) {
  Bytes out;
  out.reserve(varint::UvarintSize(code) + varint::UvarintSize(digest.size()) + digest.size());
  varint::AppendUvarint(out, code);
  varint::AppendUvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Bytes> Sum(ByteView data, uint64_t code, int length) {
  if (code == multicodec::kIdentity) {
    // Identity data cannot be truncated, so a non-negative length must match exactly; a negative
    // one skips the check.
    if (length >= 0 && static_cast<size_t>(length) != data.size()) {
      return Errorf("the length of the identity hash ({}) must be equal to the length of the data ({})",
                    length, data.size());
    }
    return Encode(data, code);
  }
  const EVP_MD* md = Digest(code);
  if (!md) return Errorf("{}: {}", ErrUnknownCode, multicodec::NameOrCode(code));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &out_len, md, nullptr) != 1) {
    return Error::New("digest computation failed");
  }
  size_t keep = out_len;
  if (length >= 0) {
    // With SHA-256, length 20 keeps 20 bytes, 0 gives an empty digest, 33 is refused and a
    // negative value keeps all 32.
    if (static_cast<size_t>(length) > out_len) {
      return Errorf("requested length {} is longer than the {} digest ({})", length,
                    multicodec::NameOrCode(code), out_len);
    }
    keep = static_cast<size_t>(length);
  }
  return Encode(ByteView(out, keep), code);
}

Result<size_t> ReadLength(ByteView buf) {
  VTRY_ASSIGN(Header h, ReadHeader(buf));
  // The subtraction cannot wrap, since ReadHeader consumed header_len bytes of this same buffer.
  // Extra bytes are allowed here.
  if (buf.size() - h.header_len < h.length) return ErrInconsistentLen;
  return h.header_len + static_cast<size_t>(h.length);
}

Result<DecodedMultihash> Decode(ByteView mh) {
  VTRY_ASSIGN(Header h, ReadHeader(mh));
  // Inequality rejects trailing bytes as well as missing ones, so the copy below can run to
  // mh.end().
  if (mh.size() - h.header_len != h.length) return ErrInconsistentLen;
  DecodedMultihash d;
  d.code = h.code;
  d.name = std::string(multicodec::Name(h.code));
  d.length = h.length;
  d.digest.assign(mh.begin() + static_cast<ptrdiff_t>(h.header_len), mh.end());
  return d;
}

Status Validate(ByteView mh) {
  VTRY_ASSIGN(Header h, ReadHeader(mh));
  if (mh.size() - h.header_len != h.length) return ErrInconsistentLen;
  return {};
}

}  // namespace p2p::multihash
