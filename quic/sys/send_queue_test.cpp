#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "util/executor.h"
#include "util/testing/test_deadline.h"
#include "quic/sys/send_conn.h"
#include "quic/sys/sys_test_util.h"

namespace quic {
namespace {

using namespace quic::testing;
using protocol::ECN;
using vantle::util::Error;
using vantle::util::Job;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

// A JobTarget whose jobs run only when the test says so: the writer makes no progress
// in between, and everything runs on the test's thread.
class manualTarget final : public vantle::util::JobTarget {
 public:
  bool Post(Job job) override {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    return true;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return jobs_.size();
  }
  void runAll() {
    for (int i = 0; i < 1000; ++i) {
      Job j;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (jobs_.empty()) return;
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      j();
    }
    FAIL() << "jobs keep coming";
  }

 private:
  std::mutex mu_;
  std::deque<Job> jobs_;
};

// A socket that fails writes with chosen errnos (real sockets cannot be made to) and
// records what was written. Writability waits are completed by the test.
class errnoConn final : public rawConn {
 public:
  struct write {
    std::string data;
    sockaddr_storage addr;
    std::vector<uint8_t> oob;
  };
  std::deque<int> errnos;  // one per write attempt, 0 = success; empty = success
  std::vector<write> writes;
  std::vector<std::string> attempts;
  std::function<void(Status)> writable;

  Status Close() override { return {}; }
  sockaddr_storage LocalAddr() const override { return mustAddr("127.0.0.1:4433"); }
  Result<receivedPacket> ReadPacket() override { return Error::New("not readable"); }
  Status SetReadDeadline(MonoTime) override { return {}; }
  Result<size_t> WritePacket(std::span<const uint8_t> b, const sockaddr_storage& addr, std::span<const uint8_t> oob,
                             uint16_t, ECN) override {
    attempts.push_back(text(b));
    int e = 0;
    if (!errnos.empty()) {
      e = errnos.front();
      errnos.pop_front();
    }
    if (e) return makeSyscallError("sendmsg", e);
    writes.push_back({text(b), addr, std::vector<uint8_t>(oob.begin(), oob.end())});
    return b.size();
  }
  connCapabilities capabilities() const override { return {true, false, true}; }
  Status WaitWritable(MonoTime) override { return {}; }
  void NotifyWritable(MonoTime, std::function<void(Status)> cb) override { writable = std::move(cb); }
};

packetBuffer packet(const std::string& s) {
  packetBuffer b = getPacketBuffer();
  EXPECT_TRUE(b.SetLen(s.size()));
  std::memcpy(b.Data(), s.data(), s.size());
  return b;
}

std::vector<std::string> names(const std::vector<errnoConn::write>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.data);
  return out;
}

struct queueFixture {
  explicit queueFixture(sendQueueWrites mode = sendQueueWrites::OnWriter)
      : q(newSendQueue(newSendConn(raw, mustAddr("127.0.0.1:9"), {}, utils::Logger()), writer, mode)) {}
  std::shared_ptr<errnoConn> raw = std::make_shared<errnoConn>();
  manualTarget writer;
  std::shared_ptr<sender> q;
  std::optional<Error> runResult;

