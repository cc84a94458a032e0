/*
 * Runs the three reply functions as a client would see them, once for each QUIC version in the
 * suite. Each test builds a client Initial, parses its header, hands that header to the function
 * under test, and then either reads the reply back with keys the client can derive or inspects the
 * verdict. The tests share no state, so they can run in any order.
 */
#include "quic/transport/server_replies.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/initial_aead.h"
#include "quic/transport/test_packets.h"

namespace quic {
namespace {

using testing::CID;

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value. A parse failure therefore marks the test failed but still returns the header as
// ParsePacket left it.
wire::Header parse(std::span<const uint8_t> d) {
  wire::Header h;
  std::span<const uint8_t> packet, rest;
  EXPECT_TRUE(wire::ParsePacket(d, h, packet, rest).ok());
  return h;
}

std::vector<uint8_t> initialWithToken(protocol::Version v, std::vector<uint8_t> token) {
  testing::initialSpec s;
  s.version = v;
  s.token = std::move(token);
  return testing::ClientInitial(s);
}

class ServerRepliesTest : public ::testing::TestWithParam<protocol::Version> {};

TEST_P(ServerRepliesTest, RetryCarriesTokenAndAValidIntegrityTag) {
  const auto v = GetParam();
  const auto initial = initialWithToken(v, {});
  const auto clientHdr = parse(initial);
  const std::vector<uint8_t> token = {0xaa, 0xbb, 0xcc};
  const auto newID = CID({0xde, 0xad, 0xbe, 0xef});
  auto r = composeRetry(clientHdr, newID, token);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  const auto got = parse(r->datagram);
  EXPECT_EQ(got.Type, protocol::PacketType::Retry);
  EXPECT_EQ(got.Version, v);
  EXPECT_EQ(got.DestConnectionID, clientHdr.SrcConnectionID);
  EXPECT_EQ(got.SrcConnectionID, newID);
  EXPECT_EQ(got.Token, token);
  std::span<const uint8_t> d(r->datagram);
  // The tag is the last 16 bytes, so it is recomputed over all that precedes them. The destination
  // ID goes in separately because the Retry itself does not carry it.
  const auto tag = handshake::GetRetryIntegrityTag(d.first(d.size() - 16), clientHdr.DestConnectionID, v);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), d.end() - 16));
  // The tag binds the original destination ID: a client that used another one rejects it.
  const auto other = handshake::GetRetryIntegrityTag(d.first(d.size() - 16), CID({7, 7, 7, 7, 7, 7, 7, 7}), v);
  EXPECT_FALSE(std::equal(other.begin(), other.end(), d.end() - 16));
}

TEST_P(ServerRepliesTest, InitialCloseOpensForTheClientWithTheCode) {
  const auto v = GetParam();
  const auto clientHdr = parse(initialWithToken(v, {}));
  for (auto code : {qerr::TransportErrorCode::InvalidToken, qerr::TransportErrorCode::ConnectionRefused}) {
    auto r = composeInitialClose(clientHdr, code);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_LT(r->datagram.size(), 100u);  // not padded
    const auto hdr = parse(r->datagram);
    EXPECT_EQ(hdr.Version, v);
    EXPECT_EQ(hdr.DestConnectionID, clientHdr.SrcConnectionID);
    EXPECT_EQ(hdr.SrcConnectionID, clientHdr.DestConnectionID);
    EXPECT_TRUE(hdr.Token.empty());
    // The keys come from the destination ID the client first chose, which the reply carries as its
    // source ID.
    auto cc = testing::ReadInitialClose(r->datagram, clientHdr.DestConnectionID);
    ASSERT_TRUE(cc.has_value());
    EXPECT_FALSE(cc->IsApplicationError);
    EXPECT_EQ(cc->ErrorCode, static_cast<uint64_t>(code));
    EXPECT_TRUE(cc->ReasonPhrase.empty());
  }
}

TEST_P(ServerRepliesTest, OnlyAuthenticInitialsPassTheCheck) {
  const auto v = GetParam();
  const auto initial = initialWithToken(v, {1, 2, 3});
  const auto hdr = parse(initial);
  const auto copy = initial;
  EXPECT_TRUE(authenticateInitial(hdr, initial).authentic);
  EXPECT_EQ(initial, copy);  // checked on a copy

  auto corrupted = initial;
  corrupted[corrupted.size() - 1] ^= 0x01;  // inside the AEAD tag
  auto bad = authenticateInitial(hdr, corrupted);
  EXPECT_FALSE(bad.authentic);
  EXPECT_EQ(bad.reason, logging::PacketDropReason::PayloadDecryptError);

  // Keys from another destination ID do not open it either.
  auto h2 = hdr;
  // Only the parsed header changes here; the datagram still holds the old ID. The failure thus
  // shows that the keys are derived from the header argument.
  h2.DestConnectionID = CID({8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_FALSE(authenticateInitial(h2, initial).authentic);
}

// Version2 is covered as well because a version has its own Initial salt and Retry key. The names
// from String() become part of the test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(Versions, ServerRepliesTest, ::testing::Values(protocol::Version1, protocol::Version2),
                         [](const auto& i) { return i.param.String(); });

}  // namespace
}  // namespace quic
