/*
 * Tests the key API against vectors read from a text file, against hand-built DER and against keys
 * made with OpenSSL and libsecp256k1. Most tests decode a vector, then re-encode, sign or compare
 * it, or damage one chosen part and expect a refusal. Vec and RecordData supply the inputs, while
 * Tlv, Cat and RsaSpki build encodings that the vectors do not cover. The vector map is the state
 * the tests share; it is filled on first use and only read afterwards. The RSA size expectations
 * follow the process environment, so they hold with the weak-key switch on or off.
 */
#include "p2pstack/core/crypto/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "p2pstack/core/crypto/key_proto.h"

namespace p2p::crypto {
namespace {

using vantle::util::Error;
using vantle::util::Is;

// Reads two digits per byte, so "0801" gives {8, 1}. An odd last digit is dropped.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Loads the file once, on the first call, and keeps the map for the life of the process, so
// references into it stay valid. The path is relative, so the tests must run from the directory
// that holds testdata. A file that cannot be opened gives an empty map, and the failure then shows
// up in Vec.
const std::map<std::string, Bytes>& Vectors() {
  static const auto* v = [] {
    auto* m = new std::map<std::string, Bytes>();
    std::ifstream f("testdata/key-vectors.txt");
    for (std::string line; std::getline(f, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ss(line);
      std::string name, hex;
      ss >> name >> hex;
      (*m)[name] = Hex(hex);
    }
    return m;
  }();
  return *v;
}
const Bytes& Vec(const std::string& name) {
  // Records the missing name as a test failure before at() throws, since the exception alone would
  // not say which vector was wanted.
  EXPECT_TRUE(Vectors().count(name)) << name;
  return Vectors().at(name);
}

// The Data field of a key record (the vectors' records are short-form or 2-byte lengths).
Bytes RecordData(const Bytes& record) {
  // The public decoder is tried first and a private record falls through to the second. With
  // Ed25519, for instance, a private record carries 64 bytes where the public decoder wants
  // exactly 32.
  auto pub = UnmarshalPublicKey(record);
  if (pub) return (*pub)->Raw().value();
  return UnmarshalPrivateKey(record).value()->Raw().value();
}

// ---- DER helpers for hand-made keys ----

Bytes Tlv(uint8_t tag, const Bytes& body) {
  // DER lengths have several forms: one byte below 128, 0x81 and one byte up to 255, then 0x82 and
  // two bytes. A 300-byte body gets 82 01 2c. Two bytes reach 65535, far above the roughly 1 KB
  // needed for the largest modulus here.
  Bytes out{tag};
  size_t n = body.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A SubjectPublicKeyInfo holding an RSA modulus of exactly `bits` bits (2^(bits-1)+1)
// and the public exponent `e` (big-endian).
Bytes RsaSpki(int bits, const Bytes& e = {0x01, 0x00, 0x01}) {
  // Sizes the buffer and places the top bit so that the modulus has exactly the requested length.
  // For 2047 bits that is 256 bytes starting with 0x40, for 2048 it is 256 bytes starting with
  // 0x80, and for 8193 it is 1025 bytes starting with 0x01.
  Bytes n((bits + 7) / 8, 0);
  n[0] = static_cast<uint8_t>(1u << ((bits - 1) % 8));
  n.back() |= 1;
  // DER integers are signed, so a set top bit needs a leading zero byte or the modulus would read
  // as negative.
  if (n[0] & 0x80) n.insert(n.begin(), 0);
  Bytes rsa_key = Tlv(0x30, Cat({Tlv(0x02, n), Tlv(0x02, e)}));
  Bytes algo = Tlv(0x30, Cat({Tlv(0x06, Hex("2a864886f70d010101")), Bytes{0x05, 0x00}}));
  // The first byte of a DER bit string counts the unused bits at its end, here none.
  Bytes bitstring = Tlv(0x03, Cat({Bytes{0x00}, rsa_key}));
  return Tlv(0x30, Cat({algo, bitstring}));
}

// ---- The published vectors, every key type ----

struct TypeCase {
  // The name is the prefix of the vector names: "rsa" leads to "rsa-private" and "rsa-public".
  std::string name;
  KeyType type;
};
const TypeCase kTypes[] = {
    {"ed25519", KeyType::Ed25519},
    {"secp256k1", KeyType::Secp256k1},
    {"ecdsa", KeyType::ECDSA},
    {"rsa", KeyType::RSA},
};

TEST(KeyRecord, PublishedVectorsOfEveryType) {
  const Bytes data = ToBytes("libp2p signed message");
  for (const auto& tc : kTypes) {
    SCOPED_TRACE(tc.name);
    const Bytes& priv_rec = Vec(tc.name + "-private");
    const Bytes& pub_rec = Vec(tc.name + "-public");

    auto priv = UnmarshalPrivateKey(priv_rec);
    ASSERT_TRUE(priv) << priv.error().Message();
    auto pub = UnmarshalPublicKey(pub_rec);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ((*priv)->Type(), tc.type);
    EXPECT_EQ((*pub)->Type(), tc.type);

    // Both records re-encode byte for byte, and the private key yields the public one.
    EXPECT_EQ(HexEncode(MarshalPrivateKey(**priv).value()), HexEncode(priv_rec));
    EXPECT_EQ(HexEncode(MarshalPublicKey(**pub).value()), HexEncode(pub_rec));
    EXPECT_EQ(HexEncode(MarshalPublicKey(*(*priv)->GetPublic()).value()), HexEncode(pub_rec));
    EXPECT_TRUE((*priv)->GetPublic()->Equals(**pub));
    EXPECT_TRUE((*pub)->Equals(*(*priv)->GetPublic()));
    EXPECT_TRUE((*priv)->Equals(*UnmarshalPrivateKey(priv_rec).value()));
    // Both sides report the same Type, yet the private and public halves of one pair must not be
    // equal.
    EXPECT_FALSE((*priv)->Equals(**pub));

    // Sign with the private key, verify with the decoded public key.
    auto sig = (*priv)->Sign(data);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE((*pub)->Verify(data, *sig).value());

    // A signature of other data, or a changed signature, does not verify; only RSA
    // reports that as an error.
    Bytes other = ToBytes("another message");
    auto wrong = (*pub)->Verify(other, *sig);
    // For the other types the call itself succeeds and carries false, so ok() alone must not be
    // taken as a valid signature.
    EXPECT_EQ(wrong.ok(), tc.type != KeyType::RSA);
    if (wrong) {
      EXPECT_FALSE(*wrong);
    }

    auto reparsed = UnmarshalPublicKey(MarshalPublicKey(**pub).value());
    ASSERT_TRUE(reparsed);
    EXPECT_TRUE((*reparsed)->Equals(**pub));
  }
}

TEST(KeyRecord, Ed25519Layout) {
  auto priv = UnmarshalPrivateKey(Vec("ed25519-private")).value();
  Bytes pub_rec = MarshalPublicKey(*priv->GetPublic()).value();
  // 36 bytes are a 4-byte header and the 32-byte key. In the header, 08 01 is the type field with
  // value 1, and 12 20 opens the data field with length 32. The private record below has length
  // 0x40 for its 64 bytes, which makes 68.
  ASSERT_EQ(pub_rec.size(), 36u);
  EXPECT_EQ(HexEncode(ByteView(pub_rec).first(4)), "08011220");
  Bytes priv_rec = MarshalPrivateKey(*priv).value();
  ASSERT_EQ(priv_rec.size(), 68u);
  EXPECT_EQ(HexEncode(ByteView(priv_rec).first(4)), "08011240");
  // A type-0 (RSA) record still carries its type field.
  EXPECT_EQ(HexEncode(ByteView(Vec("rsa-public")).first(2)), "0800");
  EXPECT_EQ(HexEncode(ByteView(MarshalPublicKey(*UnmarshalPublicKey(Vec("rsa-public")).value()).value()).first(2)),
            "0800");
  // The compressed point has 33 bytes, one more than an Ed25519 key, after the same 4-byte header.
  EXPECT_EQ(MarshalPublicKey(*UnmarshalPublicKey(Vec("secp256k1-public")).value())->size(), 37u);
}

TEST(KeyRecord, MalformedRecords) {
  const Bytes ed_pub = RecordData(Vec("ed25519-public"));
  struct Case {
    std::string what;
    Bytes record;
  };
  // The key bytes used here are valid, so it is the framing around them that causes the refusal.
  // In the last case the header announces 0x21 = 33 bytes but only 32 follow.
  const Case cases[] = {
      {"empty", {}},
      {"garbage", Hex("ffffffff")},
      {"no data", Hex("0801")},
      {"no type", Cat({Hex("1220"), ed_pub})},
      {"truncated data", Cat({Hex("08011221"), ed_pub})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(UnmarshalPublicKey(c.record)) << c.what;
    EXPECT_FALSE(UnmarshalPrivateKey(c.record)) << c.what;
  }
  // A type the decoder tables do not know.
  auto pub = UnmarshalPublicKey(Cat({Hex("08051220"), ed_pub}));
  ASSERT_FALSE(pub);
  // Type 5 lands in the message's unknown fields, so the record looks as if it had no type. This
  // checks that it is still reported as a bad type and not as a missing field.
  EXPECT_TRUE(Is(pub.error(), ErrBadKeyType)) << pub.error().Message();
  // The payload has the length of an Ed25519 private key, so the type is what gets refused.
  auto priv = UnmarshalPrivateKey(Cat({Hex("08051240"), Bytes(64, 1)}));
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Message(), "invalid or unsupported key type");
}

TEST(KeyRecord, ProtoForm) {
  auto pub = UnmarshalPublicKey(Vec("secp256k1-public")).value();
  auto msg = PublicKeyToProto(*pub).value();
  EXPECT_EQ(msg.type(), crypto::pb::Secp256k1);
  auto back = PublicKeyFromProto(msg).value();
  EXPECT_TRUE(back->Equals(*pub));
  // The type stays Secp256k1 while the data shrinks to five bytes, which shows that
  // PublicKeyFromProto passes on the refusal of the type's own decoder.
  msg.set_data("short");
  EXPECT_FALSE(PublicKeyFromProto(msg));
}

TEST(KeyType, TextForm) {
  EXPECT_EQ(String(KeyType::RSA), "RSA");
  EXPECT_EQ(String(KeyType::Ed25519), "Ed25519");
  EXPECT_EQ(String(KeyType::Secp256k1), "Secp256k1");
  EXPECT_EQ(String(KeyType::ECDSA), "ECDSA");
  EXPECT_EQ(String(static_cast<KeyType>(7)), "7");
  EXPECT_EQ(fmt::format("{}", KeyType::Ed25519), "Ed25519");
}

// ---- Ed25519 ----

TEST(Ed25519, Rfc8032VectorAndGeneration) {
  const Bytes& seed = Vec("rfc8032-seed");
  EXPECT_EQ(DeriveEd25519PublicKey(seed).value(), Vec("rfc8032-public"));
  // A reader that hands out the fixed seed makes generation repeatable, so the resulting pair can
  // be compared with the published one. It also checks that exactly 32 bytes are asked for.
  auto kp = GenerateEd25519Key([&](std::span<uint8_t> out) -> vantle::util::Status {
    EXPECT_EQ(out.size(), 32u);
    std::copy(seed.begin(), seed.end(), out.begin());
    return {};
  });
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->pub->Raw().value(), Vec("rfc8032-public"));
  EXPECT_EQ(kp->priv->Raw().value(), Cat({seed, Vec("rfc8032-public")}));
  // The vector signs an empty message. Ed25519 signatures are deterministic, so the bytes can be
  // compared directly.
  EXPECT_EQ(kp->priv->Sign({}).value(), Vec("rfc8032-signature"));
  EXPECT_TRUE(kp->pub->Verify({}, Vec("rfc8032-signature")).value());
  EXPECT_TRUE(ValidateEd25519PrivateKey(*kp->priv).ok());

  // The reader's failure is returned as is.
  const Error boom = Error::Sentinel("no entropy");
  auto failed = GenerateEd25519Key([&](std::span<uint8_t>) -> vantle::util::Status { return boom; });
  ASSERT_FALSE(failed);
  // Compares with the sentinel itself, so an unrelated error from the generator would not pass.
  EXPECT_TRUE(Is(failed.error(), boom));

  auto a = GenerateEd25519Key().value();
  auto b = GenerateEd25519Key().value();
  EXPECT_FALSE(a.priv->Equals(*b.priv));
  EXPECT_TRUE(ValidateEd25519PrivateKey(*a.priv).ok());
}

TEST(Ed25519, PrivateForms) {
  const Bytes k = RecordData(Vec("ed25519-private"));
  ASSERT_EQ(k.size(), 64u);
  auto key64 = UnmarshalEd25519PrivateKey(k).value();

  // seed || public || public decodes to the same key.
  Bytes k96 = Cat({k, Bytes(k.begin() + 32, k.end())});
  auto key96 = UnmarshalEd25519PrivateKey(k96);
  ASSERT_TRUE(key96);
  EXPECT_TRUE((*key96)->Equals(*key64));
  // Index 70 lies in the second copy of the public key (bytes 64..95), so the two copies now
  // disagree.
  k96[70] ^= 1;
  EXPECT_EQ(UnmarshalEd25519PrivateKey(k96).error().Message(),
            "expected redundant ed25519 public key to be redundant");
  EXPECT_EQ(UnmarshalEd25519PrivateKey(ByteView(k).first(63)).error().Message(),
            "expected ed25519 data size to be 64 or 96, got 63");
  EXPECT_EQ(UnmarshalEd25519PublicKey(ByteView(k).first(31)).error().Message(),
            "expect ed25519 public key data size to be 32");

  // A public half that is not the seed's is taken as stored; the identity check
  // refuses it.
  Bytes forged = k;
  // Index 40 lies in the public half (bytes 32..63). The seed stays intact, so the stored half and
  // the derived one differ.
  forged[40] ^= 0x55;
  auto odd = UnmarshalEd25519PrivateKey(forged);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->GetPublic()->Raw().value(), Bytes(forged.begin() + 32, forged.end()));
  EXPECT_EQ(ValidateEd25519PrivateKey(**odd).error().Message(), "ed25519 public key does not match its seed");
  EXPECT_TRUE(ValidateEd25519PrivateKey(*key64).ok());
  // The identity check also refuses a valid key of another type.
  EXPECT_FALSE(ValidateEd25519PrivateKey(*UnmarshalPrivateKey(Vec("secp256k1-private")).value()).ok());
}

// ---- RSA ----

TEST(RsaLimits, WeakSwitchNeedsATrueValue) {
  // The null pointer stands for an unset variable, as getenv returns it. "yes" is listed because
  // it does not count as true.
  const std::pair<const char*, bool> values[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"yes", false},
      {"1", true},      {"true", true}, {"TRUE", true},
  };
  for (const auto& [v, on] : values) EXPECT_EQ(WeakRsaSwitchOn(v), on) << (v ? v : "unset");
}

TEST(RsaLimits, ModulusSizes) {
  // The minimum is settled once per process, so the test cannot switch it back and forth. It reads
  // the same variable and adapts its expectations instead.
  const bool weak = WeakRsaSwitchOn(std::getenv(kWeakRsaSwitch));
  const int min = weak ? 512 : 2048;
  EXPECT_EQ(MinRsaKeyBits(), min);
  EXPECT_EQ(ErrRsaKeyTooSmall().Message(), fmt::format("rsa keys must be >= {} bits to be useful", min));
  EXPECT_EQ(ErrRsaKeyTooBig().Message(), "rsa keys must be <= 8192 bits");

  // Each limit is tried on both sides. 512 and 2047 bits pass only with the weak switch on; 511
  // and 8193 fail either way.
  const std::pair<int, bool> sizes[] = {
      {511, false}, {512, weak}, {2047, weak}, {2048, true}, {8192, true}, {8193, false},
  };
  for (const auto& [bits, ok] : sizes) {
    auto key = UnmarshalRsaPublicKey(RsaSpki(bits));
    EXPECT_EQ(key.ok(), ok) << bits << (key ? "" : ": " + key.error().Message());
    if (!key) {
      // The error must name the side that was crossed: 8193 bits is too big, while any other
      // refused size is too small.
      EXPECT_TRUE(Is(key.error(), bits > 8192 ? ErrRsaKeyTooBig() : ErrRsaKeyTooSmall())) << bits;
    }
  }
  // Public exponents stay in 2..2^31-1, so verifying with a peer's key stays cheap.
  EXPECT_TRUE(UnmarshalRsaPublicKey(RsaSpki(2048, {0x7f, 0xff, 0xff, 0xff})).has_value());
  // The exponent accepted just above is 2^31-1. This one is 2^31, with a leading zero byte to keep
  // it positive. The next two try 1, just below the range, and a 300-byte exponent.
  EXPECT_FALSE(UnmarshalRsaPublicKey(RsaSpki(2048, {0x00, 0x80, 0x00, 0x00, 0x00})));
  EXPECT_FALSE(UnmarshalRsaPublicKey(RsaSpki(2048, {0x01})));
  EXPECT_FALSE(UnmarshalRsaPublicKey(RsaSpki(2048, Bytes(300, 0x7f))));

  // The private decoder applies the same rule.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> small(EVP_RSA_gen(1024), EVP_PKEY_free);
  ASSERT_TRUE(small);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it must be released with
  // OPENSSL_free, and only after the decoder has read the view onto it.
  int n = i2d_PrivateKey(small.get(), &der);
  ASSERT_GT(n, 0);
  auto priv = UnmarshalRsaPrivateKey(ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  EXPECT_EQ(priv.ok(), weak);
  EXPECT_EQ(GenerateRSAKeyPair(1024).ok(), weak);
}

TEST(Rsa, WrongKindsAndForms) {
  // The input is well-formed PKIX for another algorithm, so what is tested is the check of the
  // key's kind and not the parser.
  EXPECT_EQ(UnmarshalRsaPublicKey(RecordData(Vec("ecdsa-public"))).error().Message(),
            "not actually an rsa public key");
  // A PKCS #8 wrapper is not a PKCS #1 RSAPrivateKey.
  auto rsa = UnmarshalPrivateKey(Vec("rsa-private")).value();
  Bytes pkcs1 = rsa->Raw().value();
  // d2i_PrivateKey moves the pointer it is given past the bytes it read, so it gets a separate
  // one.
  const unsigned char* p = pkcs1.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size())), EVP_PKEY_free);
  ASSERT_TRUE(k);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(k.get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  ASSERT_GT(n, 0);
  // The same RSA key is accepted in its bare form, so the wrapper alone causes the refusal.
  EXPECT_FALSE(UnmarshalRsaPrivateKey(ByteView(der, static_cast<size_t>(n))));
  OPENSSL_free(der);
  // Trailing bytes after the structure.
  Bytes trailing = Cat({pkcs1, Bytes{0}});
  // One extra zero byte is enough to fail, so the structure must fill the whole input. The public
  // decoder below follows the same rule.
  EXPECT_FALSE(UnmarshalRsaPrivateKey(trailing));
  Bytes spki = rsa->GetPublic()->Raw().value();
  EXPECT_FALSE(UnmarshalRsaPublicKey(Cat({spki, Bytes{0}})));
}

