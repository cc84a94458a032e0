/*
 * Checks the exact text of the status line, the sampling rate and the escaping of values. The
 * logging tests open a log capture first and then read back what LogPeerStatus wrote, while Quote
 * is called directly. Their peer is freshly generated, so the expected text is put together from
 * its ID.
 */
#include "p2pstack/core/canonicallog/canonicallog.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace p2p::canonicallog {
namespace {

peer::ID SomePeer() {
  auto kp = crypto::GenerateEd25519Key().value();
  return peer::IDFromPublicKey(*kp.pub).value();
}

// At rate 1 the draw comes from [0, 1) and must be 0, so none of the four calls is skipped.
TEST(CanonicalLog, SampleRateOneLogsEveryCallInTheLineFormat) {
  vantle::util::ScopedLogCapture logs;
  peer::ID p = SomePeer();
  auto addr = multiaddr::Multiaddr::FromString("/ip4/192.0.2.1/udp/4001/quic-v1").value();
  for (int i = 0; i < 3; i++) {
    LogPeerStatus(1, p, addr, {"connection_status", "established", "dir", "outbound"});
  }
  // Five strings make two pairs and a key without a value.
  LogPeerStatus(1, p, addr, {"handshake_failure", "noise", "err", "bad \"key\"\n", "trailing"});
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].subsystem, "canonical-log");
  EXPECT_EQ(entries[0].level, vantle::util::LogLevel::Info);
  EXPECT_EQ(entries[0].message, "CANONICAL_PEER_STATUS: peer=" + p.String() +
                                    " addr=/ip4/192.0.2.1/udp/4001/quic-v1 sample_rate=1"
                                    " connection_status=\"established\" dir=\"outbound\"");
  EXPECT_EQ(entries[3].message, "CANONICAL_PEER_STATUS: peer=" + p.String() +
                                    " addr=/ip4/192.0.2.1/udp/4001/quic-v1 sample_rate=1"
                                    " handshake_failure=\"noise\" err=\"bad \\\"key\\\"\\n\" trailing=");
}

TEST(CanonicalLog, SamplesRoughlyOneInRate) {
  vantle::util::ScopedLogCapture logs;
  peer::ID p = SomePeer();
  multiaddr::Multiaddr addr;
  for (int i = 0; i < 2000; i++) LogPeerStatus(100, p, addr, {"k", "v"});
  // Expected 20; the bounds fail with probability below 1e-6.
  auto n = logs.Entries().size();
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 50u);
}

TEST(CanonicalLog, QuoteEscapes) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\tb\\c"), "\"a\\tb\\\\c\"");
  // 0x01 is a control byte, and 0xff has no bytes after it to form a sequence, so both become hex
  // escapes.
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  // 0xc3 0xa9 is a complete two-byte sequence and passes through unescaped.
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace p2p::canonicallog
