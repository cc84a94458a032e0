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

}  // namespace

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
  for (;;) {
    auto it = queue_.find(pos);
    if (it == queue_.end()) break;
    ByteCount oldEntryLen = static_cast<ByteCount>(it->second.Data.size());
    if (end - pos > oldEntryLen || (hasReplacedAtLeastOne && end - pos == oldEntryLen)) {
      queue_.erase(it);  // runs the replaced piece's callback
      pos += oldEntryLen;
      hasReplacedAtLeastOne = true;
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

  queue_.insert_or_assign(start, frameSorterEntry{data, std::move(cb)});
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
  for (;;) {
    auto it = queue_.find(pos);
    if (it == queue_.end()) return;
    pos += static_cast<ByteCount>(it->second.Data.size());
    queue_.erase(it);
  }
}

poppedFrame frameSorter::Pop() {
  auto it = queue_.find(readPos_);
  if (it == queue_.end()) return poppedFrame{readPos_, {}, {}};
  poppedFrame out{readPos_, it->second.Data, std::move(it->second.DoneCb)};
  queue_.erase(it);
  readPos_ += static_cast<ByteCount>(out.Data.size());
  if (gaps_.Len() > 0 && readPos_ >= gaps_.Front()->Value.End) {
    Fatal("frameSorter", "read position higher than a gap");
  }
  return out;
}

}  // namespace quic
