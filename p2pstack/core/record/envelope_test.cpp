/*
 * Checks signed envelopes along their whole path: a record is sealed, written to its wire form,
 * decoded, verified for a domain and decoded again through the registry, with the error expected
 * where a step fails. Small record types drive the cases; two are registered during static
 * initialisation, while others stay unregistered or can be set up so that sealing refuses them.
 * Private keys and expected signed bytes come from files under testdata, opened by relative path,
 * so the working directory matters. The registry and the decode counter are shared by the whole
 * process.
 */
#include "p2pstack/core/record/envelope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "p2pstack/core/record/pb/envelope.pb.h"

namespace p2p::record {
namespace {

using vantle::util::Error;
using vantle::util::Is;
using vantle::util::Result;
using vantle::util::Status;

// Reads two digits at a time, so "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a number.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// "<count>x<byte>" or hex.
Bytes PayloadSpec(const std::string& s) {
  // The letter x is no hex digit, so finding one selects the repeat form: "3xff" gives three bytes
  // of 0xff. At least two digits must follow the x, because the first decoded byte is read
  // unconditionally.
  if (auto x = s.find('x'); x != std::string::npos) {
    return Bytes(std::stoul(s.substr(0, x)), FromHex(s.substr(x + 1))[0]);
  }
  return FromHex(s);
}

crypto::PrivKeyPtr VectorKey(const std::string& name) {
  std::ifstream f("testdata/key-vectors.txt");
  for (std::string line; std::getline(f, line);) {
    std::istringstream ss(line);
    std::string n, hex;
    ss >> n >> hex;
    // The first line with a matching name wins. Blank lines leave n empty and match no real name.
    if (n == name) return crypto::UnmarshalPrivateKey(FromHex(hex)).value();
  }
  // An unopened file also ends here, since the loop then never runs. ADD_FAILURE records the
  // failure without stopping the test, so the caller receives null.
  ADD_FAILURE() << "no key vector " << name;
  return nullptr;
}

// A record type of these tests: its payload is its text.
class TextRecord : public Record {
 public:
  std::string text;
  Bytes Codec() const override { return ToBytes("/test/text"); }
  std::string Domain() const override { return "test-domain"; }
  Result<Bytes> MarshalRecord() const override { return ToBytes(text); }
  Status UnmarshalRecord(ByteView data) override {
    text = std::string(AsString(data));
    return {};
  }
};

// Counts its decodings and fails them, or throws, as told by the payload.
std::atomic<int> g_faulty_decodes{0};
class FaultyRecord : public Record {
 public:
  Bytes Codec() const override { return ToBytes("/test/faulty"); }
  std::string Domain() const override { return "test-domain"; }
  Result<Bytes> MarshalRecord() const override { return payload; }
  Status UnmarshalRecord(ByteView data) override {
    // Counted before either failure, so a decoding that throws is counted like one that returns an
    // error.
    g_faulty_decodes++;
    if (AsString(data) == "throw") throw std::runtime_error("decoder exploded");
    return Error::New("bad faulty record");
  }
  // The default text takes the returned-error path; a test sets "throw" to take the exception
  // path.
  Bytes payload = ToBytes("fail");
};

// A type nobody registers, and types that cannot be sealed.
class UnregisteredRecord : public TextRecord {
 public:
  // Inherits the text and domain, so it seals like TextRecord; only looking up this payload type
  // in the registry fails.
  Bytes Codec() const override { return ToBytes("/test/nobody"); }
};
class ConfigurableRecord : public TextRecord {
 public:
  std::string domain = "test-domain";
  Bytes codec = ToBytes("/test/text");
  // A default Error tests false, so a record that leaves this unset marshals its text normally.
  Error marshal_error;
  Bytes Codec() const override { return codec; }
  std::string Domain() const override { return domain; }
  Result<Bytes> MarshalRecord() const override {
    if (marshal_error) return marshal_error;
    return TextRecord::MarshalRecord();
  }
};

// The lambda runs as a static initialiser, which puts both types in the registry before the tests
// decode anything. Only types are registered: decoding makes fresh objects, and these temporaries
// are discarded.
const bool kTestTypesRegistered = [] {
  RegisterType(TextRecord{});
  RegisterType(FaultyRecord{});
  return true;
}();

TEST(SignedBytes, MatchVectors) {
  ASSERT_TRUE(kTestTypesRegistered);
  std::ifstream f("testdata/signed-bytes.txt");
  int cases = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string domain, type, payload_spec, expected;
    // Fields are split at whitespace: the domain as plain text, the payload type in hex, the
    // payload in either PayloadSpec form, then the expected bytes.
    ss >> domain >> type >> payload_spec >> expected;
    Bytes payload = PayloadSpec(payload_spec);
    Bytes got = MakeUnsigned(domain, FromHex(type), payload);
    // A "prefix:" vector lists only what precedes the payload, so a long payload need not be
    // spelled out. The total size and the leading bytes are compared, but not the payload bytes
    // that follow. The 7 below is the length of "prefix:".
    if (expected.rfind("prefix:", 0) == 0) {
      Bytes prefix = FromHex(expected.substr(7));
      ASSERT_EQ(got.size(), prefix.size() + payload.size()) << line;
      EXPECT_EQ(Bytes(got.begin(), got.begin() + prefix.size()), prefix) << line;
    } else {
      EXPECT_EQ(got, FromHex(expected)) << line;
    }
    cases++;
  }
  // Without this count, a missing or shortened vector file would pass with nothing compared.
  EXPECT_EQ(cases, 3);
}

TEST(Envelope, SealAndConsumeWithEveryKeyType) {
  for (const char* name : {"ed25519-private", "secp256k1-private", "ecdsa-private", "rsa-private"}) {
    SCOPED_TRACE(name);
    auto key = VectorKey(name);
    ASSERT_TRUE(key);
    TextRecord rec;
    rec.text = "hello";
    auto sealed = Seal(rec, *key);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_TRUE((*sealed)->PublicKey()->Equals(*key->GetPublic()));
    EXPECT_EQ((*sealed)->PayloadType(), ToBytes("/test/text"));
    EXPECT_EQ((*sealed)->RawPayload(), ToBytes("hello"));
    // Rebuilds the signed bytes with MakeUnsigned and verifies against them, which ties the bytes
    // Seal signed to the layout that the vectors fix.
    auto ok = key->GetPublic()->Verify(MakeUnsigned("test-domain", rec.Codec(), ToBytes("hello")),
                                       (*sealed)->Signature());
    // Two conditions are needed: the verifier ran without an error, and its answer was true.
    EXPECT_TRUE(ok && *ok);

    Bytes wire = (*sealed)->Marshal().value();
    auto consumed = ConsumeEnvelope(wire, "test-domain");
    ASSERT_TRUE(consumed) << consumed.error().Message();
    EXPECT_TRUE(consumed->envelope->Equal(**sealed));
    // The cast succeeds only if the registry chose TextRecord from the payload type in the wire
    // bytes, as the caller passes no type.
    auto* got = dynamic_cast<const TextRecord*>(consumed->record.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->text, "hello");
    // Re-encoding a decoded envelope reproduces its bytes.
    EXPECT_EQ(UnmarshalEnvelope(wire).value()->Marshal().value(), wire);

    // RSA's verifier reports a wrong signature as an error of its own.
    auto wrong = ConsumeEnvelope(wire, "other-domain");
    ASSERT_FALSE(wrong);
    if (key->Type() == crypto::KeyType::RSA) {
      EXPECT_EQ(wrong.error().Message(),
                "failed to validate envelope: failed while verifying signature: crypto/rsa: verification error");
    } else {
      EXPECT_EQ(wrong.error().Message(), "failed to validate envelope: invalid signature or incorrect domain");
      // Is finds the sentinel beneath the added "failed to validate envelope" text, so callers can
      // test for the cause without comparing strings.
      EXPECT_TRUE(Is(wrong.error(), ErrInvalidSignature));
    }
  }
}

TEST(Envelope, TamperingFailsVerification) {
  auto key = VectorKey("ed25519-private");
  auto other = crypto::GenerateEd25519Key().value();
  TextRecord rec;
  rec.text = "payload";
  Bytes wire = Seal(rec, *key).value()->Marshal().value();
  ::record::pb::Envelope good;
  ASSERT_TRUE(good.ParseFromArray(wire.data(), static_cast<int>(wire.size())));

  // Changes the lowest bit of the first byte and keeps the length, so the message still parses:
  // "payload" becomes "qayload", since 'p' is 0x70 and 'q' is 0x71. The string must not be empty.
  auto flip = [](std::string* s) { (*s)[0] ^= 1; };
  struct Case {
    const char* name;
    std::function<void(::record::pb::Envelope&)> tamper;
  } cases[] = {
      {"payload", [&](auto& m) { flip(m.mutable_payload()); }},
      {"payload type", [&](auto& m) { flip(m.mutable_payload_type()); }},
      {"signature", [&](auto& m) { flip(m.mutable_signature()); }},
      {"public key", [&](auto& m) {
         // Skips the four bytes that wrap the marshalled key and copies the 32 bytes of the raw
         // Ed25519 key. The result is a well-formed key of another pair, so decoding succeeds and
         // the signature check is what fails.
         m.mutable_public_key()->set_data(crypto::MarshalPublicKey(*other.pub).value().data() + 4, 32);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::record::pb::Envelope m = good;
    c.tamper(m);
    std::string bad = m.SerializeAsString();
    auto r = ConsumeEnvelope(AsBytes(bad), "test-domain");
    ASSERT_FALSE(r);
    // Only the start is compared, as the cause may differ by case. The altered payload type,
    // ".test/text", is not registered either, yet the error is about validation: the signature is
    // checked before the registry is consulted.
    EXPECT_EQ(r.error().Message().rfind("failed to validate envelope: ", 0), 0u) << r.error().Message();
    // Decoding alone verifies nothing.
    EXPECT_TRUE(UnmarshalEnvelope(AsBytes(bad)));
  }
}

TEST(Envelope, UndecodableInputFailsWithItsCause) {
  // Not protobuf; and an envelope without a key (an RSA record with no data).
  const Bytes garbage = {0xff, 0xff, 0xff};
  // Each 0xff has its continuation bit set, so the protobuf varint at the start never ends and
  // parsing fails.
  auto r = ConsumeEnvelope(garbage, "test-domain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed when unmarshalling the envelope: ", 0), 0u);
  ::record::pb::Envelope keyless;
  keyless.set_payload("x");
  std::string keyless_wire = keyless.SerializeAsString();
  EXPECT_FALSE(UnmarshalEnvelope(AsBytes(keyless_wire)));
}

TEST(Envelope, RecordOfAnUnregisteredTypeFailsOnceAndForAll) {
  auto key = VectorKey("ed25519-private");
  UnregisteredRecord rec;
  rec.text = "x";
  // Sealing succeeds although the type is unregistered; the registry matters only when a payload
  // is decoded.
  Bytes wire = Seal(rec, *key).value()->Marshal().value();
  auto r = ConsumeEnvelope(wire, "test-domain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to unmarshal envelope payload: payload type is not registered");
  EXPECT_TRUE(Is(r.error(), ErrPayloadTypeNotRegistered));

  // A failed decoding is kept: the second call returns the same error without decoding.
  FaultyRecord faulty;
  // Uses UnmarshalEnvelope because ConsumeEnvelope would decode the record itself and fail before
  // handing out an envelope to query twice.
  auto env = UnmarshalEnvelope(Seal(faulty, *key).value()->Marshal().value()).value();
  // Other tests in the process may also decode FaultyRecord, so the check is on the increase and
  // not on the total.
  int before = g_faulty_decodes.load();
  auto first = env->Record();
  auto second = env->Record();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
  EXPECT_EQ(g_faulty_decodes.load(), before + 1);
}

TEST(Envelope, SealRefusesUnsealableRecords) {
  auto key = VectorKey("ed25519-private");
  ConfigurableRecord no_domain;
  no_domain.domain = "";
  ConfigurableRecord no_type;
  no_type.codec = {};
  ConfigurableRecord broken;
  broken.marshal_error = Error::New("boom");
  // Breaks both rules at once to fix which error wins: the empty domain is reported before the
  // empty payload type.
  ConfigurableRecord neither;
  neither.domain = "";
  neither.codec = {};
  struct Case {
    const ConfigurableRecord* rec;
    std::string want;
  } cases[] = {
      {&no_domain, "envelope domain must not be empty"},
      {&no_type, "payloadType must not be empty"},
      {&neither, "envelope domain must not be empty"},
      {&broken, "error marshaling record: boom"},
  };
  for (const auto& c : cases) {
    auto r = Seal(*c.rec, *key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Envelope, TypedRecordRefusesAnotherRecordType) {
  auto key = VectorKey("ed25519-private");
  TextRecord rec;
  rec.text = "typed";
  auto env = Seal(rec, *key).value();
  TextRecord same;
  ASSERT_TRUE(env->TypedRecord(same));
  EXPECT_EQ(same.text, "typed");

  UnregisteredRecord other;  // same layout, another payload type
  other.text = "untouched";
  Status st = env->TypedRecord(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "payload type does not match record type");
  EXPECT_TRUE(Is(st.error(), ErrPayloadTypeMismatch));
  // The payload types are compared before decoding starts, so a refused destination keeps its
  // contents.
  EXPECT_EQ(other.text, "untouched");
}

// A key whose encoding throws inside the library, and a signer that hands it out.
class ThrowingPubKey final : public crypto::PubKey {
 public:
  // Compares object identity, so two keys from separate FakeSigner::GetPublic calls are unequal.
  bool Equals(const Key& o) const override { return &o == this; }
  Result<Bytes> Raw() const override { throw std::runtime_error("encoder exploded"); }
  crypto::KeyType Type() const override { return crypto::KeyType::Ed25519; }
  Result<bool> Verify(ByteView, ByteView) const override { return true; }
};
class FakeSigner final : public crypto::PrivKey {
 public:
  bool Equals(const Key& o) const override { return &o == this; }
  Result<Bytes> Raw() const override { return Bytes{}; }
  crypto::KeyType Type() const override { return crypto::KeyType::Ed25519; }
  crypto::PubKeyPtr GetPublic() const override { return std::make_shared<ThrowingPubKey>(); }
  // Not a real signature. Seal accepts it without verifying, which lets the test reach Marshal
  // with a key that cannot be encoded.
  Result<Bytes> Sign(ByteView) const override { return Bytes{1, 2, 3}; }
};

TEST(Envelope, FailuresInsideLibrariesBecomeErrors) {
  // Capturing starts before the first exception, because the report of a caught one goes to stderr
  // and is examined at the end.
  testing::internal::CaptureStderr();
  FakeSigner signer;
  TextRecord rec;
  auto env = Seal(rec, signer);
  ASSERT_TRUE(env);
  auto wire = (*env)->Marshal();
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().Message(), "panic in libp2p envelope marshal: encoder exploded");

  FaultyRecord faulty;
  faulty.payload = ToBytes("throw");
  // A real key is needed here: ConsumeEnvelope must get past the signature check before it reaches
  // the decoder that throws.
  auto key = VectorKey("ed25519-private");
  auto r = ConsumeEnvelope(Seal(faulty, *key).value()->Marshal().value(), "test-domain");
  std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to unmarshal envelope payload: panic in libp2p envelope record unmarshal: decoder exploded");
  EXPECT_NE(report.find("caught panic: encoder exploded"), std::string::npos);
}

TEST(Envelope, EqualityOfAbsentEnvelopes) {
  auto key = VectorKey("ed25519-private");
  TextRecord rec;
  // The text is empty, so this also shows that an empty payload can be sealed, unlike an empty
  // domain or payload type.
  auto a = Seal(rec, *key).value();
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(a.get(), nullptr));
  EXPECT_FALSE(Equal(nullptr, a.get()));
  EXPECT_TRUE(Equal(a.get(), a.get()));
}

}  // namespace
}  // namespace p2p::record
