// Test kit of the upgrader tests: nodes with plaintext security, a minimal
// multiplexer that records how its session was closed, a scripted raw listener, and a
// bounded wait for a condition.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "util/chan.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/testing/fake_gater.h"
#include "p2pstack/testing/resource_manager.h"

namespace p2p::upgrader::testkit {

// The default muxer of both ends; negotiation succeeds when the two lists share it.
inline constexpr const char* kTestMux = "/test-mux/1.0.0";

using vantle::util::testutil::Eventually;

// A session that carries no streams: it only knows whether it, or its peer, ended.
class TestSession final : public network::MuxedConn {
 public:
  explicit TestSession(std::shared_ptr<manet::NetConn> c) : conn_(std::move(c)) {}
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return vantle::util::Error::New("no streams");
  }
  void AcceptStreamAsync(const vantle::util::ContextPtr&, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override {
    (void)target.Post([done = std::move(done)] { done(vantle::util::Error::New("no streams")); });
  }
  vantle::util::Status Close() override { return CloseWithError(0); }
  vantle::util::Status CloseWithError(network::ConnErrorCode code) override {
    // Recorded before the connection is closed, so the session already counts as closed when the
    // close takes effect. The connection's own close result is dropped; the caller gets the
    // scripted close_error.
    close_code = static_cast<int64_t>(code);
    (void)conn_->Close();
    return close_error;
  }
  // True after a local close, or once a non-blocking read reports that the peer has ended. The
  // probe would consume a byte that had arrived. A connection that is not a PollableReader can
  // reveal only the local close.
  bool IsClosed() const override {
    if (close_code >= 0) return true;
    auto* pr = dynamic_cast<manet::PollableReader*>(conn_.get());
    uint8_t b;
    return pr && vantle::util::Is(pr->TryRead(std::span<uint8_t>(&b, 1)).Err, manet::ErrEOF);
  }
  vantle::util::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const vantle::util::ContextPtr&) override {
    return vantle::util::Error::New("no streams");
  }
  // -1 means not closed yet; a plain Close stores 0. Atomic, so that a test may look at it while
  // another thread closes.
  std::atomic<int64_t> close_code{-1};
  vantle::util::Error close_error;  // what Close returns

 private:
  std::shared_ptr<manet::NetConn> conn_;
};

class TestMuxer final : public network::Multiplexer {
 public:
  vantle::util::Result<std::shared_ptr<network::MuxedConn>> NewConn(
      std::shared_ptr<manet::NetConn> conn, bool, std::shared_ptr<network::PeerScope>) override {
    auto s = std::make_shared<TestSession>(std::move(conn));
    // Copied once, so changing the muxer's value later affects new sessions only.
    s->close_error = close_error;
    std::lock_guard<std::mutex> lk(mu);
    // The extra reference keeps a session available for inspection after its connection has been
    // dropped.
    sessions.push_back(s);
    return std::shared_ptr<network::MuxedConn>(s);
  }
  std::vector<std::shared_ptr<TestSession>> Sessions() {
    std::lock_guard<std::mutex> lk(mu);
    return sessions;
  }
  vantle::util::Error close_error;

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<TestSession>> sessions;
};

struct Node {
  crypto::KeyPair kp;
  peer::ID id;
  std::shared_ptr<insecure::Transport> plaintext;
};

// The order matters: the ID is derived from the new public key, and the transport gets that ID
// with the matching private key, so the identity it presents is consistent.
inline Node NewNode() {
  Node n;
  n.kp = *crypto::GenerateEd25519Key();
  n.id = *peer::IDFromPublicKey(*n.kp.pub);
  n.plaintext = *insecure::Transport::NewWithIdentity(std::string(insecure::kID), n.id, n.kp.priv);
  return n;
}

// A raw listener that hands out what the test queues (connections or errors); Close
// ends Accept with the closed error.
class ScriptedListener final : public manet::Listener {
 public:
  // Blocks until an item or Close. A queued error comes back as the result of Accept, so a test
  // can script failures between connections.
  vantle::util::Result<std::shared_ptr<manet::Conn>> Accept() override {
    auto next = queue_.Recv();
    if (!next) return manet::ErrNetClosing;
    return std::move(*next);
  }
  void AcceptAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                   AcceptDone done) override {
    queue_.RecvAsync(ctx, target, [done = std::move(done)](auto r) {
      if (!r) {
        // Only the closed queue is translated to the listener's closed error; others, such as a
        // cancelled context, pass through as they are.
        done(vantle::util::Is(r.error(), vantle::util::ErrClosed) ? manet::ErrNetClosing : r.error());
      } else {
        done(std::move(*r));
      }
    });
  }
  manet::NetAddr Addr() const override { return {"pipe", "listener"}; }
  vantle::util::Status Close() override {
    // A second Close finds the queue already closed and reports that.
    if (!queue_.Close()) return manet::ErrNetClosing;
    return {};
  }
  multiaddr::Multiaddr Multiaddr() const override { return *multiaddr::Multiaddr::FromString("/memory/0"); }

  void Push(vantle::util::Result<std::shared_ptr<manet::Conn>> item) { (void)queue_.Send(std::move(item)); }
  // Queues one end of a new pipe and returns the other.
  std::shared_ptr<manet::Conn> PushPipe() {
    auto p = manet::Pipe();
    EXPECT_TRUE(p);
    Push(p->first);
    return p->second;
  }

 private:
  // Up to 64 items can wait, so a test can queue them before anything accepts.
  vantle::util::Chan<vantle::util::Result<std::shared_ptr<manet::Conn>>> queue_{64};
};

}  // namespace p2p::upgrader::testkit
