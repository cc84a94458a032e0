// Test helpers for the server and the Transport: a connection double that the
// server's and the dialer's constructors can be swapped for (it records what it is
// given and lets the test decide when it is ready or ends), a raw UDP peer, and a
// tracer that records drops.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/chan.h"
#include "util/testing/test_deadline.h"
#include "quic/connection/connection.h"
#include "quic/logging/connection_tracer.h"
#include "quic/sys/addr.h"
#include "quic/sys/send_conn.h"

namespace quic::testing {

using namespace std::chrono_literals;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

// Turns a relative wait into an absolute deadline. The waits built on it keep one end time, so a
// spurious wakeup or an unrelated event does not restart the clock.
inline vantle::util::MonoTime In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The code under test calls the overrides, which record under mu_ and then notify cv_; the test
// blocks in the Wait methods on the same pair. Nothing advances by itself: the handshake contexts
// end only through CompleteHandshake or MakeEarlyReady, and the run callback fires only through
// End.
class fakeConn final : public quicConn {
 public:
  // What the constructor was given.
  ContextPtr ctx;
  // End calls this if it is set. A server-side fake gets the function handed to the constructor, a
  // client-side one the function of a context derived from the dial's.
  vantle::util::CancelFunc cancel;
  std::shared_ptr<sendConn> conn;
  protocol::ConnectionID origDestConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  protocol::ConnectionID clientDestConnID, destConnID, srcConnID;
  bool addrValidated = false;
  protocol::Version version;
  std::shared_ptr<const Config> config;

  fakeConn() {
    // Both contexts start without a parent, so cancelling ctx or calling End leaves them pending.
    // Only the two stored cancel functions complete them.
    std::tie(handshake_, handshakeDone_) = vantle::util::WithCancel(nullptr);
    std::tie(early_, earlyDone_) = vantle::util::WithCancel(nullptr);
  }

  // ---- the test's controls ----
  void CompleteHandshake() {
    // Early readiness is signalled first, so whoever sees the handshake complete also finds the
    // early context done.
    earlyDone_();
    handshakeDone_();
  }
  void MakeEarlyReady() { earlyDone_(); }
  // Waits until n packets arrived; their bytes.
  std::vector<std::vector<uint8_t>> WaitPackets(size_t n, std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate form checks before sleeping, so packets that came before the call count too.
    // On timeout the result simply holds fewer than n, and it can hold more, so a test should
    // check the size before indexing.
    cv_.wait_until(lk, In(d), [&] { return packets_.size() >= n; });
    return packets_;
  }
  // The transport error it was closed with, once closed (waits up to d).
  std::optional<qerr::TransportErrorCode> WaitClosedWith(std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    std::unique_lock<std::mutex> lk(mu_);
    // An empty optional after the wait means that no close arrived in time.
    cv_.wait_until(lk, In(d), [&] { return closedWith_.has_value(); });
    return closedWith_;
  }
  Error WaitDestroyed(std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    std::unique_lock<std::mutex> lk(mu_);
    // Relies on destroy storing an error that tests true even when it was given an empty one. An
    // empty Error returned from here therefore means timeout.
    cv_.wait_until(lk, In(d), [&] { return static_cast<bool>(destroyedWith_); });
    return destroyedWith_;
  }
  // Whether run was called (waits up to d).
  bool WaitRunning(std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    std::unique_lock<std::mutex> lk(mu_);
    // Returns the predicate's final value, so it is true if run was called at any time before the
    // deadline, even before this wait began.
    return cv_.wait_until(lk, In(d), [&] { return running_; });
  }
  // Ends the connection with err (its run callback gets it).
  void End(Error err) {
    std::function<void(Error)> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Taking the callback out under the lock makes it fire at most once: a second End finds it
      // empty. It is then called with the lock released, so it may call back into this object, for
      // example into destroy, without deadlocking on mu_.
      done = std::move(onDone_);
      onDone_ = nullptr;
    }
    // The context is cancelled before the callback runs, so code reached from the callback already
    // sees the connection's context cancelled. If run was never called there is no callback and
    // only the cancel takes effect.
    if (cancel) cancel(err);
    if (done) done(err);
  }