// Two private keys with the same modulus and exponent but different private exponents
// are equal: only the public half is compared.
TEST(Rsa, EqualityComparesThePublicHalf) {
  Bytes pkcs1 = UnmarshalPrivateKey(Vec("rsa-private")).value()->Raw().value();
  const unsigned char* p = pkcs1.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size())), EVP_PKEY_free);
  ASSERT_TRUE(k);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  BIGNUM* v[8] = {};
  // Each null entry receives a newly allocated number, which the test must free. The order of
  // names matters below: index 2 is the private exponent, 3 and 4 are the primes.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), names[i], &v[i]), 1);
  // d' = d + (p-1)(q-1) is another valid private exponent.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p1 = BN_dup(v[3]);
  BIGNUM* q1 = BN_dup(v[4]);
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BIGNUM* phi = BN_new();
  BN_mul(phi, p1, q1, ctx);
  // Adding (p-1)(q-1) keeps e*d = 1 modulo that product. With p=5, q=11 and e=3 the product is 40,
  // so d=27 becomes 67, and 3*67 = 201 = 5*40 + 1. The exponents for the single primes stay right
  // too, since 67 and 27 leave the same remainders modulo 4 and 10.
  BN_add(v[2], v[2], phi);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], v[i]);
  // The builder holds references to the pushed numbers until this call copies them, so they must
  // not be freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* other = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &other, EVP_PKEY_KEYPAIR, params), 1);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(other, &der);
  ASSERT_GT(n, 0);
  Bytes other_der(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(other);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(phi);
  BN_free(p1);
  BN_free(q1);
  BN_CTX_free(ctx);
  for (auto* b : v) BN_free(b);

  auto a = UnmarshalRsaPrivateKey(pkcs1).value();
  auto b = UnmarshalRsaPrivateKey(other_der).value();
  // The raw encodings include the private exponent, so they differ. That is why Equals accepts the
  // pair while basicEquals, which compares Raw, refuses it.
  EXPECT_NE(a->Raw().value(), b->Raw().value());
  EXPECT_TRUE(a->Equals(*b));
  EXPECT_FALSE(basicEquals(*a, *b));
}

