/*
 * Turns bytes into text and back with three engines: a plain copy for identity, bit regrouping for
 * bases that are powers of two, and big-number conversion for base10, base36 and base58. The
 * kCodecs table ties each encoding to its engine, alphabet and options, and EncodeRaw and
 * DecodeRaw dispatch on it. Encode and Decode add or strip the one-character prefix around those
 * two. The base58 and baseenc functions bypass the table and call the engines directly. Shared
 * state is limited to reverse lookup tables, built on first use and only read afterwards.
 */
#include "p2pstack/multiformats/multibase.h"

#include <array>
#include <cmath>

namespace p2p {
namespace {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;

constexpr std::string_view kBase58BTC = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase58Flickr =
    "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

// Reverse lookup of an alphabet: character -> digit, -1 when absent.
struct ReverseTable {
  std::array<int16_t, 256> digit{};
  ReverseTable(std::string_view alphabet, bool fold_case) {
    digit.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) {
      auto c = static_cast<unsigned char>(alphabet[i]);
      digit[c] = static_cast<int16_t>(i);
      // Gives the other case of a letter the same digit, so in base16 both 'a' and 'A' are 10.
      // This needs an alphabet with letters of one case; in base58 and base64 the two cases are
      // different digits.
      if (fold_case) {
        if (c >= 'a' && c <= 'z') digit[c - 'a' + 'A'] = static_cast<int16_t>(i);
        if (c >= 'A' && c <= 'Z') digit[c - 'A' + 'a'] = static_cast<int16_t>(i);
      }
    }
  }
  int operator[](char c) const { return digit[static_cast<unsigned char>(c)]; }
};

// Positional encodings (base10, base36, base58): the data as one big-endian number,
// with each leading zero byte written as the alphabet's first character.
std::string EncodeBigBase(ByteView data, std::string_view alphabet) {
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  const size_t rest = data.size() - zeros;
  // Upper bound on the digits: a byte carries 8 bits and a digit log2(base) bits, with one spare
  // against rounding. One byte in base58 gives ceil(8 / 5.86) + 1 = 3.
  const size_t cap = static_cast<size_t>(std::ceil(rest * 8 / std::log2(base))) + 1;
  std::vector<uint8_t> digits(cap, 0);  // least significant digit last
  size_t used = 0;                      // digits in use, counted from the end
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
    // Multiplies the number so far by 256 and adds the new byte. The j < used test keeps the loop
    // going at carry 0, because the higher digits must still be multiplied. For {1, 0} in base58
    // the first byte leaves digit 1; the second makes 256, so digit 24 with carry 4, and the text
    // is "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % base);
      carry /= base;
    }
    used = j;
  }
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + used);
  for (size_t i = cap - used; i < cap; ++i) out.push_back(alphabet[digits[i]]);
  return out;
}

Result<Bytes> DecodeBigBase(std::string_view text, std::string_view alphabet,
                            const ReverseTable& rev, std::string_view name) {
  // Checked before the buffer is sized and the quadratic loop starts, so the limit bounds the cost
  // of both.
  if (text.size() > kMaxPositionalTextLength) {
    return Errorf("{} text too long: {} characters (at most {})", name, text.size(), kMaxPositionalTextLength);
  }
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  const size_t rest = text.size() - zeros;
  const size_t cap = static_cast<size_t>(std::ceil(rest * std::log2(base) / 8)) + 1;
  std::vector<uint8_t> bytes(cap, 0);
  size_t used = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    int d = rev[text[i]];
    if (d < 0) return Errorf("invalid {} character {:?} at offset {}", name, text[i], i);
    uint32_t carry = static_cast<uint32_t>(d);
    size_t j = 0;
    // The same long multiplication with the roles swapped: times base, plus the digit, stored in
    // base 256. "5R" in base58 gives 4, then 4 * 58 + 24 = 256, which is stored as {1, 0}.
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += base * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.end() - static_cast<ptrdiff_t>(used), bytes.end());
  return out;
}

// RFC 4648 style encodings: `bits` bits per character, most significant first, the
// last character filled with zero bits; padded forms end in '=' up to a whole block.
size_t BlockChars(int bits) {
  // Finds the fewest characters that fill whole bytes: 2 at 4 bits, 8 at 5 bits, 4 at 6 bits.
  int chars = 1;
  while ((chars * bits) % 8 != 0) ++chars;
  return static_cast<size_t>(chars);
}

