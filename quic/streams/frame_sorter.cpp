#include "quic/streams/frame_sorter.h"

#include "quic/internal/utils/invariant.h"

namespace quic {

namespace {

using vantle::util::Error;
using vantle::util::Status;

// Remainders shorter than this are copied after a cut, so a tiny piece does not
// pin a whole packet buffer.
constexpr ByteCount kMinStreamFrameBufferSize = 128;

const Error& errDuplicateStreamData = Error::Sentinel("duplicate stream data");
const Error& errTooManyGapsInReceivedData = Error::Sentinel("too many gaps in received data");
const Error& errOffsetOverflow = Error::Sentinel("stream data overflows maximum offset");

// One pool of gap elements for every sorter of the process.
std::shared_ptr<utils::linkedlist::Pool<byteInterval>> gapPool() {
  static auto* pool = new std::shared_ptr<utils::linkedlist::Pool<byteInterval>>(
      utils::linkedlist::NewPool<byteInterval>());
  return *pool;
}

// A ring emptied by reads keeps storage up to this many pieces for the next ones.
constexpr size_t kKeptRingCapacity = 64;

}  // namespace

// ---- pieceRing ----

size_t pieceRing::find(ByteCount offset) const {
  const size_t i = lowerBound(offset);
  return i < size_ && at(i).Offset == offset ? i : npos;
}

size_t pieceRing::lowerBound(ByteCount offset) const {
  if (size_ == 0 || offset <= at(0).Offset) return 0;
  if (offset > at(size_ - 1).Offset) return size_;  // in-order data: past the last piece
  size_t lo = 1, hi = size_ - 1;                    // at(lo - 1) < offset <= at(hi)
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (at(mid).Offset < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void pieceRing::grow() {
  // From one slot: a crypto stream, read as it arrives, never holds more than one piece,
  // and its ring stays with the idle connection.
  const size_t cap = cap_ ? cap_ * 2 : 1;
  auto slots = std::make_unique<piece[]>(cap);
  for (size_t i = 0; i < size_; ++i) slots[i] = std::move(at(i));
  slots_ = std::move(slots);
  cap_ = cap;
  head_ = 0;
}

void pieceRing::insertOrAssign(ByteCount offset, frameSorterEntry e) {
  const size_t i = lowerBound(offset);
  if (i < size_ && at(i).Offset == offset) {
    at(i).Entry = std::move(e);  // the assignment runs the replaced piece's callback
    return;
  }
  if (size_ == cap_) grow();
  if (i < size_ - i) {
    // Nearer the front: move the pieces before i one slot back.
    head_ = (head_ + cap_ - 1) & (cap_ - 1);
    for (size_t j = 0; j < i; ++j) at(j) = std::move(at(j + 1));
  } else {
    for (size_t j = size_; j > i; --j) at(j) = std::move(at(j - 1));
  }
  ++size_;
  at(i).Offset = offset;
  at(i).Entry = std::move(e);
}

void pieceRing::removeAt(size_t i) {
  if (i < size_ - 1 - i) {
    for (size_t j = i; j > 0; --j) at(j) = std::move(at(j - 1));
    at(0) = piece{};
    head_ = (head_ + 1) & (cap_ - 1);
  } else {
    for (size_t j = i; j + 1 < size_; ++j) at(j) = std::move(at(j + 1));
    at(size_ - 1) = piece{};
  }
  if (--size_ == 0) {
    head_ = 0;
    if (cap_ > kKeptRingCapacity) {
      slots_.reset();
      cap_ = 0;
    }
  }
}

void pieceRing::erase(size_t i) {
  at(i).Entry.DoneCb.Run();
  removeAt(i);
}

pieceRing::piece pieceRing::popFront() {
  piece out = std::move(at(0));
  removeAt(0);
  return out;
}

void pieceRing::clear() {
  // Callbacks run in offset order; the storage goes afterwards.
  for (size_t i = 0; i < size_; ++i) at(i).Entry.DoneCb.Run();
  slots_.reset();
  cap_ = head_ = size_ = 0;
}

// ---- frameSorter ----

frameSorter::frameSorter() : gaps_(gapPool()) { gaps_.PushFront(byteInterval{0, protocol::kMaxByteCount}); }

void frameSorter::Reset() {
  queue_.clear();
  readPos_ = 0;
  gaps_.Init();
  gaps_.PushFront(byteInterval{0, protocol::kMaxByteCount});
}

Status frameSorter::Push(std::span<const uint8_t> data, ByteCount offset, DoneCallback cb) {
  Status s = push(data, offset, cb);
  if (!s.ok() && s.error() == errDuplicateStreamData) {
    cb.Run();
    return {};
  }
  return s;  // on any other error cb is released when it goes out of scope
}

Status frameSorter::push(std::span<const uint8_t> data, ByteCount offset, DoneCallback& cb) {
  if (data.empty() || gaps_.Len() == 0) return errDuplicateStreamData;
  if (offset < 0 || offset > protocol::kMaxByteCount - static_cast<ByteCount>(data.size())) {
    return errOffsetOverflow;
  }
  ByteCount start = offset;
  ByteCount end = offset + static_cast<ByteCount>(data.size());
  if (end <= gaps_.Front()->Value.Start) return errDuplicateStreamData;

  auto [startGap, startsInGap] = findStartGap(start);
  if (!startGap) return errDuplicateStreamData;
  auto [endGap, endsInGap] = findEndGap(startGap, end);
  const bool startGapEqualsEndGap = startGap == endGap;

  if ((startGapEqualsEndGap && end <= startGap->Value.Start) ||
      (!startGapEqualsEndGap && startGap->Value.End >= endGap->Value.Start && end <= startGap->Value.Start)) {
    return errDuplicateStreamData;
  }

  // Only a piece strictly inside one gap adds a gap (it splits that gap in two).
  // Refuse it before anything changes, so that a refused piece leaves the sorter as it
  // was, never above the limit.
  if (startGapEqualsEndGap && startsInGap && endsInGap && start > startGap->Value.Start &&
      gaps_.Len() >= kMaxStreamFrameSorterGaps) {
    return errTooManyGapsInReceivedData;
  }

  GapElement* startGapNext = startGap->Next();
  const ByteCount startGapEnd = startGap->Value.End;  // the gap may be changed below
  const ByteCount endGapStart = endGap->Value.Start;
  const ByteCount endGapEnd = endGap->Value.End;
  bool adjustedStartGapEnd = false;
  bool wasCut = false;

  // Replace shorter pieces stored where this one starts.
  ByteCount pos = start;
  bool hasReplacedAtLeastOne = false;
  for (size_t i = queue_.find(pos); i != pieceRing::npos;) {
    ByteCount oldEntryLen = static_cast<ByteCount>(queue_.at(i).Entry.Data.size());
    if (end - pos > oldEntryLen || (hasReplacedAtLeastOne && end - pos == oldEntryLen)) {
      queue_.erase(i);  // runs the replaced piece's callback; the next piece is now at i
      pos += oldEntryLen;
      hasReplacedAtLeastOne = true;
      if (i == queue_.size() || queue_.at(i).Offset != pos) break;
      continue;
    }
    if (!hasReplacedAtLeastOne) return errDuplicateStreamData;
    // The stored piece reaches further: keep it, end the new data where it begins.
    data = data.first(static_cast<size_t>(pos - start));
    end = pos;
    wasCut = true;
    break;
  }

  if (!startsInGap && !hasReplacedAtLeastOne) {
    // Begin the data at the start gap instead of overlapping a stored piece.
    data = data.subspan(static_cast<size_t>(startGap->Value.Start - start));
    start = startGap->Value.Start;
    wasCut = true;
  }
  if (start <= startGap->Value.Start) {
    if (end >= startGap->Value.End) {
      gaps_.Remove(startGap);  // the data covers the whole gap
    } else {
      startGap->Value.Start = end;
    }
  } else if (!hasReplacedAtLeastOne) {
    startGap->Value.End = start;
    adjustedStartGapEnd = true;
  }

  if (!startGapEqualsEndGap) {
    // Everything between the start and the end gap is covered: drop those pieces
    // and the gaps between them.
    deleteConsecutive(startGapEnd);
    GapElement* nextGap = nullptr;
    for (GapElement* gap = startGapNext; gap && gap->Value.End < endGapStart; gap = nextGap) {
      nextGap = gap->Next();
      deleteConsecutive(gap->Value.End);
      gaps_.Remove(gap);
    }
  }

  if (!endsInGap && start != endGapEnd && end > endGapEnd) {
    // End the data where the next stored piece begins.
    data = data.first(static_cast<size_t>(endGapEnd - start));
    end = endGapEnd;
    wasCut = true;
  }
  if (end == endGapEnd) {
    if (!startGapEqualsEndGap) gaps_.Remove(endGap);  // the data covers the end gap
  } else if (startGapEqualsEndGap && adjustedStartGapEnd) {
    // The data lies inside one gap and splits it in two.
    gaps_.InsertAfter(byteInterval{end, startGapEnd}, startGap);
  } else if (!startGapEqualsEndGap) {
    endGap->Value.Start = end;
  }

  if (wasCut && static_cast<ByteCount>(data.size()) < kMinStreamFrameBufferSize) {
    std::vector<uint8_t> copy(data.begin(), data.end());
    data = std::span<const uint8_t>(copy);
    cb.Run();
    cb = DoneCallback([keep = std::move(copy)] {});
  }

  queue_.insertOrAssign(start, frameSorterEntry{data, std::move(cb)});
  return {};
}

std::pair<frameSorter::GapElement*, bool> frameSorter::findStartGap(ByteCount offset) const {
  for (GapElement* gap = gaps_.Front(); gap; gap = gap->Next()) {
    if (offset >= gap->Value.Start && offset <= gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap, false};
  }
  // Past the end of the last gap: everything up to the largest offset has arrived.
  return {nullptr, false};
}

std::pair<frameSorter::GapElement*, bool> frameSorter::findEndGap(GapElement* startGap, ByteCount offset) const {
  for (GapElement* gap = startGap; gap; gap = gap->Next()) {
    if (offset >= gap->Value.Start && offset < gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap->Prev(), false};
    // Data that ends at or past the end of the last gap (up to the largest offset a
    // stream can carry) ends after that gap, as it would after any other gap.
    if (!gap->Next()) return {gap, false};
  }
  Fatal("frameSorter", "no gap found");
}

// Deletes the pieces that begin at pos and follow each other without a hole.
void frameSorter::deleteConsecutive(ByteCount pos) {
  size_t i = queue_.find(pos);
  if (i == pieceRing::npos) return;
  while (i < queue_.size() && queue_.at(i).Offset == pos) {
    pos += static_cast<ByteCount>(queue_.at(i).Entry.Data.size());
    queue_.erase(i);
  }
}

poppedFrame frameSorter::Pop() {
  if (queue_.empty() || queue_.at(0).Offset != readPos_) return poppedFrame{readPos_, {}, {}};
  pieceRing::piece p = queue_.popFront();
  poppedFrame out{readPos_, p.Entry.Data, std::move(p.Entry.DoneCb)};
  readPos_ += static_cast<ByteCount>(out.Data.size());
  if (gaps_.Len() > 0 && readPos_ >= gaps_.Front()->Value.End) {
    Fatal("frameSorter", "read position higher than a gap");
  }
  return out;
}

}  // namespace quic