// ---- ECDSA ----

TEST(Ecdsa, FormsAndSignatures) {
  // An Ed25519 PKIX key is not an ECDSA key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Vec("rfc8032-public").data(), 32), EVP_PKEY_free);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(ed.get(), &der);
  ASSERT_GT(n, 0);
  EXPECT_EQ(UnmarshalECDSAPublicKey(ByteView(der, static_cast<size_t>(n))).error().Message(),
            "not an ecdsa public key");
  OPENSSL_free(der);

  // A PKCS #8 wrapper is not a SEC 1 ECPrivateKey.
  {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p256(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(p256.get()),
                                                                                 PKCS8_PRIV_KEY_INFO_free);
    unsigned char* p8der = nullptr;
    int p8n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p8der);
    ASSERT_GT(p8n, 0);
    EXPECT_FALSE(UnmarshalECDSAPrivateKey(ByteView(p8der, static_cast<size_t>(p8n))));
    OPENSSL_free(p8der);
  }

  // secp256k1 in PKIX form is not one of the accepted curves.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k1(EVP_EC_gen("secp256k1"), EVP_PKEY_free);
  // Reset to null so that OpenSSL allocates a new buffer. Left as it was, the pointer would have
  // it write into memory already freed.
  der = nullptr;
  n = i2d_PUBKEY(k1.get(), &der);
  EXPECT_FALSE(UnmarshalECDSAPublicKey(ByteView(der, static_cast<size_t>(n))));
  OPENSSL_free(der);

  auto kp = GenerateECDSAKeyPair().value();
  Bytes data = ToBytes("data");
  Bytes sig = kp.priv->Sign(data).value();
  // Bytes after the DER sequence are ignored.
  EXPECT_TRUE(kp.pub->Verify(data, Cat({sig, Bytes{1, 2, 3}})).value());
  Bytes bad = sig;
  // A DER sequence starts with 0x30. With 0x31 the signature cannot be parsed, which gives an
  // error and not a plain false, as the empty signature does too.
  bad[0] = 0x31;
  EXPECT_FALSE(kp.pub->Verify(data, bad).ok());
  EXPECT_FALSE(kp.pub->Verify(data, {}).ok());
  Bytes flipped = sig;
  // Changes the last byte of the signature's second number. The test allows an error as well as
  // false, but never true.
  flipped.back() ^= 1;
  auto r = kp.pub->Verify(data, flipped);
  if (r) {
    EXPECT_FALSE(*r);
  }

  // A private key whose stored public point is another key's is refused.
  Bytes a = UnmarshalPrivateKey(Vec("ecdsa-private")).value()->Raw().value();
  Bytes other_pub = RecordData(Vec("ecdsa-public"));
  // The splice below counts on this layout, in which the uncompressed point takes the last 65
  // bytes of the encoding.
  ASSERT_EQ(a.size(), 121u);
  Bytes mixed = a;
  Bytes fresh_point = kp.priv->Raw().value();
  // Both keys are on P-256, so the new point fits exactly and the structure stays well formed.
  // What is wrong is that the scalar no longer belongs to the point.
  std::copy(fresh_point.end() - 65, fresh_point.end(), mixed.end() - 65);
  EXPECT_FALSE(UnmarshalECDSAPrivateKey(mixed));
  (void)other_pub;
}

