/*
 * Converts the value part of a multiaddress component between text and bytes, and checks bytes
 * that arrive in binary form. The three public functions at the end each switch on the protocol's
 * transcoder and hand the work to the helpers above them. Text parsing and binary validation share
 * the same check helpers, so a limit changed there holds for both ways in. Printing reports no
 * errors and indexes the bytes directly, so it relies on values that have already passed the
 * checks and have the size their protocol fixes.
 */
#include "p2pstack/multiaddr/transcoders.h"

#include <arpa/inet.h>

#include <algorithm>

#include "p2pstack/multiformats/cid.h"
#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/multiformats/multicodec.h"
#include "p2pstack/multiformats/multihash.h"

namespace p2p::multiaddr::internal {
namespace {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

// A character's position is its digit value: 'a' is 0, 'z' is 25, '2' is 26 and '7' is 31.
// Reordering the string would change every address read or written with it.
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
// The last two digits, 62 and 63, are '-' and '~', so the text contains no '/', which would split
// the address.
constexpr std::string_view kGarlic64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";

// Decimal without sign; leading zeros allowed; at most `max`.
std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  // Ten digits give at most 9,999,999,999, which fits in 64 bits, so the sum below cannot overflow
  // before it is compared with `max`. The cap counts leading zeros as well.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// High byte first: 4001 is 0x0FA1 and becomes the bytes 0x0F 0xA1. ReadPort turns them back as 15
// * 256 + 161.
std::string Port(uint16_t p) {
  return std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xff)};
}
// Reads two bytes without a length check, so the caller must supply them.
uint16_t ReadPort(ByteView b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

// Dotted quad, four decimal octets without leading zeros.
Result<std::string> IP4ToBytes(std::string_view s) {
  std::string out;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth part runs to the end of the text, so surplus such as the ".5" in "1.2.3.4.5"
    // lands in it and fails as a number.
    size_t dot = i < 3 ? s.find('.', start) : s.size();
    if (dot == std::string_view::npos) break;
    std::string_view part = s.substr(start, dot - start);
    auto v = ParseDecimal(part, 255);
    if (!v || (part.size() > 1 && part[0] == '0')) break;
    out.push_back(static_cast<char>(*v));
    start = dot + 1;
  }
  if (out.size() != 4 || start != s.size() + 1) return Errorf("failed to parse ip4 addr: {}", s);
  return out;
}

