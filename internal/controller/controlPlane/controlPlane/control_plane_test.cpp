// The control plane over a real SQLite file, a real configuration, the real in-process
// stack, and a stand-in node whose streams are in-memory pipes that read on readiness.
#include "internal/controller/controlPlane/controlPlane/control_plane.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/frames.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/controller/report/report.h"
#include "internal/database/control_plane.h"
#include "internal/database/conn.h"
#include "internal/database/controller_tables.h"
#include "internal/database/dataplane_tables.h"
#include "internal/database/tables.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "model/controller_flags.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/network/web/http_client.h"
#include "internal/overlay/switch_worker_testing.h"
#include "internal/p2pguard/p2pguard.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/testing/fake_conn.h"
#include "platform/port_probe.h"
#include "platform/testing/http_server.h"
#include "platform/testing/temp_root.h"
#include "internal/system/hub/testing/recording_hub.h"
#include "util/testing/test_deadline.h"

namespace vantle::controlplane {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace net = p2p::network;

// ---- an in-memory stream pair that reads on readiness ----

struct PipeSide {
  // Bytes the other end has written and this end has not read yet: the peer's Write and TryWrite
  // append, take() removes from the front.
  std::deque<uint8_t> in;
  bool eof = false;    // the other side closed its write side
  bool reset = false;  // either side reset
  // A single pending readiness registration, set by NotifyReadable and cleared by wake(). The
  // pointer does not own the target, so the target has to outlive the registration.
  util::JobTarget* target = nullptr;
  util::Job job;
  // Only recorded for PeerWriteDeadline; no write on this pipe ever fails because of it.
  util::MonoTime writeDeadline{};
};

// Owned jointly by both ends, so either may be destroyed first. The one mutex covers both sides,
// which lets an end change its peer's side and wake it in one step.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  PipeSide side[2];
  // SIZE_MAX means no limit. With 0, TryWrite takes nothing and reports no error, as a full stream
  // would. Write ignores the cap.
  std::size_t tryCap = SIZE_MAX;             // what one TryWrite takes at most
  // One list for both ends, in the order the bytes were taken. Plain Write calls leave no entry,
  // so the list tells the two ways of writing apart.
  std::vector<std::thread::id> tryWriters;  // the thread of each TryWrite that took bytes
};

// One end of the pipe. An end reads from side[me_].in and writes into side[1 - me_].in, so with
// indexes 0 and 1 the same code serves both directions.
class PipeStream final : public net::Stream {
 public:
  PipeStream(std::shared_ptr<PipeState> st, int side, std::shared_ptr<net::Conn> conn)
      : st_(std::move(st)), me_(side), conn_(std::move(conn)) {}

  // Both ends report the same connection, so a handler given one end sees the remote peer that the
  // connection was made with.
  static std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> Pair(std::shared_ptr<net::Conn> conn) {
    auto st = std::make_shared<PipeState>();
    return {std::make_shared<PipeStream>(st, 0, conn), std::make_shared<PipeStream>(st, 1, conn)};
  }

  // A stream without readiness reading (read by a thread).
  void NoReadiness() { readiness_ = false; }
  // Close waits for this to be released (a teardown that hangs).
  void HangClose(std::shared_ptr<std::atomic<bool>> release) { hang_ = std::move(release); }
  // Reset marks both sides, so this is true whichever end did the reset. It does not wait; the
  // caller must know that the reset has already had its chance to happen.
  bool WasReset() {
    std::lock_guard lk(st_->mu);
    return st_->side[me_].reset;
  }
  // Either end: TryWrite takes at most `cap` bytes from now on.
  void CapTryWrites(std::size_t cap) {
    std::lock_guard lk(st_->mu);
    st_->tryCap = cap;
  }
  std::vector<std::thread::id> TryWriters() {
    std::lock_guard lk(st_->mu);
    return st_->tryWriters;
  }

  // Ends only the write direction: the peer can still read what was sent before, and this end can
  // still read its own input.
  util::Status Close() override {
    // The wait polls without holding the mutex, so a hanging Close blocks its own caller and
    // leaves the other end usable.
    if (hang_) {
      while (!hang_->load()) std::this_thread::sleep_for(1ms);
    }
    closeWrite();
    return {};
  }
  util::Status CloseRead() override { return {}; }
  util::Status CloseWrite() override {
    closeWrite();
    return {};
  }
  util::Status Reset() override { return ResetWithError(0); }
  util::Status ResetWithError(net::StreamErrorCode) override {
    // Both sides are marked and woken, so a blocked Read or a registered job at either end learns
    // of the reset. Bytes still queued are lost, because take() looks at the reset first.
    std::lock_guard lk(st_->mu);
    st_->side[0].reset = st_->side[1].reset = true;
    wake(0);
    wake(1);
    return {};
  }
  util::Status SetDeadline(util::MonoTime t) override {
    // Moves the read deadline only, so PeerWriteDeadline shows nothing but explicit
    // SetWriteDeadline calls.
    readDeadline_ = t;
    return {};
  }
  util::Status SetReadDeadline(util::MonoTime t) override {
    readDeadline_ = t;
    return {};
  }
  util::Status SetWriteDeadline(util::MonoTime t) override {
    std::lock_guard lk(st_->mu);
    st_->side[me_].writeDeadline = t;
    return {};
  }
  // The write deadline the other end last set.
  util::MonoTime PeerWriteDeadline() {
    std::lock_guard lk(st_->mu);
    return st_->side[1 - me_].writeDeadline;
  }

  p2p::manet::IOResult Read(std::span<uint8_t> buf) override {
    // Blocks until there is data, an end, a reset or the deadline. It may return fewer bytes than
    // asked for, which is why ReadFull loops.
    std::unique_lock lk(st_->mu);
    auto& s = st_->side[me_];
    // With no deadline set, the test's own limit applies, so a frame that never comes fails the
    // test instead of hanging it. The value is fixed here: a later SetReadDeadline does not move a
    // wait already in progress.
    const auto deadline = readDeadline_ == util::MonoTime{} ? util::testutil::Soon() : readDeadline_;
    if (!st_->cv.wait_until(lk, deadline, [&] { return !s.in.empty() || s.eof || s.reset; })) {
      return {0, util::Error::New("read timeout")};
    }
    return take(s, buf);
  }
  p2p::manet::IOResult Write(std::span<const uint8_t> data) override {
    // Takes all the data at once whatever tryCap says, so a frame that TryWrite took only in part
    // can be completed through this call.
    std::lock_guard lk(st_->mu);
    auto& peer = st_->side[1 - me_];
    if (peer.reset || st_->side[me_].reset) return {0, net::ErrStreamReset};
    peer.in.insert(peer.in.end(), data.begin(), data.end());
    wake(1 - me_);
    return {data.size(), {}};
  }
  bool ReadsOnReadiness() const override { return readiness_; }
  p2p::manet::IOResult TryWrite(std::span<const uint8_t> data) override {
    std::lock_guard lk(st_->mu);
    auto& peer = st_->side[1 - me_];
    if (peer.reset || st_->side[me_].reset) return {0, net::ErrStreamReset};
    // With a cap of 7 and a 62-byte frame, the first 7 bytes go in and the caller has to keep the
    // other 55.
    const std::size_t n = std::min(data.size(), st_->tryCap);
    // Zero without an error means "not now" and comes before the thread is recorded, so the list
    // holds only calls that moved bytes.
    if (n == 0) return {0, {}};
    peer.in.insert(peer.in.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    st_->tryWriters.push_back(std::this_thread::get_id());
    wake(1 - me_);
    return {n, {}};
  }
  p2p::manet::IOResult TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lk(st_->mu);
    auto& s = st_->side[me_];
    // Zero without an error means nothing has arrived yet. An end or a reset goes on to take(),
    // which gives it as an error, so a caller can tell waiting from finished.
    if (s.in.empty() && !s.eof && !s.reset) return {0, {}};
    return take(s, buf);
  }
  void NotifyReadable(util::JobTarget& target, util::Job job) override {
    // The check and the registration happen under the same lock that writers hold, so bytes
    // arriving between the two cannot be missed.
    std::lock_guard lk(st_->mu);
    auto& s = st_->side[me_];
    if (!s.in.empty() || s.eof || s.reset) {
      // Posted with the mutex held: a target that ran the job on the spot would deadlock as soon
      // as the job read from this pipe.
      target.Post(std::move(job));
      return;
    }
    // There is one slot, so a second registration before the wake replaces the first. After a wake
    // the reader has to register again.
    s.target = &target;
    s.job = std::move(job);
  }

