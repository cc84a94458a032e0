// The secured session's messages over a real socket pair, keyed directly as a
// finished handshake would key it: framing at the plaintext limit, reads into small
// and large buffers, what a peer may send that must fail, readiness-driven reads and
// concurrent writers.
#include <gtest/gtest.h>

#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/security/noise/session.h"

namespace p2p::noise {
namespace {

using vantle::util::Is;

constexpr Key32 kKeyAB = {1, 2, 3};  // A sends, B receives
constexpr Key32 kKeyBA = {4, 5, 6};  // B sends, A receives; the tests' frames to A use it

// The returned state counts its nonce from zero, so a test's state stays in step with a session's
// only while both handle the same messages in the same order.
CipherState Keyed(const Key32& k) {
  CipherState c;
  EXPECT_TRUE(c.InitializeKey(k));
  return c;
}

// Two sessions over a socket pair, and the raw ends beneath them.
struct Pair {
  // These are the same connection objects the sessions read and write, so a deadline set on rawA
  // or a close of rawB acts on the sessions too.
  std::shared_ptr<manet::Conn> rawA, rawB;
  std::shared_ptr<SecureSession> a, b;
};

Pair NewPair() {
  auto p = manet::Pipe();
  EXPECT_TRUE(p);
  // No handshake runs on these sessions and the default settings leave localKey null, so
  // LocalPublicKey must not be called on them.
  Pair out{p->first, p->second, MakeSession(p->first, {}), MakeSession(p->second, {})};
  // The sending state comes first, so the two calls name the keys in opposite order. With the same
  // order in both, each side would decrypt under the wrong key.
  out.a->SetCipherStates(Keyed(kKeyAB), Keyed(kKeyBA));
  out.b->SetCipherStates(Keyed(kKeyBA), Keyed(kKeyAB));
  return out;
}

// A message as the peer would frame it; `enc` keeps the peer's nonce.
Bytes Frame(CipherState& enc, ByteView plain) {
  Bytes out(kLengthPrefix + plain.size() + kTagLen);
  auto n = enc.EncryptWithAd({}, plain, std::span<uint8_t>(out).subspan(kLengthPrefix));
  EXPECT_TRUE(n);
  // The prefix counts ciphertext with its tag, not plaintext: 5000 bytes of plaintext give 5016,
  // or 0x1398, sent as 0x13 then 0x98.
  out[0] = static_cast<uint8_t>(*n >> 8);
  out[1] = static_cast<uint8_t>(*n);
  return out;
}

// A failed ASSERT leaves only this helper, so the calling test still runs on after a failed write.
void WriteRaw(manet::Conn& c, ByteView bytes) { ASSERT_FALSE(c.Write(bytes).Err); }

Bytes ReadN(manet::ReadWriteCloser& r, size_t n) {
  Bytes b(n);
  EXPECT_TRUE(msgio::ReadFull(r, b)) << "reading " << n;
  return b;
}

// A message holds at most 65535 bytes, 16 of them the tag, which leaves 65519 for plaintext. One
// byte more, 65520, spills into a second message of 1 + 16 = 17 bytes.
TEST(NoiseSession, MessagesAreCutAtTheLargestPlaintext) {
  // {bytes written, the ciphertext lengths on the wire}
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
      {1, {17}}, {65519, {65535}}, {65520, {65535, 17}}, {3 * 65519 + 5, {65535, 65535, 65535, 21}}};
  for (const auto& [size, lengths] : cases) {
    SCOPED_TRACE(size);
    Pair p = NewPair();
    Bytes data(size);
    // The pattern repeats every 256 bytes and 65519 is not a multiple of that, so full messages
    // joined in the wrong order would not compare equal.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    // The largest case is close to 200 KB, which may be more than the socket buffers take. Writing
    // on this thread could then block before the reads below ever start.
    std::thread writer([&] {
      auto w = p.a->Write(data);
      EXPECT_EQ(w.N, size);
      EXPECT_FALSE(w.Err);
    });
    // The test reads the raw end itself, past session b, so it needs its own receiving state and
    // has to decrypt the messages in wire order.
    CipherState dec = Keyed(kKeyAB);
    Bytes got;
    for (size_t want : lengths) {
      Bytes len = ReadN(*p.rawB, 2);
      ASSERT_EQ((size_t{len[0]} << 8) | len[1], want);
      Bytes msg = ReadN(*p.rawB, want);
      auto n = dec.DecryptWithAd({}, msg, msg);
      ASSERT_TRUE(n);
      // Decryption was in place, so only the first *n bytes of msg are plaintext; the 16 after
      // them are left over from the tag.
      got.insert(got.end(), msg.begin(), msg.begin() + static_cast<long>(*n));
    }
    writer.join();
    EXPECT_EQ(got, data);
  }
}

TEST(NoiseSession, SmallBuffersReadFromTheQueueAndNoReadReturnsNothing) {
  Pair p = NewPair();
  CipherState enc = Keyed(kKeyBA);
  Bytes hundred(100, 'x'), ninety(90, 'y');
  WriteRaw(*p.rawB, Frame(enc, hundred));

  uint8_t small[10];
  // The 116-byte message cannot fit in 10 bytes, so the session decrypts it into its own buffer,
  // hands out 10 and queues the other 90.
  auto r = p.a->Read(small);
  EXPECT_EQ(r.N, 10u);
  // The rest comes from the queue: a connection that would fail every read is not asked.
  ASSERT_TRUE(p.rawA->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  size_t total = 10;
  while (total < 100) {
    r = p.a->Read(small);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_GT(r.N, 0u);
    total += r.N;
  }
  EXPECT_EQ(total, 100u);

  // A buffer that holds the plaintext (90) but not the ciphertext (106) gets all of it;
  // the next read goes to the connection instead of returning 0 bytes.
  ASSERT_TRUE(p.rawA->SetReadDeadline(manet::kNoDeadline));
  WriteRaw(*p.rawB, Frame(enc, ninety));
  Bytes buf(100);
  r = p.a->Read(buf);
  EXPECT_EQ(r.N, 90u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 90), ninety);
  ASSERT_TRUE(p.rawA->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  r = p.a->Read(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_TRUE(Is(r.Err, manet::ErrIOTimeout)) << r.Err.Message();
}

TEST(NoiseSession, LargeBuffersDecryptInPlaceAndEmptyMessagesAreSkipped) {
  Pair p = NewPair();
  CipherState enc = Keyed(kKeyBA);
  Bytes msg(5000, 'z');
  // The empty message is 16 bytes of tag and still uses up a nonce, so it must be encrypted first
  // and sent first. Swapped on the wire, both would fail authentication.
  Bytes wire = Frame(enc, {});  // a message with no plaintext
  Bytes second = Frame(enc, msg);
  wire.insert(wire.end(), second.begin(), second.end());
  WriteRaw(*p.rawB, wire);
  // 8000 bytes hold either ciphertext, 16 or 5016 bytes, so both are decrypted directly in buf.
  // The first yields nothing and the read moves on to the second.
  Bytes buf(8000);
  auto r = p.a->Read(buf);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.N, 5000u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5000), msg);
}

TEST(NoiseSession, WhatAPeerMaySendThatFails) {
  struct Case {
    const char* name;
    std::function<Bytes(CipherState&)> wire;
    std::function<bool(const vantle::util::Error&)> expect;
  };
  auto auth_failed = [](const vantle::util::Error& e) { return e.Message().find("authentication failed") != std::string::npos; };
  const std::vector<Case> cases = {
      {"a message of length 0", [](CipherState&) { return Bytes{0, 0}; }, auth_failed},
      {"a flipped ciphertext bit",
       [](CipherState& enc) {
         Bytes f = Frame(enc, ToBytes("hello"));
         // Bytes 0 and 1 are the length, so index 3 lies in the ciphertext. The length stays right
         // and only the tag check can catch the change.
         f[3] ^= 4;
         return f;
       },
       auth_failed},
      {"a message under another key",
       [](CipherState&) {
         CipherState other = Keyed(kKeyAB);
         return Frame(other, ToBytes("hello"));
       },
       auth_failed},
      {"the end inside a length", [](CipherState&) { return Bytes{0}; },
       [](const vantle::util::Error& e) { return Is(e, msgio::ErrUnexpectedEOF); }},
      {"the end inside a message",
       [](CipherState& enc) {
         Bytes f = Frame(enc, ToBytes("hello"));
         // The whole frame is 2 + 5 + 16 = 23 bytes. Ten of them leave the length complete and 8
         // of the 21 announced bytes.
         f.resize(10);
         return f;
       },
       [](const vantle::util::Error& e) { return Is(e, msgio::ErrUnexpectedEOF); }},
      {"the end between messages", [](CipherState&) { return Bytes{}; },
       [](const vantle::util::Error& e) { return Is(e, manet::ErrEOF); }},
  };
  for (const auto& c : cases) {
    // A 21-byte message does not fit in 4 bytes and goes through the session's own buffer, while
    // 70000 exceeds any message length and takes the in-place path. Both must report the same
    // error.
    for (size_t bufsize : {size_t{4}, size_t{70000}}) {
      SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(bufsize));
      Pair p = NewPair();
      CipherState enc = Keyed(kKeyBA);
      Bytes wire = c.wire(enc);
      if (!wire.empty()) WriteRaw(*p.rawB, wire);
      // Closing after the write lets the reader take what was sent and then meet the end, so the
      // truncated cases fail instead of waiting for more.
      ASSERT_TRUE(p.rawB->Close());
      Bytes buf(bufsize);
      auto r = p.a->Read(buf);
      EXPECT_EQ(r.N, 0u);
      EXPECT_TRUE(c.expect(r.Err)) << r.Err.Message();
    }
  }
}

