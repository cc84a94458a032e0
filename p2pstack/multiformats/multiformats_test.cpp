/*
 * Tests the multiformats codecs from the bottom up: varint, multibase and base58, multihash, CID
 * and multicodec names. Expected values come from literal tables and from CSV files under
 * testdata, which are opened by relative path, so the working directory must contain testdata.
 * Hex, ReadLines and SplitVector turn those sources into bytes and strings. Valid vectors are
 * checked against the codecs, often in both directions, while separate tests feed malformed input
 * and expect an error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "p2pstack/multiformats/cid.h"
#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/multiformats/multicodec.h"
#include "p2pstack/multiformats/multihash.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p {
namespace {

using multibase::Encoding;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A file that cannot be opened records a failure and yields an empty list. The CR is stripped so
// that files with CRLF line ends give the same values, and blank lines are skipped.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Lines of the multibase test files: `name, "value"`, where the value may hold \x00.
std::pair<std::string, std::string> SplitVector(const std::string& line) {
  size_t comma = line.find(',');
  std::string name = line.substr(0, comma);
  size_t q1 = line.find('"', comma);
  size_t q2 = line.rfind('"');
  std::string raw = line.substr(q1 + 1, q2 - q1 - 1);
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 2, "\\x") == 0) {
      value.push_back(static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16)));
      // Together with the loop's own ++i this steps over the four characters of an escape such as
      // \x00.
      i += 3;
    } else {
      value.push_back(raw[i]);
    }
  }
  return {name, value};
}

TEST(Varint, PublishedExamplesAndErrors) {
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 is 2 * 128 +
  // 44, so 0x2c | 0x80 = ac, then 02. kMaxValue fills nine bytes.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "00"},     {1, "01"},     {127, "7f"},       {128, "8001"},
      {255, "ff01"}, {300, "ac02"}, {16384, "808001"}, {varint::kMaxValue, "ffffffffffffffff7f"},
  };
  for (const auto& [v, hex] : cases) {
    EXPECT_EQ(HexEncode(varint::ToUvarint(v)), hex);
    EXPECT_EQ(varint::UvarintSize(v), hex.size() / 2);
    auto d = varint::ReadUvarint(Hex(hex + "ff"));  // trailing bytes are left alone
    ASSERT_TRUE(d) << hex;
    EXPECT_EQ(d->value, v);
    EXPECT_EQ(d->length, hex.size() / 2);
  }
  // 80 and ff80 end on a byte whose high bit announces another; 8100 spends two bytes on the value
  // 1; the last row runs to ten bytes, one more than kMaxValue needs.
  const std::pair<std::string, vantle::util::Error> bad[] = {
      {"", varint::ErrUnderflow},
      {"80", varint::ErrUnderflow},
      {"8100", varint::ErrNotMinimal},
      {"ff80", varint::ErrUnderflow},
      {"80808080808080808001", varint::ErrOverflow},
  };
  for (const auto& [hex, err] : bad) {
    auto d = varint::ReadUvarint(Hex(hex));
    ASSERT_FALSE(d) << hex;
    EXPECT_TRUE(vantle::util::Is(d.error(), err)) << hex << ": " << d.error().Message();
  }
}

// The published multibase vectors: every supported encoding encodes the input to the
// vector and decodes the vector back.
TEST(Multibase, PublishedVectors) {
  const std::set<std::string> unsupported = {"base256emoji", "base45", "proquint"};
  int checked = 0;
  for (const char* file : {"testdata/multibase-tests-basic.csv", "testdata/multibase-tests-leading-zero.csv",
                           "testdata/multibase-tests-two-leading-zeros.csv"}) {
    auto lines = ReadLines(file);
    ASSERT_GT(lines.size(), 2u);
    // The first line of each file carries the input in its quoted field; the other lines carry its
    // encodings.
    std::string input = SplitVector(lines[0]).second;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto [name, vec] = SplitVector(lines[i]);
      if (unsupported.count(name)) continue;
      auto e = multibase::EncodingFromName(name);
      ASSERT_TRUE(e) << name;
      auto enc = multibase::Encode(*e, AsBytes(input));
      ASSERT_TRUE(enc) << name;
      EXPECT_EQ(*enc, vec) << file << " " << name;
      auto dec = multibase::Decode(vec);
      ASSERT_TRUE(dec) << file << " " << name << ": " << dec.error().Message();
      EXPECT_EQ(dec->encoding, *e);
      EXPECT_EQ(AsString(dec->data), input) << file << " " << name;
      ++checked;
    }
  }
  // Guards against rows being skipped unnoticed: 22 supported rows in each of three files make 66.
  // The number has to follow a change in the vectors or in the unsupported set.
  EXPECT_EQ(checked, 3 * 22);
}

TEST(Multibase, CaseInsensitiveVectorsDecode) {
  auto lines = ReadLines("testdata/multibase-tests-case-insensitivity.csv");
  std::string input = SplitVector(lines[0]).second;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto [name, vec] = SplitVector(lines[i]);
    // Only decoding is tested, since the encoder writes letters in the one case of its alphabet.
    // The prefix is still matched by exact case, so the decoded encoding has to carry the name in
    // the row.
    auto dec = multibase::Decode(vec);
    ASSERT_TRUE(dec) << name << ": " << dec.error().Message();
    EXPECT_EQ(multibase::EncodingName(dec->encoding), name);
    EXPECT_EQ(AsString(dec->data), input) << name;
  }
}

TEST(Multibase, ExamplesOfThePublishedPage) {
  const std::string input = "Multibase is awesome! \\o/";
  // The input is 25 bytes, the C++ escape standing for one backslash. In base64, 25 = 8 * 3 + 1,
  // so the last byte becomes two characters and two '='.
  const std::pair<Encoding, std::string> cases[] = {
      {Encoding::Base16Upper, "F4D756C74696261736520697320617765736F6D6521205C6F2F"},
      {Encoding::Base32Upper, "BJV2WY5DJMJQXGZJANFZSAYLXMVZW63LFEEQFY3ZP"},
      {Encoding::Base36Upper, "K3IY8QKL64VUGCX009XWUHKF6GBBTS3TVRXFRA5R"},
      {Encoding::Base58BTC, "zYAjKoNbau5KiqmHPmSxYCvn66dA1vLmwbt"},
      {Encoding::Base64pad, "MTXVsdGliYXNlIGlzIGF3ZXNvbWUhIFxvLw=="},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(multibase::Encode(e, AsBytes(input)).value(), text);
    EXPECT_EQ(AsString(multibase::Decode(text)->data), input);
  }
}

TEST(Multibase, RejectsMalformedText) {
  // Apart from the empty text, rows fail on an unknown prefix, on a length that does not fit whole
  // bytes, or on a character outside the alphabet. In "m====" the prefix is unpadded base64, so
  // '=' is looked up as a digit and refused.
  const char* bad[] = {
      "",            // no prefix
      "Q123",        // reserved prefix
      "/abc",        // reserved prefix
      "z0OIl",       // not in the base58 alphabet
      "f0",          // odd hex length
      "fzz",         // not hex
      "b1",          // one base32 character holds no byte
      "bnbswy3dp=",  // padding in an unpadded form
      "cnbswy3dpe",  // missing padding in a padded form
      "m====",       // padding only
      "m!!",         // not base64
      "0101",        // base2 needs whole bytes
  };
  for (const char* text : bad) EXPECT_FALSE(multibase::Decode(text)) << text;
  EXPECT_TRUE(multibase::Decode("z").has_value());  // empty data is valid
  EXPECT_TRUE(multibase::Decode("z")->data.empty());
}

TEST(Base58, LeadingZerosAndRoundTrip) {
  EXPECT_EQ(base58::Encode(Bytes{}), "");
  // The two zero bytes become two '1'; the value 1 is the second character of the alphabet, '2'.
  EXPECT_EQ(base58::Encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58::Decode("112").value(), (Bytes{0, 0, 1}));
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(255 - i));
  EXPECT_EQ(base58::Decode(base58::Encode(all)).value(), all);
  EXPECT_FALSE(base58::Decode("0"));
  // Positional decoding is quadratic: long texts are refused.
  EXPECT_FALSE(base58::Decode(std::string(kMaxPositionalTextLength + 1, '2')));
  EXPECT_TRUE(base58::Decode(std::string(kMaxPositionalTextLength, '2')).has_value());
}

// Vectors of the published multihash test table, plus the examples of the multihash page.
TEST(Multihash, PublishedVectors) {
  // Plain "sha3" in the file stands for the 512-bit variant. An algorithm missing from this map
  // fails the test instead of being skipped.
  const std::map<std::string, uint64_t> codes = {
      {"sha1", multicodec::kSha1},
      {"sha2-256", multicodec::kSha2_256},
      {"sha2-512", multicodec::kSha2_512},
      {"sha3", multicodec::kSha3_512},
  };
  auto lines = ReadLines("testdata/multihash-test-cases.csv");
  ASSERT_GT(lines.size(), 200u);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::stringstream ss(lines[i]);
    std::string alg, bits, input, expected;
    std::getline(ss, alg, ',');
    std::getline(ss, bits, ',');
    std::getline(ss, input, ',');
    std::getline(ss, expected, ',');
    ASSERT_TRUE(codes.count(alg)) << alg;
    // The input column is the text itself.
    auto mh = multihash::Sum(AsBytes(input), codes.at(alg), std::stoi(bits) / 8);
    ASSERT_TRUE(mh) << lines[i];
    EXPECT_EQ(HexEncode(*mh), expected) << lines[i];
    auto d = multihash::Decode(*mh);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code, codes.at(alg));
    // The bits column is the digest length asked for, while Sum and Decode count in bytes: 256
    // bits are 32.
    EXPECT_EQ(d->length * 8, std::stoul(bits));
  }

  auto sha256 = multihash::Sum(AsBytes("multihash"), multicodec::kSha2_256).value();
  // 12 is the sha2-256 code and 20 the digest length, 32 in decimal; the digest itself follows.
  EXPECT_EQ(HexEncode(sha256), "12209cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47");
  EXPECT_EQ(base58::Encode(sha256), "QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk");
  EXPECT_EQ(multibase::EncodeRaw(Encoding::Base32padUpper, sha256).value(),
            "CIQJZPAHYP4ZC4SYG2R2UKSYDSRAFEMYVJBAXHMZXQHBGHM7HYWL4RY=");
  auto sha1 = multihash::Sum(AsBytes("multihash"), multicodec::kSha1).value();
  EXPECT_EQ(base58::Encode(sha1), "5dsgvJGnvAfiR3K6HCBc4hcokSfmjj");
  EXPECT_EQ(multibase::EncodeRaw(Encoding::Base64pad, sha1).value(), "ERSIwvEfss45KstbKYbmQCEcRpAHPg==");
  EXPECT_EQ(multihash::Decode(sha256)->name, "sha2-256");
}

TEST(Multihash, StructureErrors) {
  using vantle::util::Is;
  EXPECT_TRUE(Is(multihash::Decode(Hex("")).error(), multihash::ErrTooShort));
  EXPECT_TRUE(Is(multihash::Decode(Hex("12")).error(), multihash::ErrTooShort));
  // The length byte must match the digest exactly: these two claim 3 bytes and 1 byte, and 2
  // follow.
  EXPECT_TRUE(Is(multihash::Decode(Hex("1203aabb")).error(), multihash::ErrInconsistentLen));
  EXPECT_TRUE(Is(multihash::Decode(Hex("1201aabb")).error(), multihash::ErrInconsistentLen));
  // 80 80 80 80 08 is a length of 8 * 2^28 = 2^31, which is reported as too large although the
  // digest is also cut short.
  EXPECT_TRUE(Is(multihash::Decode(Hex("1280808080088000")).error(), multihash::ErrLenTooLarge));
  EXPECT_FALSE(multihash::Decode(Hex("8000")));  // non-minimal code
  EXPECT_TRUE(multihash::Decode(Hex("0000")).has_value());  // empty identity digest
  // Any code is accepted structurally.
  EXPECT_TRUE(multihash::Decode(Hex("e40102aabb")).has_value());
  // Code and length take 2 bytes and the digest 2, so the multihash ends after 4 and the last two
  // bytes are not counted.
  EXPECT_EQ(multihash::ReadLength(Hex("1202aabbccdd")).value(), 4u);
  // Sum refuses an unknown code, a length above the 32 bytes of sha2-256, and an identity length
  // that differs from the 1-byte input.
  EXPECT_FALSE(multihash::Sum(AsBytes("x"), 0x99));
  EXPECT_FALSE(multihash::Sum(AsBytes("x"), multicodec::kSha2_256, 33));
  EXPECT_FALSE(multihash::Sum(AsBytes("x"), multicodec::kIdentity, 2));
}

TEST(Cid, PeerIdExamplesAndForms) {
  // A peer identifier (sha256) written as a CID and as a bare base58 multihash.
  auto c = cid::Decode("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version(), 1u);
  EXPECT_EQ(c->Codec(), multicodec::kLibp2pKey);
  // The CIDv1 wraps the same multihash that the bare base58 text holds; `c` and `v0` differ only
  // in version and codec.
  EXPECT_EQ(base58::Encode(c->Hash()), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(c->String(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  EXPECT_EQ(cid::Cast(c->ToBytes()).value(), *c);

  auto v0 = cid::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->Version(), 0u);
  EXPECT_EQ(v0->Codec(), multicodec::kDagPb);
  EXPECT_EQ(v0->Hash(), c->Hash());
  EXPECT_EQ(v0->String(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");

  // Other multibase forms of the same CIDv1 decode to it.
  auto b58 = c->StringOfBase(Encoding::Base58BTC).value();
  EXPECT_EQ(b58[0], 'z');
  EXPECT_EQ(cid::Decode(b58).value(), *c);
  EXPECT_EQ(cid::Decode("B" + c->StringOfBase(Encoding::Base32Upper).value().substr(1)).value(), *c);
}

TEST(Cid, RejectsMalformed) {
  auto mh = multihash::Sum(AsBytes("x"), multicodec::kSha2_256).value();
  const std::string v0_multibase = multibase::Encode(Encoding::Base32, mh).value();
  // Well formed apart from the version number 2, so the version check has to refuse it.
  Bytes v2 = {0x02, 0x72};
  v2.insert(v2.end(), mh.begin(), mh.end());
  Bytes trailing = {0x01, 0x72};
  trailing.insert(trailing.end(), mh.begin(), mh.end());
  trailing.push_back(0);
  const std::string bad[] = {
      "",
      "b",
      v0_multibase,  // CIDv0 bytes may not be multibase encoded
      multibase::Encode(Encoding::Base32, v2).value(),
      multibase::Encode(Encoding::Base32, trailing).value(),
      multibase::Encode(Encoding::Base32, Bytes{0x01, 0x72}).value(),
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50",  // '0' is not base58
  };
  for (const auto& text : bad) EXPECT_FALSE(cid::Decode(text)) << text;
  // A well-formed identity multihash with a one-byte digest, yet version 0 takes sha2-256 alone.
  EXPECT_FALSE(cid::Cid::NewV0(Bytes{0x00, 0x01, 0xaa}));
}

TEST(Multicodec, Names) {
  EXPECT_EQ(multicodec::Name(0x72), "libp2p-key");
  EXPECT_EQ(multicodec::Name(0x12), "sha2-256");
  EXPECT_EQ(multicodec::Name(0x55), "raw");
  // A code outside the table falls back to decimal: 0x7fffffff is 2147483647.
  EXPECT_EQ(multicodec::NameOrCode(0x7fffffff), "Code(2147483647)");
  EXPECT_EQ(multicodec::CodeOf("dag-pb"), 0x70u);
}

}  // namespace
}  // namespace p2p