  std::shared_ptr<net::Conn> Conn() const override { return conn_; }
  std::string ID() const override { return "pipe"; }
  net::ProtocolID Protocol() const override { return "/controlplane/v1"; }
  std::shared_ptr<net::StreamScope> Scope() const override { return nullptr; }
  util::Status SetProtocol(const net::ProtocolID&) override { return {}; }
  net::Stats Stat() const override { return {}; }

 private:
  // Needs the mutex held, and something to report: data, an end or a reset. The order of the
  // checks is the rule: a reset beats queued bytes, and queued bytes beat the end, so data sent
  // before a close is still delivered.
  p2p::manet::IOResult take(PipeSide& s, std::span<uint8_t> buf) {
    if (s.reset) return {0, net::ErrStreamReset};
    // Callers come here only when a side has data, an end or a reset, so an empty queue that was
    // not reset can only mean the end.
    if (s.in.empty()) return {0, p2p::manet::ErrEOF};
    const std::size_t n = std::min(buf.size(), s.in.size());
    std::copy_n(s.in.begin(), n, buf.begin());
    s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, {}};
  }
  void wake(int side) {  // mu held
    auto& s = st_->side[side];
    // Posting and then clearing the target makes a registration good for one job, even when
    // several writes follow before the reader registers again.
    if (s.target) {
      s.target->Post(std::move(s.job));
      s.target = nullptr;
    }
    // Readers of both ends wait on the same condition variable, so waking just one thread could
    // pick the wrong end.
    st_->cv.notify_all();
  }
  void closeWrite() {
    std::lock_guard lk(st_->mu);
    // The end is marked on the peer's side, since that is where the peer's reads look for it.
    st_->side[1 - me_].eof = true;
    wake(1 - me_);
  }

  std::shared_ptr<PipeState> st_;
  const int me_;
  std::shared_ptr<net::Conn> conn_;
  // Null unless HangClose was called. Shared with the test, so a Close still hanging after the
  // test can go on reading the flag.
  std::shared_ptr<std::atomic<bool>> hang_;
  util::MonoTime readDeadline_{};
  bool readiness_ = true;
};

// ---- a stand-in node ----

std::shared_ptr<p2p::testing::FakeConn> connTo(const p2p::peer::ID& peer, bool relayed) {
  p2p::testing::FakeConnParams params;
  params.remote_peer = peer;
  // The two kinds of connection differ only in the address: the p2p-circuit component at the end
  // marks one that goes through a relay.
  params.remote_addr = *p2p::multiaddr::Multiaddr::FromString(
      relayed ? "/ip4/192.0.2.9/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit"
              : "/ip4/192.0.2.1/udp/4001/quic-v1");
  return p2p::testing::FakeConn::New(params);
}

// Stands for a network holding exactly one connection, to the controller. Streams the plane opens
// are kept by their remote end for the test to read; streams to the plane go through the packet
// handler it passed when the node was made.
class FakeNode final : public PlaneNode {
 public:
  FakeNode(p2p::peer::ID controller, net::StreamHandler packet, bool relayed)
      : controller_(std::move(controller)), packet_(std::move(packet)), conn_(connTo(controller_, relayed)),
        relayed_(relayed) {}

  std::vector<std::shared_ptr<net::Conn>> ConnsToPeer(const p2p::peer::ID& p) override {
    if (p != controller_) return {};
    return {conn_};
  }
  util::Result<std::shared_ptr<net::Stream>> NewStream(const util::ContextPtr&, const p2p::peer::ID& p,
                                                       bool allowLimited) override {
    // A relayed connection counts as limited: without allowLimited no stream comes out of it. A
    // plane with relay transport switched off meets this when the relayed path is the only one.
    if (p != controller_ || (relayed_ && !allowLimited)) return util::Error(net::ErrNoUsableConn);
    auto [local, remote] = PipeStream::Pair(conn_);
    std::lock_guard lk(mu_);
    // The plane gets the local end and the test the remote one, so what the plane writes is what
    // Opened(i) reads.
    opened_.push_back(remote);
    cv_.notify_all();
    return std::shared_ptr<net::Stream>(local);
  }
  // Returns at once unless HangTeardown was called; then it blocks until the test releases it, as
  // Close does.
  void CloseConns() override { hang(); }
  util::Status Close() override {
    hang();
    return {};
  }
  void ClosePeer(const p2p::peer::ID&) override {}
  // The controller never answers pings here: the link check keeps out of these tests.
  util::Duration Ping(const util::ContextPtr&, const p2p::peer::ID&) override { return {}; }
  util::Duration LatencyEWMA(const p2p::peer::ID&) override { return {}; }
  void Notify(std::shared_ptr<net::Notifiee>) override {}
  void StopNotify(const std::shared_ptr<net::Notifiee>&) override {}

  // The remote end of the i-th stream the plane opened, once it is there.
  std::shared_ptr<PipeStream> Opened(std::size_t i) {
    std::unique_lock lk(mu_);
    // Gives null when the stream does not appear in time, so callers check the pointer before they
    // use it.
    if (!cv_.wait_until(lk, util::testutil::Soon(), [&] { return opened_.size() > i; })) return nullptr;
    return opened_[i];
  }
  std::size_t OpenedCount() {
    // Counts what is there now without waiting, so it proves that no stream was opened only after
    // some other sign that the plane has tried.
    std::lock_guard lk(mu_);
    return opened_.size();
  }
  // A stream opened to the plane by `from`; returns the remote end. A stream without
  // readiness reading is handed over on a thread of its own, as the network would.
  std::shared_ptr<PipeStream> Deliver(const p2p::peer::ID& from, bool readiness = true) {
    // The controller's streams share the node's connection, relayed or not. Any other sender gets
    // a fresh direct connection carrying its own peer ID, which is what the plane can tell it by.
    auto [local, remote] = PipeStream::Pair(from == controller_ ? std::shared_ptr<net::Conn>(conn_) : connTo(from, false));
    if (readiness) {
      // Runs on the calling thread, so a refusal by the handler is already visible in WasReset
      // when Deliver returns.
      packet_(local);
    } else {
      // Has to come before the thread starts, because the flag is read without a lock.
      local->NoReadiness();
      // The thread holds its own copies of the handler and the stream, so it does not touch the
      // node's members while it runs.
      handlers_.emplace_back([h = packet_, local = local] { h(local); });
    }
    return remote;
  }
  // Waits for the handlers Deliver started on threads.
  void JoinHandlers() {
    // Blocks until each handler returns. A handler that reads a stream until its end needs that
    // end first, so disable the plane or close the stream before calling this.
    for (auto& t : handlers_) t.join();
    handlers_.clear();
  }
  // Destroying a std::thread that is still joinable terminates the process, so the handlers are
  // joined before the vector goes.
  ~FakeNode() override { JoinHandlers(); }
  void HangTeardown(std::shared_ptr<std::atomic<bool>> release) { release_ = std::move(release); }

 private:
  void hang() {
    if (release_) {
      while (!release_->load()) std::this_thread::sleep_for(1ms);
    }
  }
  const p2p::peer::ID controller_;
  net::StreamHandler packet_;
  std::shared_ptr<p2p::testing::FakeConn> conn_;
  const bool relayed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<PipeStream>> opened_;
  std::shared_ptr<std::atomic<bool>> release_;
  std::vector<std::thread> handlers_;
};

// ---- packets ----