  // ---- packetHandler ----
  void closeWithTransportError(qerr::TransportErrorCode code) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The first code wins; later closes leave it unchanged, so a test sees what originally ended
      // the connection.
      if (!closedWith_) closedWith_ = code;
    }
    cv_.notify_all();
  }
  void destroy(Error err) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Keeps the first error and replaces an empty one with a placeholder, because WaitDestroyed
      // tells destroyed from not destroyed by whether the stored error is set.
      if (!destroyedWith_) destroyedWith_ = err ? err : Error::New("destroyed");
    }
    cv_.notify_all();
    // The hook runs on the caller's thread, outside the lock, on every call and not just the
    // first. It gets err as passed, possibly empty, and not the placeholder.
    if (onDestroy) onDestroy(err);
  }
  void handlePacket(receivedPacket p) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Copies the bytes, so the record does not depend on the packet's buffer once this call
      // returns.
      packets_.emplace_back(p.data.begin(), p.data.end());
    }
    cv_.notify_all();
  }
  // Read without the lock, so set it before anything can destroy the connection.
  std::function<void(Error)> onDestroy;

  // ---- quicConn ----
  ContextPtr earlyConnReady() const override { return early_; }
  // Stores the callback and returns at once; the connection counts as running until the test calls
  // End.
  void run(std::function<void(Error)> onDone) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      onDone_ = std::move(onDone);
      running_ = true;
    }
    cv_.notify_all();
  }
  ContextPtr HandshakeComplete() const override { return handshake_; }
  Result<std::shared_ptr<Connection>> NextConnection(const ContextPtr&) override { return unsupported(); }

  // ---- Connection (unused by the server and the dialer) ----
  Result<std::shared_ptr<Stream>> AcceptStream(const ContextPtr&) override { return unsupported(); }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const ContextPtr&) override { return unsupported(); }
  Result<std::shared_ptr<Stream>> TryAcceptStream() override { return unsupported(); }
  // Posts the job immediately instead of keeping it, since TryAcceptStream has its answer, a
  // refusal, at any time.
  void NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) override { target.Post(std::move(job)); }
  Status CloseWithError(qerr::ApplicationErrorCode, const std::string&) override { return {}; }
  quic::ConnectionState ConnectionState() override { return {}; }
  ContextPtr Context() const override { return ctx; }
  // Without a sendConn the result is a zeroed address, so a fakeConn made directly by a test can
  // still be asked.
  sockaddr_storage LocalAddr() const override { return conn ? conn->LocalAddr() : sockaddr_storage{}; }
  Result<std::shared_ptr<Stream>> OpenStream() override { return unsupported(); }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const ContextPtr&) override { return unsupported(); }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override { return unsupported(); }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const ContextPtr&) override { return unsupported(); }
  Result<std::vector<uint8_t>> ReceiveDatagram(const ContextPtr&) override { return unsupported(); }
  sockaddr_storage RemoteAddr() const override { return conn ? conn->RemoteAddr() : sockaddr_storage{}; }
  Status SendDatagram(std::span<const uint8_t>) override { return unsupported(); }
  Status TrySendDatagram(std::span<const uint8_t>) override { return unsupported(); }
  Result<vantle::util::Buffer> TryReceiveDatagram() override { return unsupported(); }
  void NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) override {
    if (job) target.Post(std::move(job));  // the refusal is there at once
  }

 private:
  static Error unsupported() { return Error::New("fake connection"); }
  // Guards the records below up to running_. The public fields above are not covered: the
  // constructors fill them before the connection is shared.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
  std::optional<qerr::TransportErrorCode> closedWith_;
  Error destroyedWith_;
  std::function<void(Error)> onDone_;
  bool running_ = false;
  ContextPtr handshake_, early_;
  vantle::util::CancelFunc handshakeDone_, earlyDone_;
};

