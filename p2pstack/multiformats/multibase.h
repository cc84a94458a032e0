// Base encodings and multibase: a text form of bytes whose first character (one
// code point) names the encoding, per the published multibase table.
//
// Supported: identity (NUL), base2, base8, base10, base16 (+upper), base32, base32hex,
// their padded and upper-case forms, base32z, base36 (+upper), base58btc,
// base58flickr, base64, base64pad, base64url, base64urlpad. Decoding of base16,
// base32 (all RFC 4648 forms) and base36 ignores letter case, as the multibase tests
// require. base45, proquint and base256emoji are not supported.
//
// The positional encodings (base10, base36, base58) take time quadratic in the
// length; their decoders refuse texts longer than kMaxPositionalTextLength.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p {
inline constexpr size_t kMaxPositionalTextLength = 8192;
}  // namespace p2p

namespace p2p::base58 {

// Bitcoin alphabet; each leading zero byte is written as '1'. No multibase prefix.
std::string Encode(ByteView data);
vantle::util::Result<Bytes> Decode(std::string_view text);

}  // namespace p2p::base58

namespace p2p::multibase {

// The value of each encoding is its prefix code point.
enum class Encoding : uint32_t {
  Identity = 0x00,
  Base2 = '0',
  Base8 = '7',
  Base10 = '9',
  Base16 = 'f',
  Base16Upper = 'F',
  Base32 = 'b',
  Base32Upper = 'B',
  Base32pad = 'c',
  Base32padUpper = 'C',
  Base32hex = 'v',
  Base32hexUpper = 'V',
  Base32hexPad = 't',
  Base32hexPadUpper = 'T',
  Base32z = 'h',
  Base36 = 'k',
  Base36Upper = 'K',
  Base58BTC = 'z',
  Base58Flickr = 'Z',
  Base64 = 'm',
  Base64pad = 'M',
  Base64url = 'u',
  Base64urlPad = 'U',
};

extern const vantle::util::Error& ErrUnsupportedEncoding;  // unknown prefix or encoding

// The table name ("base32", "base58btc", ...), or empty for an unknown value.
std::string_view EncodingName(Encoding e);
// The encoding with this table name.
std::optional<Encoding> EncodingFromName(std::string_view name);

// The prefix followed by the encoded data.
vantle::util::Result<std::string> Encode(Encoding e, ByteView data);

struct Decoded {
  Encoding encoding;
  Bytes data;
};
// Reads the prefix and decodes the rest. Fails on an empty text, an unknown prefix
// or data that is not valid in the named encoding.
vantle::util::Result<Decoded> Decode(std::string_view text);

// The bare encodings, without prefix.
vantle::util::Result<std::string> EncodeRaw(Encoding e, ByteView data);
vantle::util::Result<Bytes> DecodeRaw(Encoding e, std::string_view text);

}  // namespace p2p::multibase

namespace p2p::baseenc {

// RFC 4648-style codec over any alphabet of 2^bits characters (bits 1..6): the bits
// of the data most significant first, the last character filled with zero bits and,
// when `pad`, '=' up to a whole block. Decoding is case-sensitive and refuses tails
// that cannot come from the encoder.
std::string EncodeBits(ByteView data, std::string_view alphabet, int bits, bool pad);
vantle::util::Result<Bytes> DecodeBits(std::string_view text, std::string_view alphabet, int bits,
                                       bool pad);

}  // namespace p2p::baseenc
