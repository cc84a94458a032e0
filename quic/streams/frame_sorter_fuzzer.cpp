// Fuzzes the frame sorter with a program of operations read from the input: pushes at
// chosen offsets (near the read position, spread out, at the very end of the offset
// space, repeats of earlier pushes, runs of scattered pieces that drive the gap count
// to its limit), pops whose pieces are released at once or held, and resets. FIN is
// applied the way the receive stream's flow control applies it: pushes past the
// final size, or a second different final size, never reach the sorter.
//
// A reference model keeps the set of received offsets. After every operation:
//   - popped pieces are contiguous, start at the read position, hold exactly the
//     bytes pushed for those offsets, and Pop comes back empty only when the byte at
//     the read position has not been received;
//   - the number of tracked gaps equals the model's, and a push fails ("too many gaps
//     in received data") exactly when it would take that number past the limit;
//   - HasMoreData is true exactly when a received byte has not been popped (so
//     nothing is left once the final size is read);
//   - every piece's callback runs exactly once, at once for a refused piece, and no
//     buffer is read after its callback ran (ASan). (A piece whose bytes all arrived
//     before may still be kept, in place of shorter pieces at its offset.)
// A refused push must leave the sorter as it was; the program goes on after it. Any
// abort is a find.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "quic/streams/frame_sorter.h"

namespace {

using quic::ByteCount;
using quic::DoneCallback;
using quic::frameSorter;
using quic::poppedFrame;
using quic::protocol::kMaxByteCount;

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "frame sorter fuzzer: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

// The byte every push carries at offset o: retransmissions repeat the same bytes.
uint8_t ByteAt(ByteCount o) {
  uint64_t z = static_cast<uint64_t>(o) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return pos_ >= n_; }
  uint8_t U8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// The received offsets as disjoint, non-adjacent intervals [start, end).
class Received {
 public:
  // The number of maximal unreceived intervals in [0, kMaxByteCount).
  size_t Gaps() const {
    if (iv_.empty()) return 1;
    size_t g = iv_.size() + 1;
    if (iv_.begin()->first == 0) --g;
    if (std::prev(iv_.end())->second == kMaxByteCount) --g;
    return g;
  }
  // The gap count after adding [s, e), without adding it.
  size_t GapsWith(ByteCount s, ByteCount e) const {
    if (s >= e) return Gaps();
    // Intervals that [s, e) touches or overlaps merge with it into one.
    auto first = iv_.upper_bound(s);
    if (first != iv_.begin() && std::prev(first)->second >= s) --first;
    size_t merged = 0;
    ByteCount ns = s, ne = e;
    for (auto it = first; it != iv_.end() && it->first <= e; ++it) {
      ++merged;
      ns = std::min(ns, it->first);
      ne = std::max(ne, it->second);
    }
    size_t n = iv_.size() - merged + 1;
    size_t g = n + 1;
    ByteCount lo = iv_.empty() ? ns : std::min(ns, iv_.begin()->first);
    ByteCount hi = iv_.empty() ? ne : std::max(ne, std::prev(iv_.end())->second);
    if (lo == 0) --g;
    if (hi == kMaxByteCount) --g;
    return g;
  }
  void Add(ByteCount s, ByteCount e) {
    if (s >= e) return;
    auto it = iv_.upper_bound(s);
    if (it != iv_.begin() && std::prev(it)->second >= s) --it;
    while (it != iv_.end() && it->first <= e) {
      s = std::min(s, it->first);
      e = std::max(e, it->second);
      it = iv_.erase(it);
    }
    iv_.emplace(s, e);
  }
  bool Covers(ByteCount s, ByteCount e) const {
    if (s >= e) return true;
    auto it = iv_.upper_bound(s);
    if (it == iv_.begin()) return false;
    --it;
    return it->first <= s && it->second >= e;
  }
  bool Has(ByteCount o) const { return Covers(o, o + 1); }
  // Whether any offset at or after o is received.
  bool AnyFrom(ByteCount o) const { return !iv_.empty() && std::prev(iv_.end())->second > o; }
  void Clear() { iv_.clear(); }