TEST(NoiseSession, AReadCutShortByADeadlineKeepsWhatCame) {
  Pair p = NewPair();
  CipherState enc = Keyed(kKeyBA);
  Bytes data(20000, 'q');
  Bytes f = Frame(enc, data);
  // The frame is 20018 bytes. These 9000 carry the length and 8998 bytes of ciphertext, which the
  // read first places in buf and must move to the session's own buffer when the deadline passes.
  WriteRaw(*p.rawB, ByteView(f).first(9000));
  ASSERT_TRUE(p.rawA->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  Bytes buf(30000);
  auto r = p.a->Read(buf);
  ASSERT_TRUE(Is(r.Err, manet::ErrIOTimeout)) << r.Err.Message();
  ASSERT_TRUE(p.rawA->SetReadDeadline(manet::kNoDeadline));
  WriteRaw(*p.rawB, ByteView(f).subspan(9000));
  // This read goes on from the 8998 bytes kept and takes the remaining 11018. Had they been
  // dropped, it would take ciphertext for a length prefix.
  r = p.a->Read(buf);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(r.N)), data);
}

TEST(NoiseSession, TryReadServesWholeMessagesAndWaitsOnHalfOnes) {
  Pair p = NewPair();
  auto* pa = dynamic_cast<manet::PollableReader*>(p.a.get());
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->ReadinessFd(), dynamic_cast<manet::PollableReader*>(p.rawA.get())->ReadinessFd());
  CipherState enc = Keyed(kKeyBA);
  Bytes one = Frame(enc, ToBytes("first")), two = Frame(enc, Bytes(9000, 's'));
  Bytes wire = one;
  // Of the second message only the length and 98 of its 9016 ciphertext bytes are sent.
  wire.insert(wire.end(), two.begin(), two.begin() + 100);
  WriteRaw(*p.rawB, wire);

  Bytes buf(20000);
  // On running out of time it returns what it has, so a missing message shows up as a failed
  // comparison and not as a hang.
  auto drain = [&](size_t want) {
    // Wait for the bytes to arrive, then read until the session would block.
    Bytes got;
    const auto until = vantle::util::testutil::Soon();
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      auto r = pa->TryRead(buf);
      if (Is(r.Err, manet::ErrWouldBlock)) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_FALSE(r.Err) << r.Err.Message();
      if (r.Err) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.N));
    }
    return got;
  };
  EXPECT_EQ(drain(5), ToBytes("first"));
  EXPECT_TRUE(Is(pa->TryRead(buf).Err, manet::ErrWouldBlock)) << "half a message is held, not returned";
  WriteRaw(*p.rawB, ByteView(two).subspan(100));
  EXPECT_EQ(drain(9000), Bytes(9000, 's'));
  ASSERT_TRUE(p.rawB->Close());
  // The close may not be visible at once, so would-block is retried. The end then falls between
  // messages, which gives ErrEOF and not the unexpected-end error.
  const auto until = vantle::util::testutil::Soon();
  manet::IOResult r;
  do {
    r = pa->TryRead(buf);
  } while (Is(r.Err, manet::ErrWouldBlock) && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(Is(r.Err, manet::ErrEOF)) << r.Err.Message();
}