// Swaps the process's connection constructors for ones that make fakeConns, for the
// life of the object, and collects what they made.
class fakeConstructors {
 public:
  // Called on each new client connection (e.g. to complete its handshake at once).
  std::function<void(const std::shared_ptr<fakeConn>&)> onClient;

  // Saves the current constructors before replacing them. The replacements capture this object, so
  // it must outlive every accept or dial that could call them, and nested instances must be
  // destroyed in reverse order for the right functions to come back.
  fakeConstructors() : oldServer_(newConnection), oldClient_(newClientConnection) {
    newConnection = [this](ContextPtr ctx, vantle::util::CancelFunc cancel, std::shared_ptr<sendConn> sc,
                           std::shared_ptr<connRunner>, protocol::ConnectionID origDest,
                           std::optional<protocol::ConnectionID> retrySrc, protocol::ConnectionID clientDest,
                           protocol::ConnectionID dest, protocol::ConnectionID src,
                           std::shared_ptr<protocol::ConnectionIDGenerator>, std::shared_ptr<statelessResetter>,
                           std::shared_ptr<const Config> config, std::shared_ptr<const handshake::TLSConfig>,
                           std::shared_ptr<handshake::TokenGenerator>, bool validated,
                           std::shared_ptr<logging::ConnectionTracer>, utils::Logger,
                           protocol::Version v) -> std::shared_ptr<quicConn> {
      // The parameters left unnamed, such as the runner and the token generator, are dropped, so
      // the fake never calls them. Each field is filled before add publishes the connection under
      // the mutex, so a test woken in WaitServer sees them complete.
      auto c = std::make_shared<fakeConn>();
      c->ctx = std::move(ctx);
      c->cancel = std::move(cancel);
      c->conn = std::move(sc);
      c->origDestConnID = origDest;
      c->retrySrcConnID = retrySrc;
      c->clientDestConnID = clientDest;
      c->destConnID = dest;
      c->srcConnID = src;
      c->addrValidated = validated;
      c->version = v;
      c->config = std::move(config);
      add(c, servers_);
      return c;
    };
    newClientConnection = [this](ContextPtr ctx, std::shared_ptr<sendConn> sc, std::shared_ptr<connRunner>,
                                 protocol::ConnectionID dest, protocol::ConnectionID src,
                                 std::shared_ptr<protocol::ConnectionIDGenerator>, std::shared_ptr<statelessResetter>,
                                 std::shared_ptr<const Config> config, std::shared_ptr<const handshake::TLSConfig>,
                                 protocol::PacketNumber, bool, bool, std::shared_ptr<logging::ConnectionTracer>,
                                 utils::Logger, protocol::Version v) -> std::shared_ptr<quicConn> {
      auto c = std::make_shared<fakeConn>();
      // This constructor is handed no cancel function, so the fake derives its own context:
      // cancelling the dial's context ends it, and End can cancel it without touching the dial's.
      std::tie(c->ctx, c->cancel) = vantle::util::WithCancel(ctx);
      c->conn = std::move(sc);
      c->destConnID = dest;
      c->srcConnID = src;
      c->version = v;
      c->config = std::move(config);
      add(c, clients_);
      // Runs after add and outside the lock, so the callback may use WaitClient or Servers. A test
      // thread woken by add can therefore hold the connection before this callback has finished.
      if (onClient) onClient(c);
      return c;
    };
  }
  ~fakeConstructors() {
    newConnection = oldServer_;
    newClientConnection = oldClient_;
  }

  // Waits until n server-side connections were made; the n-th (from 1).
  std::shared_ptr<fakeConn> WaitServer(size_t n, std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) { return wait(n, servers_, d); }
  std::shared_ptr<fakeConn> WaitClient(size_t n, std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) { return wait(n, clients_, d); }
  // Forgets the connections made so far.
  void Reset() {
    // Drops only the references held here; a connection still owned elsewhere lives on. Numbering
    // restarts, so the next server connection is again WaitServer(1).
    std::lock_guard<std::mutex> lk(mu_);
    servers_.clear();
    clients_.clear();
  }
  size_t Servers() {
    std::lock_guard<std::mutex> lk(mu_);
    return servers_.size();
  }

