// Private-network protection: the wire form against libsodium's own XSalsa20, keys
// that match and keys that do not, cut-short writes and nonces, and reading driven by
// readiness.
#include "p2pstack/p2p/net/pnet/protector.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "p2pstack/multistream/multistream.h"

namespace p2p::pnet {
namespace {

using vantle::util::Error;
using vantle::util::Is;

// A byte stream that reads `in` (then EOF, or "would block" while `more` is set) and
// collects what is written in `out`. `accept` bounds the bytes the next writes take
// before failing with a time-out.
class MemConn : public virtual manet::NetConn {
 public:
  std::string in, out;
  size_t pos = 0;
  bool more = false;  // reads find nothing yet rather than the end
  // SIZE_MAX stands for no limit.
  size_t accept = SIZE_MAX;
  int closes = 0;

  vantle::util::Status Close() override {
    ++closes;
    return {};
  }
  manet::IOResult Read(std::span<uint8_t> buf) override {
    // pos survives a change of `in`, so a test can replace the string with a longer one that has
    // the same beginning, and reading goes on where it stopped.
    if (pos == in.size()) return {0, more ? manet::ErrWouldBlock : manet::ErrEOF};
    // At most 5 bytes a call: the nonce and the data arrive in fragments.
    size_t n = std::min({buf.size(), in.size() - pos, size_t{5}});
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    return {n, {}};
  }
  manet::IOResult Write(std::span<const uint8_t> data) override {
    size_t n = std::min(accept, data.size());
    out.append(AsString(data.first(n)));
    // The allowance shrinks across calls: with 34, a 24-byte write leaves 10 for the next.
    // SIZE_MAX is not reduced, so it stays unlimited.
    if (accept != SIZE_MAX) accept -= n;
    if (n < data.size()) return {n, manet::ErrIOTimeout};
    return {n, {}};
  }
  manet::NetAddr LocalAddr() const override { return {"pipe", "a"}; }
  manet::NetAddr RemoteAddr() const override { return {"pipe", "b"}; }
  vantle::util::Status SetDeadline(vantle::util::MonoTime) override { return {}; }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime) override { return {}; }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime) override { return {}; }
};

// Adds the readiness interface to the same in-memory stream. The descriptor 42 is made up and is
// only compared, never polled.
class PollableMemConn final : public MemConn, public manet::PollableReader {
 public:
  int ReadinessFd() const override { return 42; }
  manet::IOResult TryRead(std::span<uint8_t> buf) override { return Read(buf); }
};

PSK Key(uint8_t fill) { return PSK(kPSKSize, fill); }

std::shared_ptr<manet::NetConn> Protect(const PSK& k, std::shared_ptr<manet::NetConn> c) {
  auto r = NewProtectedConn(k, std::move(c));
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

// Reads until the first error, whichever it is. Bytes are appended before the error is looked at,
// because a read may return both.
std::string ReadAll(manet::NetConn& c) {
  std::string got;
  uint8_t buf[7];
  for (;;) {
    auto r = c.Read(buf);
    got.append(AsString(std::span<const uint8_t>(buf, r.N)));
    if (r.Err) break;
  }
  return got;
}

TEST(Protector, SplitWritesEncipherAsOneStreamAfterTheNonce) {
  auto raw = std::make_shared<MemConn>();
  auto c = Protect(Key(7), raw);
  std::string data(1000, '\0');
  // Varying bytes make a shifted or repeated piece of the stream show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  // Writes that start and end inside keystream blocks, and an empty one.
  size_t at = 0;
  // The lengths add up to 1000. XSalsa20 works in 64-byte blocks, and the writes end at offsets 0,
  // 1, 64, 66, 130, 260, 265 and 1000: inside a block, exactly on a boundary, and across one or
  // several. The empty write comes first, when the nonce has not been sent yet.
  for (size_t len : {0, 1, 63, 2, 64, 130, 5, 735}) {
    ASSERT_EQ(c->Write(AsBytes(std::string_view(data).substr(at, len))).N, len);
    at += len;
  }
  ASSERT_EQ(at, data.size());
  ASSERT_EQ(raw->out.size(), 24 + data.size());

  std::string want(data.size(), '\0');
  const PSK k = Key(7);
  // One library call over the whole text, with the nonce taken from the first 24 bytes on the
  // wire, gives the expected result independently of how the writes were split.
  ASSERT_EQ(crypto_stream_xsalsa20_xor(reinterpret_cast<uint8_t*>(want.data()),
                                       reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                       reinterpret_cast<const uint8_t*>(raw->out.data()), k.data()),
            0);
  EXPECT_EQ(raw->out.substr(24), want);
}

// Both connections use the same key and send no data, so the outputs can differ only in their
// nonces.
TEST(Protector, ZeroByteWriteSendsTheNonceAndEachConnectionDrawsItsOwn) {
  auto a = std::make_shared<MemConn>(), b = std::make_shared<MemConn>();
  ASSERT_FALSE(Protect(Key(1), a)->Write({}).Err);
  ASSERT_FALSE(Protect(Key(1), b)->Write({}).Err);
  EXPECT_EQ(a->out.size(), 24u);
  EXPECT_NE(a->out, b->out);
}

TEST(Protector, SameKeyReadsTheNegotiationAndAnotherKeyCannot) {
  // Key 3 matches the writer's and key 4 does not; both readers get a full recording of the same
  // kind of exchange.
  for (uint8_t reader_key : {3, 4}) {
    auto wire = std::make_shared<MemConn>();
    auto writer = Protect(Key(3), wire);
    ASSERT_TRUE(multistream::WriteMessage(*writer, multistream::kProtocolID).ok());
    ASSERT_FALSE(writer->Write(AsBytes("and more")).Err);

    auto far = std::make_shared<MemConn>();
    far->in = wire->out;
    auto reader = Protect(Key(reader_key), far);
    auto m = multistream::ReadMessage(*reader);
    if (reader_key == 3) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(*m, multistream::kProtocolID);
      EXPECT_EQ(ReadAll(*reader), "and more");
    } else {
      // Noise may fail to parse or may happen to parse as some other message, so either outcome
      // passes.
      EXPECT_TRUE(!m || *m != multistream::kProtocolID);
    }
  }
}