std::string IP4ToString(ByteView b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

Result<std::string> IP6ToBytes(std::string_view s) {
  // inet_pton takes a C string and would stop at an embedded NUL, accepting just the part before
  // it, so such text is refused first.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) {
    return Errorf("failed to parse ip6 addr: {}", s);
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET6, std::string(s).c_str(), buf) != 1) {
    return Errorf("failed to parse ip6 addr: {}", s);
  }
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups (the first
// of equal runs) written as "::", IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string IP6ToString(ByteView b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Reads the first 12 bytes unchecked and, on a match, prints the last four as a dotted quad; the
  // value must have all 16 bytes.
  if (std::equal(b.begin(), b.begin() + 12, kMapped)) {
    return "::ffff:" + IP4ToString(b.subspan(12));
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a single zero group stays "0". For
    // 2001:db8:0:0:1:0:0:1 both runs have length 2, so the one at index 2 wins and the text is
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so no further colon is added.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// Names and other plain values: non-empty, no '/' (which would split the text form).
Status CheckPlain(const Protocol& p, std::string_view v) {
  if (v.empty()) return Errorf("empty {} value", p.name);
  if (v.find('/') != std::string_view::npos) return Errorf("{} value contains '/': {:?}", p.name, v);
  return {};
}

// The text form makes a path the rest of the address, starting with '/'; the value
// must read back the same, so it starts with '/', has more after it and no trailing '/'.
Status CheckUnixPath(std::string_view v) {
  // The length test comes first, so front() and back() are not called on an empty view; it also
  // refuses a lone "/".
  if (v.size() < 2 || v.front() != '/' || v.back() == '/') {
    return Errorf("invalid unix path {:?}", v);
  }
  return {};
}

bool IsLegacyPeerIDText(std::string_view s) {
  // substr shortens its count at the end of the text, so empty and one-character input is handled
  // without a separate test.
  return s.substr(0, 2) == "Qm" || s.substr(0, 1) == "1";
}

// Peer identifiers have at most 44 bytes; these limits keep hostile values from
// costing quadratic base58 time when read or printed.
constexpr size_t kMaxP2PValueLength = 256;
// This does not cut off values the byte limit allows: 256 bytes take about 350 characters in
// base58 and somewhat over 400 in a base32 CID.
constexpr size_t kMaxP2PTextLength = 1024;

Status CheckP2PValue(ByteView mh) {
  if (mh.size() > kMaxP2PValueLength) {
    return Errorf("p2p value too long: {} bytes (at most {})", mh.size(), kMaxP2PValueLength);
  }
  return multihash::Validate(mh);
}

Result<std::string> P2PToBytes(std::string_view s) {
  // The length is tested before decoding, since decoding is the costly step; CheckP2PValue limits
  // the decoded bytes afterwards.
  if (s.size() > kMaxP2PTextLength) return Errorf("failed to parse p2p addr: text too long ({} characters)", s.size());
  if (IsLegacyPeerIDText(s)) {
    auto mh = base58::Decode(s);
    if (!mh) return Errorf("failed to parse p2p addr: {} {}", s, mh.error());
    if (auto st = CheckP2PValue(*mh); !st) return Errorf("failed to parse p2p addr: {} {}", s, st.error());
    return std::string(AsString(*mh));
  }
  auto c = cid::Decode(s);
  if (!c) return Errorf("failed to parse p2p addr: {} {}", s, c.error());
  // Only the hash inside the CID is stored, so another codec would be lost silently if it were let
  // through. Base58 and CID texts of the same multihash therefore give equal bytes.
  if (c->Codec() != multicodec::kLibp2pKey) {
    return Errorf("failed to parse p2p addr: {} has the invalid codec {}", s, c->Codec());
  }
  if (auto st = CheckP2PValue(c->Hash()); !st) return Errorf("failed to parse p2p addr: {} {}", s, st.error());
  return std::string(AsString(c->Hash()));
}

// Base58 as the legacy form; a multihash whose base58 text would not read back as
// such (neither "Qm..." nor "1...") is written as its libp2p-key CID instead.
std::string P2PToString(ByteView mh) {
  std::string legacy = base58::Encode(mh);
  if (IsLegacyPeerIDText(legacy)) return legacy;
  auto c = cid::Cid::NewV1(multicodec::kLibp2pKey, Bytes(mh.begin(), mh.end()));
  // If no CID can be built, the base58 text is returned, because printing has no way to report an
  // error.
  return c ? c->String() : legacy;
}

Result<std::string> OnionToBytes(std::string_view s, size_t name_chars, size_t name_bytes,
                                 std::string_view what) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return Errorf("failed to parse {} addr: {} does not contain a port number", what, s);
  }
  std::string_view name = s.substr(0, colon);
  // The two lengths agree at five bits a character: 16 characters make 80 bits or 10 bytes, and 56
  // make 280 bits or 35 bytes.
  if (name.size() != name_chars) return Errorf("failed to parse {} addr: {} not a Tor onion address.", what, s);
  // The alphabet has only lower-case letters, so upper-case input is folded first. The folding is
  // limited to ASCII and does not depend on the locale.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  auto raw = baseenc::DecodeBits(lower, kBase32Lower, 5, false);
  if (!raw || raw->size() != name_bytes) {
    return Errorf("failed to decode base32 {} addr: {}", what, s);
  }
  auto port = ParseDecimal(s.substr(colon + 1), 65535);
  if (!port) return Errorf("failed to parse {} addr: {} invalid port", what, s);
  // ParseDecimal accepts 0, so port 0 is refused here; ValidateValue does the same for binary
  // input.
  if (*port < 1) return Error::New("failed to parse " + std::string(what) + " addr: port less than 1");
  // The stored form is the name followed by two port bytes, 12 or 37 bytes in all, and
  // OnionToString splits it at `name_bytes`.
  return std::string(AsString(*raw)) + Port(static_cast<uint16_t>(*port));
}

