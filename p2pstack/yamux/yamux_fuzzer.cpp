// yamux frames from a peer: the input is what the connection delivers, in reads whose
// size the first byte picks, to a session in the role the second byte picks. Whatever
// it holds, the session must end at the end of the input, every stream it accepted
// must end with an error or EOF after its bytes, and nothing may leak or crash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "p2pstack/multiaddr/net/conn.h"
#include "p2pstack/yamux/session.h"

namespace {

using p2p::manet::IOResult;

// Swallows what the session writes; it is fed, not read.
class SinkConn final : public p2p::manet::NetConn {
 public:
  vantle::util::Status Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    return {};
  }
  IOResult Read(std::span<uint8_t>) override { return {0, p2p::manet::ErrEOF}; }
  IOResult Write(std::span<const uint8_t> d) override {
    std::lock_guard g(mu_);
    if (closed_) return {0, p2p::manet::ErrNetClosing};
    return {d.size(), {}};
  }
  p2p::manet::NetAddr LocalAddr() const override { return {"pipe", "a"}; }
  p2p::manet::NetAddr RemoteAddr() const override { return {"pipe", "b"}; }
  vantle::util::Status SetDeadline(vantle::util::MonoTime) override { return {}; }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime) override { return {}; }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime) override { return {}; }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const bool client = data[1] & 1;
  p2p::yamux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.WriteCoalesceDelay = {};
  cfg.AcceptBacklog = 8;
  cfg.MaxIncomingStreams = 16;
  auto session = p2p::yamux::detail::NewUnreadSession(std::make_shared<SinkConn>(), client, cfg);
  if (!session) abort();
  auto& sess = **session;
  // Everything the input holds, then the streams it opened are used while the session
  // runs (reads past their deadline never wait), then the end of the stream.
  std::size_t waiting = p2p::yamux::detail::FeedForFuzzing(sess, std::span(data + 2, size - 2), piece);
  std::vector<std::shared_ptr<p2p::yamux::Stream>> streams;
  uint8_t buf[512];
  while (waiting-- > 0) {
    auto s = sess.AcceptStream();
    if (!s) break;
    const uint8_t reply[] = {1, 2, 3};
    (void)(*s)->Write(reply);
    (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now());
    (void)(*s)->Read(buf);
    (void)(*s)->SetReadDeadline(p2p::manet::kNoDeadline);
    streams.push_back(std::move(*s));
  }
  (void)p2p::yamux::detail::FeedForFuzzing(sess, {}, piece);
  if (!sess.IsClosed()) abort();
  for (auto& s : streams) {
    for (;;) {
      auto r = s->Read(buf);
      if (r.Err) break;
      if (r.N == 0) abort();  // a read returns bytes or an error
    }
  }
  streams.clear();
  session->reset();
  return 0;
}
