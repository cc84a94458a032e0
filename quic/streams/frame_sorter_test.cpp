#include "quic/streams/frame_sorter.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace quic {
namespace {

// Gives every pushed piece its own heap buffer, released by the piece's callback, and
// counts how often each callback ran. A buffer released too early is a use after
// free (ASan); one never released is a leak (LSan).
struct Pieces {
  std::vector<int> runs;

  // A copy of ref[off, off+len) and the callback that owns it.
  std::pair<std::span<const uint8_t>, DoneCallback> make(const std::vector<uint8_t>& ref, size_t off, size_t len) {
    auto buf = std::make_unique<std::vector<uint8_t>>(ref.begin() + off, ref.begin() + off + len);
    std::span<const uint8_t> data(*buf);
    size_t i = runs.size();
    runs.push_back(0);
    return {data, DoneCallback([this, i, b = std::move(buf)]() mutable {
              ++runs[i];
              b.reset();
            })};
  }
  bool allRanOnce() const {
    for (int r : runs) {
      if (r != 1) return false;
    }
    return true;
  }
};

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(FrameSorter, RandomOverlappingPushesReassembleExactly) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const size_t n = 2000 + rng() % 6000;
    const std::vector<uint8_t> ref = randomBytes(rng, n);
    Pieces pieces;
    std::vector<uint8_t> out;
    {
      frameSorter s;
      // Random ranges (short ones below the copy threshold, long ones, repeats of
      // earlier ranges, empty ones), then a shuffled cover of everything.
      std::vector<std::pair<size_t, size_t>> ranges;
      for (int i = 0; i < 300; ++i) {
        size_t off = rng() % n;
        size_t len = (rng() % 4 == 0) ? rng() % 16 : rng() % 400;
        len = std::min(len, n - off);
        if (!ranges.empty() && rng() % 5 == 0) std::tie(off, len) = ranges[rng() % ranges.size()];
        ranges.emplace_back(off, len);
      }
      std::vector<std::pair<size_t, size_t>> cover;
      for (size_t off = 0; off < n; off += 150) cover.emplace_back(off, std::min<size_t>(150, n - off));
      std::shuffle(cover.begin(), cover.end(), rng);
      ranges.insert(ranges.end(), cover.begin(), cover.end());

      for (auto [off, len] : ranges) {
        auto [data, cb] = pieces.make(ref, off, len);
        ASSERT_TRUE(s.Push(data, static_cast<ByteCount>(off), std::move(cb)).ok());
        for (;;) {
          poppedFrame f = s.Pop();
          if (f.Data.empty()) break;
          ASSERT_EQ(f.Offset, static_cast<ByteCount>(out.size()));
          out.insert(out.end(), f.Data.begin(), f.Data.end());
          f.DoneCb.Run();
        }
        ASSERT_LE(out.size(), n);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), ref.begin()));
      }
      EXPECT_EQ(out, ref);
      EXPECT_FALSE(s.HasMoreData());
    }
    EXPECT_TRUE(pieces.allRanOnce());
  }
}

// A stream's pattern under loss: pieces mostly in order, some held back and sent again
// later (they fill holes near the read position and between stored pieces), and a
// reader that stalls for a while, so many pieces wait and then all are read.
TEST(FrameSorter, InOrderDataWithLateRetransmissionsAndAStalledReader) {
  constexpr size_t kPiece = 100, kCount = 3000;
  std::mt19937 rng(11);
  const std::vector<uint8_t> ref = randomBytes(rng, kPiece * kCount);
  Pieces pieces;
  std::vector<uint8_t> out;
  {
    frameSorter s;
    auto push = [&](size_t i) {
      auto [data, cb] = pieces.make(ref, i * kPiece, kPiece);
      ASSERT_TRUE(s.Push(data, static_cast<ByteCount>(i * kPiece), std::move(cb)).ok()) << i;
    };
    auto read = [&] {
      for (poppedFrame f = s.Pop(); !f.Data.empty(); f = s.Pop()) {
        ASSERT_EQ(f.Offset, static_cast<ByteCount>(out.size()));
        out.insert(out.end(), f.Data.begin(), f.Data.end());
      }
    };
    std::vector<size_t> late;  // held back, each sent again a few pieces later
    for (size_t i = 0; i < kCount; ++i) {
      if (rng() % 7 == 0) {
        late.push_back(i);
      } else {
        push(i);
      }
      if (!late.empty() && rng() % 3 == 0) {
        const size_t k = rng() % late.size();  // not always the oldest
        push(late[k]);
        late.erase(late.begin() + static_cast<std::ptrdiff_t>(k));
      }
      if (i < 1000 || i > 1500) read();  // the reader stalls for 500 pieces
      ASSERT_TRUE(std::equal(out.begin(), out.end(), ref.begin()));
    }
    for (size_t i : late) push(i);
    read();
    EXPECT_EQ(out, ref);
    EXPECT_FALSE(s.HasMoreData());
  }
  EXPECT_TRUE(pieces.allRanOnce());
}

TEST(FrameSorter, StoredPiecesAreReleasedWithTheSorter) {
  std::mt19937 rng(7);
  const std::vector<uint8_t> ref = randomBytes(rng, 4000);
  Pieces pieces;
  {
    frameSorter s;
    for (int i = 0; i < 200; ++i) {
      size_t off = 1 + rng() % 3900;  // never offset 0: nothing becomes readable
      auto [data, cb] = pieces.make(ref, off, 1 + rng() % 99);
      ASSERT_TRUE(s.Push(data, static_cast<ByteCount>(off), std::move(cb)).ok());
    }
    EXPECT_TRUE(s.HasMoreData());
    EXPECT_TRUE(s.Pop().Data.empty());
  }
  EXPECT_TRUE(pieces.allRanOnce());
}