std::string OnionToString(ByteView b, size_t name_bytes) {
  return baseenc::EncodeBits(b.first(name_bytes), kBase32Lower, 5, false) + ":" +
         std::to_string(ReadPort(b.subspan(name_bytes)));
}

Status CheckGarlic64(ByteView b) {
  if (b.size() < 386) return Errorf("failed to validate garlic addr: not an i2p base64 address. len: {}", b.size());
  return {};
}
Status CheckGarlic32(ByteView b) {
  // Base32 addresses are 32 bytes; encrypted lease sets v2 take 35 or more.
  if (b.size() < 35 && b.size() != 32) {
    return Errorf("failed to validate garlic addr: not an i2p base32 address. len: {}", b.size());
  }
  return {};
}

// Percent-encoding of one path segment ("/" and ";,?" escaped, as URL path escaping).
bool PathByteIsPlain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // '%' is missing from this list on purpose of the round trip: a literal one must become "%25",
    // or PathUnescape would take it for the start of an escape.
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string PathEscape(ByteView b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that the shift yields an index from 0 to 15 even for 0xff. A
  // '/' is 0x2F, giving digits 2 and 15, and is written "%2F".
  for (unsigned char c : b) {
    if (PathByteIsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A digit beyond the end counts as invalid, so text ending in "%" or "%4" is refused without
    // reading past it.
    int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Errorf("invalid URL escape {:?}", s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits, and the loop's increment moves past the '%'. Lower-case escapes are
    // read too but printed in upper case, so "%2f" comes back as "%2F".
    i += 2;
  }
  if (out.empty()) return Error::New("empty http path is not allowed");
  return out;
}

}  // namespace

Result<std::string> ValueToBytes(const Protocol& p, std::string_view s) {
  switch (p.transcoder) {
    case Transcoder::None:
      // Text given for a protocol without a value is dropped here without an error.
      return std::string();
    case Transcoder::IP4:
      return IP4ToBytes(s);
    case Transcoder::IP6:
      return IP6ToBytes(s);
    case Transcoder::IPCidr: {
      auto v = ParseDecimal(s, 255);
      if (!v) return Errorf("invalid ipcidr value {:?}", s);
      return std::string(1, static_cast<char>(*v));
    }
    case Transcoder::Port: {
      // Port 0 is allowed here, unlike in onion addresses; listening on it asks for a free port.
      auto v = ParseDecimal(s, 65535);
      if (!v) return Errorf("failed to parse {} addr: {:?} is not a port number", p.name, s);
      return Port(static_cast<uint16_t>(*v));
    }
    case Transcoder::IP6Zone:
    case Transcoder::DNS:
    case Transcoder::Memory:
      VTRY(CheckPlain(p, s));
      return std::string(s);
    case Transcoder::Unix:
      VTRY(CheckUnixPath(s));
      return std::string(s);
    case Transcoder::P2P:
      return P2PToBytes(s);
    case Transcoder::Onion:
      return OnionToBytes(s, 16, 10, "onion");
    case Transcoder::Onion3:
      return OnionToBytes(s, 56, 35, "onion3");
    case Transcoder::Garlic64: {
      // The alphabet, bit width and flag must match those of the EncodeBits call in ValueToString,
      // or printed text would not read back.
      auto raw = baseenc::DecodeBits(s, kGarlic64Alphabet, 6, true);
      if (!raw) return Errorf("failed to decode base64 i2p addr: {} {}", s, raw.error());
      VTRY(CheckGarlic64(*raw));
      return std::string(AsString(*raw));
    }
    case Transcoder::Garlic32: {
      auto raw = baseenc::DecodeBits(s, kBase32Lower, 5, false);
      if (!raw) return Errorf("failed to decode base32 garlic addr: {} {}", s, raw.error());
      VTRY(CheckGarlic32(*raw));
      return std::string(AsString(*raw));
    }
    case Transcoder::Certhash: {
      // The text names its own base, and only the decoded bytes are kept. ValueToString writes
      // base64url, so the text may differ after a round trip while the bytes stay equal.
      auto d = multibase::Decode(s);
      if (!d) return Errorf("invalid certhash {:?}: {}", s, d.error());
      if (auto st = multihash::Validate(d->data); !st) return Errorf("invalid certhash {:?}: {}", s, st.error());
      return std::string(AsString(d->data));
    }
    case Transcoder::HTTPPath:
      return PathUnescape(s);
  }
  return Error::New("unknown transcoder");
}

Status ValidateValue(const Protocol& p, ByteView raw) {
  switch (p.transcoder) {
    case Transcoder::None:
    case Transcoder::IP4:
    case Transcoder::IP6:
    case Transcoder::IPCidr:
    case Transcoder::Port:
      return {};  // fixed sizes are checked by the caller
    case Transcoder::IP6Zone:
    case Transcoder::DNS:
    case Transcoder::Memory:
      return CheckPlain(p, AsString(raw));
    case Transcoder::Unix:
      return CheckUnixPath(AsString(raw));
    case Transcoder::P2P:
      return CheckP2PValue(raw);
    case Transcoder::Onion:
    case Transcoder::Onion3:
      // The port is the last two bytes in both onion forms. raw.last(2) needs at least two bytes,
      // so the size has to be checked before this call.
      if (ReadPort(raw.last(2)) == 0) return Error::New("onion port less than 1");
      return {};
    case Transcoder::Garlic64:
      return CheckGarlic64(raw);
    case Transcoder::Garlic32:
      return CheckGarlic32(raw);
    case Transcoder::Certhash:
      return multihash::Validate(raw);
    case Transcoder::HTTPPath:
      if (raw.empty()) return Error::New("empty http path is not allowed");
      return {};
  }
  return Error::New("unknown transcoder");
}

// Call this only with bytes that ValidateValue and the caller's size check have accepted: the
// fixed-size cases read by index, and an empty value would be read out of bounds.
std::string ValueToString(const Protocol& p, ByteView raw) {
  switch (p.transcoder) {
    case Transcoder::None:
      return {};
    case Transcoder::IP4:
      return IP4ToString(raw);
    case Transcoder::IP6:
      return IP6ToString(raw);
    case Transcoder::IPCidr:
      return std::to_string(raw[0]);
    case Transcoder::Port:
      return std::to_string(ReadPort(raw));
    case Transcoder::IP6Zone:
    case Transcoder::DNS:
    case Transcoder::Memory:
    case Transcoder::Unix:
      return std::string(AsString(raw));
    case Transcoder::P2P:
      return P2PToString(raw);
    case Transcoder::Onion:
      // The name lengths 10 and 35 must stay equal to those in ValueToBytes, since they mark where
      // the port begins.
      return OnionToString(raw, 10);
    case Transcoder::Onion3:
      return OnionToString(raw, 35);
    case Transcoder::Garlic64:
      return baseenc::EncodeBits(raw, kGarlic64Alphabet, 6, true);
    case Transcoder::Garlic32:
      return baseenc::EncodeBits(raw, kBase32Lower, 5, false);
    case Transcoder::Certhash:
      return multibase::Encode(multibase::Encoding::Base64url, raw).value();
    case Transcoder::HTTPPath:
      return PathEscape(raw);
  }
  return {};
}

}  // namespace p2p::multiaddr::internal
