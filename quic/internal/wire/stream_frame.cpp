#include "quic/internal/wire/stream_frame.h"

#include <cstring>
#include <mutex>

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

class SharedPool {
 public:
  StreamFrame* Get() {
    std::lock_guard<std::mutex> lk(mu_);
    if (free_.empty()) return nullptr;
    StreamFrame* f = free_.back();
    free_.pop_back();
    return f;
  }
  void Put(StreamFrame* f) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (free_.size() < kMaxIdleRecords) {
        free_.push_back(f);
        return;
      }
    }
    delete f;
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
  ~ThreadCache() {
    tCacheGone = true;
    for (StreamFrame* f : free) Shared().Put(f);
  }
  std::vector<StreamFrame*> free;
};

// Null once this thread's cache is gone.
ThreadCache* Cache() {
  if (tCacheGone) return nullptr;
  thread_local ThreadCache c;
  return &c;
}

StreamFrame* TakeRecord() {
  ThreadCache* c = Cache();
  if (c && !c->free.empty()) {
    StreamFrame* f = c->free.back();
    c->free.pop_back();
    return f;
  }
  if (StreamFrame* f = Shared().Get()) return f;
  auto* f = new StreamFrame();
  f->Data.reserve(kPoolBufferSize);
  return f;
}

void ReturnRecord(StreamFrame* f) {
  ThreadCache* c = Cache();
  if (c && c->free.size() < kThreadCacheSize) {
    if (c->free.capacity() == 0) c->free.reserve(kThreadCacheSize);
    c->free.push_back(f);
    return;
  }
  Shared().Put(f);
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