uint16_t checksum(const uint8_t* p, std::size_t n) {
  // The Internet checksum: a ones' complement sum of big-endian 16-bit words. The checksum field
  // itself must be zero while the sum is made.
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The loop above has folded the carries back in: a sum of 0x2ABCD becomes 0xABCD + 2 = 0xABCF,
  // and the result is its complement, 0x5430.
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request of `total` bytes from `src` to `dst`.
Bytes Echo(const char* src, const char* dst, std::size_t total, uint16_t seq = 1) {
  // The total has to be at least 28, for 20 bytes of IPv4 header and 8 of ICMP header. What lies
  // beyond keeps the 0xA5 filling as payload.
  Bytes p(total, 0xA5);
  // Version 4 and a header of five 32-bit words, so there are no options and ICMP starts at byte
  // 20.
  p[0] = 0x45;
  p[1] = 0;
  // The total length is big-endian here, as IPv4 wants it, while the frame's own length bytes in
  // front are little-endian.
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  // A time to live of 64 and, in the next byte, protocol 1 for ICMP.
  p[8] = 64;
  p[9] = 1;
  p[10] = p[11] = 0;
  inet_pton(AF_INET, src, p.data() + 12);
  inet_pton(AF_INET, dst, p.data() + 16);
  // Covers the 20 header bytes only, and must follow the addresses, which are part of the sum.
  const uint16_t ipsum = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipsum >> 8);
  p[11] = static_cast<uint8_t>(ipsum);
  // Type 8 is an echo request. The stack's answer has type 0 in this byte, which is how the tests
  // recognise a reply.
  p[20] = 8;
  p[21] = 0;
  p[22] = p[23] = 0;
  p[24] = 0x12;
  p[25] = 0x34;
  // The answer repeats the sequence number, so the tests match replies by its low byte, at packet
  // offset 27 or frame offset 29.
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  // Covers the ICMP header and the whole payload, so it comes last, after the sequence number is
  // in place.
  const uint16_t icsum = checksum(p.data() + 20, total - 20);
  p[22] = static_cast<uint8_t>(icsum >> 8);
  p[23] = static_cast<uint8_t>(icsum);
  return p;
}

// Reads the destination at byte 16 of the IPv4 header. The argument is a bare packet, without the
// two length bytes of a frame.
std::string Dst(const Bytes& p) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, p.data() + 16, text, sizeof text);
  return text;
}

bool ReadFull(PipeStream& s, std::span<uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto r = s.Read(buf.subspan(have));
    have += r.N;
    // An error that comes together with the last bytes still counts as success, since the buffer
    // is full.
    if (r.Err) return have == buf.size();
  }
  return true;
}

// The next frame on the stream, with its length bytes in front; empty on failure.
Bytes ReadFrame(PipeStream& s) {
  std::array<uint8_t, 2> len{};
  if (!ReadFull(s, len)) return {};
  Bytes out(len.begin(), len.end());
  // The length is little-endian and leaves itself out: the bytes 0x3C 0x00 mean a 60-byte packet,
  // and the result holds 62 bytes.
  out.resize(2 + (len[0] | (len[1] << 8)));
  if (!ReadFull(s, std::span<uint8_t>(out).subspan(2))) return {};
  return out;
}

// Length and packet go in as two writes, so a reader on the other end may see the length before
// any of the packet.
void WriteFrame(PipeStream& s, const Bytes& packet) {
  const auto len = EncodeFrameLength(packet.size());
  (void)s.Write(len);
  (void)s.Write(packet);
}

// A UDP port held busy while this lives.
class BusyUDP {
 public:
  // Port 0 lets the system pick a free one. A bind that fails does not throw; it shows in ok().
  explicit BusyUDP(int port = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    // Asks for the port really bound, which is the only way to learn it when 0 was given.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BusyUDP() { close(fd_); }
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  int fd_;
  int port_ = 0;
  bool ok_ = false;
};

// ---- fixture ----

struct Identity {
  p2p::peer::ID id;
  Bytes key;
};

// The ID is derived from the same key, so the pair is consistent as the agent's record. The bytes
// are the marshalled private key, the form in which the node factory gets it.
Identity NewIdentity() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto key = p2p::crypto::MarshalPrivateKey(*kp->priv);
  return {*p2p::peer::IDFromPrivateKey(*kp->priv), Bytes(key->begin(), key->end())};
}

using system::testing::RecordingHub;

// Timers of the plane's waits, on a clock the tests move. Process-wide: a teardown
// task that outlived its bound may still touch them after its test.
util::ManualClock& Clock() {
  static auto* c = new util::ManualClock;
  return *c;
}
util::TimerService& Timers() {
  // Runs on the manual clock, so these timers fire only when a test calls Advance. A wait that a
  // test does not move past stays open.
  static auto* t = new util::TimerService(Clock());
  return *t;
}

class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    // The first "0" is the control plane's port and stands for a random one;
    // BusyFixedPortIsNotRetried puts a number in the same place.
    ASSERT_TRUE(config::SaveConfig("", "agent", true, false, "none", "none", "0", "0").ok());
    Environment env = DefaultEnvironment();
    env.clock = &Clock();
    env.timers = &Timers();
    // The link status has its own tests; here its timers would move with the lifecycle's.
    env.startLinkStatus = nullptr;
    // Only records the request. The order of the entries is what the leave tests check.
    env.dataPlaneStatus = [this](std::string_view status) {
      std::lock_guard lk(dpMu_);
      dpCalls_.emplace_back(status);
      return util::Status();
    };
    env.currentDataPlane = [this] {
      std::lock_guard lk(dpMu_);
      return dataPlane_;
    };
    env.makeNode = [this](const util::ContextPtr&, const std::string& key, int, net::StreamHandler packet,
                          net::StreamHandler leave) -> util::Result<std::shared_ptr<PlaneNode>> {
      // Counted before the failure switch, so an attempt that fails here counts too, while an
      // enable that ends earlier does not.
      ++nodesMade_;
      // The only way the tests get at the plane's handler for leave streams; they call it
      // themselves with one end of a pipe.
      leave_ = std::move(leave);
      if (beforeNode_) beforeNode_();
      if (failNode_) return util::Error::New("no node today");
      EXPECT_EQ(Bytes(key.begin(), key.end()), agent_.key);
      // relayed_ is read at this moment, so a test has to set it before the enable. Each enable
      // that gets here replaces node_.
      auto n = std::make_shared<FakeNode>(ctl_.id, std::move(packet), relayed_);
      node_ = n;
      return std::shared_ptr<PlaneNode>(n);
    };
    SetEnvironment(env);
  }
  void TearDown() override {
    // A leave order may still be working on the plane and this fixture from another task, so it
    // has to end before anything is taken down.
    WaitLeaveOrders();
    // Must precede Disable: a step still hanging would otherwise be waited for on a clock that
    // nobody moves any more.
    release_->store(true);
    Disable();
    SetServiceStatusHub(nullptr);
    // The environment's functions capture this fixture, so they are replaced before it is
    // destroyed.
    SetEnvironment(DefaultEnvironment());
    (void)database::Reset();
  }

  // May be called again in the same test: the later values take the place of the earlier ones,
  // which also repairs records that a test has spoiled.
  void Provision(const std::string& versionType = "onprem", const std::string& ip = "100.64.0.7/10") {
    ASSERT_TRUE(database::controlplane::SaveNodeCfg("cp-tun0", ip, agent_.id.String(), agent_.key, versionType).ok());
    ASSERT_TRUE(database::controlplane::SavePeerCfg(ctl_.id.String(), "100.64.0.1").ok());
  }
  void SetRuntimePort(const std::string& port) {
    auto cfg = config::VANTLEAGENTCFG();
    cfg.ControlPlaneTunPort = port;
    config::UpdateVantleAgentCfg(cfg);
  }
  ControlPlanePtr Running() {
    SetStatus("enable");
    auto cp = CurrentControlPlane();
    // Reports a failed enable but does not stop the test, so the result can be null and a caller
    // may want to assert it.
    EXPECT_TRUE(cp && cp->Status);
    return cp;
  }
  // Tx (or Rx) bytes the packet paths counted for the link status since the last call.
  int64_t Counted(ControlPlane& cp, bool tx) { return (tx ? cp.PendingTx : cp.PendingRx).exchange(0); }

  platform::testing::TempRoot root_{"vantle-cp"};
  Identity agent_ = NewIdentity();
  Identity ctl_ = NewIdentity();
  std::atomic<int> nodesMade_{0};
  bool failNode_ = false;
  bool relayed_ = false;
  std::shared_ptr<FakeNode> node_;
  net::StreamHandler leave_;
  std::mutex dpMu_;
  std::vector<std::string> dpCalls_;  // the data-plane statuses the leave order asked for
  dataplane::forwarding::DataPlanePtr dataPlane_;  // what CurrentDataPlane gives; under dpMu_
  std::function<void()> beforeNode_;              // runs in the enable, before the node is made
  // Shared with the nodes and streams that hang on it, so a teardown step that outlives the
  // fixture still reads a live flag.
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  // Stand-in workers for the tests that put them in the environment; outlive the plane.
  vantle::overlay::testing::FakeWorkers<ControlPlane> fake_;
};

// ---- construction ----

