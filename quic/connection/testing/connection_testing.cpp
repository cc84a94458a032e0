#include "quic/connection/testing/connection_testing.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "util/executor.h"

#include "quic/connection/connection_impl.h"

namespace quic::testing {

// The connection's friend: reads what the connection keeps private, from this
// test-only library, so the production library carries no test hook.
struct connectionAccess {
  static std::unique_ptr<handshake::CryptoSetup>& cryptoSetup(connection& c) { return c.cryptoStreamHandler_; }
};

vantle::util::Result<handshake::ShortHeaderSealer*> OneRTTSealerForTesting(quicConn& conn) {
  auto* c = dynamic_cast<connection*>(&conn);
  if (!c) return vantle::util::Error::New("not a connection of this module");
  auto& cs = connectionAccess::cryptoSetup(*c);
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