// ---- secp256k1 ----

TEST(Secp256k1, ScalarsPointsAndSignatures) {
  const Bytes order = Hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Bytes one(32, 0);
  one[31] = 1;
  Bytes order_plus_one = order;
  // The last byte goes from 0x41 to 0x42 without a carry. Modulo the order, the result is 1.
  order_plus_one[31] += 1;
  auto reduced = UnmarshalSecp256k1PrivateKey(order_plus_one);
  ASSERT_TRUE(reduced) << reduced.error().Message();
  EXPECT_EQ((*reduced)->Raw().value(), one);
  EXPECT_TRUE((*reduced)->Equals(*UnmarshalSecp256k1PrivateKey(one).value()));
  EXPECT_FALSE(UnmarshalSecp256k1PrivateKey(order));       // zero modulo n
  // A zero scalar is refused whether it arrives as zero or, as above, becomes zero by reduction.
  EXPECT_FALSE(UnmarshalSecp256k1PrivateKey(Bytes(32, 0)));
  EXPECT_EQ(UnmarshalSecp256k1PrivateKey(Bytes(31, 1)).error().Message(), "expected secp256k1 data size to be 32");
  EXPECT_FALSE(UnmarshalSecp256k1PrivateKey(Bytes(33, 1)));

  // Uncompressed and hybrid points decode; Raw is the compressed form.
  const Bytes compressed = RecordData(Vec("secp256k1-public"));
  secp256k1_pubkey pk;
  ASSERT_EQ(secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, compressed.data(), compressed.size()), 1);
  // One prefix byte and two 32-byte coordinates.
  Bytes full(65);
  size_t len = full.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, full.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  Bytes hybrid = full;
  // A hybrid point starts with 06 for an even y and 07 for an odd one. The last byte of the
  // encoding holds the lowest bit of y.
  hybrid[0] = static_cast<uint8_t>(0x06 | (full[64] & 1));
  for (const Bytes& form : {full, hybrid}) {
    auto key = UnmarshalSecp256k1PublicKey(form);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)->Raw().value(), compressed);
  }
  Bytes off_curve = full;
  // A given x has at most two matching y values, so changing the lowest bit of y leaves the curve.
  off_curve[64] ^= 1;
  EXPECT_FALSE(UnmarshalSecp256k1PublicKey(off_curve));
  EXPECT_FALSE(UnmarshalSecp256k1PublicKey(ByteView(compressed).first(32)));

  auto priv = UnmarshalPrivateKey(Vec("secp256k1-private")).value();
  auto pub = priv->GetPublic();
  Bytes data = ToBytes("data");
  Bytes sig = priv->Sign(data).value();
  EXPECT_EQ(priv->Sign(data).value(), sig);  // deterministic nonce
  EXPECT_TRUE(pub->Verify(data, sig).value());
  EXPECT_FALSE(pub->Verify(data, ByteView(sig).first(sig.size() - 1)).ok());  // malformed DER
  EXPECT_FALSE(pub->Verify(data, {}).ok());
  // This signature parses but belongs to other data, so the call succeeds with false. The two
  // cases above cannot be parsed and give errors.
  EXPECT_FALSE(pub->Verify(ToBytes("other"), sig).value());
}