TEST_F(ControlPlaneTest, NewControlPlaneRefusesBadRecords) {
  // With no records stored, the error is the database's own, which lets a caller tell "not
  // provisioned" from a broken record.
  EXPECT_TRUE(util::Is(NewControlPlane().error(), database::ErrRecordNotFound));

  struct Case {
    const char* name;
    std::function<void(database::controller::CfgDB&, database::controller::PeerCfgDB&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad agent ID", [](auto& n, auto&) { n.Id = "not-a-peer"; }, "error decoding agent ID: "},
      {"bad controller ID", [](auto&, auto& p) { p.Id = "12D3Koo"; }, "error decoding control plane ID: "},
      {"key not base64", [](auto& n, auto&) { n.PrivateKey = "%%%"; }, "failed to decode private key: "},
  };
  for (const auto& c : cases) {
    Provision();
    // Each case starts from good records and spoils one field, so the error can only come from
    // that field.
    auto node = *database::controlplane::GetNodeCfg();
    auto peer = *database::controlplane::GetPeerCfg();
    c.edit(node, peer);
    ASSERT_TRUE(database::RebuildSave(*database::Database(), node).ok());
    ASSERT_TRUE(database::RebuildSave(*database::Database(), peer).ok());
    auto r = NewControlPlane();
    ASSERT_FALSE(r) << c.name;
    // Tests for the start of the message; what follows depends on the cause underneath.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
  }

  Provision();
  SetRuntimePort("abc");
  EXPECT_EQ(NewControlPlane().error().Message(), "invalid control plane tunnel port: abc");

  BusyUDP busy;
  ASSERT_TRUE(busy.ok());
  SetRuntimePort(std::to_string(busy.port()));
  auto r = NewControlPlane();
  ASSERT_FALSE(r);
  // The port error is a type of its own, so callers can read the port and protocol instead of
  // searching the text.
  const auto* e = r.error().As<controlPlanePortUnavailableError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Port, busy.port());
  EXPECT_EQ(e->Protocol, "udp");
  EXPECT_TRUE(e->Err);
  EXPECT_EQ(e->Message(), "control plane tunnel port " + std::to_string(busy.port()) + " is already in use");
}

TEST_F(ControlPlaneTest, NewControlPlaneReadsTheRecordsAndTheRate) {
  Provision("cloud");
  auto cp = NewControlPlane();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ((*cp)->AgentID, agent_.id);
  EXPECT_EQ((*cp)->ControllerID, ctl_.id);
  EXPECT_EQ((*cp)->AgentIP, "100.64.0.7/10");
  EXPECT_EQ((*cp)->ControllerIP, "100.64.0.1");
  // The record holds the key as base64 text, while the plane holds the decoded bytes.
  EXPECT_EQ(Bytes((*cp)->AgentPrivateKey.begin(), (*cp)->AgentPrivateKey.end()), agent_.key);
  EXPECT_EQ((*cp)->VersionType, "cloud");
  EXPECT_TRUE((*cp)->DisableDHT);  // no secure-option row
  EXPECT_FALSE((*cp)->Status);
  EXPECT_EQ((*cp)->UsedPort, std::stoi(config::VANTLEAGENTCFG().ControlPlaneTunPort));
  EXPECT_TRUE((*cp)->LinkStatus.Load(ctl_.id.String()));

  struct Rate {
    std::vector<std::string> relays;
    int64_t mbps;
    int64_t want;
  };
  const std::string relay = "/ip4/192.0.2.9/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  // 10 Mbit/s is 10,000,000 / 8 = 1,250,000 bytes per second, and it applies only when there are
  // own relays. Without relays, or with a rate of zero or less, the default of 125,000 holds.
  for (const Rate& r : std::vector<Rate>{{{}, 10, 125000}, {{relay}, 10, 1250000}, {{relay}, 0, 125000}, {{relay}, -3, 125000}}) {
    ASSERT_TRUE(database::controlplane::UpdateRelayAddrs(r.relays, std::vector<std::string>{"/ip4/192.0.2.8/tcp/1"}, r.mbps).ok());
    auto made = NewControlPlane();
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->RelayRateLimit, r.want) << r.relays.size() << " relays at " << r.mbps;
    EXPECT_EQ((*made)->SelfOwnRelayAddrs, r.relays);
    EXPECT_EQ((*made)->IdentificationRelayAddrs.size(), 1u);
  }
}

// ---- lifecycle ----

TEST_F(ControlPlaneTest, EnableTwiceBuildsOnceAndFillsTheFactory) {
  Provision();
  EXPECT_FALSE(util::HTTPClientFactory.Filled());
  auto cp = Running();
  // The second enable finds a running plane and leaves it: the same object stays current and no
  // second node is made.
  SetStatus("enable");
  EXPECT_EQ(nodesMade_.load(), 1);
  EXPECT_EQ(CurrentControlPlane(), cp);
  EXPECT_TRUE(util::HTTPClientFactory.Filled());
}

