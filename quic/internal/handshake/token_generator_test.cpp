/*
 * Exercises address tokens in two layers: through a TokenGenerator, where tokens are sealed and
 * opened again, and directly on the DER and address encodings underneath. The fixture's generator
 * runs on a manual clock, so the timestamp read back can be compared exactly. The failure cases
 * check exact messages where the reason matters, which separates a length failure from an
 * authentication failure.
 */
#include "quic/internal/handshake/token_generator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace quic::handshake {
namespace {

sockaddr_storage UDP4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return ss;
}

sockaddr_storage UDP6(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return ss;
}

TokenProtectorKey Key(uint8_t fill) {
  TokenProtectorKey k;
  k.fill(fill);
  return k;
}

// clock_ is declared before gen_, so it is built before the generator stores its address and is
// destroyed after it.
class TokenTest : public ::testing::Test {
 protected:
  vantle::util::ManualClock clock_;
  TokenGenerator gen_{Key(7), &clock_};
};

TEST_F(TokenTest, NewTokenRoundTripAndAddressCheck) {
  auto raddr = UDP4("192.0.2.7", 4433);
  auto tok = gen_.NewToken(raddr);
  ASSERT_TRUE(tok.ok());
  auto decoded = gen_.DecodeToken(*tok);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  ASSERT_TRUE(decoded->has_value());
  const Token& t = **decoded;
  EXPECT_FALSE(t.IsRetryToken);
  EXPECT_EQ(t.OriginalDestConnectionID.Len(), 0);
  EXPECT_EQ(t.RetrySrcConnectionID.Len(), 0);
  // Both sides are cast to nanoseconds, the unit the token stores, so the comparison does not
  // depend on the tick of either clock type.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.SentTime.time_since_epoch()),
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()));
  EXPECT_TRUE(t.ValidateRemoteAddr(UDP4("192.0.2.7", 1)));  // the port does not count
  EXPECT_FALSE(t.ValidateRemoteAddr(UDP4("192.0.2.8", 4433)));
  EXPECT_FALSE(t.ValidateRemoteAddr(UDP6("::ffff:192.0.2.7", 4433)));  // 16-byte form differs

  // A fresh nonce per token: two tokens of the same address and time share nothing.
  auto again = gen_.NewToken(raddr);
  // Chance leaves each byte pair equal about once in 256, so well under one match is expected in a
  // token of this size. The limit of one eighth leaves ample room for luck, yet a repeated nonce
  // would give identical tokens and fail.
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), tok->size());
  size_t same = 0;
  for (size_t i = 0; i < tok->size(); ++i) same += (*tok)[i] == (*again)[i];
  EXPECT_LT(same, tok->size() / 8);
}

TEST_F(TokenTest, RetryTokenCarriesBothConnectionIDs) {
  const auto odcid = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  // The empty ID checks that a zero-length OCTET STRING survives the round trip beside a full
  // 20-byte one.
  for (const auto& rscid : {protocol::ConnectionID(), protocol::ParseConnectionID(std::vector<uint8_t>{0xaa, 0xbb})}) {
    auto tok = gen_.NewRetryToken(UDP6("2001:db8::1", 443), odcid, rscid);
    ASSERT_TRUE(tok.ok());
    auto decoded = gen_.DecodeToken(*tok);
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    EXPECT_TRUE((*decoded)->IsRetryToken);
    EXPECT_EQ((*decoded)->OriginalDestConnectionID, odcid);
    EXPECT_EQ((*decoded)->RetrySrcConnectionID, rscid);
    EXPECT_TRUE((*decoded)->ValidateRemoteAddr(UDP6("2001:db8::1", 9)));
  }
}

TEST_F(TokenTest, RefusesTamperingWrongKeysAndShortInput) {
  auto tok = gen_.NewToken(UDP4("198.51.100.1", 1));
  ASSERT_TRUE(tok.ok());
  // The positions are the two ends of the 32-byte nonce, the first ciphertext byte, the last
  // ciphertext byte just before the 16-byte GCM tag, and the last tag byte. A changed nonce fails
  // too, because the key is derived from it.
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, tok->size() - 17, tok->size() - 1}) {
    auto bad = *tok;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(gen_.DecodeToken(bad).ok()) << pos;
  }
  TokenGenerator other(Key(8));
  auto r = other.DecodeToken(*tok);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");

  // 31 bytes cannot hold the nonce and fail the length check. 32 bytes pass it but leave nothing
  // for the tag, so the failure comes from the cipher instead.
  std::vector<uint8_t> b31(31), b32(32);
  EXPECT_EQ(gen_.DecodeToken(b31).error().Message(), "token too short: 31");
  EXPECT_EQ(gen_.DecodeToken(b32).error().Message(), "cipher: message authentication failed");
  EXPECT_EQ(gen_.DecodeToken(std::span(*tok).first(tok->size() - 1)).error().Message(),
            "cipher: message authentication failed");
  auto none = gen_.DecodeToken({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(TokenEncoding, DERFormAndStrictReading) {
  tokenFields t;
  t.IsRetryToken = true;
  t.RemoteAddr = {0x00, 10, 0, 0, 1};
  t.Timestamp = 0x80;  // needs a leading zero byte
  t.OriginalDestConnectionID = {0xab};
  // The content is 3 + 7 + 4 + 3 + 2 = 19 bytes, hence the length 0x13. The INTEGER takes two
  // bytes, 00 80, since a lone 0x80 would read as -128. The empty connection ID still takes its
  // tag and a zero length.
  const std::vector<uint8_t> der = {0x30, 0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x00, 10, 0, 0, 1,
                                    0x02, 0x02, 0x00, 0x80, 0x04, 0x01, 0xab, 0x04, 0x00};
  EXPECT_EQ(marshalToken(t), der);
  auto back = unmarshalToken(der);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Timestamp, 0x80);
  EXPECT_EQ(back->OriginalDestConnectionID, t.OriginalDestConnectionID);

  auto withTail = der;
  withTail.push_back(0);
  EXPECT_EQ(unmarshalToken(withTail).error().Message(), "rest when unpacking token: 1");
  struct Case {
    size_t pos;
    uint8_t value;
  };
  // Each case changes one byte of the valid encoding. The last one turns the outer SEQUENCE tag
  // into that of a SET.
  for (Case c : {Case{1, 0x81},   // long length form for a short length
                 Case{4, 0x01},   // a BOOLEAN other than 0x00/0xff
                 Case{13, 0x03},  // an INTEGER longer than its content
                 Case{0, 0x31}}) {
    auto bad = der;
    bad[c.pos] = c.value;
    EXPECT_FALSE(unmarshalToken(bad).ok()) << c.pos;
  }
  // No proper prefix may parse, the empty one included, so a truncated token cannot yield partly
  // filled fields.
  for (size_t n = 0; n < der.size(); ++n) EXPECT_FALSE(unmarshalToken(std::span(der).first(n)).ok()) << n;
}

TEST(TokenEncoding, RemoteAddressForms) {
  EXPECT_EQ(encodeRemoteAddr(UDP4("1.2.3.4", 80)), (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(encodeRemoteAddr(UDP6("::1", 80)).size(), 17u);
  sockaddr_storage ss{};
  auto& un = reinterpret_cast<sockaddr_un&>(ss);
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, "/run/q");
  // The text form follows the 0x01 marker without the path's terminating zero.
  EXPECT_EQ(encodeRemoteAddr(ss), (std::vector<uint8_t>{1, '/', 'r', 'u', 'n', '/', 'q'}));
}

}  // namespace
}  // namespace quic::handshake