  void run() {
    q->Run([this](Error err) { runResult = err; });
  }
  void send(std::initializer_list<std::string> ds) {
    for (const auto& d : ds) q->Send(packet(d), 0, ECN::Unsupported);
  }
};

TEST(SendQueueTest, FullAfterEightAndOneNotificationAtMost) {
  queueFixture f;
  f.run();
  f.send({"1", "2", "3", "4", "5", "6", "7"});
  EXPECT_FALSE(f.q->WouldBlock());
  f.send({"8"});
  EXPECT_TRUE(f.q->WouldBlock()) << "8 queued while the writer made no progress";
  EXPECT_FALSE(f.q->Available().TryRecv()) << "nothing was written yet";

  f.writer.runAll();
  EXPECT_EQ(f.raw->writes.size(), 8u);
  EXPECT_FALSE(f.q->WouldBlock());
  EXPECT_TRUE(f.q->Available().TryRecv()) << "room appeared";
  EXPECT_FALSE(f.q->Available().TryRecv()) << "8 writes leave one notification, not 8";

  // A notification left over from before the queue filled up again is withdrawn.
  f.send({"a"});
  f.writer.runAll();
  f.send({"b", "c", "d", "e", "f", "g", "h", "i"});
  EXPECT_TRUE(f.q->WouldBlock());
  EXPECT_FALSE(f.q->Available().TryRecv());
  f.writer.runAll();
  EXPECT_TRUE(f.q->Available().TryRecv());
}

TEST(SendQueueTest, AvailableHookForAnEventLoop) {
  queueFixture f;
  manualTarget loop;
  int notified = 0;
  f.q->SetOnAvailable(loop, [&] { ++notified; });
  f.run();

  f.send({"1", "2", "3"});
  f.writer.runAll();
  EXPECT_EQ(loop.pending(), 1u) << "one notification for three writes";
  loop.runAll();
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(f.q->Available().TryRecv()) << "the hook replaces the channel";

  f.send({"4"});
  f.writer.runAll();
  f.send({"5", "6", "7", "8", "9", "10", "11", "12"});  // full: the pending one is withdrawn
  loop.runAll();
  EXPECT_EQ(notified, 1);
  f.writer.runAll();
  loop.runAll();
  EXPECT_EQ(notified, 2);
}

// A loop blocked on a full queue is woken once half the queue is free, not for every
// datagram the writer takes.
TEST(SendQueueTest, HookWaitsForHalfTheQueue) {
  queueFixture f;
  manualTarget loop;
  int notified = 0;
  f.q->SetOnAvailable(loop, [&] { ++notified; });
  f.run();
  f.send({"1", "2", "3", "4", "5", "6", "7", "8"});
  ASSERT_TRUE(f.q->WouldBlock());
  f.raw->errnos = {0, 0, 0, EAGAIN};  // three written, then the socket is full
  f.writer.runAll();
  ASSERT_TRUE(f.raw->writable);
  EXPECT_EQ(loop.pending(), 0u) << "only three of eight free";
  auto resume = std::move(f.raw->writable);
  resume(Status());
  f.writer.runAll();
  EXPECT_EQ(f.raw->writes.size(), 8u);
  EXPECT_EQ(loop.pending(), 1u);
  loop.runAll();
  EXPECT_EQ(notified, 1);
}

TEST(SendQueueDeathTest, NinthSendWhileFullAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        queueFixture f;
        f.run();
        f.send({"1", "2", "3", "4", "5", "6", "7", "8"});
        f.send({"9"});
      },
      "sendQueue.Send would have blocked");
}

// How each write error is treated: hidden, so the datagram counts as lost (the
// transient ones), the datagram dropped and the queue going on (EMSGSIZE), a wait for
// room (EAGAIN), or the end (errors that mean the socket is gone).
TEST(SendQueueTest, WriteErrors) {
  struct errCase {
    int err;
    std::vector<std::string> written;
    bool ends;
  };
  for (const auto& tc : {errCase{EHOSTUNREACH, {"b", "c"}, false}, errCase{ENETUNREACH, {"b", "c"}, false},
                         errCase{EPERM, {"b", "c"}, false}, errCase{ECONNREFUSED, {"b", "c"}, false},
                         errCase{EMSGSIZE, {"b", "c"}, false}, errCase{ENOBUFS, {"b", "c"}, false},
                         errCase{EACCES, {}, true}, errCase{EBADF, {}, true}, errCase{ENOTSOCK, {}, true}}) {
    SCOPED_TRACE(makeSyscallError("sendmsg", tc.err).Message());
    queueFixture f;
    f.raw->errnos = {tc.err};
    f.run();
    f.send({"a", "b", "c"});
    f.writer.runAll();
    EXPECT_EQ(names(f.raw->writes), tc.written);
    ASSERT_EQ(f.runResult.has_value(), tc.ends);
    bool closed = false;
    if (tc.ends) {
      EXPECT_EQ(errnoOf(*f.runResult), tc.err);
      EXPECT_EQ(f.raw->attempts.size(), 1u) << "the datagrams behind the failed one are discarded";
      f.send({"late"});
      f.writer.runAll();
      EXPECT_EQ(f.raw->attempts.size(), 1u) << "Send after the end is discarded";
      f.q->Close([&] { closed = true; });
      EXPECT_TRUE(closed) << "Close of a stopped queue completes at once";
    } else {
      f.q->Close([&] { closed = true; });
      f.writer.runAll();
      EXPECT_TRUE(closed);
      ASSERT_TRUE(f.runResult.has_value());
      EXPECT_FALSE(*f.runResult) << f.runResult->Message();
    }
  }
}