// A factory left filled after its stack went away makes clients that fail at once.
TEST_F(ControlPlaneTest, AFactoryWhoseStackIsGoneGivesFailingClients) {
  Provision();
  {
    auto cp = NewControlPlane();
    ASSERT_TRUE(cp);
    ASSERT_TRUE((*cp)->ControlPlaneInit().ok());
    (*cp)->Cancel();
  }
  // Nothing was disabled here, so the remaining pieces are dropped by hand: the fixture's hold on
  // the node and the registration under the interface name.
  node_.reset();
  p2pguard::UnregisterOverlay("cp-tun0");
  ASSERT_TRUE(util::HTTPClientFactory.Filled());
  auto r = util::NewHTTPClient(10s)->Do({"GET", "http://100.64.0.1:8080/ok", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::Is(r.error(), util::ErrControlPlaneDown));
  // The factory is process-wide, and other tests expect to find it empty.
  util::HTTPClientFactory.Clear();
}

TEST_F(ControlPlaneTest, RandomPortIsDrawnAgainThreeTimes) {
  Provision();
  // One probe and three retries make four. With three busy draws the fourth port is free and the
  // enable succeeds; with four busy draws the retries are used up and it fails.
  for (int busyDraws : {3, 4}) {
    SCOPED_TRACE(busyDraws);
    int probes = 0;
    Environment env = CurrentEnvironment();
    env.probePort = [&](int port) {
      if (probes++ < busyDraws) {
        // Holds the drawn port for the length of the check, so the real probe fails for a real
        // reason.
        BusyUDP busy(port);
        return platform::CheckPortAvailable(port, "udp");
      }
      return platform::CheckPortAvailable(port, "udp");
    };
    SetEnvironment(env);
    logger::LogLines lines;
    SetStatus("enable");
    const std::string text = lines.Text();
    for (int retry = 1; retry <= 3; ++retry) {
      EXPECT_NE(text.find("retry=" + std::to_string(retry)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("retry=4"), std::string::npos);
    EXPECT_NE(text.find("Random control plane UDP port precheck failed, retrying with a new runtime port"), std::string::npos);
    if (busyDraws == 3) {
      EXPECT_EQ(probes, 4);
      ASSERT_TRUE(CurrentControlPlane());
      EXPECT_TRUE(CurrentControlPlane()->Status);
      // Without this the next round's enable would find a running plane and draw no port at all.
      SetStatus("disable");
    } else {
      EXPECT_EQ(probes, 4);
      EXPECT_TRUE(lines.Find("Control plane service creation failed"));
      // A disabled plane stays current, so the null here shows that the failed enable emptied the
      // slot the last round had filled.
      EXPECT_EQ(CurrentControlPlane(), nullptr);
      EXPECT_FALSE(util::HTTPClientFactory.Filled());
    }
  }
}

TEST_F(ControlPlaneTest, BusyFixedPortIsNotRetried) {
  Provision();
  BusyUDP busy;
  // A port given as a number is the user's choice, so a busy one ends the enable at once instead
  // of being drawn again.
  ASSERT_TRUE(config::SaveConfig("", "agent", true, false, "none", "none", std::to_string(busy.port()), "0").ok());
  logger::LogLines lines;
  SetStatus("enable");
  EXPECT_TRUE(lines.Find("Control plane service creation failed"));
  EXPECT_FALSE(lines.Find("retry="));
  EXPECT_EQ(CurrentControlPlane(), nullptr);
  EXPECT_EQ(nodesMade_.load(), 0);
}

TEST_F(ControlPlaneTest, InitFailureLeavesNoInterfaceAndAnEmptySlot) {
  // The count covers the whole process, so the test compares with the state before and not with
  // zero.
  const std::size_t before = UserspaceTUN::Interfaces();
  Provision();
  failNode_ = true;
  logger::LogLines lines;
  SetStatus("enable");
  EXPECT_TRUE(lines.Find("Control plane service initialization failed"));
  EXPECT_TRUE(lines.Find("error creating host: no node today"));
  // The interface is created before the node, so a node failure has to take it away again.
  EXPECT_EQ(UserspaceTUN::Interfaces(), before);
  EXPECT_FALSE(util::HTTPClientFactory.Filled());
  EXPECT_EQ(CurrentControlPlane(), nullptr);

  Provision("onprem", "not-an-address/10");
  failNode_ = false;
  SetStatus("enable");
  EXPECT_TRUE(lines.Find("error creating TUN Device: "));
  EXPECT_EQ(UserspaceTUN::Interfaces(), before);
  EXPECT_FALSE(util::HTTPClientFactory.Filled());
  // Still the one attempt from the first enable: the bad address stopped the second before it
  // reached the node.
  EXPECT_EQ(nodesMade_.load(), 1);
}

TEST_F(ControlPlaneTest, DisableOfHangingStepsEndsWithinItsBounds) {
  Provision();
  auto hub = std::make_shared<RecordingHub>();
  SetServiceStatusHub(hub);
  auto cp = Running();
  // Every waited step hangs: the node's connections and close, the stream's close, a task.
  node_->HangTeardown(release_);
  auto [stream, remote] = PipeStream::Pair(nullptr);
  stream->HangClose(release_);
  cp->Stream.Set(stream);
  // Stands for a task that does not end. The matching Done comes only after the disable has given
  // up waiting for it.
  cp->WG.Add(1);
  auto ls = *cp->LinkStatus.Load(ctl_.id.String());
  ls.Tx = 5000;
  ls.Rx = 7000;
  ls.Status = "direct";
  ls.TxPerSec = 99;
  cp->LinkStatus.Store(ctl_.id.String(), ls);

  logger::LogLines lines;
  std::atomic<bool> done{false};
  // The disable blocks on timers of the manual clock, so it needs a thread of its own while this
  // one moves the time.
  std::thread t([&] {
    SetStatus("disable");
    done = true;
  });
  util::Duration advanced{};
  for (int i = 0; i < 60 && !done; ++i) {
    // Time moves only while a timer is armed. Advancing earlier would add seconds to the total
    // that no wait had used.
    util::testutil::Eventually([&] { return done || Timers().ArmedCount() > 0; });
    if (done) break;
    Clock().Advance(1s);
    advanced += 1s;
  }
  t.join();
  // The waits of all the hanging steps together, in manual seconds: each step has its own bound,
  // and none may hold up the disable for good.
  EXPECT_LE(advanced, 29s);
  for (const char* w : {"Timeout closing P2P connections, proceeding with shutdown",
                        "Timeout closing control plane stream, proceeding with shutdown",
                        "Timeout waiting for P2P host to close",
                        "Timeout waiting for control plane tasks to end, proceeding with shutdown",
                        "Control plane disabled successfully"}) {
    EXPECT_TRUE(lines.Find(w)) << w;
  }
  // The one step that does not hang may still be running when the moved clock passes
  // its bound; it ends all the same.
  EXPECT_TRUE(util::testutil::Eventually([&] { return cp->UserspaceTunDev->Closed(); }));
  // A disabled plane stays in the slot with Status false, so its link totals can still be read.
  EXPECT_EQ(CurrentControlPlane(), cp);
  EXPECT_FALSE(cp->Status);
  auto after = *cp->LinkStatus.Load(ctl_.id.String());
  EXPECT_EQ(after.Status, "offline");
  EXPECT_EQ(after.Protocol, "unknown");
  // The rates go to zero because nothing flows any more, while the byte totals survive the
  // disable.
  EXPECT_EQ(after.TxPerSec, 0);
  EXPECT_EQ(after.Tx, 5000);
  EXPECT_EQ(after.Rx, 7000);
  EXPECT_EQ(hub->Sent(), std::vector<std::string>{"offline"});
  EXPECT_FALSE(util::HTTPClientFactory.Filled());
  auto client = util::NewHTTPClient(10s);
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Do({"GET", "http://100.64.0.1:8080/ok", {}, ""});
  EXPECT_TRUE(util::Is(r.error(), util::ErrControlPlaneDown));
  // Measured on the real clock: the client fails at once instead of using up its 10-second
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  release_->store(true);
  // Balances the Add above, so the plane's task count is back to zero.
  cp->WG.Done();
  Disable();
  EXPECT_TRUE(lines.Find("Control plane is already disabled"));
}

// ---- status queries ----

TEST_F(ControlPlaneTest, StatusWithAndAfterThePlane) {
  EXPECT_FALSE(GetStatus().IsProvision);
  // Without a plane or records the switch still reads as on; IsProvision is what tells that
  // nothing is set up.
  EXPECT_TRUE(GetStatus().Status);

  Provision();
  auto cp = Running();
  cp->LinkStatus.Update(ctl_.id.String(), [](model::controller::LinkStatus& l) {
    l.Status = "relay";
    l.TxPerSec = 8000;
  });
  auto up = GetStatus();
  EXPECT_EQ(up.Id, agent_.id.String());
  EXPECT_TRUE(up.IsProvision);
  EXPECT_TRUE(up.NodeStatus.Status);
  ASSERT_EQ(model::Items(up.NeighborStatus).size(), 1u);
  EXPECT_EQ(up.NeighborStatus->at(0).Id, ctl_.id.String());
  // TX in this answer is the rate per second, not the total of bytes sent.
  EXPECT_EQ(up.NeighborStatus->at(0).TX, 8000);
  const auto event = EventGetStatus("{}");
  ASSERT_EQ(event.size(), 1u);
  // The event maps the controller's ID to a JSON text, so the test looks for the field inside that
  // text.
  EXPECT_NE(event.at(ctl_.id.String()).find(R"("tx_per_sec":8000)"), std::string::npos);

  SetStatus("disable");
  auto off = GetStatus();
  // The ID still comes back after the disable, while the list of neighbours is empty.
  EXPECT_EQ(off.Id, agent_.id.String());
  EXPECT_FALSE(off.NodeStatus.Status);
  EXPECT_TRUE(model::Items(off.NeighborStatus).empty());
}

// ---- packet path ----

TEST_F(ControlPlaneTest, OnlyControllerPacketsLeaveAsFrames) {
  Provision();
  auto cp = Running();
  // The stack answers both pings; only the answer to the controller leaves.
  ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("192.0.2.53", "100.64.0.7", 60)));
  ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 60)));
  auto s0 = node_->Opened(0);
  ASSERT_TRUE(s0);
  Bytes f = ReadFrame(*s0);
  // Two length bytes and the 60-byte answer.
  ASSERT_EQ(f.size(), 62u);
  EXPECT_EQ(f[0], 0x3C);
  EXPECT_EQ(f[1], 0x00);
  Bytes pkt(f.begin() + 2, f.end());
  // The other ping was written first, so its answer would have been the first frame had it been
  // let out.
  EXPECT_EQ(Dst(pkt), "100.64.0.1");
  EXPECT_EQ(pkt[20], 0);  // echo reply
  // Each frame write has its own deadline, so a stalled stream fails like any write.
  const auto left = s0->PeerWriteDeadline() - std::chrono::steady_clock::now();
  EXPECT_GT(left, 5s);
  EXPECT_LE(left, kFrameWriteTimeout);

  // A failed write is tried again on one new stream.
  ASSERT_TRUE(s0->Reset().ok());
  ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 80, 2)));
  auto s1 = node_->Opened(1);
  ASSERT_TRUE(s1);
  f = ReadFrame(*s1);
  ASSERT_EQ(f.size(), 82u);
  EXPECT_EQ(node_->OpenedCount(), 2u);
  // The retried packet is 80 bytes long, and the length bytes are not counted: 60 + 80 = 140.
  EXPECT_EQ(Counted(*cp, true), 60 + 80);  // the retried packet counts once
}

