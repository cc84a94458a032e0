#include "quic/internal/wire/stream_frame.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "quic/internal/utils/invariant.h"
#include "quic/internal/wire/cursor.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::kMaxPacketBufferSize;
using quicvarint::ErrEOF;
using quicvarint::Len;

namespace {

constexpr size_t kPoolBufferSize = static_cast<size_t>(kMaxPacketBufferSize);
// Idle records kept process-wide; beyond this they are freed.
constexpr size_t kMaxIdleRecords = 4096;
// Idle records each thread keeps in front of the shared list, so that taking and
// returning records on a connection's thread takes no lock most of the time.
constexpr size_t kThreadCacheSize = 64;
// Records moved between a thread's cache and the shared list under one lock. Records
// are taken on the connection's thread (parsing) and returned on the reader's, so
// without batches each would cross the shared list's lock once each way.
constexpr size_t kTransferBatch = kThreadCacheSize / 2;

class SharedPool {
 public:
  // Moves up to n idle records into out.
  void Take(std::vector<StreamFrame*>& out, size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    const size_t k = std::min(n, free_.size());
    out.insert(out.end(), free_.end() - static_cast<std::ptrdiff_t>(k), free_.end());
    free_.resize(free_.size() - k);
  }
  // Keeps the records of in up to the idle limit, frees the rest; in ends empty.
  void Give(std::vector<StreamFrame*>& in) {
    size_t kept;
    {
      std::lock_guard<std::mutex> lk(mu_);
      kept = std::min(in.size(), kMaxIdleRecords - std::min(kMaxIdleRecords, free_.size()));
      free_.insert(free_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    for (size_t i = kept; i < in.size(); ++i) delete in[i];
    in.clear();
  }
  void Put(StreamFrame* f) {
    std::vector<StreamFrame*> one{f};
    Give(one);
  }

 private:
  std::mutex mu_;
  std::vector<StreamFrame*> free_;
};

SharedPool& Shared() {
  static SharedPool* p = new SharedPool();  // outlives every thread cache and static user
  return *p;
}

// Set when this thread's cache has been destroyed: at the thread's end, or for the main
// thread when exit() starts, before the exit handlers and static destructors, which may
// still release records (a connection destroyed there). From then on records go to
// the shared list. A plain flag, so it stays readable after the cache is gone.
thread_local bool tCacheGone = false;

struct ThreadCache {
  ThreadCache() { free.reserve(kThreadCacheSize); }
  ~ThreadCache() {
    tCacheGone = true;
    Shared().Give(free);
  }
  std::vector<StreamFrame*> free;
  std::vector<StreamFrame*> spill;  // the batch handed back when the cache is full
};

// Null once this thread's cache is gone.
ThreadCache* Cache() {
  if (tCacheGone) return nullptr;
  thread_local ThreadCache c;
  return &c;
}

StreamFrame* TakeRecord() {
  ThreadCache* c = Cache();
  if (c && c->free.empty()) Shared().Take(c->free, kTransferBatch);
  if (c && !c->free.empty()) {
    StreamFrame* f = c->free.back();
    c->free.pop_back();
    return f;
  }
  if (!c) {
    std::vector<StreamFrame*> one;
    Shared().Take(one, 1);
    if (!one.empty()) return one.front();
  }
  auto* f = new StreamFrame();
  f->Data.reserve(kPoolBufferSize);
  return f;
}

void ReturnRecord(StreamFrame* f) {
  ThreadCache* c = Cache();
  if (!c) return Shared().Put(f);
  if (c->free.size() >= kThreadCacheSize) {
    // Full: the older half goes back in one batch.
    c->spill.assign(c->free.begin(), c->free.begin() + static_cast<std::ptrdiff_t>(kTransferBatch));
    c->free.erase(c->free.begin(), c->free.begin() + static_cast<std::ptrdiff_t>(kTransferBatch));
    Shared().Give(c->spill);
  }
  c->free.push_back(f);
}

}  // namespace

void StreamFrameReleaser::operator()(StreamFrame* f) const {
  if (!f->fromPool_) {
    delete f;
    return;
  }
  if (f->Data.capacity() != kPoolBufferSize) Fatal("wire", "wire.PutStreamFrame called with packet of wrong size!");
  f->Data.clear();
  ReturnRecord(f);
}

StreamFramePtr GetStreamFrame() {
  StreamFrame* f = TakeRecord();
  f->fromPool_ = true;
  f->Data.clear();
  return StreamFramePtr(f);
}

StreamFramePtr NewStreamFrame() { return StreamFramePtr(new StreamFrame()); }

ByteCount StreamFrame::Length(protocol::Version) const {
  const auto n = static_cast<uint64_t>(Data.size());
  ByteCount l = 1 + Len(static_cast<uint64_t>(StreamID));
  if (Offset != 0) l += Len(static_cast<uint64_t>(Offset));
  if (DataLenPresent) l += Len(n);
  return l + static_cast<ByteCount>(n);
}

vantle::util::Status StreamFrame::Append(std::vector<uint8_t>& b, protocol::Version v) const {
  if (Data.empty() && !Fin) {
    return vantle::util::Error::New("StreamFrame: attempting to write empty frame without FIN");
  }
  const size_t old = b.size();
  b.resize(old + static_cast<size_t>(Length(v)));
  uint8_t* p = b.data() + old;
  uint8_t type = 0x08;
  if (Fin) type |= 0x01;
  if (DataLenPresent) type |= 0x02;
  if (Offset != 0) type |= 0x04;
  *p++ = type;
  p += quicvarint::Put(p, static_cast<uint64_t>(StreamID));
  if (Offset != 0) p += quicvarint::Put(p, static_cast<uint64_t>(Offset));
  if (DataLenPresent) p += quicvarint::Put(p, static_cast<uint64_t>(Data.size()));
  if (!Data.empty()) std::memcpy(p, Data.data(), Data.size());
  return {};
}

ByteCount StreamFrame::MaxDataLen(ByteCount maxSize, protocol::Version) const {
  ByteCount header = 1 + Len(static_cast<uint64_t>(StreamID));
  if (Offset != 0) header += Len(static_cast<uint64_t>(Offset));
  if (DataLenPresent) header += 1;
  if (header > maxSize) return 0;
  ByteCount n = maxSize - header;
  if (DataLenPresent && n >= 64) n--;
  return n;
}

std::pair<StreamFramePtr, bool> StreamFrame::MaybeSplitOffFrame(ByteCount maxSize, protocol::Version v) {
  if (maxSize >= Length(v)) return {nullptr, false};
  const ByteCount n = MaxDataLen(maxSize, v);
  if (n == 0) return {nullptr, true};

  StreamFramePtr first = GetStreamFrame();
  first->StreamID = StreamID;
  first->Offset = Offset;
  first->DataLenPresent = DataLenPresent;
  first->Fin = false;

  // The new frame takes this frame's buffer (cut to n bytes); this frame takes the
  // pool's buffer for the rest. The pool mark travels with its buffer.
  std::swap(first->Data, Data);
  std::swap(first->fromPool_, fromPool_);
  const size_t restLen = first->Data.size() - static_cast<size_t>(n);
  const uint8_t* rest = first->Data.data() + n;
  if (restLen > Data.capacity()) {
    // Never copy past a buffer's capacity: a remainder larger than the pool buffer
    // gets a buffer of its own, and this record leaves the pool.
    Data = std::vector<uint8_t>(rest, rest + restLen);
    fromPool_ = false;
  } else {
    Data.assign(rest, rest + restLen);
  }
  first->Data.resize(static_cast<size_t>(n));
  Offset += n;
  return {std::move(first), true};
}

vantle::util::Result<size_t> parseStreamFrame(StreamFramePtr& out, std::span<const uint8_t> b, uint64_t type,
                                              protocol::Version) {
  detail::Cursor c(b);
  const bool hasOffset = type & 0x04;
  const bool hasLength = type & 0x02;
  const bool fin = type & 0x01;
  uint64_t id, offset = 0;
  if (!c.Varint(id)) return ErrEOF;
  if (hasOffset && !c.Varint(offset)) return ErrEOF;
  size_t len = c.Remaining();
  if (hasLength) {
    uint64_t l;
    if (!c.Varint(l)) return ErrEOF;
    if (l > c.Remaining()) return ErrEOF;
    len = static_cast<size_t>(l);
  }
  StreamFramePtr f;
  if (len < static_cast<size_t>(protocol::kMinStreamFrameBufferSize)) {
    f = NewStreamFrame();
  } else {
    if (len > kPoolBufferSize) return ErrEOF;
    f = GetStreamFrame();
  }
  std::span<const uint8_t> data;
  c.Take(len, data);
  f->StreamID = static_cast<protocol::StreamID>(id);
  f->Offset = static_cast<ByteCount>(offset);
  f->Fin = fin;
  f->DataLenPresent = hasLength;
  f->Data.assign(data.begin(), data.end());
  if (offset + len > quicvarint::Max) {
    return vantle::util::Error::New("stream data overflows maximum offset");
  }
  out = std::move(f);
  return c.pos;
}

}  // namespace quic::wire