TEST(FrameSorter, GapLimit) {
  const std::vector<uint8_t> ref(2 * kMaxStreamFrameSorterGaps + 2, 0xab);
  Pieces pieces;
  frameSorter s;
  // One-byte pieces at 1, 3, 5, ...: each adds a gap.
  for (size_t i = 0; i + 1 < kMaxStreamFrameSorterGaps; ++i) {
    auto [data, cb] = pieces.make(ref, 2 * i + 1, 1);
    ASSERT_TRUE(s.Push(data, static_cast<ByteCount>(2 * i + 1), std::move(cb)).ok()) << i;
  }
  EXPECT_EQ(s.gapCount(), kMaxStreamFrameSorterGaps);
  size_t off = 2 * (kMaxStreamFrameSorterGaps - 1) + 1;
  auto [data, cb] = pieces.make(ref, off, 1);
  auto st = s.Push(data, static_cast<ByteCount>(off), std::move(cb));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "too many gaps in received data");
  EXPECT_EQ(pieces.runs.back(), 1) << "the refused piece's buffer is released";
  // The refused piece changed nothing: the count stays at the limit, and its range is
  // still missing, so once a gap is filled the same piece is new data that splits a gap.
  EXPECT_EQ(s.gapCount(), kMaxStreamFrameSorterGaps);
  auto [first, firstCb] = pieces.make(ref, 0, 1);
  ASSERT_TRUE(s.Push(first, 0, std::move(firstCb)).ok());
  EXPECT_EQ(s.gapCount(), kMaxStreamFrameSorterGaps - 1);
  auto [again, againCb] = pieces.make(ref, off, 1);
  ASSERT_TRUE(s.Push(again, static_cast<ByteCount>(off), std::move(againCb)).ok());
  EXPECT_EQ(s.gapCount(), kMaxStreamFrameSorterGaps);
}

TEST(FrameSorter, EndOfTheOffsetSpace) {
  const std::vector<uint8_t> ref(64, 0x5a);
  Pieces pieces;
  frameSorter s;
  constexpr ByteCount kMax = protocol::kMaxByteCount;
  auto push = [&](ByteCount off, size_t len) {
    auto [data, cb] = pieces.make(ref, 0, len);
    return s.Push(data, off, std::move(cb));
  };
  // Data may end exactly at the largest offset; data inside what has arrived there is
  // a duplicate, released at once.
  ASSERT_TRUE(push(kMax - 20, 20).ok());
  EXPECT_EQ(s.gapCount(), 1u);
  ASSERT_TRUE(push(kMax - 10, 10).ok());
  EXPECT_EQ(pieces.runs.back(), 1);
  ASSERT_TRUE(push(kMax - 40, 40).ok());  // reaches over the stored piece to the end
  EXPECT_EQ(s.gapCount(), 1u);
  // Data past the largest offset, or at a negative one, is refused and released.
  for (ByteCount off : {kMax - 5, kMax, ByteCount{-3}}) {
    SCOPED_TRACE(off);
    auto st = push(off, 10);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "stream data overflows maximum offset");
    EXPECT_EQ(pieces.runs.back(), 1);
  }
  EXPECT_EQ(s.gapCount(), 1u);
  EXPECT_TRUE(s.Pop().Data.empty());
}

TEST(FrameSorter, OwnershipOfCutReplacedAndDuplicatePieces) {
  std::vector<uint8_t> ref(1000);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<uint8_t>(i * 7);
  Pieces pieces;
  frameSorter s;
  auto push = [&](size_t off, size_t len) {
    auto [data, cb] = pieces.make(ref, off, len);
    return s.Push(data, static_cast<ByteCount>(off), std::move(cb)).ok();
  };

  ASSERT_TRUE(push(5, 5));
  EXPECT_TRUE(s.Pop().Data.empty()) << "nothing at the read position yet";
  EXPECT_TRUE(s.HasMoreData());
  size_t gaps = s.gapCount();
  ASSERT_TRUE(push(500, 200));  // inside the last gap: splits it
  EXPECT_EQ(s.gapCount(), gaps + 1);

  ASSERT_TRUE(push(5, 5));  // exact repeat: a duplicate, released at once
  EXPECT_EQ(pieces.runs[2], 1);
  ASSERT_TRUE(push(500, 300));  // a longer piece replaces the stored one
  EXPECT_EQ(pieces.runs[1], 1);
  EXPECT_EQ(pieces.runs[3], 0);
  ASSERT_TRUE(push(790, 20));  // overlaps [500,800): cut to [800,810), copied, released
  EXPECT_EQ(pieces.runs[4], 1);
  ASSERT_TRUE(push(0, 520));  // covers [0,5), [5,10) and the gap up to 500
  EXPECT_EQ(pieces.runs[0], 1) << "[5,10) was replaced";

  std::vector<uint8_t> out;
  for (poppedFrame f = s.Pop(); !f.Data.empty(); f = s.Pop()) {
    out.insert(out.end(), f.Data.begin(), f.Data.end());
  }
  EXPECT_EQ(out, std::vector<uint8_t>(ref.begin(), ref.begin() + 810));
  EXPECT_FALSE(s.HasMoreData());
  EXPECT_TRUE(pieces.allRanOnce());
}

}  // namespace
}  // namespace quic