// A packet the stack makes leaves from the thread whose call made it when the stream
// takes the frame at once; a frame the stream takes only in part, or not at all, is
// finished by the packet task before any later packet, so the frames stay whole and in
// order.
TEST_F(ControlPlaneTest, FramesLeaveFromTheMakingThreadAndStayInOrder) {
  Provision();
  auto cp = Running();
  ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 60, 1)));
  auto s = node_->Opened(0);
  ASSERT_TRUE(s);
  ASSERT_EQ(ReadFrame(*s).size(), 62u);
  EXPECT_TRUE(s->TryWriters().empty()) << "no stream yet: the task opened one and wrote";

  // Once the task is idle (it may still be finishing the first), this thread writes.
  Bytes f;
  uint16_t seq = 2;
  ASSERT_TRUE(util::testutil::Eventually([&] {
    // Each pass uses a new sequence number, so a late answer to an earlier ping cannot be taken
    // for this one.
    EXPECT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 60, seq)));
    f = ReadFrame(*s);
    EXPECT_EQ(f.size(), 62u);
    EXPECT_EQ(f.size() > 29 ? f[2 + 27] : 0, seq);
    ++seq;
    return !s->TryWriters().empty();
  }));
  for (const auto& id : s->TryWriters()) EXPECT_EQ(id, std::this_thread::get_id());

  // Three ways to cut a frame: 0 leaves all of it over, 1 splits the two length bytes, and 7 ends
  // inside the IP header.
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(cap);
    s->CapTryWrites(cap);
    // Back to back, so that lenders meet frames the task has not finished yet.
    for (uint16_t seq = 10; seq < 50; ++seq) {
      // Each packet has its own length, 70 to 109 bytes, so a lost, mixed or swapped frame shows
      // in its size as well as in its sequence number.
      ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 60 + seq, seq)));
    }
    for (uint16_t seq = 10; seq < 50; ++seq) {
      f = ReadFrame(*s);
      ASSERT_EQ(f.size(), 2u + 60 + seq);
      EXPECT_EQ(f[2 + 20], 0);  // echo reply
      EXPECT_EQ(f[2 + 27], seq);
    }
  }
  // Partial writes are no failure, so the plane must not have opened a second stream for them.
  EXPECT_EQ(node_->OpenedCount(), 1u);
}

TEST_F(ControlPlaneTest, RateLimitsRelayedOutboundAndCloudBothWays) {
  struct Case {
    const char* name;
    bool relayed;
    std::string versionType;
    std::size_t wantOut;  // of 150 answers of 1200 bytes, with a 125000-byte burst
    std::size_t wantIn;
  };
  // A 125,000-byte burst lets 104 packets of 1200 bytes pass, 124,800 in all; the next would need
  // 126,000. The manual clock is not moved in this test.
  for (const Case& c : std::vector<Case>{{"direct", false, "onprem", 150, 150},
                                         {"relayed", true, "onprem", 104, 150},
                                         {"cloud", false, "cloud", 104, 104}}) {
    SCOPED_TRACE(c.name);
    relayed_ = c.relayed;
    Provision(c.versionType);
    auto cp = Running();
    ASSERT_TRUE(cp);

    for (uint16_t i = 0; i < 150; ++i) ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 1200, i)));
    // The marker fits in what the 104 answers left of the burst (200 bytes).
    ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 100, 999)));
    auto s = node_->Opened(0);
    ASSERT_TRUE(s);
    std::size_t frames = 0;
    for (;;) {
      Bytes f = ReadFrame(*s);
      ASSERT_FALSE(f.empty());
      // The 100-byte marker makes a frame of 102 bytes and was written last, so every answer let
      // through has been counted by then.
      if (f.size() == 102) break;
      ++frames;
    }
    EXPECT_EQ(frames, c.wantOut);
    (void)Counted(*cp, true);

    // Inbound: frames the stack drops (not for its address) still count when they pass.
    auto in = node_->Deliver(ctl_.id);
    for (int i = 0; i < 150; ++i) WriteFrame(*in, Echo("100.64.0.1", "100.64.0.99", 1200));
    // Sent last as an end mark: its 7 bytes fit into what is left of the burst and bring the total
    // to 180,007, or 124,807 where inbound is limited.
    WriteFrame(*in, Bytes(7, 0));
    const int64_t want = static_cast<int64_t>(c.wantIn) * 1200 + 7;
    int64_t rx = 0;
    ASSERT_TRUE(util::testutil::Eventually([&] {
      // Counted empties the counter, so the parts have to be added up over the passes.
      rx += Counted(*cp, false);
      return rx >= want;
    })) << rx;
    // The wait above ends at the expected total or beyond it; this line rules out beyond.
    EXPECT_EQ(rx, want);
    SetStatus("disable");
  }
}

TEST_F(ControlPlaneTest, RelayOffAndOnlyRelayedGivesNoStream) {
  // Set before the enable, because the node takes it over when it is made.
  relayed_ = true;
  Provision();
  ASSERT_TRUE(database::controlplane::SaveSecureOption(true, true, false, false).ok());
  logger::LogLines lines;
  auto cp = Running();
  ASSERT_TRUE(cp->DisableRelayTransport);
  ASSERT_TRUE(cp->UserspaceTunDev->Write(Echo("100.64.0.1", "100.64.0.7", 60)));
  ASSERT_TRUE(util::testutil::Eventually([&] { return lines.Find("Failed to create new stream"); }));
  // Read after the failure was logged, so the attempt is over and zero means that no stream came
  // out of it.
  EXPECT_EQ(node_->OpenedCount(), 0u);
}

TEST_F(ControlPlaneTest, InboundStreamsReachTheStackAndOthersAreReset) {
  Provision();
  auto cp = Running();
  // Another peer's stream is reset before anything is read.
  auto other = node_->Deliver(NewIdentity().id);
  EXPECT_TRUE(other->WasReset());

  // The controller's ping, split over reads, is answered through the outbound path.
  auto in = node_->Deliver(ctl_.id);
  const Bytes ping = Echo("100.64.0.1", "100.64.0.7", 64, 7);
  // The length bytes come one at a time and the packet in 10 and 54 bytes, so the reader has to
  // keep a partial length and a partial packet between reads.
  const auto len = EncodeFrameLength(ping.size());
  (void)in->Write(std::span<const uint8_t>(len).first(1));
  (void)in->Write(std::span<const uint8_t>(len).subspan(1));
  (void)in->Write(std::span<const uint8_t>(ping).first(10));
  (void)in->Write(std::span<const uint8_t>(ping).subspan(10));
  auto out = node_->Opened(0);
  ASSERT_TRUE(out);
  Bytes f = ReadFrame(*out);
  ASSERT_EQ(f.size(), 66u);
  EXPECT_EQ(f[2 + 20], 0);  // echo reply
  EXPECT_EQ(f[2 + 27], 7);

  // Eight at once are served; the ninth is reset.
  std::vector<std::shared_ptr<PipeStream>> held{in};
  for (int i = 0; i < 7; ++i) held.push_back(node_->Deliver(ctl_.id));
  // The first stream and seven more. A stream takes its place when it is delivered, even if it has
  // sent nothing.
  EXPECT_EQ(cp->InboundStreams(), 8u);
  auto ninth = node_->Deliver(ctl_.id);
  EXPECT_TRUE(ninth->WasReset());
  // A stream that ends frees its place.
  (void)held.back()->Close();
  ASSERT_TRUE(util::testutil::Eventually([&] { return cp->InboundStreams() == 7; }));

  // A stream that cannot be read on readiness is read by its handler's thread, until
  // the plane ends it.
  auto blocking = node_->Deliver(ctl_.id, /*readiness=*/false);
  WriteFrame(*blocking, Echo("100.64.0.1", "100.64.0.7", 64, 9));
  f = ReadFrame(*out);
  ASSERT_EQ(f.size(), 66u);
  EXPECT_EQ(f[2 + 27], 9);
  // Seven left after the close and this one make eight: a stream read by a thread takes a place
  // like the others.
  EXPECT_EQ(cp->InboundStreams(), 8u);
  SetStatus("disable");
  EXPECT_EQ(cp->InboundStreams(), 0u);
  // Must follow the disable, since the handler's thread returns only once the plane has ended its
  // stream.
  node_->JoinHandlers();
}

// ---- run-time settings ----