TEST(NoiseSession, ConcurrentWritesNeverInterleave) {
  Pair p = NewPair();
  constexpr int kWriters = 4, kWrites = 20;
  // Each write becomes messages of 65519 and 4481 plaintext bytes. If the write lock covered one
  // message rather than the whole call, another writer's message could land between them.
  constexpr size_t kSize = 70000;  // two messages per write
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Bytes data(kSize, static_cast<uint8_t>('a' + w));
      for (int i = 0; i < kWrites; ++i) EXPECT_EQ(p.a->Write(data).N, kSize);
    });
  }
  Bytes buf(kSize);
  for (int i = 0; i < kWriters * kWrites; ++i) {
    ASSERT_TRUE(msgio::ReadFull(*p.b, buf));
    // Writers may come in any order, but each write is exactly kSize bytes of one letter, so every
    // block read must hold a single letter.
    ASSERT_EQ(std::count(buf.begin(), buf.end(), buf[0]), static_cast<long>(kSize)) << "write " << i;
  }
  for (auto& t : writers) t.join();
}

TEST(NoiseSession, AnUnkeyedSessionRefusesToReadAndWrite) {
  auto pipe = manet::Pipe();
  ASSERT_TRUE(pipe);
  // SetCipherStates is left out, so neither direction has a key and both calls return before
  // touching the pipe.
  auto s = MakeSession(pipe->first, {});
  uint8_t b[4] = {};
  EXPECT_EQ(s->Write(b).Err.Message(), "cannot encrypt, handshake incomplete");
  EXPECT_EQ(s->Read(b).Err.Message(), "cannot decrypt, handshake incomplete");
}

}  // namespace
}  // namespace p2p::noise
