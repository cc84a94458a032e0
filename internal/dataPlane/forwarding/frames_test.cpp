// The "/dataplane/v1" encoder's bytes, the parser's verdicts on inbound byte strings
// (fed whole and one byte per read), its batches, and encoder-to-parser round trips.
#include "internal/dataPlane/forwarding/frames.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "util/testing/log_capture.h"

namespace vantle::dataplane::forwarding {
namespace {

using Bytes = std::vector<uint8_t>;
// Parse's default reader MTU, so with it a frame of 1281 bytes is already oversize. The cases
// write lengths relative to this constant, which lets them follow if it changes.
constexpr int kMTU = 1280;

// The function-local static is built on first use and outlives the packets that tests hold in
// local variables.
util::BufferPool& Pool() {
  static util::BufferPool pool;
  return pool;
}

// The buffer is asked for at least one byte, so an empty packet still gets one, while the recorded
// length stays bytes.size() and may be 0.
PktData Packet(const Bytes& bytes) {
  util::Buffer b = Pool().Get(std::max<std::size_t>(bytes.size(), 1));
  std::copy(bytes.begin(), bytes.end(), b.Data());
  return PktData(std::move(b), static_cast<uint32_t>(bytes.size()), nullptr);
}

// The bytes count up from the seed and wrap at 256: Filled(3, 0xff) is ff 00 01. Different seeds
// make swapped or shifted packets show up in a comparison, not just a wrong length.
Bytes Filled(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// The low byte goes first, as the stream format wants: 306 (0x0132) becomes 32 01.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A length-prefixed packet of n bytes: a plain frame, or an entry of an IP batch.
Bytes Prefixed(std::size_t n) {
  Bytes b;
  Put16(b, static_cast<uint16_t>(n));
  // The low byte of n is the seed, so Prefixed(100) is 64 00 followed by 100, 101 and so on. n has
  // to stay at or below 65534, since 65535 would write FF FF, the extended-frame mark.
  Append(b, Filled(n, static_cast<uint8_t>(n)));
  return b;
}
// Writes the header alone, so a case can declare a length without supplying the payload. The
// parser has to refuse a bad type or length from these seven bytes.
Bytes ExtHeader(uint8_t type, uint32_t len) {
  Bytes b = {0xff, 0xff, type};
  Put32(b, len);
  return b;
}
Bytes Ext(uint8_t type, const Bytes& payload) {
  Bytes b = ExtHeader(type, static_cast<uint32_t>(payload.size()));
  Append(b, payload);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(b, p);
  return b;
}

struct Parsed {
  std::vector<Bytes> packets;   // IP bytes of every packet written, in order
  std::vector<StreamPacket> raw;  // raw frames written (spans no longer valid)
  std::vector<std::size_t> batches;
  std::vector<std::string> drops;
  bool closed = false;
};

// Feeds `in` in reads of at most `chunk` bytes; a batch counts as written when the
// parser hands it out.
Parsed Parse(const Bytes& in, std::size_t chunk, int mtu = kMTU,
             StreamFrameParser::DropFn drop = nullptr) {
  // Declared before the parser and so destroyed after it, because the parser gives its buffer back
  // to the pool when it goes.
  CappedBufferPool pool(BatchBufferSize(mtu), 4);
  Parsed out;
  // The default callback collects the reasons in out.drops; when the caller passes its own,
  // out.drops stays empty.
  if (!drop) drop = [&](std::string_view reason, std::size_t) { out.drops.emplace_back(reason); };
  StreamFrameParser p(pool, mtu, drop);
  std::size_t at = 0;
  for (;;) {
    switch (p.Next()) {
      case StreamFrameParser::Status::kClosed:
        // Packets of batches handed out earlier stay in the result. Those of the batch being
        // gathered when the format broke are lost, so they never reach out.packets.
        out.closed = true;
        return out;
      case StreamFrameParser::Status::kBatch:
        EXPECT_LE(p.Batch().size(), static_cast<std::size_t>(kBatchSize));
        out.batches.push_back(p.Batch().size());
        for (const StreamPacket& sp : p.Batch()) {
          // The bytes are copied out because the spans point into the parser's buffer, which
          // ReleaseBatch frees for reuse. Raw frames add their IP part here too, so packets holds
          // both kinds in stream order.
          out.packets.emplace_back(sp.ip.begin(), sp.ip.end());
          if (sp.raw) out.raw.push_back(sp);
        }
        p.ReleaseBatch();
        break;
      case StreamFrameParser::Status::kNeedMore: {
        // The end of input is looked at just when the parser asks for more, so batches already
        // buffered are drained first. An unfinished frame at the end therefore returns with closed
        // still false.
        if (at == in.size()) return out;
        std::span<uint8_t> space = p.ReadSpace();
        EXPECT_FALSE(space.empty());
        // EXPECT_FALSE does not stop the function; without this return an empty space would give
        // reads of 0 bytes for ever.
        if (space.empty()) return out;
        const std::size_t n = std::min({chunk, space.size(), in.size() - at});
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        p.Commit(n);
        at += n;
        break;
      }
    }
  }
}

std::vector<std::size_t> Sizes(const std::vector<Bytes>& pkts) {
  std::vector<std::size_t> s;
  for (const Bytes& b : pkts) s.push_back(b.size());
  return s;
}

TEST(StreamEncoder, ThreePacketsPlainAndAsOneIPBatch) {
  CappedBufferPool pool(BatchBufferSize(kMTU), 4);
  std::vector<Bytes> ips;
  std::vector<PktData> batch;
  for (uint16_t port : {1000, 1001, 1002}) {
    // 72 payload bytes, 8 of UDP header and 20 of IPv4 header make the 100 bytes asserted below.
    ips.push_back(testpkt::Udp(testpkt::kSelf, testpkt::kPeerA, port, 53, 72));
    ASSERT_EQ(ips.back().size(), 100u);
    batch.push_back(Packet(ips.back()));
  }

  Bytes plain;
  // 64 00 is the length 100, so each packet takes 102 bytes and the three take 306.
  for (const Bytes& ip : ips) Append(plain, Cat({{0x64, 0x00}, ip}));
  EncodedBatch e = EncodeStreamBatch(batch, false, pool, "peer");
  ASSERT_EQ(e.Size(), 306u);
  EXPECT_EQ(Bytes(e.Bytes().begin(), e.Bytes().end()), plain);

  // The length field 32 01 00 00 is 0x132 = 306. Batch entries have the same two-byte prefix as
  // plain frames, so the plain bytes serve unchanged as the payload, and the 7-byte header brings
  // the total to 313.
  Bytes batched = Cat({{0xff, 0xff, 0x03, 0x32, 0x01, 0x00, 0x00}, plain});
  EncodedBatch b = EncodeStreamBatch(batch, true, pool, "peer");
  ASSERT_EQ(b.Size(), 313u);
  EXPECT_EQ(Bytes(b.Bytes().begin(), b.Bytes().end()), batched);
  EXPECT_EQ(b.Packets(), 3u);
}

TEST(StreamEncoder, RuntAmongThemIsSkippedAndLoggedOnce) {
  CappedBufferPool pool(BatchBufferSize(kMTU), 4);
  const Bytes first = Filled(100, 1), third = Filled(100, 3);
  std::vector<PktData> batch;
  batch.push_back(Packet(first));
  batch.push_back(Packet(Filled(19, 2)));
  batch.push_back(PktData());  // a missing entry is passed over silently
  batch.push_back(Packet(third));
  const Bytes want = Cat({{0x64, 0x00}, first, {0x64, 0x00}, third});

  // The 19-byte packet rules out IP batches for the whole batch, so asking for them falls back to
  // plain frames and both passes expect the same bytes. The missing entry does not count in
  // Skipped().
  for (bool ipBatch : {false, true}) {
    // A fresh capture per pass keeps the first pass's line out of the second count.
    util::ScopedLogCapture logs;
    EncodedBatch e = EncodeStreamBatch(batch, ipBatch, pool, "peer");
    EXPECT_EQ(Bytes(e.Bytes().begin(), e.Bytes().end()), want) << ipBatch;
    EXPECT_EQ(e.Skipped(), 1u);
    int lines = 0;
    for (const auto& entry : logs.Entries()) {
      if (entry.message.find("skipping runt or unsupported stream packet: pktLen=19, ipLen=19, peer=peer") !=
          std::string::npos) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, 1);
  }
}

TEST(StreamEncoder, NothingToSendIsEmpty) {
  CappedBufferPool pool(BatchBufferSize(kMTU), 4);
  std::vector<PktData> batch;
  batch.push_back(Packet(Filled(12, 0)));
  batch.push_back(PktData());
  for (bool ipBatch : {false, true}) {
    EncodedBatch e = EncodeStreamBatch(batch, ipBatch, pool, "peer");
    EXPECT_TRUE(e.Empty());
    EXPECT_TRUE(e.Bytes().empty());
  }
  // Each result is destroyed at the end of its pass, so a nonzero count here would mean that a
  // buffer was kept although nothing was framed.
  EXPECT_EQ(pool.BytesOut(), 0u);
}

// Large packets would pass the readers' IP-batch limit: several frames go in the one
// buffer, each within the limit, and a parser gets every packet back.
TEST(StreamEncoder, LargeIPBatchIsSplitWithinTheReadersLimit) {
  constexpr int kJumbo = 9000;
  CappedBufferPool pool(BatchBufferSize(kMTU), 4);
  std::vector<PktData> batch;
  // An entry takes 9002 bytes: 29 entries are 261058 bytes, within the limit of 262144, and a 30th
  // would make 270060.
  for (int i = 0; i < kBatchSize; ++i) batch.push_back(Packet(Filled(kJumbo, static_cast<uint8_t>(i))));
  EncodedBatch e = EncodeStreamBatch(batch, true, pool, "peer");
  ASSERT_EQ(e.Packets(), static_cast<std::size_t>(kBatchSize));

  std::span<const uint8_t> s = e.Bytes();
  std::size_t frames = 0, at = 0;
  while (at < s.size()) {
    // The seven header bytes must be there before the type and length are read from them.
    ASSERT_GE(s.size() - at, kExtendedFrameHeaderLen);
    ASSERT_EQ(s[at + 2], kFrameIPBatch);
    // The top byte is widened to uint32_t before the shift, since shifting it by 24 as an int
    // could reach the sign bit.
    const uint32_t len = s[at + 3] | s[at + 4] << 8 | s[at + 5] << 16 | uint32_t{s[at + 6]} << 24;
    EXPECT_LE(len, kMaxIPBatchLen);
    at += kExtendedFrameHeaderLen + len;
    ++frames;
  }
  // The loop also ends when a length runs past the buffer, so this equality is what shows that the
  // last frame ends exactly at the end.
  EXPECT_EQ(at, s.size());
  EXPECT_EQ(frames, 3u);  // 29 + 29 + 6 entries of 9002 bytes
  EXPECT_EQ(s.size(), kBatchSize * (kJumbo + 2) + 3 * kExtendedFrameHeaderLen);

  // The reader's MTU has to be raised to 9000 here; at kMTU every entry would be skipped as
  // oversize.
  Parsed p = Parse(Bytes(s.begin(), s.end()), 65536, kJumbo);
  EXPECT_FALSE(p.closed);
  ASSERT_EQ(p.packets.size(), static_cast<std::size_t>(kBatchSize));
  for (int i = 0; i < kBatchSize; ++i) EXPECT_EQ(p.packets[i], Filled(kJumbo, static_cast<uint8_t>(i)));
}

// `written` lists IP lengths, so a raw frame with a 110-byte payload counts as 100, without its
// 10-byte virtio-net header.
struct ParseCase {
  const char* name;
  Bytes in;
  std::vector<std::size_t> written;
  bool closed;
};

TEST(StreamParser, Table) {
  // Placed after a doubtful frame, this packet tells a skip from a close: it is delivered after
  // the first and not after the second. Batch cases that expect nothing although good entries come
  // first show that an IP batch is checked whole before any entry is handed out. A 12-byte entry
  // is passed over inside a batch, while a 10-byte plain frame closes the stream.
  const Bytes p100 = Prefixed(100);
  const ParseCase cases[] = {
      {"plain packet", p100, {100}, false},
      {"unknown frame type", ExtHeader(4, 0), {}, true},
      {"plain frame shorter than a header", Cat({{0x0a, 0x00}, Filled(10, 0), p100}), {}, true},
      {"plain frame over the MTU is skipped", Cat({Prefixed(kMTU + 1), p100}), {100}, false},
      {"largest plain frame is skipped", Cat({Prefixed(kMaxStreamIPLen), p100}), {100}, false},
      {"plain frame of MTU bytes", Prefixed(kMTU), {kMTU}, false},
      {"empty plain frame and IP batch", Cat({{0, 0}, ExtHeader(3, 0), p100}), {100}, false},
      {"IP batch passes over a short entry",
       Ext(3, Cat({Prefixed(100), Prefixed(12), Prefixed(101)})), {100, 101}, false},
      {"IP batch skips an entry over the MTU",
       Cat({Ext(3, Cat({Prefixed(100), Prefixed(kMTU + 1), Prefixed(101)})), p100}), {100, 101, 100}, false},
      {"IP batch with an empty entry", Ext(3, Cat({Prefixed(100), Prefixed(100), {0, 0}})), {}, true},
      {"IP batch entry past its payload", Ext(3, Cat({Prefixed(100), {200, 0}, Filled(50, 0)})), {}, true},
      {"IP batch with half a length", Ext(3, Cat({Prefixed(100), {1}})), {}, true},
      {"IP batch below its minimum", Ext(3, Filled(10, 0)), {}, true},
      {"IP batch over its limit", ExtHeader(3, kMaxIPBatchLen + 1), {}, true},
      {"short raw frame is dropped", Cat({Ext(1, Filled(25, 0)), p100}), {100}, false},
      {"short sequenced frame is dropped", Cat({Ext(2, Filled(37, 0)), p100}), {100}, false},
      {"raw frame below its minimum", ExtHeader(1, 10), {}, true},
      {"raw frame over its limit", ExtHeader(1, kMaxRawVNetFrameLen + 1), {}, true},
      {"sequenced frame over its limit", ExtHeader(2, kMaxSeqRawVNetFrameLen + 1), {}, true},
      {"raw frame", Ext(1, Filled(110, 0)), {100}, false},
      {"unfinished frame waits", Bytes(p100.begin(), p100.begin() + 50), {}, false},
      {"unfinished header waits", {0xff, 0xff, 0x03, 0x10}, {}, false},
  };
  for (const ParseCase& c : cases) {
    // Single bytes end reads inside each length and header, 7 cuts at shifting places, and size +
    // 1 offers the whole input at once. The verdict must not depend on where reads end.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, c.in.size() + 1}) {
      Parsed p = Parse(c.in, chunk);
      EXPECT_EQ(Sizes(p.packets), c.written) << c.name << ", reads of " << chunk;
      EXPECT_EQ(p.closed, c.closed) << c.name << ", reads of " << chunk;
    }
  }
}

TEST(StreamParser, PassedOverFramesAreReported) {
  // The 12-byte entry is passed over without a report, so four passed-over items give three
  // reasons. The 25-byte raw payload is a legal length but below the 30 needed for both headers.
  Parsed p = Parse(Cat({Prefixed(kMTU + 1), Ext(1, Filled(25, 0)), Ext(3, Cat({Prefixed(12), Prefixed(2000)}))}),
                   1);
  EXPECT_EQ(p.drops, (std::vector<std::string>{"oversize_frame", "short_raw_vnet_frame_rx", "oversize_frame"}));
  EXPECT_FALSE(p.closed);
}

// Through the plane's drop log, a flood of oversize frames logs one line a second.
TEST(StreamParser, OversizeFramesLogAtMostOnceASecond) {
  util::ManualClock clock;
  DropLog drops(clock);
  util::ScopedLogCapture logs;
  auto toLog = [&](std::string_view reason, std::size_t len) { drops.logTunDrop(reason, "", "", len); };
  const Bytes three = Cat({Prefixed(kMTU + 1), Prefixed(1500), Prefixed(9000)});
  // The capture lives through the whole test, so this count is cumulative: 1 after the first parse
  // and 2 after the second.
  auto lines = [&] {
    int n = 0;
    for (const auto& e : logs.Entries()) {
      for (const auto& f : e.fields) n += f.key == "reason" && f.value == "oversize_frame";
    }
    return n;
  };
  Parsed p = Parse(Cat({three, Prefixed(100)}), 4096, kMTU, toLog);
  EXPECT_EQ(Sizes(p.packets), std::vector<std::size_t>{100});
  // Count takes in all three drops, while the limit applies to the log lines alone.
  EXPECT_EQ(drops.Count(kDropOversizeFrame), 3u);
  EXPECT_EQ(lines(), 1);
  clock.Advance(std::chrono::seconds(1));
  // This call builds a new parser, so the rate limit has to live in `drops` and follow the manual
  // clock, not the parser.
  Parse(three, 4096, kMTU, toLog);
  EXPECT_EQ(lines(), 2);
}

TEST(StreamParser, SequencedFrame) {
  Bytes payload = {5, 0, 0, 0, 0, 0, 0, 1};  // sequence 2^56 + 5
  Append(payload, Filled(10, 0xa0));         // virtio-net header
  Append(payload, Filled(100, 0));
  Parsed p = Parse(Ext(2, payload), 3);
  ASSERT_EQ(p.raw.size(), 1u);
  EXPECT_TRUE(p.raw[0].sequenced);
  EXPECT_EQ(p.raw[0].seq, (uint64_t{1} << 56) + 5);
  // The payload is 8 + 10 + 100 = 118 bytes, and the frame leaves out the sequence number. Just
  // the span's size may be used here, as its buffer is gone; the content is checked through the
  // copy in p.packets.
  EXPECT_EQ(p.raw[0].frame.size(), 110u);
  EXPECT_EQ(p.packets[0], Filled(100, 0));
}

TEST(StreamParser, Batches) {
  const Bytes p100 = Prefixed(100);
  // What has arrived goes in one batch; a frame that comes later forms the next one.
  {
    CappedBufferPool pool(BatchBufferSize(kMTU), 4);
    StreamFrameParser p(pool, kMTU);
    // ReadSpace() is promised to be non-empty once Next() has asked for more, so this call comes
    // before the first copy.
    ASSERT_EQ(p.Next(), StreamFrameParser::Status::kNeedMore);
    // 102 + 102 + 30 bytes: the third frame has its length and 28 packet bytes.
    const Bytes two = Cat({p100, p100, Bytes(p100.begin(), p100.begin() + 30)});
    std::copy(two.begin(), two.end(), p.ReadSpace().begin());
    p.Commit(two.size());
    ASSERT_EQ(p.Next(), StreamFrameParser::Status::kBatch);
    EXPECT_EQ(p.Batch().size(), 2u);
    p.ReleaseBatch();
    // The 30 leftover bytes have to survive the release, because the next read brings just the
    // other 72.
    ASSERT_EQ(p.Next(), StreamFrameParser::Status::kNeedMore);
    std::copy(p100.begin() + 30, p100.end(), p.ReadSpace().begin());
    p.Commit(p100.size() - 30);
    ASSERT_EQ(p.Next(), StreamFrameParser::Status::kBatch);
    EXPECT_EQ(p.Batch().size(), 1u);
    // Prefixed(100) seeds its bytes with 100, so this also proves that the two halves were joined
    // in the right place.
    EXPECT_EQ(Bytes(p.Batch()[0].ip.begin(), p.Batch()[0].ip.end()), Filled(100, 100));
  }
  // At most a batch's worth per batch, also out of one IP batch.
  Bytes many, entries;
  for (int i = 0; i < 65; ++i) Append(many, p100);
  for (int i = 0; i < 70; ++i) Append(entries, Prefixed(20));
  // Everything is offered in one read, since a batch is handed out when the buffered bytes run out
  // and small reads would give smaller batches.
  EXPECT_EQ(Parse(many, many.size()).batches, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(Parse(Ext(3, entries), 1 << 20).batches, (std::vector<std::size_t>{64, 6}));
  // A raw frame first goes alone, at once; after a packet it joins the batch.
  const Bytes raw = Ext(1, Filled(110, 0));
  // The input is 117 + 102 bytes and fits one read of 4096, so the split comes from the raw
  // frame's place and not from a read ending.
  EXPECT_EQ(Parse(Cat({raw, p100}), 4096).batches, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(Parse(Cat({p100, raw, p100}), 4096).batches, (std::vector<std::size_t>{3}));
}

// Random batches, framed by the encoder (plain or IP batches) and read back in reads of
// random size, give back exactly the packets a reader of that MTU can take, in order.
TEST(StreamFramesRoundTrip, Property) {
  // The fixed seed gives the same draws on each run, so the iteration number in a failure is
  // enough to find the case again. Adding or removing a draw changes all later cases.
  std::mt19937 rng(20261217);
  CappedBufferPool pool(BatchBufferSize(kMTU), 8);
  for (int iter = 0; iter < 300; ++iter) {
    const int mtus[] = {576, 1280, 1420, 9000};
    const int senderMTU = mtus[rng() % 4];
    // Drawn apart from the sender's MTU, so some streams carry packets that the reader must skip.
    const int readerMTU = mtus[rng() % 4];
    Bytes stream;
    std::vector<Bytes> want;
    const int batches = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < batches; ++b) {
      std::vector<PktData> batch;
      const int n = 1 + static_cast<int>(rng() % kBatchSize);
      // One runt forces a whole batch into plain frames, so runts are kept to about a quarter of
      // the batches and the others can still go as IP batches.
      const bool runts = rng() % 4 == 0;
      for (int i = 0; i < n; ++i) {
        if (rng() % 16 == 0) {
          batch.emplace_back();
          continue;
        }
        // The range is 20 to senderMTU inclusive: for 576 the remainder is 0..556, giving 20..576.
        std::size_t len = 20 + rng() % static_cast<unsigned>(senderMTU - 19);
        if (runts && rng() % 8 == 0) len = rng() % 20;
        Bytes ip(len);
        for (auto& x : ip) x = static_cast<uint8_t>(rng());
        // Mirrors both filters: the encoder skips lengths below 20, and the parser skips those
        // above the reader's MTU.
        if (len >= 20 && len <= static_cast<std::size_t>(readerMTU)) want.push_back(ip);
        batch.push_back(Packet(ip));
      }
      EncodedBatch e = EncodeStreamBatch(batch, rng() % 2 == 0, pool, "peer");
      Append(stream, Bytes(e.Bytes().begin(), e.Bytes().end()));
    }
    const std::size_t chunk = 1 + rng() % 3000;
    // Drops are expected when the reader's MTU is the smaller one, so the reports are ignored and
    // the packets alone decide.
    Parsed p = Parse(stream, chunk, readerMTU, [](std::string_view, std::size_t) {});
    ASSERT_FALSE(p.closed) << "iteration " << iter;
    // Asserted before the loop, which indexes both vectors by the same position.
    ASSERT_EQ(p.packets.size(), want.size()) << "iteration " << iter;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(p.packets[i], want[i]) << iter << "/" << i;
  }
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