TEST_F(ControlPlaneTest, SettingsAreStoredFirstAndReachThePlaneIfOneRuns) {
  namespace db = database::controlplane;
  // Before anything was stored.
  auto got = GetSelfOwnRelayAddrs();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MultiAddrs, std::vector<std::string>{});
  EXPECT_EQ(got->IdentificationMultiAddrs, std::vector<std::string>{});
  EXPECT_EQ(got->RateLimitMbps, 1024);
  EXPECT_TRUE(got->Status);

  // The DHT switch keeps the other three.
  ASSERT_TRUE(db::SaveSecureOption(false, true, false, true).ok());
  // The argument says whether the DHT is on, while the record stores the opposite, so false here
  // ends up as DisableDHT = true.
  EXPECT_TRUE(SetDHTConfig(false));
  auto opt = db::GetSecureOption();
  EXPECT_TRUE(opt.DisableDHT);
  EXPECT_TRUE(opt.DisableRelayTransport);
  EXPECT_FALSE(opt.DisableUDPHolePunch);
  EXPECT_TRUE(opt.DisableMDNS);

  // With the plane off the relays are stored, and the next enable takes them.
  const std::string relay = "/ip4/192.0.2.40/udp/4001/quic-v1/p2p/" + NewIdentity().id.String();
  auto set = SetSelfOwnRelayAddrs({relay}, std::vector<std::string>{relay}, 0);
  ASSERT_TRUE(set && *set);
  Provision();
  auto env = CurrentEnvironment();
  env.workers = fake_.Make(env.workers);
  SetEnvironment(env);
  ASSERT_TRUE(db::SaveSecureOption(true, false, false, true).ok());
  auto cp = Running();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->SelfOwnRelayAddrs, std::vector<std::string>{relay});
  EXPECT_EQ(cp->IdentificationRelayAddrs, std::vector<std::string>{relay});
  EXPECT_EQ(cp->RelayRateLimit, kDefaultRelayRateLimit);  // a stored 0 is the default rate
  ASSERT_TRUE(util::testutil::Eventually([&] { return fake_.Started("relay") == 1; }));

  // The report's hook: a reply's relays restart the relay worker on them.
  RelayHook hook;
  InitReportLink({{}, [&](RelayHook h) { hook = std::move(h); }});
  ASSERT_TRUE(hook);
  const std::string other = "/ip4/192.0.2.41/udp/4001/quic-v1/p2p/" + NewIdentity().id.String();
  // No value for the identification relays means "leave them": the list stored earlier is still
  // there below.
  auto applied = hook({other}, std::nullopt, 20);
  ASSERT_TRUE(applied && *applied);
  ASSERT_TRUE(util::testutil::Eventually([&] { return fake_.Started("relay") == 2; }));
  EXPECT_EQ(fake_.Last("relay"), std::vector<std::string>{other});
  // The new rate reaches the running plane at once: 20 Mbit/s is 2,500,000 bytes per second.
  EXPECT_EQ(cp->RelayRateLimit, 20 * kBytesPerSecPerMbps);
  got = GetSelfOwnRelayAddrs();
  EXPECT_EQ(got->MultiAddrs, std::vector<std::string>{other});
  EXPECT_EQ(got->IdentificationMultiAddrs, std::vector<std::string>{relay});
  EXPECT_EQ(got->RateLimitMbps, 20);

  // A store that fails is returned and changes nothing.
  const std::string path = database::Database()->path();
  ASSERT_TRUE(database::Reset().ok());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a database\n"; }
  auto refused = SetSelfOwnRelayAddrs({relay}, std::nullopt, 5);
  EXPECT_FALSE(refused);
  // The store comes first, so when it fails the running plane keeps its relays and its worker is
  // not started again.
  EXPECT_EQ(cp->SelfOwnRelayAddrs, std::vector<std::string>{other});
  EXPECT_EQ(fake_.Started("relay"), 2);
  // The link is emptied because the function given above writes to a local variable of this test.
  InitReportLink({});
  SetStatus("disable");
}

}  // namespace
}  // namespace vantle::controlplane

namespace vantle::controlplane {
namespace {

// ---- the leave order ----

// Every row of every table but the leave order's, as text, keyed by table.
std::map<std::string, std::vector<std::string>> KeptTables() {
  std::map<std::string, std::vector<std::string>> out;
  std::set<std::string> dropped;
  // The names come from the leave order's own list, so a table added there is left out here
  // without a change to this test.
  for (const auto* t : LeaveTables()) dropped.insert(t->name());
  auto db = database::Database();
  (void)db->WithConn([&](database::Conn& c) -> util::Status {
    std::vector<std::string> names;
    // Tables whose names begin with sqlite_ belong to SQLite itself and may change on their own.
    VTRY(c.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
                 [&](std::span<const database::Value> row) { names.push_back(std::get<std::string>(row[0])); }));
    for (const auto& n : names) {
      if (dropped.count(n)) continue;
      // Creates the entry even for an empty table, so a table that disappears shows up as a
      // difference.
      auto& rows = out[n];
      VTRY(c.Query("SELECT * FROM " + database::Quote(n), {}, [&](std::span<const database::Value> row) {
        std::string line;
        for (const auto& v : row) {
          std::visit([&](const auto& x) {
            // NULL is written bare and text in quotes, so a NULL, the text 'NULL', the number 5
            // and the text '5' all look different in the comparison.
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) line += "NULL";
            else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) line += "'" + x + "'";
            else line += std::to_string(x);
          }, v);
          line += "|";
        }
        rows.push_back(line);
      }));
    }
    return {};
  });
  return out;
}

int64_t Rows(const database::TableMeta& t) {
  int64_t n = 0;
  (void)database::Database()->WithConn([&](database::Conn& c) {
    return c.Query("SELECT count(*) FROM " + database::Quote(t.name()), {},
                   [&](std::span<const database::Value> row) { n = std::get<int64_t>(row[0]); });
  });
  return n;  // 0 also for a table that is gone
}

template <class... T>
void FillOne() {
  auto db = database::Database();
  // Creates the tables first, since a table that nothing has used yet may not be there.
  ASSERT_TRUE(database::MigrateOnce<T...>(*db).ok());
  // A failed assertion leaves only this lambda, so the remaining types still get their rows.
  const auto one = [&db]<class R>(R rec) { ASSERT_TRUE(database::Create(*db, rec).ok()); };
  (one(T{}), ...);
}

TEST_F(ControlPlaneTest, LeaveStreamsAsATable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool end;         // the controller ends the stream
    bool otherPeer;   // sent by a peer that is not the controller
    bool order;       // the order runs
    bool reset;       // the stream is reset (else closed)
  };
  // Only the exact five bytes count as the order, and either the end of the stream or the deadline
  // finishes the message. The 17-byte case gets neither, so its reset is due to its length alone.
  const Case cases[] = {
      {"leave then end", "leave", true, false, true, false},
      {"leave, no end: order at the deadline", "leave", false, false, true, false},
      {"trailing newline", "leave\n", true, false, false, false},
      {"leading blank", " leave", true, false, false, false},
      {"capitals", "LEAVE", true, false, false, false},
      {"empty", "", true, false, false, false},
      {"17 bytes", std::string(17, 'l'), false, false, false, true},
      {"nothing within the deadline", "", false, false, false, false},
      {"another peer", "leave", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case because an order that ran has removed the records.
    Provision();
    // After a case without an order the plane is still up, and this returns the same one.
    auto cp = Running();
    ASSERT_TRUE(cp);
    {
      std::lock_guard lk(dpMu_);
      dpCalls_.clear();
    }
    const auto from = c.otherPeer ? NewIdentity().id : ctl_.id;
    // The handler can tell the sender by the stream's connection, so the controller's cases use
    // the node's own.
    auto [local, remote] = PipeStream::Pair(c.otherPeer ? std::shared_ptr<net::Conn>(connTo(from, false))
                                                        : node_->ConnsToPeer(ctl_.id)[0]);
    // Called before any byte is there, so the handler starts on an empty stream and has to wait
    // for the message.
    leave_(local);
    (void)remote->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    if (c.end) (void)remote->CloseWrite();
    // Only the cases with neither an end nor too many bytes depend on the deadline, which is
    // reached by moving the manual clock.
    if (!c.end && !c.reset) Clock().Advance(kLeaveReadTimeout);
    // The agent writes nothing: its side ends the stream, closed or reset.
    std::array<uint8_t, 8> buf{};
    auto r = remote->Read(buf);
    EXPECT_EQ(r.N, 0u);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(remote->WasReset(), c.reset);
    // The order can go on after its stream has ended, so the results are checked only once it is
    // done.
    WaitLeaveOrders();
    std::lock_guard lk(dpMu_);
    if (c.order) {
      EXPECT_EQ(dpCalls_, (std::vector<std::string>{"disable", "enable"}));
      // The order enables again at its end, but the records are gone by then, so no plane comes up
      // and the slot is empty.
      EXPECT_EQ(CurrentControlPlane(), nullptr);
    } else {
      EXPECT_TRUE(dpCalls_.empty());
      EXPECT_EQ(CurrentControlPlane(), cp);
      EXPECT_TRUE(cp->Status);
    }
  }
}