TEST(Equality, AcrossTypes) {
  auto ed = UnmarshalPublicKey(Vec("ed25519-public")).value();
  auto k1 = UnmarshalPublicKey(Vec("secp256k1-public")).value();
  auto ec = UnmarshalPublicKey(Vec("ecdsa-public")).value();
  EXPECT_FALSE(ed->Equals(*k1));
  EXPECT_FALSE(k1->Equals(*ed));
  EXPECT_FALSE(basicEquals(*ed, *k1));
  // The two keys are decoded separately, so equality rests on their content and not on a shared
  // object.
  EXPECT_TRUE(basicEquals(*ec, *UnmarshalPublicKey(Vec("ecdsa-public")).value()));
  EXPECT_TRUE(ec->Equals(*UnmarshalPublicKey(Vec("ecdsa-public")).value()));
}

// Keys are shared between threads: concurrent signing and verification with one key.
TEST(Keys, ConcurrentUse) {
  std::vector<PrivKeyPtr> keys = {UnmarshalPrivateKey(Vec("ed25519-private")).value(),
                                  UnmarshalPrivateKey(Vec("secp256k1-private")).value(),
                                  UnmarshalPrivateKey(Vec("ecdsa-private")).value()};
  std::vector<std::thread> threads;
  // The threads only count failures here, and the single assertion is made after they have
  // finished.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // references stay valid since all threads are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        for (const auto& k : keys) {
          Bytes data = ToBytes(fmt::format("{}-{}", t, i));
          auto sig = k->Sign(data);
          // An error from Verify counts as a failure too. Over four threads, 20 rounds and three
          // keys this makes 240 sign-and-verify pairs, with a different message for each thread
          // and round.
          if (!sig || !k->GetPublic()->Verify(data, *sig).value_or(false)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace p2p::crypto