TEST(SendQueueTest, FullSocketBufferWaitsForRoom) {
  for (bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "stays full" : "room appears");
    queueFixture f;
    f.raw->errnos = {EAGAIN};
    f.run();
    f.send({"a", "b", "c"});
    f.writer.runAll();
    EXPECT_TRUE(f.raw->writes.empty());
    ASSERT_TRUE(f.raw->writable) << "parked on writability";
    EXPECT_EQ(f.writer.pending(), 0u);
    f.send({"d"});  // queued behind; no second writer job
    EXPECT_EQ(f.writer.pending(), 0u);
    auto resume = std::move(f.raw->writable);
    resume(stalls ? Status(errIOTimeout) : Status());
    f.writer.runAll();
    std::vector<std::string> want = {"a", "b", "c", "d"};
    if (stalls) want.erase(want.begin());
    EXPECT_EQ(names(f.raw->writes), want);
    EXPECT_FALSE(f.runResult.has_value()) << "a full buffer never ends the queue";
  }
}

// Inline writes: an idle queue's datagram goes out within Send; one the socket refuses
// becomes the head of the queue and the writer goes on from there, in order.
TEST(SendQueueTest, InlineWritesFallBackToTheWriter) {
  queueFixture f(sendQueueWrites::Inline);
  using names_t = std::vector<std::string>;
  f.send({"early"});  // before Run: left for the writer
  EXPECT_TRUE(f.raw->attempts.empty());
  f.run();
  f.writer.runAll();
  f.send({"a", "b"});
  EXPECT_EQ(names(f.raw->writes), (names_t{"early", "a", "b"}));
  EXPECT_EQ(f.writer.pending(), 0u) << "no writer job for a datagram written inline";

  // A burst: the caller announces more, so the datagrams wait for its last one (or
  // Flush, when the caller found nothing more) and go out together, still inline.
  f.q->Send(packet("m1"), 0, ECN::Unsupported, true);
  EXPECT_EQ(f.raw->attempts.size(), 3u) << "held until the burst ends";
  f.q->Send(packet("m2"), 0, ECN::Unsupported);
  EXPECT_EQ(names(f.raw->writes), (names_t{"early", "a", "b", "m1", "m2"}));
  f.q->Send(packet("m3"), 0, ECN::Unsupported, true);
  f.q->Flush();
  EXPECT_EQ(f.writer.pending(), 0u);
  // A burst that fills the queue is written then, so the caller never sees it full.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(f.q->WouldBlock());
    f.q->Send(packet("n" + std::to_string(i)), 0, ECN::Unsupported, true);
  }
  EXPECT_FALSE(f.q->WouldBlock());
  EXPECT_EQ(f.raw->writes.size(), 14u);
  EXPECT_EQ(f.writer.pending(), 0u);
  f.raw->writes.resize(5);  // the rest below counts from the first burst
  f.raw->attempts.resize(5);

  f.raw->errnos = {EAGAIN};
  f.send({"c", "d"});  // c would block: it waits for room, d queues behind it
  ASSERT_TRUE(f.raw->writable) << "parked on writability";
  EXPECT_EQ(f.raw->attempts.size(), 6u) << "d was not tried ahead of c";
  EXPECT_EQ(f.writer.pending(), 0u);
  auto resume = std::move(f.raw->writable);
  resume(Status());
  f.writer.runAll();
  f.send({"e"});
  EXPECT_EQ(names(f.raw->writes), (names_t{"early", "a", "b", "m1", "m2", "c", "d", "e"}));

  // EMSGSIZE drops the datagram inline, as the writer would; an error that ends the
  // queue is left to the writer, which meets it again and ends the queue.
  f.raw->errnos = {EMSGSIZE, EACCES, EACCES};
  f.send({"big", "x"});
  EXPECT_FALSE(f.runResult.has_value());
  f.writer.runAll();
  ASSERT_TRUE(f.runResult.has_value());
  EXPECT_TRUE(*f.runResult);
  EXPECT_EQ(names(f.raw->writes).size(), 8u);
}

// A socket that holds every write until released, in front of a real one.
class gatedConn final : public rawConn {
 public:
  explicit gatedConn(std::shared_ptr<rawConn> c) : c_(std::move(c)) {}
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, vantle::util::testutil::kSoonAfter, [&] { return entered_ >= n; });
  }
  int written() {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }

  Status Close() override { return c_->Close(); }
  sockaddr_storage LocalAddr() const override { return c_->LocalAddr(); }
  Result<receivedPacket> ReadPacket() override { return c_->ReadPacket(); }
  Status SetReadDeadline(MonoTime t) override { return c_->SetReadDeadline(t); }
  Result<size_t> WritePacket(std::span<const uint8_t> b, const sockaddr_storage& addr, std::span<const uint8_t> oob,
                             uint16_t gso, ECN ecn) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      ++entered_;
      cv_.notify_all();
      if (!cv_.wait_for(lk, vantle::util::testutil::kSoonAfter, [&] { return open_; })) return Error::New("gate never opened");
    }
    auto r = c_->WritePacket(b, addr, oob, gso, ecn);
    std::lock_guard<std::mutex> lk(mu_);
    ++written_;
    return r;
  }
  connCapabilities capabilities() const override { return c_->capabilities(); }
  Status WaitWritable(MonoTime d) override { return c_->WaitWritable(d); }
  void NotifyWritable(MonoTime d, std::function<void(Status)> cb) override { c_->NotifyWritable(d, std::move(cb)); }

 private:
  std::shared_ptr<rawConn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int written_ = 0;
};

