#include "p2pstack/core/peer/peer_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/multiformats/multicodec.h"
#include "p2pstack/multiformats/multihash.h"

namespace p2p::peer {
namespace {

using vantle::util::Is;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Vec(const std::string& name) {
  std::ifstream f("testdata/key-vectors.txt");
  for (std::string line; std::getline(f, line);) {
    std::istringstream ss(line);
    std::string n, hex;
    ss >> n >> hex;
    if (n == name) return Hex(hex);
  }
  ADD_FAILURE() << "no vector " << name;
  return {};
}

ID MustDecode(std::string_view text) {
  auto id = Decode(text);
  EXPECT_TRUE(id) << text << ": " << (id ? "" : id.error().Message());
  return id ? *id : ID();
}

// The identifier of every key type's published public key (identity multihash for the
// short Ed25519 and secp256k1 records, SHA2-256 for ECDSA and RSA).
TEST(PeerID, FromThePublishedKeysOfEveryType) {
  const std::pair<std::string, std::string> cases[] = {
      {"ed25519", "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"secp256k1", "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
      {"ecdsa", "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk"},
      {"rsa", "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG"},
  };
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(type);
    auto pub = crypto::UnmarshalPublicKey(Vec(type + "-public")).value();
    auto priv = crypto::UnmarshalPrivateKey(Vec(type + "-private")).value();
    ID id = IDFromPublicKey(*pub).value();
    EXPECT_EQ(id.String(), text);
    EXPECT_EQ(IDFromPrivateKey(*priv).value(), id);
    EXPECT_EQ(MustDecode(text), id);
    EXPECT_TRUE(id.MatchesPublicKey(*pub));
    EXPECT_TRUE(id.MatchesPrivateKey(*priv));
    // Embedded keys come back out; hashed ones cannot.
    auto extracted = id.ExtractPublicKey();
    if (type == "ed25519" || type == "secp256k1") {
      ASSERT_TRUE(extracted);
      EXPECT_TRUE((*extracted)->Equals(*pub));
    } else {
      ASSERT_FALSE(extracted);
      EXPECT_TRUE(Is(extracted.error(), ErrNoPublicKey));
      EXPECT_EQ(id.Size(), 34u);
    }
  }
}

// A fixed Ed25519 key: the 38-byte identity identifier, its 52-character text and back,
// and its CIDv1 base32 form.
TEST(PeerID, FixedEd25519Key) {
  auto priv = crypto::UnmarshalPrivateKey(Vec("ed25519-private")).value();
  ID id = IDFromPrivateKey(*priv).value();
  Bytes key = priv->GetPublic()->Raw().value();
  Bytes want = Hex("002408011220");
  want.insert(want.end(), key.begin(), key.end());
  EXPECT_EQ(id.Marshal(), want);
  const std::string text = id.String();
  EXPECT_EQ(text, "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(text.rfind("12D3KooW", 0), 0u);
  EXPECT_EQ(MustDecode(text), id);

  const std::string cid_text = ToCid(id).String();
  EXPECT_EQ(cid_text, "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  EXPECT_EQ(MustDecode(cid_text), id);
  EXPECT_EQ(FromCid(ToCid(id)).value(), id);

  // A generated key gives the same shape.
  auto kp = crypto::GenerateEd25519Key().value();
  std::string t = IDFromPublicKey(*kp.pub).value().String();
  EXPECT_EQ(t.size(), 52u);
  EXPECT_EQ(t.rfind("12D3KooW", 0), 0u);
}

// The published text examples: a SHA2-256 identifier as a CID and as base58, and an
// Ed25519 identifier.
TEST(PeerID, PublishedTextExamples) {
  ID from_cid = MustDecode("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ID from_b58 = MustDecode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(from_cid, from_b58);
  EXPECT_EQ(from_b58.String(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(ToCid(from_b58).String(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ID ed = MustDecode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(ed.Size(), 38u);
  auto key = ed.ExtractPublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->Type(), crypto::KeyType::Ed25519);
  EXPECT_TRUE(ed.MatchesPublicKey(**key));
}

TEST(PeerID, DecodeFailures) {
  auto empty = Decode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message().rfind("failed to parse peer ID: ", 0), 0u);
  // A CID of another codec names the codec.
  Bytes mh = multihash::Sum(AsBytes("x"), multicodec::kSha2_256).value();
  auto raw = cid::Cid::NewV1(multicodec::kRaw, mh).value();
  EXPECT_EQ(Decode(raw.String()).error().Message(), "can't convert CID of type \"raw\" to a peer ID");
  // Base58 text that is not exactly one multihash.
  Bytes longer = mh;
  longer.push_back(0);
  const std::string bad[] = {
      "Qm", "1", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", base58::Encode(longer),
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S0", "bafzinvalid", "zzzz",
  };
  for (const auto& t : bad) {
    auto r = Decode(t);
    EXPECT_FALSE(r) << t;
  }
  // Another hash code whose base58 text starts with neither "1" nor "Qm" is read as
  // CID text instead, and fails.
  Bytes sha512 = multihash::Sum(AsBytes("x"), multicodec::kSha2_512).value();
  std::string other = base58::Encode(sha512);
  ASSERT_NE(other.substr(0, 2), "Qm");
  ASSERT_NE(other[0], '1');
  EXPECT_FALSE(Decode(other));
  // ... while the step-1 forms accept any code.
  Bytes identity_like = multihash::Encode(Bytes(5, 7), multicodec::kIdentity);
  EXPECT_EQ(MustDecode(base58::Encode(identity_like)).Marshal(), identity_like);
}

// Keys of exactly 42 serialised bytes are embedded, longer ones hashed.
class FakeKey final : public crypto::PubKey {
 public:
  explicit FakeKey(size_t raw_len) : raw_(raw_len, 0xab) {}
  bool Equals(const crypto::Key& o) const override { return crypto::basicEquals(*this, o); }
  vantle::util::Result<Bytes> Raw() const override { return raw_; }
  crypto::KeyType Type() const override { return crypto::KeyType::Ed25519; }
  vantle::util::Result<bool> Verify(ByteView, ByteView) const override { return false; }

 private:
  Bytes raw_;
};

TEST(PeerID, InlineThreshold) {
  // Record = 08 01 12 <len> <raw>: 4 header bytes.
  ID at = IDFromPublicKey(FakeKey(38)).value();
  EXPECT_EQ(at.Size(), 2u + 42u);
  EXPECT_EQ(at.bytes()[0], 0x00);
  ID above = IDFromPublicKey(FakeKey(39)).value();
  EXPECT_EQ(above.Size(), 34u);
  EXPECT_EQ(HexEncode(above.bytes().first(2)), "1220");
  EXPECT_TRUE(Is(above.ExtractPublicKey().error(), ErrNoPublicKey));
  EXPECT_FALSE(at.ExtractPublicKey());  // embedded, but not a valid Ed25519 key
}

TEST(PeerID, TextForms) {
  ID id = MustDecode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(id.ShortString(), "<peer.ID Qm*Wjhx5N>");
  EXPECT_EQ(fmt::format("{}", id), id.String());
  ASSERT_EQ(id.Loggable().size(), 1u);
  EXPECT_EQ(id.Loggable()[0].key, "peerID");
  EXPECT_EQ(id.Loggable()[0].value, id.String());

  // 10 characters print whole, 11 are shortened.
  Bytes six = multihash::Encode(Bytes(5, 1), multicodec::kIdentity);
  ID short_id = IDFromBytes(six).value();
  std::string t = short_id.String();
  ASSERT_LE(t.size(), 10u);
  EXPECT_EQ(short_id.ShortString(), "<peer.ID " + t + ">");
  Bytes eight = multihash::Encode(Bytes(7, 0xff), multicodec::kIdentity);
  std::string t8 = base58::Encode(eight);
  ASSERT_EQ(t8.size(), 12u);
  EXPECT_EQ(IDFromBytes(eight)->ShortString(), "<peer.ID " + t8.substr(0, 2) + "*" + t8.substr(6) + ">");

  IDSlice ids = {id, short_id};
  EXPECT_EQ(String(ids), id.String() + ", " + t);
}

TEST(PeerID, Encodings) {
  ID id = MustDecode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_TRUE(id.Validate().ok());
  EXPECT_TRUE(Is(ID().Validate().error(), ErrEmptyPeerID));
  EXPECT_EQ(ID().Validate().error().Message(), "empty peer ID");

  // MarshalTo fails on a short buffer and writes nothing.
  std::vector<uint8_t> buf(id.Size() - 1, 0xee);
  EXPECT_FALSE(id.MarshalTo(buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xee; }));
  buf.resize(id.Size() + 4, 0xee);
  EXPECT_EQ(id.MarshalTo(buf).value(), id.Size());
  EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), buf.begin()));
  EXPECT_EQ(id.MarshalBinary(), id.Marshal());

  ID out;
  EXPECT_TRUE(out.Unmarshal(id.Marshal()).ok());
  EXPECT_EQ(out, id);
  // A declared digest length past the end fails and empties the ID.
  Bytes truncated = id.Marshal();
  truncated.pop_back();
  EXPECT_FALSE(out.UnmarshalBinary(truncated).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Is(out.Unmarshal({}).error(), ErrEmptyPeerID));
  // Identifiers from outside are bounded in size.
  EXPECT_FALSE(IDFromBytes(multihash::Encode(Bytes(kMaxIDLength, 1), multicodec::kIdentity)));
  EXPECT_FALSE(Decode(std::string(kMaxIDTextLength + 1, '1')));

  EXPECT_EQ(id.MarshalJSON(), "\"" + id.String() + "\"");
  ID j;
  EXPECT_TRUE(j.UnmarshalJSON(id.MarshalJSON()).ok());
  EXPECT_EQ(j, id);
  EXPECT_FALSE(j.UnmarshalJSON("42").ok());  // not a string: untouched
  EXPECT_EQ(j, id);
  EXPECT_FALSE(j.UnmarshalJSON("{").ok());
  EXPECT_EQ(j, id);
  EXPECT_FALSE(j.UnmarshalJSON("\"not an id\"").ok());  // bad text: emptied
  EXPECT_TRUE(j.empty());

  ID t;
  EXPECT_TRUE(t.UnmarshalText(id.MarshalText()).ok());
  EXPECT_EQ(t, id);
  EXPECT_FALSE(t.UnmarshalText("bad").ok());  // untouched
  EXPECT_EQ(t, id);
}

TEST(PeerID, SortsByRawBytes) {
  ID identity = MustDecode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ID sha = MustDecode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // A short identity ID whose text sorts after the Ed25519 one but whose bytes sort
  // before it (00 05 ... < 00 24 ...).
  ID tiny = IDFromBytes(multihash::Encode(Bytes(5, 0xff), multicodec::kIdentity)).value();
  ASSERT_GT(tiny.String(), identity.String());
  IDSlice ids = {sha, identity, tiny};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (IDSlice{tiny, identity, sha}));  // 0x00 before 0x12, then by length byte
  EXPECT_NE(std::hash<ID>{}(identity), std::hash<ID>{}(sha));
}

}  // namespace
}  // namespace p2p::peer