 private:
  std::map<ByteCount, ByteCount> iv_;
};

struct Program {
  explicit Program(std::vector<int>* r) : runs(r) {}

  // Callback runs per piece, owned by the caller: callbacks still run while the
  // sorter and the held pieces are destroyed.
  std::vector<int>* runs;
  frameSorter sorter;
  Received received;
  ByteCount readPos = 0;
  ByteCount highest = 0;
  std::optional<ByteCount> finalSize;
  std::deque<poppedFrame> held;
  std::vector<std::pair<ByteCount, ByteCount>> history;  // offset, length of past pushes

  // Pushes [off, off+len); false when the sorter refused it.
  bool Push(ByteCount off, ByteCount len, bool fin) {
    if (off < 0 || len < 0 || off > kMaxByteCount - len) return true;  // not a valid frame
    const ByteCount end = off + len;
    // What the flow controller refuses before the data reaches the sorter.
    if (finalSize && (end > *finalSize || (fin && end != *finalSize))) return true;
    if (fin && highest > end) return true;
    history.emplace_back(off, len);
    highest = std::max(highest, end);
    if (fin) finalSize = end;

    const size_t id = runs->size();
    runs->push_back(0);
    uint8_t* buf = len ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len))) : nullptr;
    for (ByteCount i = 0; i < len; ++i) buf[i] = ByteAt(off + i);
    DoneCallback cb([runs = runs, id, buf] {
      if (++(*runs)[id] != 1) Fail("callback ran twice", static_cast<long long>(id));
      std::free(buf);
    });

    const bool duplicate = received.Covers(off, end);
    const bool expectError = !duplicate && received.GapsWith(off, end) > quic::kMaxStreamFrameSorterGaps;
    auto st = sorter.Push(std::span<const uint8_t>(buf, static_cast<size_t>(len)), off, std::move(cb));
    if (st.ok() == expectError) Fail(st.ok() ? "push beyond the gap limit accepted" : "push refused", off, len);
    if (!st.ok()) {
      if (st.error().Message() != "too many gaps in received data") Fail("unexpected push error", off, len);
      if ((*runs)[id] != 1) Fail("refused piece not released", off, len);
      return false;
    }
    received.Add(off, end);
    return true;
  }

  // Pops one piece; false when nothing was readable.
  bool Pop(bool hold) {
    poppedFrame f = sorter.Pop();
    if (f.Offset != readPos) Fail("pop at another offset than the read position", f.Offset, readPos);
    if (f.Data.empty()) {
      if (f.DoneCb) Fail("empty pop with a callback");
      if (received.Has(readPos)) Fail("received data at the read position not handed out", readPos);
      return false;
    }
    const auto n = static_cast<ByteCount>(f.Data.size());
    if (!received.Covers(readPos, readPos + n)) Fail("popped bytes that were never pushed", readPos, n);
    for (ByteCount i = 0; i < n; ++i) {
      if (f.Data[static_cast<size_t>(i)] != ByteAt(readPos + i)) Fail("popped the wrong byte", readPos + i);
    }
    readPos += n;
    if (hold) {
      held.push_back(std::move(f));
    } else {
      f.DoneCb.Run();
    }
    return true;
  }

  void Check() {
    if (sorter.gapCount() != received.Gaps()) {
      Fail("gap count differs from the model", static_cast<long long>(sorter.gapCount()),
           static_cast<long long>(received.Gaps()));
    }
    if (sorter.gapCount() > quic::kMaxStreamFrameSorterGaps) Fail("gap limit exceeded");
    if (sorter.HasMoreData() != received.AnyFrom(readPos)) Fail("HasMoreData differs from the model", readPos);
    // Held pieces keep their bytes until released.
    if (!held.empty()) {
      const poppedFrame& f = held.front();
      if (f.Data.front() != ByteAt(f.Offset) || f.Data.back() != ByteAt(f.Offset + f.Data.size() - 1)) {
        Fail("held piece changed", f.Offset);
      }
    }
  }

  void Reset() {
    sorter.Reset();
    // Reset releases every stored piece: only held ones can still be out (fewer when
    // some of them are copies, whose callbacks ran when they were cut).
    if (static_cast<size_t>(std::count(runs->begin(), runs->end(), 0)) > held.size()) {
      Fail("pieces kept after Reset");
    }
    received.Clear();
    readPos = highest = 0;
    finalSize.reset();
    history.clear();
  }
};

