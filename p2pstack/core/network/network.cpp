#include "p2pstack/core/network/network.h"

#include "util/completion.h"

namespace p2p::network {

vantle::util::Status RunStreamHandler(vantle::util::BlockingPool& pool, StreamHandler handler,
                                      std::shared_ptr<Stream> stream) {
  // The job owns the stream only once it runs; a refused job is destroyed by Submit,
  // so keep our own reference to reset it.
  std::shared_ptr<Stream> keep = stream;
  auto st = pool.Submit([handler = std::move(handler), stream = std::move(stream)]() mutable {
    handler(std::move(stream));
  });
  if (!st.ok()) (void)keep->ResetWithError(kStreamResourceLimitExceeded);
  return st;
}

const vantle::util::Error& ErrNoReadiness = vantle::util::Error::Sentinel("stream cannot be read on readiness");

IOResult MuxedStream::TryRead(std::span<uint8_t>) { return {0, ErrNoReadiness}; }
void MuxedStream::NotifyReadable(vantle::util::JobTarget&, vantle::util::Job) {}
IOResult MuxedStream::TryWrite(std::span<const uint8_t>) { return {0, ErrNoReadiness}; }

void MuxedConn::AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                                  AcceptStreamDone done) {
  vantle::util::CompleteFromPool<std::shared_ptr<MuxedStream>>(
      vantle::util::DefaultBlockingPool(), ctx, target, [this] { return AcceptStream(); }, std::move(done),
      [](std::shared_ptr<MuxedStream>& s) { (void)s->Reset(); });
}

}  // namespace p2p::network
