#include "quic/connection/testing.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "util/executor.h"

#include "quic/connection/connection_impl.h"

namespace quic::testing {

namespace {

// The connection keeps its crypto setup private, and test hooks stay out of it. An
// explicit instantiation may name a private member (access is not checked there):
// the instantiation below hands the member pointer to cryptoSetupMember.
struct cryptoSetupTag {
  using type = std::unique_ptr<handshake::CryptoSetup> connection::*;
};
cryptoSetupTag::type cryptoSetupMember(cryptoSetupTag);

template <class Tag, typename Tag::type Member>
struct exposeMember {
  friend typename Tag::type cryptoSetupMember(Tag) { return Member; }
};
template struct exposeMember<cryptoSetupTag, &connection::cryptoStreamHandler_>;

}  // namespace

vantle::util::Result<handshake::ShortHeaderSealer*> OneRTTSealerForTesting(quicConn& conn) {
  auto* c = dynamic_cast<connection*>(&conn);
  if (!c) return vantle::util::Error::New("not a connection of this module");
  auto& cs = c->*cryptoSetupMember(cryptoSetupTag{});
  if (!cs) return handshake::ErrKeysNotYetAvailable;
  return cs->Get1RTTSealer();
}

bool StopSharedExecutor(std::chrono::milliseconds limit) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  auto st = std::make_shared<state>();
  // Shutdown itself has no deadline: it runs on a thread of its own, left behind if it
  // hangs (the caller then reports the hang).
  std::thread([st] {
    vantle::util::DefaultExecutor().Shutdown();
    std::lock_guard l(st->mu);
    st->stopped = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock l(st->mu);
  return st->cv.wait_for(l, limit, [&] { return st->stopped; });
}

}  // namespace quic::testing