void Run(Input& in, std::vector<int>* runs) {
  Program p(runs);
  // A push walks the gap list from the front up to its offset, so its cost grows with
  // the gaps tracked. The program stops once an estimate of that work, or the number
  // of pushes, passes a budget, so that no input takes more than tens of milliseconds.
  constexpr int64_t kWorkBudget = 8'000'000;
  constexpr size_t kPushBudget = 1024;
  int64_t work = 0;
  bool longRunDone = false;
  const size_t longRunLen = quic::kMaxStreamFrameSorterGaps + 64;
  for (int step = 0; step < 4096 && !in.Empty() && work < kWorkBudget && p.runs->size() < kPushBudget + longRunLen;
       ++step) {
    const uint8_t op = in.U8();
    if (op % 8 < 3) work += 1 + static_cast<int64_t>(p.sorter.gapCount());
    switch (op % 8) {
      case 0:
      case 1: {  // push
        const uint8_t flags = in.U8();
        const ByteCount len = (flags & 4) ? in.U8() % 160 : in.U16() % 3000;
        const uint16_t v = in.U16();
        ByteCount off = 0;
        switch (flags & 3) {
          case 0:  // around the read position, reaching back into popped data
            off = std::max<ByteCount>(0, p.readPos - 200 + v % 4096);
            break;
          case 1:
            off = v;
            break;
          case 2:
            off = static_cast<ByteCount>(v) << 12;
            break;
          case 3:  // up against the largest offset a frame can carry
            off = kMaxByteCount - len - (v % 64);
            break;
        }
        p.Push(off, len, flags & 8);
        break;
      }
      case 2:  // repeat an earlier push, possibly shifted or resized
        if (!p.history.empty()) {
          const uint8_t k = in.U8(), adj = in.U8();
          auto [off, len] = p.history[k % p.history.size()];
          const ByteCount d = static_cast<int8_t>(adj);
          if (adj & 1) {
            len = std::max<ByteCount>(0, len + d);
          } else {
            off = std::max<ByteCount>(0, off + d);
          }
          p.Push(off, len, false);
        }
        break;
      case 3: {  // scattered pieces: with stride > length each adds a gap
        const uint8_t c = in.U8(), shape = in.U8();
        const ByteCount len = 1 + shape % 4, stride = len + 1 + (shape >> 4) % 3;
        // A long run, enough to reach the gap limit, costs tens of milliseconds, so
        // it takes a chosen count byte and comes once per input. It goes downwards
        // from just above the read position, so each of its pushes walks few gaps.
        const bool down = shape & 8;
        const bool longRun = down && c == 0xff && !longRunDone;
        const ByteCount start = p.readPos + 1 + (down ? in.U8() : in.U16());
        const int count = longRun ? static_cast<int>(longRunLen) : (c % 16 + 1) * 2;
        longRunDone |= longRun;
        work += longRun ? count : count * (1 + static_cast<int64_t>(p.sorter.gapCount()));
        for (int i = 0; i < count; ++i) {
          const ByteCount off = down ? start + (count - 1 - i) * stride : start + i * stride;
          if (!p.Push(off, len, false)) break;
        }
        break;
      }
      case 4:
      case 5:
        p.Pop(op & 0x10);
        break;
      case 6: {
        const bool hold = op & 0x10;
        for (int i = 0; i < 100000 && p.Pop(hold); ++i) {
        }
        break;
      }
      case 7:
        if (op & 0x10) {
          if (op & 0x20) p.held.clear();
          p.Reset();
        } else if (op & 0x20) {
          while (!p.held.empty()) p.held.pop_back();  // newest first
        } else {
          p.held.clear();
        }
        break;
    }
    p.Check();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::vector<int> runs;
  Run(in, &runs);  // the sorter and the held pieces are gone after this
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i] != 1) Fail("callback did not run exactly once", static_cast<long long>(i), runs[i]);
  }
  return 0;
}