TEST(SendQueueTest, CloseCompletesOnlyAfterEverythingQueuedIsWritten) {
  vantle::util::Executor exec(2, "send queue test");
  auto rx = mustWrap("127.0.0.1:0");
  auto gate = std::make_shared<gatedConn>(mustWrap("127.0.0.1:0"));
  auto q = newSendQueue(newSendConn(gate, rx->LocalAddr(), {}, utils::Logger()), exec);
  std::promise<std::string> stopped;
  std::string order;
  std::mutex orderMu;
  q->Run([&](Error err) {
    std::lock_guard<std::mutex> lk(orderMu);
    order += err ? "run failed;" : "run;";
  });
  for (int i = 1; i <= 5; ++i) q->Send(packet("d" + std::to_string(i)), 0, ECN::ECT0);
  q->Close([&] {
    std::lock_guard<std::mutex> lk(orderMu);
    stopped.set_value(order + "close:" + std::to_string(gate->written()));
  });
  auto done = stopped.get_future();
  ASSERT_TRUE(gate->waitEntered(1));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "completed while datagrams were still queued";
  gate->release();
  ASSERT_EQ(done.wait_for(vantle::util::testutil::kSoonAfter), std::future_status::ready);
  EXPECT_EQ(done.get(), "run;close:5");
  for (int i = 1; i <= 5; ++i) {
    auto p = readWithin(*rx);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    EXPECT_EQ(text(p->data), "d" + std::to_string(i));
    EXPECT_EQ(p->ecn, ECN::ECT0);
  }
  bool again = false;
  q->Send(packet("late"), 0, ECN::Unsupported);  // discarded
  q->Close([&] { again = true; });
  EXPECT_TRUE(again);
  exec.Shutdown();
  EXPECT_EQ(gate->written(), 5);
}

// A real socket whose send buffer fills up (a connected unix datagram pair: its
// datagrams count against the sender's buffer until the peer reads them). The queue
// waits for room and loses nothing.
TEST(SendQueueTest, RealFullSocketLosesNothing) {
  for (auto mode : {sendQueueWrites::OnWriter, sendQueueWrites::Inline}) {
    SCOPED_TRACE(mode == sendQueueWrites::Inline ? "inline writes" : "writer only");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    auto txSock = packetSocket::Adopt(fds[0]);
    auto rxSock = packetSocket::Adopt(fds[1]);
    ASSERT_TRUE(txSock.ok() && rxSock.ok());
    auto tx = mustWrap(*txSock);
    auto rx = mustWrap(*rxSock);
    ASSERT_TRUE(tx && rx);
    // Wrapping asked for 32 MiB; a small send buffer fills after a few datagrams.
    ASSERT_TRUE((*txSock)->Control([](int fd) -> Status {
      int size = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      return {};
    }).ok());

    int filler = 0;
    for (; filler < 10000; ++filler) {
      auto r = tx->WritePacket(bytes("fill"), sockaddr_storage{}, {}, 0, ECN::Unsupported);
      if (!r) {
        ASSERT_TRUE(isWouldBlock(r.error())) << r.error().Message();
        break;
      }
    }
    ASSERT_LT(filler, 10000) << "the send buffer never filled";

    vantle::util::Executor exec(1, "send queue test");
    auto q = newSendQueue(newSendConn(tx, sockaddr_storage{}, {}, utils::Logger()), exec, mode);
    std::promise<void> closed;
    std::optional<Error> runErr;
    q->Run([&](Error e) { runErr = e; });
    for (int i = 0; i < 8; ++i) q->Send(packet("q" + std::to_string(i)), 0, ECN::Unsupported);
    q->Close([&] { closed.set_value(); });
    auto done = closed.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

    for (int i = 0; i < filler; ++i) {
      auto p = readWithin(*rx);
      ASSERT_TRUE(p.ok()) << p.status().Message();
      ASSERT_EQ(text(p->data), "fill");
    }
    for (int i = 0; i < 8; ++i) {
      auto p = readWithin(*rx);
      ASSERT_TRUE(p.ok()) << i << ": " << p.status().Message();
      EXPECT_EQ(text(p->data), "q" + std::to_string(i));
    }
    ASSERT_EQ(done.wait_for(vantle::util::testutil::kSoonAfter), std::future_status::ready);
    ASSERT_TRUE(runErr.has_value());
    EXPECT_FALSE(*runErr) << runErr->Message();
    exec.Shutdown();
  }
}

