/*
 * Checks the prefix table and the replay of sampled bytes without a real listener. The table test
 * feeds three-byte arrays straight to ClassifyPrefix; the other two write to one end of a pipe,
 * close it and sample the other end, so the stream has a definite end. Writing and reading share
 * one thread, so the data must fit the pipe's buffer.
 */
#include "p2pstack/p2p/transport/tcpreuse/demultiplex.h"

#include <gtest/gtest.h>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiaddr/net/tcp.h"

namespace p2p::tcpreuse {
namespace {

Prefix P(uint8_t a, uint8_t b, uint8_t c) { return {a, b, c}; }
// Reads s[0] to s[2] unchecked, so the string needs at least two characters before its terminator.
Prefix P(const char* s) { return {uint8_t(s[0]), uint8_t(s[1]), uint8_t(s[2])}; }

TEST(Demultiplex, FirstBytesTable) {
  using T = DemultiplexedConnType;
  // The None rows are near misses: third bytes 0x00 and 0x04 lie just outside the TLS range, and
  // "get" shows that case matters.
  struct Row {
    Prefix bytes;
    T kind;
  } rows[] = {
      {P(0x13, '/', 'm'), T::MultistreamSelect},
      {P("GET"), T::HTTP}, {P("HEA"), T::HTTP}, {P("POS"), T::HTTP}, {P("PUT"), T::HTTP}, {P("DEL"), T::HTTP},
      {P("CON"), T::HTTP}, {P("OPT"), T::HTTP}, {P("TRA"), T::HTTP}, {P("PAT"), T::HTTP},
      {P(0x16, 0x03, 0x01), T::TLS}, {P(0x16, 0x03, 0x02), T::TLS}, {P(0x16, 0x03, 0x03), T::TLS},
      {P(0x16, 0x03, 0x04), T::None}, {P(0x16, 0x03, 0x00), T::None}, {P(0x13, '/', 'M'), T::None},
      {P("get"), T::None}, {P("GE "), T::None}, {P(0, 0, 0), T::None},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ClassifyPrefix(r.bytes), r.kind) << int(r.bytes[0]) << " " << int(r.bytes[1]) << " " << int(r.bytes[2]);
  }
  EXPECT_EQ(String(T::MultistreamSelect), "MultistreamSelect");
  EXPECT_EQ(String(T::HTTP), "HTTP");
  EXPECT_EQ(String(T::TLS), "TLS");
  EXPECT_EQ(String(T::None), "Unknown(0)");
  EXPECT_EQ(String(static_cast<T>(4)), "Unknown(4)");
  EXPECT_FALSE(IsKnown(T::None));
  EXPECT_FALSE(IsKnown(static_cast<T>(4)));
  EXPECT_TRUE(IsKnown(T::TLS));
}

TEST(Demultiplex, TheSampleIsReadBackFirstOneByteAtATime) {
  auto [a, b] = *manet::Pipe();
  const std::string sent = "GET / HTTP/1.1\r\n";
  ASSERT_FALSE(a->Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size())).Err);
  (void)a->Close();
  auto peeked = PeekBytes(b);
  ASSERT_TRUE(peeked) << peeked.error().Message();
  EXPECT_EQ(ClassifyPrefix(peeked->bytes), DemultiplexedConnType::HTTP);
  std::string got;
  uint8_t one;
  for (int i = 0; i < 3; ++i) {
    auto r = peeked->conn->Read(std::span(&one, 1));
    ASSERT_EQ(r.N, 1u);
    got.push_back(char(one));
  }
  EXPECT_EQ(got, "GET");
  uint8_t buf[64];
  // A read may deliver bytes together with its error, so they are appended before the check. 13 of
  // the 16 bytes sent are left here.
  for (;;) {
    auto r = peeked->conn->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.N);
    if (r.Err) break;
  }
  EXPECT_EQ(got, sent);
}

TEST(Demultiplex, ShortStreamsEndWithUnexpectedEOF) {
  // With n = 0 nothing is sent, and even that immediate end has to be reported as unexpected.
  for (size_t n : {0u, 1u, 2u}) {
    auto [a, b] = *manet::Pipe();
    const uint8_t two[] = {0x13, '/'};
    ASSERT_FALSE(a->Write(std::span(two, n)).Err);
    (void)a->Close();
    auto peeked = PeekBytes(b);
    ASSERT_FALSE(peeked) << n;
    EXPECT_EQ(peeked.error(), msgio::ErrUnexpectedEOF) << peeked.error().Message();
  }
}

}  // namespace
}  // namespace p2p::tcpreuse
