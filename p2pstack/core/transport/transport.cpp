#include "p2pstack/core/transport/transport.h"

#include <fmt/format.h>

#include "util/blocking_pool.h"

namespace p2p::transport {

using vantle::util::Error;
using vantle::util::JobTarget;
using vantle::util::Result;

const Error& ErrListenerClosed = Error::Sentinel("listener closed");

namespace {

// Runs `wait` on the default blocking pool and posts `done(result)` to `target`; a
// refused job reports the pool's error through `target` too.
template <class T>
void CompleteOnPool(JobTarget& target, std::function<Result<T>()> wait,
                    std::function<void(Result<T>)> done) {
  auto shared_done = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
  auto st = vantle::util::DefaultBlockingPool().Submit(
      [&target, wait = std::move(wait), shared_done]() {
        auto r = std::make_shared<Result<T>>(wait());
        target.Post([shared_done, r]() { (*shared_done)(std::move(*r)); });
      });
  if (!st.ok()) {
    Error err = st.error();
    target.Post([shared_done, err]() { (*shared_done)(err); });
  }
}

}  // namespace

void CapableConn::AcceptStreamAsync(JobTarget& target, AcceptStreamDone done) {
  CompleteOnPool<std::shared_ptr<network::MuxedStream>>(
      target, [this] { return AcceptStream(); }, std::move(done));
}

void Listener::AcceptAsync(JobTarget& target, AcceptDone done) {
  CompleteOnPool<std::shared_ptr<CapableConn>>(target, [this] { return Accept(); }, std::move(done));
}

std::string String(DialUpdateKind k) {
  switch (k) {
    case DialUpdateKind::DialFailed: return "DialFailed";
    case DialUpdateKind::DialSuccessful: return "DialSuccessful";
    case DialUpdateKind::UpdateKindHandshakeProgressed: return "UpdateKindHandshakeProgressed";
  }
  return fmt::format("DialUpdateKind<Unknown-{}>", static_cast<intptr_t>(k));
}

void OfferDialUpdate(DialUpdateQueue* q, DialUpdate u) {
  if (q) (void)q->TrySend(std::move(u));
}

int ListenOrder(const Transport& t) {
  auto* o = dynamic_cast<const ListenOrderer*>(&t);
  return o ? o->ListenOrder() : 0;
}

}  // namespace p2p::transport
