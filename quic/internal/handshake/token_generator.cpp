/*
 * Creates and opens the encrypted tokens a QUIC server uses to recognise a client address.
 * TokenGenerator gathers the address, time and, for Retry, the connection IDs; marshalToken
 * encodes them as a DER sequence, and tokenProtector seals that with AES-256-GCM. A sealed token
 * is laid out as random nonce, ciphertext, 16-byte tag, with the cipher key and IV derived afresh
 * from the nonce. Decoding runs the same steps backwards and reports the address and time without
 * judging them; comparing the address and limiting the age are left to the caller.
 */
#include "quic/internal/handshake/token_generator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <cstring>

#include "quic/internal/handshake/cipher_suite.h"
#include "util/random.h"

namespace quic::handshake {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;

namespace {

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;
constexpr size_t kGCMTagLen = 16;

const Error& ErrAuthFailed() {
  static const Error& e = Error::Sentinel("cipher: message authentication failed");
  return e;
}

void appendLength(std::vector<uint8_t>& b, size_t n) {
  // Lengths up to 127 take one byte. Longer ones get a count byte with the top bit set, then the
  // length big-endian: 300 becomes 82 01 2c.
  if (n < 0x80) {
    b.push_back(static_cast<uint8_t>(n));
    return;
  }
  int bytes = 0;
  for (size_t x = n; x > 0; x >>= 8) ++bytes;
  b.push_back(static_cast<uint8_t>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void appendElement(std::vector<uint8_t>& b, uint8_t tag, std::span<const uint8_t> content) {
  b.push_back(tag);
  appendLength(b, content.size());
  b.insert(b.end(), content.begin(), content.end());
}

// The minimal two's-complement big-endian form of v.
std::vector<uint8_t> integerBytes(int64_t v) {
  std::vector<uint8_t> out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  size_t skip = 0;
  // Drops a leading byte while it merely repeats the sign bit of the next one. 127 becomes 7f, but
  // 128 stays 00 80, because 80 alone would mean -128. The size test keeps one byte, so 0 encodes
  // as 00.
  while (skip + 1 < out.size() && ((out[skip] == 0x00 && (out[skip + 1] & 0x80) == 0) ||
                                   (out[skip] == 0xff && (out[skip + 1] & 0x80) != 0))) {
    ++skip;
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return out;
}

// A strict DER reader: definite minimal lengths, bounded by the input.
struct derReader {
  std::span<const uint8_t> b;

  Result<std::span<const uint8_t>> element(uint8_t wantTag, const char* what) {
    if (b.size() < 2) return Errorf("asn1: {}: data truncated", what);
    if (b[0] != wantTag) return Errorf("asn1: {}: tag mismatch (got {:#x}, want {:#x})", what, b[0], wantTag);
    size_t len = b[1];
    size_t pos = 2;
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      // A count of 0 is the indefinite form, which DER forbids. At most four length bytes are
      // accepted, so len stays within 32 bits.
      if (n == 0 || n > 4) return Errorf("asn1: {}: unsupported length form", what);
      if (b.size() < 2 + n) return Errorf("asn1: {}: data truncated", what);
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
      // The long form must be necessary and have no leading zero: 81 05 is refused because 05 says
      // the same. Each length thus has one accepted encoding.
      if (b[2] == 0 || len < 0x80) return Errorf("asn1: {}: non-minimal length", what);
      pos += n;
    }
    // Earlier checks ensure pos does not exceed b.size(), so the subtraction cannot wrap, whereas
    // pos + len could on a 32-bit size_t.
    if (b.size() - pos < len) return Errorf("asn1: {}: data truncated", what);
    auto content = b.subspan(pos, len);
    // Moves past this element, so successive calls read consecutive elements.
    b = b.subspan(pos + len);
    return content;
  }
};

Result<std::vector<uint8_t>> octets(derReader& r, const char* what) {
  VTRY_ASSIGN(auto c, r.element(kTagOctetString, what));
  return std::vector<uint8_t>(c.begin(), c.end());
}

Result<protocol::ConnectionID> connectionID(const std::vector<uint8_t>& b) {
  if (b.size() > protocol::kMaxConnIDLen) return Errorf("invalid connection ID length: {}", b.size());
  if (b.empty()) return protocol::ConnectionID();
  return protocol::ParseConnectionID(b);
}

Result<std::vector<uint8_t>> aesGCM(bool seal, std::span<const uint8_t> keyAndNonce, std::span<const uint8_t> in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Error::New("failed to allocate a cipher context");
  const uint8_t* key = keyAndNonce.data();
  // createAEAD's 44 bytes are a 32-byte key followed by a 12-byte IV. Twelve is GCM's default IV
  // length, so no call is needed to set it.
  const uint8_t* nonce = keyAndNonce.data() + 32;
  std::vector<uint8_t> out;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1;
  int n = 0, m = 0;
  if (seal) {
    // GCM ciphertext is as long as the plaintext, so the tag starts at offset in.size().
    out.resize(in.size() + kGCMTagLen);
    ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kGCMTagLen, out.data() + in.size()) == 1;
  } else if (in.size() < kGCMTagLen) {
    ok = false;
  } else {
    const size_t ctLen = in.size() - kGCMTagLen;
    std::array<uint8_t, kGCMTagLen> tag;
    std::memcpy(tag.data(), in.data() + ctLen, kGCMTagLen);
    out.resize(ctLen);
    // The tag has to be set before EVP_DecryptFinal_ex, which does the comparison. Until then the
    // bytes in out are unauthenticated; on a mismatch they are discarded.
    ok = ok && EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(ctLen)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kGCMTagLen, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Input shorter than a tag, a wrong key and altered bytes all give this same error.
    if (!seal) return ErrAuthFailed();
    return Error::New("failed to seal the token");
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encodeRemoteAddr(const sockaddr_storage& addr) {
  uint8_t kind = 0x00;
  const uint8_t* p = nullptr;
  size_t n = 0;
  std::string text;
  if (addr.ss_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
    n = 4;
  } else if (addr.ss_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
    n = 16;
  } else {
    kind = 0x01;
    if (addr.ss_family == AF_UNIX) {
      const auto& un = reinterpret_cast<const sockaddr_un&>(addr);
      // sun_path need not be null-terminated when the path fills it, so the scan is bounded by the
      // array size.
      text.assign(un.sun_path, strnlen(un.sun_path, sizeof(un.sun_path)));
    } else {
      text = fmt::format("address family {}", addr.ss_family);
    }
    p = reinterpret_cast<const uint8_t*>(text.data());
    n = text.size();
  }
  std::vector<uint8_t> b(1 + n);
  b[0] = kind;
  if (n > 0) std::memcpy(b.data() + 1, p, n);
  return b;
}

std::vector<uint8_t> marshalToken(const tokenFields& t) {
  std::vector<uint8_t> body;
  // DER allows just ff for true and 00 for false, and unmarshalToken rejects other values.
  const uint8_t boolean = t.IsRetryToken ? 0xff : 0x00;
  // The fields carry no names, so their order here must match the order unmarshalToken reads them
  // in.
  appendElement(body, kTagBoolean, std::span(&boolean, 1));
  appendElement(body, kTagOctetString, t.RemoteAddr);
  appendElement(body, kTagInteger, integerBytes(t.Timestamp));
  appendElement(body, kTagOctetString, t.OriginalDestConnectionID);
  appendElement(body, kTagOctetString, t.RetrySrcConnectionID);
  std::vector<uint8_t> out;
  // The sequence's length comes before its content, so body has to be complete before it is
  // wrapped.
  appendElement(out, kTagSequence, body);
  return out;
}

Result<tokenFields> unmarshalToken(std::span<const uint8_t> der) {
  derReader outer{der};
  VTRY_ASSIGN(auto seq, outer.element(kTagSequence, "token"));
  // Bytes after the sequence are an error, as are leftovers inside it below, so a field added on
  // one side alone makes decoding fail.
  if (!outer.b.empty()) return Errorf("rest when unpacking token: {}", outer.b.size());
  derReader r{seq};
  tokenFields t;
  VTRY_ASSIGN(auto boolean, r.element(kTagBoolean, "IsRetryToken"));
  if (boolean.size() != 1 || (boolean[0] != 0x00 && boolean[0] != 0xff)) {
    return Error::New("asn1: IsRetryToken: invalid boolean");
  }
  t.IsRetryToken = boolean[0] == 0xff;
  VTRY_ASSIGN(t.RemoteAddr, octets(r, "RemoteAddr"));
  VTRY_ASSIGN(auto integer, r.element(kTagInteger, "Timestamp"));
  if (integer.empty() || integer.size() > 8) return Error::New("asn1: Timestamp: integer too large");
  // The same redundancy test integerBytes uses to trim, so its output passes and a padded form
  // such as 00 05 is refused.
  if (integer.size() > 1 && ((integer[0] == 0x00 && (integer[1] & 0x80) == 0) ||
                             (integer[0] == 0xff && (integer[1] & 0x80) != 0))) {
    return Error::New("asn1: Timestamp: integer not minimally-encoded");
  }
  // Starting from all ones extends the sign of a negative value: the single byte 80 gives
  // ff..ff80, which is -128. Unsigned arithmetic keeps the shifts well defined.
  uint64_t v = (integer[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t byte : integer) v = (v << 8) | byte;
  t.Timestamp = static_cast<int64_t>(v);
  VTRY_ASSIGN(t.OriginalDestConnectionID, octets(r, "OriginalDestConnectionID"));
  VTRY_ASSIGN(t.RetrySrcConnectionID, octets(r, "RetrySrcConnectionID"));
  if (!r.b.empty()) return Error::New("asn1: token: trailing data in sequence");
  return t;
}

// Derives the cipher key and IV for one token from key_ and the token's nonce. The same nonce
// gives the same bytes, which is how DecodeToken recovers them; a fresh nonce per token keeps key
// and IV pairs from repeating.
std::array<uint8_t, 44> tokenProtector::createAEAD(std::span<const uint8_t> nonce) const {
  const EVP_MD* h = EVP_sha256();
  auto prk = hkdfExtract(h, nonce, key_);
  std::array<uint8_t, 44> out{};
  hkdfExpand(h, prk, std::span(reinterpret_cast<const uint8_t*>(kTokenHKDFInfo.data()), kTokenHKDFInfo.size()), out);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

Result<std::vector<uint8_t>> tokenProtector::NewToken(std::span<const uint8_t> plaintext) const {
  std::vector<uint8_t> token(kTokenNonceSize);
  // Without randomness no token is made, since a predictable or repeated nonce would reuse a GCM
  // key and IV.
  VTRY(vantle::util::RandomBytes(token));
  auto keyAndNonce = createAEAD(std::span(token).first(kTokenNonceSize));
  auto sealed = aesGCM(true, keyAndNonce, plaintext);
  // Wiped before the result is checked, so the derived key is cleared on the error path too.
  OPENSSL_cleanse(keyAndNonce.data(), keyAndNonce.size());
  if (!sealed.ok()) return sealed.error();
  token.insert(token.end(), sealed->begin(), sealed->end());
  return token;
}

Result<std::vector<uint8_t>> tokenProtector::DecodeToken(std::span<const uint8_t> sealed) const {
  // Ensures that the nonce can be split off. Input with a nonce but less than a full tag passes
  // here and fails in aesGCM.
  if (sealed.size() < kTokenNonceSize) return Errorf("token too short: {}", sealed.size());
  auto keyAndNonce = createAEAD(sealed.first(kTokenNonceSize));
  auto opened = aesGCM(false, keyAndNonce, sealed.subspan(kTokenNonceSize));
  OPENSSL_cleanse(keyAndNonce.data(), keyAndNonce.size());
  return opened;
}

// A null clock selects the system clock. A supplied one is used through the pointer and must
// outlive the generator.
TokenGenerator::TokenGenerator(const TokenProtectorKey& key, vantle::util::Clock* clock)
    : protector_(key), clock_(clock != nullptr ? clock : &vantle::util::SystemClock()) {}

Result<std::vector<uint8_t>> TokenGenerator::NewRetryToken(const sockaddr_storage& raddr,
                                                           const protocol::ConnectionID& origDestConnID,
                                                           const protocol::ConnectionID& retrySrcConnID) const {
  tokenFields t;
  t.IsRetryToken = true;
  t.RemoteAddr = encodeRemoteAddr(raddr);
  // Wall time is used because DecodeToken turns the value back into a system_clock time point; a
  // steady clock's origin would not carry over.
  t.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  auto o = origDestConnID.Bytes();
  auto s = retrySrcConnID.Bytes();
  t.OriginalDestConnectionID.assign(o.begin(), o.end());
  t.RetrySrcConnectionID.assign(s.begin(), s.end());
  return protector_.NewToken(marshalToken(t));
}

Result<std::vector<uint8_t>> TokenGenerator::NewToken(const sockaddr_storage& raddr) const {
  tokenFields t;
  // The connection ID fields stay empty and are encoded as zero-length octet strings, so both
  // token kinds share one layout.
  t.RemoteAddr = encodeRemoteAddr(raddr);
  t.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  return protector_.NewToken(marshalToken(t));
}

Result<std::optional<Token>> TokenGenerator::DecodeToken(std::span<const uint8_t> encrypted) const {
  // An empty input yields an empty optional rather than an error, so a caller can tell an absent
  // token from an invalid one.
  if (encrypted.empty()) return std::optional<Token>();
  VTRY_ASSIGN(auto plain, protector_.DecodeToken(encrypted));
  VTRY_ASSIGN(auto t, unmarshalToken(plain));
  Token tok;
  tok.IsRetryToken = t.IsRetryToken;
  tok.SentTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.Timestamp)));
  tok.encodedRemoteAddr = std::move(t.RemoteAddr);
  // Connection IDs are converted for Retry tokens alone, where an overlong one fails the decode.
  // For other tokens the decoded bytes are ignored.
  if (tok.IsRetryToken) {
    VTRY_ASSIGN(tok.OriginalDestConnectionID, connectionID(t.OriginalDestConnectionID));
    VTRY_ASSIGN(tok.RetrySrcConnectionID, connectionID(t.RetrySrcConnectionID));
  }
  return std::optional<Token>(std::move(tok));
}

}  // namespace quic::handshake
