// The key log is what an analyser needs: a connection over the loopback is captured
// by a relay, and its 1-RTT packets open with the secrets the client logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/testing/temp_root.h"
#include "platform/testing/udp_relay.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/key_log.h"
#include "quic/internal/wire/header.h"
#include "quic/transport/params.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::TempDir;
using vantle::platform::testing::UDPRelay;

// Turns each pair of hex digits into one byte, so "0aff" gives 10 and 255. A last digit without a
// partner is ignored, and a pair that starts with no number makes std::stoi throw.
std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The random stays as hex text because it is only measured and compared; the secret is decoded
// because keys are derived from it.
struct keyLogLine {
  std::string clientRandom;
  std::vector<uint8_t> secret;
};

// Keyed by label alone, so it suits a log of a single handshake: a repeated label fails the test
// and replaces the earlier entry. Reading stops at the first incomplete triple, and a file that
// cannot be opened gives an empty map.
std::map<std::string, keyLogLine> readKeyLog(const std::string& path) {
  std::map<std::string, keyLogLine> out;
  std::ifstream f(path);
  std::string label, random, secret;
  while (f >> label >> random >> secret) {
    EXPECT_FALSE(out.contains(label)) << label << " logged twice";
    out[label] = {random, fromHex(secret)};
  }
  return out;
}

// Removes header protection and opens a short-header packet; the payload, or nothing
// when the key does not fit.
std::optional<std::vector<uint8_t>> openShortHeader(std::vector<uint8_t> pkt, size_t destIDLen,
                                                    const handshake::cipherSuite& suite,
                                                    std::span<const uint8_t> secret) {
  // A short header does not carry the length of its connection ID, so the caller has to know it.
  const size_t pnOffset = 1 + destIDLen;
  // The sample starts four bytes after the packet number's start, however long that number really
  // is. The check also keeps the size of the plaintext below from wrapping around.
  if (pkt.size() < pnOffset + 4 + handshake::kHeaderProtectionSampleLen) return std::nullopt;
  auto hp = handshake::newHeaderProtector(suite, secret, false, protocol::Version1);
  // The packet number's length is known only once the first byte is unmasked, so all four possible
  // bytes are unmasked and this copy keeps their original values.
  const std::vector<uint8_t> masked(pkt.begin() + static_cast<std::ptrdiff_t>(pnOffset),
                                    pkt.begin() + static_cast<std::ptrdiff_t>(pnOffset + 4));
  hp->DecryptHeader(std::span(pkt).subspan(pnOffset + 4, handshake::kHeaderProtectionSampleLen), &pkt[0],
                    std::span(pkt).subspan(pnOffset, 4));
  // The low two bits hold the length less one: 01 means a packet number of two bytes.
  const size_t pnLen = (pkt[0] & 0x03) + 1;
  // Bytes past the packet number are ciphertext and must get their received values back, or the
  // AEAD would reject the packet. With a length of 2, the third and fourth bytes are restored.
  std::copy(masked.begin() + static_cast<std::ptrdiff_t>(pnLen), masked.end(),
            pkt.begin() + static_cast<std::ptrdiff_t>(pnOffset + pnLen));
  int64_t pn = 0;  // the first packets' numbers are below 2^(8 pnLen): no decoding needed
  for (size_t i = 0; i < pnLen; ++i) pn = pn << 8 | pkt[pnOffset + i];
  const size_t hdrLen = pnOffset + pnLen;
  auto aead = handshake::createAEAD(suite, secret, protocol::Version1);
  std::array<uint8_t, 8> nonce{};
  handshake::PutPacketNumberNonce(nonce, pn);
  std::vector<uint8_t> plain(pkt.size() - hdrLen - handshake::kAEADOverhead);
  // The associated data is the header with its protection removed, which is why this comes after
  // the unmasking.
  if (!aead.Open(plain.data(), std::span(pkt).subspan(hdrLen), nonce, std::span(pkt).first(hdrLen))) {
    return std::nullopt;
  }
  return plain;
}

