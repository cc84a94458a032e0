/*
 * Checks cryptoStream's receive limit, reassembly, finishing and frame cutting, and
 * cryptoStreamManager's choice of stream by encryption level. Most tests feed frames built by a
 * small helper and read back either the data or the error code and message. The manager tests keep
 * their own pointers to the three streams, because outgoing data is written to a stream directly
 * and then fetched through the manager.
 */
#include "quic/conn/crypto_stream.h"

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;
using qerr::TransportErrorCode;

// The fill byte marks which frame a byte came from, so a test can see the order after reassembly.
wire::CryptoFrame frame(protocol::ByteCount offset, size_t n, uint8_t fill = 0xab) {
  wire::CryptoFrame f;
  f.Offset = offset;
  f.Data.assign(n, fill);
  return f;
}

// Call this with a failed status: error() is read without testing ok() first. An error that is not
// a TransportError gives NoError.
TransportErrorCode cryptoErrorCode(const vantle::util::Status& s) {
  auto* te = s.error().As<qerr::TransportError>();
  return te ? te->ErrorCode : TransportErrorCode::NoError;
}

TEST(CryptoStreamTest, ReceiveLimitPerLevel) {
  struct Row {
    protocol::ByteCount offset;
    size_t len;
    bool ok;
  };
  // The limit applies to the end of the frame: 16000 + 384 = 16384 passes and one byte more fails.
  // An empty frame placed exactly at the limit is accepted.
  for (const Row& r : {Row{16000, 384, true}, Row{16000, 385, false}, Row{16384, 0, true}, Row{0, 16385, false}}) {
    cryptoStream s;
    auto st = s.HandleCryptoFrame(frame(r.offset, r.len));
    EXPECT_EQ(st.ok(), r.ok) << r.offset << "+" << r.len;
    if (!st.ok()) {
      EXPECT_EQ(cryptoErrorCode(st), TransportErrorCode::CryptoBufferExceeded);
      EXPECT_NE(st.error().Message().find(fmt::format(
                    "received invalid offset {} on crypto stream, maximum allowed 16384", r.offset + r.len)),
                std::string::npos)
          << st.error().Message();
    }
  }
}