// Shifts bytes into acc and takes characters from its top; n counts the bits not yet written. Byte
// 0x66 in base32 gives 01100, 'm', then the remaining 110 is filled to 11000, 'y'; the padded form
// adds six '='.
std::string EncodeBits(ByteView data, std::string_view alphabet, int bits, bool pad) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits + 8);
  uint32_t acc = 0;
  int n = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    n += 8;
    while (n >= bits) {
      n -= bits;
      out.push_back(alphabet[(acc >> n) & mask]);
    }
    // Drops the bits already written, so acc holds fewer than `bits` bits before the next shift by
    // 8.
    acc &= (1u << n) - 1;
  }
  if (n > 0) out.push_back(alphabet[(acc << (bits - n)) & mask]);
  if (pad) {
    const size_t block = BlockChars(bits);
    while (out.size() % block != 0) out.push_back('=');
  }
  return out;
}

Result<Bytes> DecodeBits(std::string_view text, const ReverseTable& rev, int bits, bool pad,
                         std::string_view name) {
  const size_t block = BlockChars(bits);
  size_t end = text.size();
  if (pad) {
    if (text.size() % block != 0) return Errorf("invalid {} length {}", name, text.size());
    while (end > 0 && text[end - 1] == '=') --end;
  }
  // A valid tail is the shortest run of characters that holds whole bytes.
  const size_t nbytes = end * bits / 8;
  // Turns the byte count back into characters and compares. In base32, 2 characters hold 1 byte
  // and 1 byte needs 2, which passes; 3 characters also hold just 1 byte, so they are refused.
  if ((nbytes * 8 + bits - 1) / bits != end) return Errorf("invalid {} length {}", name, end);
  // The '=' must exactly complete the last block, with none when it is already whole. The text
  // "====" in base64pad has end 0, needs no padding and is refused.
  if (pad && text.size() - end != (block - end % block) % block) {
    return Errorf("invalid {} padding", name);
  }
  Bytes out;
  out.reserve(nbytes);
  uint32_t acc = 0;
  int n = 0;
  for (size_t i = 0; i < end; ++i) {
    int d = rev[text[i]];
    if (d < 0) return Errorf("invalid {} character {:?} at offset {}", name, text[i], i);
    acc = (acc << bits) | static_cast<uint32_t>(d);
    n += bits;
    // One test is enough: a character adds at most 6 bits to at most 7 waiting ones, so a second
    // byte cannot be complete.
    if (n >= 8) {
      n -= 8;
      out.push_back(static_cast<uint8_t>(acc >> n));
      acc &= (1u << n) - 1;
    }
  }
  return out;
}

enum class Kind { Identity, Bits, BigBase };

// One row per encoding. `bits` is 0 and unused outside Kind::Bits; with `fold_case`, decoding
// takes both letter cases while encoding keeps to the case in `alphabet`.
struct Codec {
  multibase::Encoding encoding;
  std::string_view name;
  Kind kind;
  std::string_view alphabet;
  int bits;
  bool pad;
  bool fold_case;
};

using multibase::Encoding;
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32U = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kB32HexU = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr Codec kCodecs[] = {
    {Encoding::Identity, "identity", Kind::Identity, "", 0, false, false},
    {Encoding::Base2, "base2", Kind::Bits, "01", 1, false, false},
    {Encoding::Base8, "base8", Kind::Bits, "01234567", 3, false, false},
    {Encoding::Base10, "base10", Kind::BigBase, "0123456789", 0, false, false},
    {Encoding::Base16, "base16", Kind::Bits, "0123456789abcdef", 4, false, true},
    {Encoding::Base16Upper, "base16upper", Kind::Bits, "0123456789ABCDEF", 4, false, true},
    {Encoding::Base32, "base32", Kind::Bits, kB32, 5, false, true},
    {Encoding::Base32Upper, "base32upper", Kind::Bits, kB32U, 5, false, true},
    {Encoding::Base32pad, "base32pad", Kind::Bits, kB32, 5, true, true},
    {Encoding::Base32padUpper, "base32padupper", Kind::Bits, kB32U, 5, true, true},
    {Encoding::Base32hex, "base32hex", Kind::Bits, kB32Hex, 5, false, true},
    {Encoding::Base32hexUpper, "base32hexupper", Kind::Bits, kB32HexU, 5, false, true},
    {Encoding::Base32hexPad, "base32hexpad", Kind::Bits, kB32Hex, 5, true, true},
    {Encoding::Base32hexPadUpper, "base32hexpadupper", Kind::Bits, kB32HexU, 5, true, true},
    {Encoding::Base32z, "base32z", Kind::Bits, "ybndrfg8ejkmcpqxot1uwisza345h769", 5, false, false},
    {Encoding::Base36, "base36", Kind::BigBase, "0123456789abcdefghijklmnopqrstuvwxyz", 0, false, true},
    {Encoding::Base36Upper, "base36upper", Kind::BigBase, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0,
     false, true},
    {Encoding::Base58BTC, "base58btc", Kind::BigBase, kBase58BTC, 0, false, false},
    {Encoding::Base58Flickr, "base58flickr", Kind::BigBase, kBase58Flickr, 0, false, false},
    {Encoding::Base64, "base64", Kind::Bits, kB64, 6, false, false},
    {Encoding::Base64pad, "base64pad", Kind::Bits, kB64, 6, true, false},
    {Encoding::Base64url, "base64url", Kind::Bits, kB64Url, 6, false, false},
    {Encoding::Base64urlPad, "base64urlpad", Kind::Bits, kB64Url, 6, true, false},
};
constexpr size_t kNumCodecs = std::size(kCodecs);