 private:
  void add(const std::shared_ptr<fakeConn>& c, std::vector<std::shared_ptr<fakeConn>>& to) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      to.push_back(c);
    }
    cv_.notify_all();
  }
  std::shared_ptr<fakeConn> wait(size_t n, std::vector<std::shared_ptr<fakeConn>>& from, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, In(d), [&] { return from.size() >= n; });
    // Counts from 1, so n must be at least 1: with two connections made, n = 2 returns from[1],
    // while n = 3 waits until the deadline and returns null. The lock is still held here, so the
    // vector cannot change between check and read.
    return from.size() >= n ? from[n - 1] : nullptr;
  }

  newConnectionFunc oldServer_;
  newClientConnectionFunc oldClient_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<fakeConn>> servers_, clients_;
};

// A plain UDP socket on 127.0.0.1 (or another loopback address) for hand-built datagrams.
class udpPeer {
 public:
  explicit udpPeer(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = parseAddr(std::string(ip) + ":0");
    EXPECT_TRUE(a.ok());
    // Binding to port 0 lets the kernel pick a free port, so several peers can coexist.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&*a), addrLen(*a)), 0);
    // The chosen port is known only after the bind, so the address is read back from the socket
    // for Addr to return.
    socklen_t l = sizeof(addr_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &l);
  }
  ~udpPeer() { ::close(fd_); }
  const sockaddr_storage& Addr() const { return addr_; }
  void Send(std::span<const uint8_t> b, const sockaddr_storage& to) {
    // A failed assertion returns from Send only; the calling test carries on, marked as failed.
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), addrLen(to)),
              static_cast<ssize_t>(b.size()));
  }
  // The next datagram, or nullopt after d.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    pollfd p{fd_, POLLIN, 0};
    // Zero (timeout) and a negative result (error) both end as nullopt.
    if (::poll(&p, 1, static_cast<int>(d.count())) != 1) return std::nullopt;
    // A datagram longer than 2048 bytes is cut to that size by recv. An empty datagram gives an
    // empty vector, which differs from nullopt.
    std::vector<uint8_t> b(2048);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  sockaddr_storage addr_{};
};

struct dropEvent {
  sockaddr_storage addr{};
  logging::PacketType type{};
  protocol::ByteCount size = 0;
  logging::PacketDropReason reason{};
};

// A transport tracer whose drops can be awaited.
class dropRecorder {
 public:
  dropRecorder() : tracer(std::make_shared<logging::Tracer>()) {
    // The hook captures this object, so the recorder must outlive every user of the tracer.
    // TrySend's result is ignored: a drop the queue does not take is missing from the record, and
    // the reporting thread is not told.
    tracer->DroppedPacket = [this](const sockaddr_storage& a, logging::PacketType t, protocol::ByteCount n,
                                   logging::PacketDropReason r) { (void)drops_.TrySend(dropEvent{a, t, n, r}); };
  }
  // The next drop, or nullopt after d.
  std::optional<dropEvent> Next(std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    auto r = drops_.Recv(In(d));
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  // Skips drops until one with this reason (and size, when given) arrives.
  std::optional<dropEvent> WaitFor(logging::PacketDropReason reason, protocol::ByteCount size = -1,
                                   std::chrono::milliseconds d = vantle::util::testutil::kSoonAfter) {
    // One deadline covers the whole search, so a stream of unrelated drops cannot prolong it.
    const auto deadline = In(d);
    for (;;) {
      auto r = drops_.Recv(deadline);
      if (!r.ok()) return std::nullopt;
      // A negative size matches any size, while 0 matches only a size of 0. Drops that do not
      // match are consumed: if A arrives before B, waiting for B discards A, and a later wait for
      // A sees only new ones. Wait in order of arrival.
      if (r->reason == reason && (size < 0 || r->size == size)) return *r;
    }
  }
  std::shared_ptr<logging::Tracer> tracer;

 private:
  vantle::util::Chan<dropEvent> drops_{4096};
};

}  // namespace quic::testing