TEST_F(ControlPlaneTest, LeaveOrderForgetsTheControllerAndKeepsTheRest) {
  namespace cdb = database::controller;
  namespace ddb = database::dataplane;
  auto hub = std::make_shared<RecordingHub>();
  SetServiceStatusHub(hub);
  Provision();
  ASSERT_TRUE(Running());
  // One row in each table, so that both a table that should be emptied and one that should be kept
  // have something to show.
  FillOne<cdb::SecureOptionDB, cdb::RelayAddrsDB, cdb::ProvisionOptionDB>();
  FillOne<ddb::DeviceInfoDB, ddb::ExitNodeModeDB, ddb::LANSubnetDB, ddb::LANSubnetSharingDB, ddb::ExitNodeDB,
          ddb::RouteSubnetDB, ddb::RouteToExitDB, ddb::TunnelModeDB, ddb::PendingTaskDB, ddb::CfgDB, ddb::PeerCfgDB,
          ddb::SecureOptionDB, ddb::RelayAddrsDB, ddb::RouteSubnetToExitDB, ddb::DailyTrafficDB,
          ddb::DailyTrafficHistoryDB, ddb::ForwardingRuleDB, ddb::ServicesDB, ddb::ServiceWhitelistDB, ddb::MTUDB,
          ddb::EnvRuleDB, ddb::DHTConfigDB>();
  FillOne<database::SerialNumberDB, database::JumpToServiceDB, database::ServiceToggleDB, database::AccountDB,
          database::RequiredDB>();
  const auto kept = KeptTables();
  // KeptTables ignores query errors, so this makes sure the comparison below is not between two
  // empty maps.
  ASSERT_GT(kept.size(), 5u);
  model::controller::IsConnectedController.store(1);
  model::controller::IsProvisioned.store(1);
  // Drains signals left from earlier, so the one received at the end comes from the order.
  while (dataplane::dataplane::StatusUpdateSignal().TryRecv()) {
  }
  logger::LogLines lines;

  RunLeaveOrder();

  EXPECT_EQ(CurrentControlPlane(), nullptr);
  // The order's own enable fails for want of records; this is the expected end and not an error of
  // the order.
  EXPECT_TRUE(lines.Find("Control plane service creation failed"));
  for (const auto* t : LeaveTables()) EXPECT_EQ(Rows(*t), 0) << t->name();
  EXPECT_EQ(KeptTables(), kept);
  EXPECT_EQ(model::controller::IsConnectedController.load(), 0);
  EXPECT_EQ(model::controller::IsProvisioned.load(), 0);
  ASSERT_FALSE(hub->Sent().empty());
  EXPECT_EQ(hub->Sent().back(), "offline");
  EXPECT_TRUE(dataplane::dataplane::StatusUpdateSignal().TryRecv());
  std::lock_guard lk(dpMu_);
  EXPECT_EQ(dpCalls_, (std::vector<std::string>{"disable", "enable"}));
}

TEST_F(ControlPlaneTest, AfterTheLeaveOrderTheNextReportCarriesTheHardwareAgain) {
  std::mutex mu;
  std::vector<std::string> bodies;
  platform::testing::HTTPTestServer controller([&](const std::string& req) {
    // The body begins after the blank line that ends the headers, 4 bytes past the position found.
    const auto head = req.find("\r\n\r\n");
    std::lock_guard lk(mu);
    bodies.push_back(head == std::string::npos ? "" : req.substr(head + 4));
    return platform::testing::HTTPReply(200, R"({"reportMode":"normal"})");
  });
  // Reports reach the stand-in here, with or without a plane.
  const auto toController = [port = controller.port()](std::chrono::nanoseconds timeout) {
    // Ignores the host and port asked for, so requests to the controller's overlay address land on
    // the local test server.
    util::HTTPDialer dial = [port](const std::string&, std::uint16_t, util::HTTPDeadline deadline) {
      return util::HostDialer()("127.0.0.1", port, deadline);
    };
    return util::NewDialerHTTPClient(dial, timeout);
  };
  struct ClearFactory {
    // As a destructor this runs on a failed assertion too. It is declared after the server, so the
    // factory is emptied before the server goes away.
    ~ClearFactory() {
      util::HTTPClientFactory.Clear();
      model::controller::IsConnectedController.store(0);
    }
  } clear;
  Provision();
  ASSERT_TRUE(Running());
  // Must follow the enable, which fills the factory with the plane's own client.
  util::HTTPClientFactory.Store(toController);
  ASSERT_TRUE(report::SaveToController().ok());
  // Sent twice so that the second shows the settled state: once the hardware has been accepted,
  // reports carry null for it.
  ASSERT_TRUE(report::SaveToController().ok());

  RunLeaveOrder();

  util::HTTPClientFactory.Store(toController);  // the plane's client left with the plane
  ASSERT_TRUE(report::SaveToController().ok());
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find(R"("hardware":null)"), std::string::npos);  // once accepted, not again
  // The order forgets that the hardware was accepted, so the next controller gets a full report.
  EXPECT_NE(bodies[2].find(R"("hardware":{)"), std::string::npos);
  EXPECT_NE(bodies[2].find(R"("dataPlane":{)"), std::string::npos);
}

TEST_F(ControlPlaneTest, LeaveOrderEmptiesTheDataPlanesLinkStatus) {
  auto plane = std::make_shared<dataplane::forwarding::DataPlane>(1280, dataplane::forwarding::BuildOptions{});
  // Several entries, so that removing just one of them would not pass.
  for (const char* peer : {"peer-a", "peer-b", "peer-c"}) {
    model::dataplane::LinkStatus link;
    link.Status = "direct";
    link.Tx = 10;
    plane->LinkStatus.Store(peer, link);
  }
  {
    std::lock_guard lk(dpMu_);
    // Reaches the order through currentDataPlane in the environment.
    dataPlane_ = plane;
  }
  Provision();
  ASSERT_TRUE(Running());

  RunLeaveOrder();

  int left = 0;
  plane->LinkStatus.Range([&left](const std::string&, const auto&) {
    ++left;
    // Returning true goes on to the next entry; false would end the walk and make the count too
    // low.
    return true;
  });
  EXPECT_EQ(left, 0);
  std::lock_guard lk(dpMu_);
  dataPlane_.reset();
}

TEST_F(ControlPlaneTest, LeaveOrderDuringAnEnableWaitsForIt) {
  Provision();
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> first{true};
  beforeNode_ = [&] {
    // A promise can be fulfilled only once, so any later node creation passes straight through.
    if (!first.exchange(false)) return;
    entered.set_value();
    opened.wait();
  };
  std::thread enabling([] { SetStatus("enable"); });
  // From here the enable is known to stand inside the node creation, so the order below surely
  // starts in the middle of it.
  entered.get_future().wait();
  std::atomic<bool> done{false};
  std::thread leaving([&] {
    RunLeaveOrder();
    done = true;
  });
  // The data plane's disable goes on at once; the control plane's waits for the enable,
  // and with it everything after: the records are still there.
  EXPECT_TRUE(util::testutil::Eventually([&] {
    std::lock_guard lk(dpMu_);
    // Exactly one entry: the "enable" that closes the order must not be there while the control
    // plane's part is still waiting.
    return dpCalls_ == std::vector<std::string>{"disable"};
  }));
  EXPECT_FALSE(done.load());
  // The record is removed only after the control plane is disabled, so the running enable does not
  // lose it halfway.
  EXPECT_EQ(Rows(database::controller::CfgDB::Schema()), 1);

  open.set_value();
  enabling.join();
  leaving.join();
  // The order disabled the plane that the enable made; its own enable found no records.
  EXPECT_EQ(nodesMade_.load(), 1);
  EXPECT_EQ(CurrentControlPlane(), nullptr);
  EXPECT_EQ(Rows(database::controller::CfgDB::Schema()), 0);
  // The function refers to local variables of this test, so it is dropped before they go.
  beforeNode_ = nullptr;
  std::lock_guard lk(dpMu_);
  EXPECT_EQ(dpCalls_, (std::vector<std::string>{"disable", "enable"}));
}

}  // namespace
}  // namespace vantle::controlplane