TEST(Protector, ConnectionClosedInsideTheNonce) {
  auto raw = std::make_shared<MemConn>();
  // One byte short of the 24-byte nonce. The error has to match both the nonce failure and the end
  // of stream that caused it.
  raw->in = std::string(23, 'n');
  auto c = Protect(Key(1), raw);
  uint8_t buf[4];
  auto r = c->Read(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_TRUE(Is(r.Err, ErrShortNonce));
  EXPECT_TRUE(Is(r.Err, manet::ErrEOF));
  EXPECT_TRUE(IsPNetError(r.Err));
  EXPECT_EQ(r.Err.Message(), "privnet: could not read full nonce: EOF");
}

TEST(Protector, CutShortWriteKeepsBothEndsInStep) {
  auto raw = std::make_shared<MemConn>();
  auto c = Protect(Key(9), raw);
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";
  // The reported count leaves out the nonce: 34 bytes reach the wire, yet the caller is told 10 of
  // its 72.
  raw->accept = 24 + 10;  // the nonce and 10 bytes, then the deadline passes
  auto r = c->Write(AsBytes(data));
  EXPECT_EQ(r.N, 10u);
  EXPECT_TRUE(Is(r.Err, manet::ErrIOTimeout));
  raw->accept = SIZE_MAX;
  // The remaining 62 bytes must be enciphered from keystream offset 10. Had the writer moved on by
  // all 72, the reader would get noise after the tenth byte.
  ASSERT_EQ(c->Write(AsBytes(std::string_view(data).substr(10))).N, data.size() - 10);

  auto far = std::make_shared<MemConn>();
  far->in = raw->out;
  EXPECT_EQ(ReadAll(*Protect(Key(9), far)), data);
}

TEST(Protector, CutShortNonceFailsTheConnection) {
  auto raw = std::make_shared<MemConn>();
  // Only 10 of the 24 nonce bytes get through, so the reader could not tell where the data begins.
  raw->accept = 10;
  auto c = Protect(Key(9), raw);
  auto r = c->Write(AsBytes("x"));
  EXPECT_EQ(r.N, 0u);
  EXPECT_TRUE(Is(r.Err, manet::ErrIOTimeout));
  EXPECT_EQ(raw->closes, 1);
  // The stream below would now take everything, so the second failure can come only from the
  // protected connection remembering the first.
  raw->accept = SIZE_MAX;
  EXPECT_TRUE(Is(c->Write(AsBytes("x")).Err, manet::ErrIOTimeout));
  EXPECT_EQ(raw->out.size(), 10u);  // nothing more was sent
}

TEST(Protector, ReadinessDrivenReadingForwardsAndResumesInsideTheNonce) {
  auto wire = std::make_shared<MemConn>();
  ASSERT_FALSE(Protect(Key(5), wire)->Write(AsBytes("hello")).Err);

  auto raw = std::make_shared<PollableMemConn>();
  raw->more = true;
  // Half of the nonce is there, and after it the stream reports "would block" instead of its end.
  raw->in = wire->out.substr(0, 12);
  auto c = Protect(Key(5), raw);
  auto* pr = dynamic_cast<manet::PollableReader*>(c.get());
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->ReadinessFd(), 42);
  uint8_t buf[16];
  auto r = pr->TryRead(buf);
  EXPECT_TRUE(Is(r.Err, manet::ErrWouldBlock));
  // The full 29 bytes replace the first 12 while the read position stays. If the reader dropped
  // its partial nonce, it would take later bytes for it and could not recover "hello".
  raw->in = wire->out;  // the rest arrives
  std::string got;
  while (got.size() < 5) {
    r = pr->TryRead(buf);
    got.append(AsString(std::span<const uint8_t>(buf, r.N)));
    // Would-block is allowed here because a call may consume nonce bytes without having data to
    // return; any other error ends the test.
    ASSERT_TRUE(!r.Err || Is(r.Err, manet::ErrWouldBlock));
  }
  EXPECT_EQ(got, "hello");

  // A connection that cannot be driven by readiness yields one that cannot either.
  EXPECT_EQ(dynamic_cast<manet::PollableReader*>(Protect(Key(5), std::make_shared<MemConn>()).get()),
            nullptr);
}

TEST(Protector, RefusesBadKeysAndNoConnection) {
  // An empty key and the lengths on either side of the accepted 32.
  for (size_t n : {0, 31, 33}) {
    auto r = NewProtectedConn(PSK(n, 1), std::make_shared<MemConn>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "expected 32 byte PSK");
  }
  // The key is valid here, so the missing connection is the only reason to refuse.
  auto r = NewProtectedConn(Key(1), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInsecureNil));
}

}  // namespace
}  // namespace p2p::pnet
