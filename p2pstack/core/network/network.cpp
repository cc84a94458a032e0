#include "p2pstack/core/network/network.h"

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

}  // namespace p2p::network
