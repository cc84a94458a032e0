/*
 * Checks sealing and opening against each other and against damaged input, then the key file on
 * disk. The damage cases start from one good sealed value and change a single thing each, or use
 * made-up bytes of a chosen length, and are told apart by the start of the error text. The key
 * file test works in temporary directories, so no installed key is touched.
 */
#include "internal/auth/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/codec.h"
#include "platform/testing/temp_root.h"

namespace vantle::auth {
namespace {

std::vector<std::uint8_t> TestKey() { return std::vector<std::uint8_t>(kSealKeySize, 0x42); }

TEST(SealTest, RoundTripAndFreshNonce) {
  const auto key = TestKey();
  // The empty text must work too: it seals to 28 bytes, nonce and tag alone, while the 300 letters
  // give 328.
  for (std::string plain : {std::string(), std::string("hunter2"), std::string(300, 'x'), std::string("p\xC3\xA4ss")}) {
    auto a = Encrypt(plain, key);
    auto b = Encrypt(plain, key);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b) << "the nonce must be drawn anew";
    model::Bytes raw;
    ASSERT_TRUE(model::codec::DecodeBase64(*a, raw));
    EXPECT_EQ(raw.size(), kSealNonceSize + plain.size() + kSealTagSize);
    auto opened = Decrypt(*a, key);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SealTest, OpeningRefusesDamagedValues) {
  const auto key = TestKey();
  auto sealed = Encrypt("hunter2", key);
  ASSERT_TRUE(sealed.ok());
  model::Bytes raw;
  ASSERT_TRUE(model::codec::DecodeBase64(*sealed, raw));

  struct Case {
    std::string name;
    std::string sealed;
    std::vector<std::uint8_t> key;
    std::string want_prefix;
  };
  std::vector<Case> cases;
  // One flipped bit in each part of the 35 bytes: 0 lies in the nonce, 12 is the first ciphertext
  // byte and 34 the last of the tag.
  for (std::size_t at : {std::size_t{0}, kSealNonceSize, raw.size() - 1}) {
    model::Bytes flipped = raw;
    flipped[at] ^= 0x01;
    cases.push_back({"byte " + std::to_string(at), model::codec::EncodeBase64(flipped), key, "failed to decrypt: "});
  }
  auto other_key = key;
  other_key[0] ^= 1;
  cases.push_back({"other key", *sealed, other_key, "failed to decrypt: "});
  // The two lengths fall on either side of the nonce check: 11 is one byte short of a nonce, while
  // 20 passes it but stays under the 28 that nonce and tag need.
  cases.push_back({"11 bytes", model::codec::EncodeBase64(model::Bytes(11, 7)), key, "ciphertext too short"});
  cases.push_back({"no tag", model::codec::EncodeBase64(model::Bytes(20, 7)), key, "failed to decrypt: "});
  cases.push_back({"not base64", "***", key, "failed to decode base64: "});
  // The text itself is good here, because decoding comes before the key check and would otherwise
  // fail first.
  cases.push_back({"short key", *sealed, std::vector<std::uint8_t>(16, 1), "failed to create cipher: "});
  for (const auto& c : cases) {
    auto r = Decrypt(c.sealed, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error().Message();
  }
}

TEST(SealTest, KeyFileIsPrivateAndStable) {
  platform::testing::TempDir dir("vantle-seal");
  auto first = LoadOrCreateSealKey(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->size(), kSealKeySize);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/" + std::string(kSealKeyFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file made by an ordinary user belongs to that user, so the owner is checked just when the
  // test runs as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  auto again = LoadOrCreateSealKey(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  platform::testing::TempDir other("vantle-seal");
  EXPECT_NE(*LoadOrCreateSealKey(other.path()), *first) << "each install draws its own key";
}

}  // namespace
}  // namespace vantle::auth