TEST(CryptoStreamTest, ReassemblesInOrder) {
  cryptoStream s;
  // Bytes 5 to 9 arrive first, leaving a gap at 0 that holds back the read.
  ASSERT_TRUE(s.HandleCryptoFrame(frame(5, 5, 2)).ok());
  EXPECT_TRUE(s.GetCryptoData().Data.empty()) << "nothing at the read position yet";
  ASSERT_TRUE(s.HandleCryptoFrame(frame(0, 5, 1)).ok());
  ASSERT_TRUE(s.HandleCryptoFrame(frame(0, 5, 1)).ok()) << "duplicates are absorbed";
  std::vector<uint8_t> got;
  for (int i = 0; i < 4; ++i) {
    // p must stay alive while its bytes are copied, since they may be freed once the piece is
    // destroyed. Two pieces are expected; the loop bound of 4 keeps a faulty stream from looping
    // forever.
    poppedFrame p = s.GetCryptoData();
    if (p.Data.empty()) break;
    got.insert(got.end(), p.Data.begin(), p.Data.end());
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(CryptoStreamTest, FinishedLevel) {
  cryptoStream s;
  ASSERT_TRUE(s.HandleCryptoFrame(frame(0, 100)).ok());
  // The data has to be read before Finish, which fails while anything is unread.
  ASSERT_TRUE(s.GetCryptoData().Data.size() == 100);
  ASSERT_TRUE(s.Finish().ok());
  EXPECT_TRUE(s.HandleCryptoFrame(frame(50, 50)).ok()) << "a retransmission is ignored";
  EXPECT_TRUE(s.GetCryptoData().Data.empty());
  // Ends at 101, one byte past the 100 received, so this is new data and not a retransmission.
  auto st = s.HandleCryptoFrame(frame(50, 51));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(cryptoErrorCode(st), TransportErrorCode::ProtocolViolation);
  EXPECT_NE(st.error().Message().find("received crypto data after change of encryption level"), std::string::npos);
}

TEST(CryptoStreamTest, DropWithUnreadData) {
  auto initial = newCryptoStream(), handshake = newCryptoStream(), oneRTT = newCryptoStream();
  cryptoStreamManager m(initial, handshake, oneRTT);
  // Nothing can be read yet because bytes 0 to 9 are missing, but the buffered bytes still make
  // Drop fail. The Initial stream received nothing and can be dropped.
  ASSERT_TRUE(m.HandleCryptoFrame(frame(10, 10), EncryptionLevel::Handshake).ok());
  auto st = m.Drop(EncryptionLevel::Handshake);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(cryptoErrorCode(st), TransportErrorCode::ProtocolViolation);
  EXPECT_NE(st.error().Message().find("encryption level changed, but crypto stream has more data to read"),
            std::string::npos);
  EXPECT_TRUE(m.Drop(EncryptionLevel::Initial).ok());
}

TEST(CryptoStreamTest, ManagerRoutesByLevel) {
  auto initial = newCryptoStream(), handshake = newCryptoStream(), oneRTT = newCryptoStream();
  cryptoStreamManager m(initial, handshake, oneRTT);
  ASSERT_TRUE(m.HandleCryptoFrame(frame(0, 3, 7), EncryptionLevel::OneRTT).ok());
  EXPECT_TRUE(m.GetCryptoData(EncryptionLevel::Initial).Data.empty());
  EXPECT_EQ(m.GetCryptoData(EncryptionLevel::OneRTT).Data.size(), 3u);

  auto st = m.HandleCryptoFrame(frame(0, 3), EncryptionLevel::ZeroRTT);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "received CRYPTO frame with unexpected encryption level: 0-RTT");
  EXPECT_EQ(st.error().As<qerr::TransportError>(), nullptr) << "a plain error, not a transport error";

  // The bytes received on the 1-RTT stream do not count as data to send.
  EXPECT_FALSE(m.GetPostHandshakeData(1000).has_value());
  const uint8_t ticket[] = {1, 2, 3};
  oneRTT->Write(ticket);
  auto f = m.GetPostHandshakeData(1000);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(CryptoStreamTest, PopCryptoFrameSizes) {
  cryptoStream s;
  std::vector<uint8_t> data(2500);
  // 7 is odd, so the pattern repeats only after 256 bytes, and a lost or swapped piece shows up in
  // the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(s.Write(data), 2500u);
  struct Want {
    protocol::ByteCount offset;
    size_t len;
  };
  std::vector<uint8_t> sent;
  // The header takes 4 bytes at offset 0 (type 1, offset 1, length 2), leaving 996 of 1000. Offset
  // 996 needs a 2-byte integer, so the next frame carries 995. The rest is 2500 - 1991 = 509.
  for (Want w : {Want{0, 996}, Want{996, 995}, Want{1991, 509}}) {
    ASSERT_TRUE(s.HasData());
    wire::CryptoFrame f = s.PopCryptoFrame(1000);
    EXPECT_EQ(f.Offset, w.offset);
    EXPECT_EQ(f.Data.size(), w.len);
    EXPECT_LE(f.Length(protocol::Version1), 1000);
    if (w.len != 509) {
      EXPECT_EQ(f.Length(protocol::Version1), 1000);
    }
    sent.insert(sent.end(), f.Data.begin(), f.Data.end());
  }
  EXPECT_FALSE(s.HasData());
  EXPECT_EQ(sent, data);
  EXPECT_TRUE(s.PopCryptoFrame(2).Data.empty()) << "nothing fits into 2 bytes";
}

// Drop accepts just Initial and Handshake, so even 1-RTT, which has a stream, stops the process.
// Each statement runs in a child process, so the same manager serves both checks.
TEST(CryptoStreamDeathTest, UnexpectedLevels) {
  auto initial = newCryptoStream(), handshake = newCryptoStream(), oneRTT = newCryptoStream();
  cryptoStreamManager m(initial, handshake, oneRTT);
  EXPECT_DEATH((void)m.Drop(EncryptionLevel::OneRTT), "dropped unexpected encryption level: 1-RTT");
  EXPECT_DEATH(m.GetCryptoData(EncryptionLevel::ZeroRTT), "unexpected encryption level: 0-RTT");
}

}  // namespace
}  // namespace quic