// A server connection on a wildcard socket: its address and its datagrams' source are
// the address the client reached; a path probe leaves from the default source; after
// a migration the next datagram goes to the new remote from the new source.
TEST(SendConnTest, SourceFollowsThePacketInfo) {
  auto server = mustWrap("0.0.0.0:0");
  auto client = mustWrap("127.0.0.1:0");
  auto client2 = mustWrap("127.0.0.1:0");
  ASSERT_TRUE(server && client && client2);
  ASSERT_TRUE(client->WritePacket(bytes("initial"), atIP(*server, "127.0.0.2"), {}, 0, ECN::Unsupported).ok());
  auto first = readWithin(*server);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->info.hasAddr());

  auto sc = newSendConn(server, first->remoteAddr, first->info, utils::Logger());
  EXPECT_EQ(addrString(sc->LocalAddr()), addrString(atIP(*server, "127.0.0.2")));
  EXPECT_EQ(addrString(sc->RemoteAddr()), addrString(client->LocalAddr()));
  EXPECT_EQ(sc->capabilities(), server->capabilities());

  struct step {
    std::function<void()> send;
    rawConn* at;
    std::string data, from;
  };
  vantle::util::Executor exec(1, "send queue test");
  auto q = newSendQueue(sc, exec);
  q->Run(nullptr);
  packetInfo migrated;
  migrated.family = AF_INET;
  migrated.addr = {127, 0, 0, 3};
  const step steps[] = {
      {[&] { ASSERT_TRUE(sc->Write(bytes("w1"), 0, ECN::ECT0).ok()); }, client.get(), "w1", "127.0.0.2"},
      {[&] { q->Send(packet("queued"), 0, ECN::Unsupported); }, client.get(), "queued", "127.0.0.2"},
      {[&] { q->SendProbe(packet("probe"), client2->LocalAddr()); }, client2.get(), "probe", "127.0.0.1"},
      {[&] {
         sc->ChangeRemoteAddr(client2->LocalAddr(), migrated);
         EXPECT_EQ(addrString(sc->RemoteAddr()), addrString(client2->LocalAddr()));
         ASSERT_TRUE(sc->Write(bytes("w2"), 0, ECN::Unsupported).ok());
       },
       client2.get(), "w2", "127.0.0.3"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.data);
    s.send();
    auto p = readWithin(*s.at);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    EXPECT_EQ(text(p->data), s.data);
    EXPECT_EQ(addrString(p->remoteAddr), addrString(atIP(*server, s.from)));
  }
  std::promise<void> closed;
  q->Close([&] { closed.set_value(); });
  EXPECT_EQ(closed.get_future().wait_for(vantle::util::testutil::kSoonAfter), std::future_status::ready);
  exec.Shutdown();
}

TEST(SendConnTest, TransientErrorsAreHiddenOtherErrorsAreNot) {
  auto raw = std::make_shared<errnoConn>();
  auto sc = newSendConn(raw, mustAddr("127.0.0.1:9"), {}, utils::Logger());
  const std::vector<int> transient = {EHOSTUNREACH, ENETUNREACH, EPERM, ECONNREFUSED, ENOBUFS};
  raw->errnos.assign(transient.begin(), transient.end());
  raw->errnos.insert(raw->errnos.end(), {EMSGSIZE, EBADF, EHOSTUNREACH});
  for (int e : transient) EXPECT_TRUE(sc->Write(bytes("x"), 0, ECN::Unsupported).ok()) << e;
  EXPECT_TRUE(isMsgSizeError(sc->Write(bytes("x"), 0, ECN::Unsupported).error()));
  EXPECT_EQ(errnoOf(sc->Write(bytes("x"), 0, ECN::Unsupported).error()), EBADF);
  EXPECT_EQ(errnoOf(sc->WriteTo(bytes("probe"), mustAddr("127.0.0.1:10")).error()), EHOSTUNREACH)
      << "WriteTo returns errors unfiltered";
  ASSERT_TRUE(sc->WriteTo(bytes("probe"), mustAddr("127.0.0.1:10")).ok());
  EXPECT_TRUE(raw->writes.back().oob.empty());
}

}  // namespace
}  // namespace quic
