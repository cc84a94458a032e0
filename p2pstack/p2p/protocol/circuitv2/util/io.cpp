#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"

namespace p2p::circuitv2::util {

namespace vu = vantle::util;

vu::BufferPool& MessageBufferPool() {
  // One class of exactly the message limit: the default pool would hand out 64 KiB
  // buffers for these. Never destroyed, so readers may close during exit.
  static constexpr vu::BufferClass kClasses[] = {{proto::kMaxMessageSize, 256}};
  static vu::BufferPool* pool = new vu::BufferPool(kClasses);
  return *pool;
}

DelimitedReader::DelimitedReader(manet::ReadWriteCloser& r) : buf_(MessageBufferPool().Get(proto::kMaxMessageSize)) {
  reader_.emplace(r, proto::kMaxMessageSize, buf_.Capacity().first(proto::kMaxMessageSize));
}

vu::Status DelimitedReader::ReadMsg(google::protobuf::MessageLite& msg) { return reader_->ReadMsg(msg); }

void DelimitedReader::Close() {
  reader_.reset();
  buf_.Reset();
}

}  // namespace p2p::circuitv2::util