TEST(KeyLogTest, ACaptureOpensWithTheLoggedSecrets) {
  TempDir dir;
  const std::string path = dir.path() + "/keys.log";
  auto sink = handshake::OpenKeyLogFile(path);
  ASSERT_TRUE(sink.ok()) << sink.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log holds traffic secrets, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Transport server, client;
  server.Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  client.Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  auto l = server.Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);

  std::mutex mu;
  // Datagrams in the client-to-server direction only, appended by the relay's callback under mu.
  std::vector<std::vector<uint8_t>> fromClient;
  UDPRelay relay(*parseAddr("127.0.0.1:0"), server.Conn->LocalAddr(),
                 UDPRelay::Options{.observe = [&](std::span<const uint8_t> d, bool toTarget) {
                   std::lock_guard lk(mu);
                   if (toTarget) fromClient.emplace_back(d.begin(), d.end());
                 }});
  relay.Start();

  // ClientTLS hands out a pointer to const. The writer must be set before Dial, since the
  // handshake secrets arise while dialing.
  auto tls = std::const_pointer_cast<handshake::TLSConfig>(testing::ClientTLS());
  tls->KeyLogWriter = *sink;
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
  // Dialing the relay's address instead of the server's is what puts the traffic into the capture.
  auto c = client.Dial(ctx, relay.Addr(), tls, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string msg = "a message an analyser should read";
  ASSERT_EQ(testing::RoundTrip(**c, msg), msg);
  // The negotiated suite decides which AEAD, header protection and hash length apply when the
  // capture is opened.
  const uint16_t suiteID = (*c)->ConnectionState().TLS.CipherSuite;
  (void)(*c)->CloseWithError(0, "");

  const auto log = readKeyLog(path);
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}) {
    // Stops the test on a missing label, so the at() calls here and below cannot throw.
    ASSERT_TRUE(log.contains(label)) << label;
    EXPECT_EQ(log.at(label).clientRandom.size(), 64u);
    EXPECT_EQ(log.at(label).clientRandom, log.begin()->second.clientRandom) << "one handshake, one client random";
  }
  // With the five labels found above, this rules out any further label.
  EXPECT_EQ(log.size(), 5u);

  // The client's 1-RTT packets carry the server's connection ID; the message is in one.
  const auto& suite = handshake::getCipherSuite(suiteID);
  const auto& secret = log.at("CLIENT_TRAFFIC_SECRET_0").secret;
  ASSERT_EQ(secret.size(), suite.HashLen());
  // The relay still exists here, so the capture is read under the lock its callback takes.
  std::lock_guard lk(mu);
  size_t opened = 0;
  bool found = false;
  for (const auto& d : fromClient) {
    // A 1-RTT packet may follow Initial and Handshake packets in its datagram.
    std::span<const uint8_t> rest(d);
    // Long headers have the top bit set. Each pass cuts one such packet off the front, leaving a
    // short-header packet or nothing; a parse failure empties the rest and so ends the loop.
    while (!rest.empty() && (rest[0] & 0x80) != 0) {
      wire::Header hdr;
      std::span<const uint8_t> packet;
      if (!wire::ParsePacket(rest, hdr, packet, rest).ok()) rest = {};
    }
    if (rest.empty()) continue;
    auto plain = openShortHeader({rest.begin(), rest.end()}, kDefaultConnectionIDLength, suite, secret);
    // A packet that is too short or does not open is passed over; the checks after the loop need
    // just one that opens and one that holds the message.
    if (!plain) continue;
    ++opened;
    found = found || std::search(plain->begin(), plain->end(), msg.begin(), msg.end()) != plain->end();
  }
  EXPECT_GT(opened, 0u) << "no 1-RTT packet opened with the logged secret";
  EXPECT_TRUE(found) << "the message is in none of the opened packets";
}

}  // namespace
}  // namespace quic