// `index` is a row of kCodecs, as Find reports it; the tables are built in that same order. The
// vector is never freed, so it stays usable while other statics are destroyed at exit.
const ReverseTable& Reverse(size_t index) {
  static const auto* tables = [] {
    auto* t = new std::vector<ReverseTable>();
    t->reserve(kNumCodecs);
    for (const auto& c : kCodecs) t->emplace_back(c.alphabet, c.fold_case);
    return t;
  }();
  return (*tables)[index];
}

const Codec* Find(Encoding e, size_t* index = nullptr) {
  for (size_t i = 0; i < kNumCodecs; ++i) {
    if (kCodecs[i].encoding == e) {
      if (index) *index = i;
      return &kCodecs[i];
    }
  }
  return nullptr;
}

}  // namespace

namespace base58 {

std::string Encode(ByteView data) { return EncodeBigBase(data, kBase58BTC); }

Result<Bytes> Decode(std::string_view text) {
  static const ReverseTable rev(kBase58BTC, false);
  return DecodeBigBase(text, kBase58BTC, rev, "base58");
}

}  // namespace base58

namespace multibase {

const Error& ErrUnsupportedEncoding = Error::Sentinel("selected encoding not supported");

std::string_view EncodingName(Encoding e) {
  const Codec* c = Find(e);
  return c ? c->name : std::string_view();
}

std::optional<Encoding> EncodingFromName(std::string_view name) {
  for (const auto& c : kCodecs) {
    if (c.name == name) return c.encoding;
  }
  return std::nullopt;
}

Result<std::string> EncodeRaw(Encoding e, ByteView data) {
  const Codec* c = Find(e);
  if (!c) return ErrUnsupportedEncoding;
  switch (c->kind) {
    case Kind::Identity:
      return std::string(AsString(data));
    case Kind::Bits:
      return EncodeBits(data, c->alphabet, c->bits, c->pad);
    case Kind::BigBase:
      return EncodeBigBase(data, c->alphabet);
  }
  return ErrUnsupportedEncoding;
}

Result<Bytes> DecodeRaw(Encoding e, std::string_view text) {
  size_t index = 0;
  const Codec* c = Find(e, &index);
  if (!c) return ErrUnsupportedEncoding;
  switch (c->kind) {
    case Kind::Identity:
      return ToBytes(text);
    case Kind::Bits:
      return DecodeBits(text, Reverse(index), c->bits, c->pad, c->name);
    case Kind::BigBase:
      return DecodeBigBase(text, c->alphabet, Reverse(index), c->name);
  }
  return ErrUnsupportedEncoding;
}

Result<std::string> Encode(Encoding e, ByteView data) {
  VTRY_ASSIGN(std::string body, EncodeRaw(e, data));
  std::string out;
  out.reserve(body.size() + 1);
  // EncodeRaw has already refused unknown encodings, so `e` is a prefix from the table and fits in
  // one char.
  out.push_back(static_cast<char>(e));
  out += body;
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  if (text.empty()) return Error::New("cannot decode multibase for zero length string");
  // Every supported prefix is a single ASCII character.
  auto e = static_cast<Encoding>(static_cast<unsigned char>(text[0]));
  if (!Find(e)) return ErrUnsupportedEncoding;
  VTRY_ASSIGN(Bytes data, DecodeRaw(e, text.substr(1)));
  return Decoded{e, std::move(data)};
}

}  // namespace multibase

namespace baseenc {

std::string EncodeBits(ByteView data, std::string_view alphabet, int bits, bool pad) {
  return p2p::EncodeBits(data, alphabet, bits, pad);
}

Result<Bytes> DecodeBits(std::string_view text, std::string_view alphabet, int bits, bool pad) {
  // Built anew on each call, since the alphabet is the caller's; `false` keeps decoding
  // case-sensitive.
  ReverseTable rev(alphabet, false);
  return p2p::DecodeBits(text, rev, bits, pad, "base" + std::to_string(1 << bits));
}

}  // namespace baseenc
}  // namespace p2p
