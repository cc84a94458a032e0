#include "quic/sys/raw_conn.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/sys_test_util.h"

namespace quic {
namespace {

using namespace quic::testing;
using protocol::ECN;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct ecnCase {
  const char* receiver;  // where the receiving socket is bound
  const char* sender;
  const char* dest;      // the IP the datagram is sent to
};

class ECNRoundTrip : public ::testing::TestWithParam<ecnCase> {};

// The mark goes out as IP_TOS for IPv4 (also IPv4-mapped) remotes and IPV6_TCLASS for
// IPv6 ones, and comes back from the TOS / traffic-class control message.
TEST_P(ECNRoundTrip, MarksSurviveTheRoundTrip) {
  const auto& tc = GetParam();
  auto rx = mustWrap(tc.receiver);
  auto tx = mustWrap(tc.sender);
  ASSERT_TRUE(rx && tx);
  EXPECT_TRUE(tx->capabilities().ECN);
  EXPECT_TRUE(tx->capabilities().DF);
  EXPECT_FALSE(tx->capabilities().GSO);
  for (ECN ecn : {ECN::ECT0, ECN::ECT1, ECN::CE, ECN::Unsupported}) {
    auto n = tx->WritePacket(bytes("marked"), atIP(*rx, tc.dest), {}, 0, ecn);
    ASSERT_TRUE(n.ok()) << n.status().Message();
    auto p = readWithin(*rx);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    EXPECT_EQ(text(p->data), "marked");
    // An unmarked datagram still carries a TOS byte: Not-ECT.
    EXPECT_EQ(p->ecn, ecn == ECN::Unsupported ? ECN::NotECT : ecn) << protocol::String(ecn);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ECNRoundTrip,
                         ::testing::Values(ecnCase{"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
                                           ecnCase{"[::1]:0", "[::1]:0", "::1"},
                                           // dual-stack receiver and sender, IPv4 traffic
                                           ecnCase{"[::]:0", "[::]:0", "::ffff:127.0.0.1"},
                                           ecnCase{"0.0.0.0:0", "[::]:0", "127.0.0.1"}));

TEST(RawConnTest, DontFragmentIsSet) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    auto sock = mustListen(addr);
    auto c = mustWrap(sock);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->capabilities().DF) << addr;
    bool v6 = sock->Family() == AF_INET6;
    int mode = -1;
    ASSERT_TRUE(sock->Control([&](int fd) -> vantle::util::Status {
      socklen_t len = sizeof mode;
      ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &mode, &len);
      return {};
    }).ok());
    EXPECT_EQ(mode, v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO) << addr;
  }
}

TEST(RawConnTest, DisableECNSwitchesOffSendingButNotReading) {
  struct envCase {
    const char* value;
    bool ecnOn;
  };
  std::shared_ptr<rawConn> tx;
  {
    scopedEnv env("CORVANE_DISABLE_ECN", nullptr);
    tx = mustWrap("127.0.0.1:0");
    ASSERT_TRUE(tx && tx->capabilities().ECN);
  }
  for (const envCase& tc : {envCase{"1", false}, envCase{"t", false}, envCase{"T", false}, envCase{"TRUE", false},
                            envCase{"true", false}, envCase{"True", false}, envCase{"yes", true},
                            envCase{"0", true}, envCase{"false", true}, envCase{"", true}, envCase{nullptr, true}}) {
    scopedEnv env("CORVANE_DISABLE_ECN", tc.value);
    auto rx = mustWrap("127.0.0.1:0");
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->capabilities().ECN, tc.ecnOn) << (tc.value ? tc.value : "unset");
    if (tc.ecnOn) continue;
    ASSERT_TRUE(tx->WritePacket(bytes("x"), rx->LocalAddr(), {}, 0, ECN::ECT0).ok());
    auto p = readWithin(*rx);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->ecn, ECN::ECT0) << "received marks are still read";
  }
}

uint32_t loopbackIndex() { return if_nametoindex("lo"); }

// Only a socket bound to every address learns where each datagram arrived; a reply
// built from that info leaves from the address the request went to.
TEST(RawConnTest, PacketInfoOnWildcardSockets) {
  struct infoCase {
    const char* bind;
    const char* dest;
    bool wantInfo;
    int family;
  };
  for (const auto& tc : {infoCase{"0.0.0.0:0", "127.0.0.2", true, AF_INET},
                         infoCase{"[::]:0", "::1", true, AF_INET6},
                         infoCase{"[::]:0", "127.0.0.3", true, AF_INET},  // IPv4 on a dual-stack socket
                         infoCase{"127.0.0.1:0", "127.0.0.1", false, AF_UNSPEC},
                         infoCase{"[::1]:0", "::1", false, AF_UNSPEC}}) {
    SCOPED_TRACE(std::string(tc.bind) + " <- " + tc.dest);
    auto server = mustWrap(tc.bind);
    bool v6 = std::string(tc.dest).find(':') != std::string::npos;
    auto client = mustWrap(v6 ? "[::1]:0" : "127.0.0.1:0");
    ASSERT_TRUE(server && client);
    sockaddr_storage dest = atIP(*server, tc.dest);
    ASSERT_TRUE(client->WritePacket(bytes("hello"), dest, {}, 0, ECN::Unsupported).ok());
    auto p = readWithin(*server);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    EXPECT_EQ(p->info.hasAddr(), tc.wantInfo);
    if (!tc.wantInfo) {
      EXPECT_TRUE(OOB(p->info).empty());
      continue;
    }
    ASSERT_EQ(p->info.family, tc.family);
    EXPECT_EQ(p->info.ifIndex, loopbackIndex());
    std::string ip = tc.dest;
    EXPECT_EQ(addrString(makeAddr(std::span<const uint8_t>(p->info.addr.data(), tc.family == AF_INET ? 4 : 16),
                                  addrPort(dest))),
              addrString(atIP(*server, ip)));

    // The reply with the info's control bytes comes from the address asked.
    std::vector<uint8_t> oob = OOB(p->info);
    ASSERT_TRUE(server->WritePacket(bytes("reply"), p->remoteAddr, oob, 0, ECN::ECT0).ok());
    auto r = readWithin(*client);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text(r->data), "reply");
    EXPECT_EQ(addrString(r->remoteAddr), addrString(atIP(*server, ip)));
  }
}

TEST(RawConnTest, LongDatagramIsCut) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    auto rx = mustWrap(addr);
    auto tx = mustWrap(addr);
    ASSERT_TRUE(rx && tx);
    std::vector<uint8_t> big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(tx->WritePacket(big, rx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
    ASSERT_TRUE(tx->WritePacket(bytes("next"), rx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
    auto p = readWithin(*rx);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    ASSERT_EQ(p->Size(), 1452u) << addr;
    EXPECT_TRUE(std::equal(p->data.begin(), p->data.end(), big.begin()));
    EXPECT_EQ(p->buffer.Len(), 1452u);
    EXPECT_EQ(p->buffer.UseCount(), 1u);
    auto q = readWithin(*rx);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(text(q->data), "next") << "the rest of the long datagram is gone";
    EXPECT_NE(q->buffer.Data(), p->buffer.Data()) << "each datagram has its own buffer";
  }
}

// A burst written in one call arrives as separate datagrams, each with its own ECN
// mark, and reads that take them in batches hand every one out once, in order, in its
// own buffer, across batch boundaries and while the caller still holds earlier ones.
TEST(RawConnTest, BatchedWritesAndReads) {
  auto rx = mustWrap("127.0.0.1:0");
  auto tx = mustWrap("127.0.0.1:0");
  ASSERT_TRUE(rx && tx);
  constexpr size_t kCount = 2 * kReadBatchSize + 3;
  std::vector<std::string> sent;
  std::vector<outDatagram> burst;
  for (size_t i = 0; i < kCount; ++i) sent.push_back("datagram " + std::to_string(i) + std::string(i * 50, 'x'));
  for (size_t i = 0; i < kCount; ++i) burst.push_back({bytes(sent[i]), i % 2 ? ECN::ECT0 : ECN::ECT1});
  size_t written = 0;
  while (written < kCount) {
    auto n = tx->WritePackets(std::span<const outDatagram>(burst).subspan(written), rx->LocalAddr(), {});
    ASSERT_TRUE(n.ok()) << n.status().Message();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, kWriteBatchSize);
    written += *n;
  }
  std::vector<receivedPacket> held;
  for (size_t i = 0; i < kCount; ++i) {
    auto p = readWithin(*rx);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    EXPECT_EQ(text(p->data), sent[i]);
    EXPECT_EQ(p->ecn, burst[i].ecn) << i;
    EXPECT_EQ(addrPort(p->remoteAddr), addrPort(tx->LocalAddr()));
    EXPECT_EQ(p->buffer.UseCount(), 1u);
    held.push_back(std::move(*p));
  }
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(text(held[i].data), sent[i]) << "a held datagram was overwritten";
  EXPECT_FALSE(readWithin(*rx, std::chrono::milliseconds(20)).ok()) << "nothing is handed out twice";
}

// What the Transport's read thread relies on: a deadline ends a blocked read (and a
// later one clears it), and Close ends it for good.
TEST(RawConnTest, DeadlineAndCloseWakeABlockedRead) {
  auto rx = mustWrap("127.0.0.1:0");
  auto tx = mustWrap("127.0.0.1:0");
  ASSERT_TRUE(rx && tx);
  ASSERT_TRUE(rx->SetReadDeadline({}).ok());

  auto blocked = std::async(std::launch::async, [&] { return rx->ReadPacket(); });
  EXPECT_EQ(blocked.wait_for(milliseconds(50)), std::future_status::timeout) << "no datagram yet";
  ASSERT_TRUE(rx->SetReadDeadline(steady_clock::now()).ok());
  ASSERT_EQ(blocked.wait_for(vantle::util::testutil::kSoonAfter), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();

  ASSERT_TRUE(rx->SetReadDeadline({}).ok());
  ASSERT_TRUE(tx->WritePacket(bytes("after"), rx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
  auto p = rx->ReadPacket();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(text(p->data), "after") << "the socket stays usable after a deadline";

  auto closing = std::async(std::launch::async, [&] { return rx->ReadPacket(); });
  EXPECT_EQ(closing.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(rx->Close().ok());
  ASSERT_EQ(closing.wait_for(vantle::util::testutil::kSoonAfter), std::future_status::ready);
  auto c = closing.get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(vantle::util::Is(c.error(), qerr::ErrNetClosed)) << c.error().Message();
  EXPECT_TRUE(vantle::util::Is(rx->ReadPacket().error(), qerr::ErrNetClosed));
  EXPECT_FALSE(rx->WritePacket(bytes("x"), tx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
  EXPECT_FALSE(rx->Close().ok());
}

// A datagram socket that is not UDP: no ECN, no packet info, plain reads and writes.
TEST(RawConnTest, NonUDPSocketGetsTheBasicMode) {
  auto bindUnix = [](const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path + 1, name.data(), name.size());  // abstract name
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    auto s = packetSocket::Adopt(fd);
    EXPECT_TRUE(s.ok());
    return mustWrap(*s);
  };
  std::string tag = std::to_string(::getpid());
  auto a = bindUnix("quic-sys-test-a-" + tag);
  auto b = bindUnix("quic-sys-test-b-" + tag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->capabilities(), (connCapabilities{false, false, false}));
  ASSERT_TRUE(a->WritePacket(bytes("plain"), b->LocalAddr(), OOB(packetInfo{}), 0, ECN::Unsupported).ok());
  auto p = readWithin(*b);
  ASSERT_TRUE(p.ok()) << p.status().Message();
  EXPECT_EQ(text(p->data), "plain");
  EXPECT_EQ(p->ecn, ECN::Unsupported);
  EXPECT_FALSE(p->info.hasAddr());
  ASSERT_TRUE(b->WritePacket(bytes("back"), p->remoteAddr, {}, 0, ECN::Unsupported).ok());
  EXPECT_EQ(text(readWithin(*a)->data), "back");

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(packetSocket::Adopt(fds[0]).ok()) << "a stream socket is refused";
}

TEST(RawConnDeathTest, WritesItDoesNotOffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto c = mustWrap("127.0.0.1:0");
        (void)c->WritePacket(bytes("x"), c->LocalAddr(), {}, 1200, ECN::Unsupported);
      },
      "GSO disabled");
  EXPECT_DEATH(
      {
        ::setenv("CORVANE_DISABLE_ECN", "1", 1);
        auto c = mustWrap("127.0.0.1:0");
        (void)c->WritePacket(bytes("x"), c->LocalAddr(), {}, 0, ECN::ECT0);
      },
      "tried to send an ECN-marked packet although ECN is disabled");
}

long sysctlValue(const char* path) {
  std::ifstream f(path);
  long v = -1;
  f >> v;
  return v;
}

// Drops CAP_NET_ADMIN from this thread's effective set, so SO_RCVBUFFORCE fails and
// the system limit applies.
void dropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  (void)::syscall(SYS_capset, &hdr, data);
}

// Counts the warnings of wrapping two sockets, prints them and exits with the count.
[[noreturn]] void wrapTwiceAndExitWithWarningCount() {
  dropNetAdmin();
  int warnings = 0;
  {
    vantle::util::ScopedLogCapture capture;
    auto a = mustWrap("127.0.0.1:0");
    auto b = mustWrap("[::1]:0");
    if (!a || !b) std::_Exit(100);
    for (const auto& e : capture.Entries()) {
      if (e.level != vantle::util::LogLevel::Warn) continue;
      ++warnings;
      std::fprintf(stderr, "%s\n", e.message.c_str());
    }
  }
  std::fflush(stderr);
  std::_Exit(warnings);
}

TEST(RawConnDeathTest, BufferWarningOncePerProcess) {
  if (sysctlValue("/proc/sys/net/core/rmem_max") >= (32 << 20)) {
    GTEST_SKIP() << "the system grants 32 MiB receive buffers";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING");
        wrapTwiceAndExitWithWarningCount();
      },
      ::testing::ExitedWithCode(1),
      "^failed to sufficiently increase receive buffer size \\(was: [0-9]+ kiB, wanted: 32768 kiB, got: [0-9]+ "
      "kiB\\)\\. See socket\\(7\\)");
  EXPECT_EXIT(
      {
        ::setenv("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING", "true", 1);
        wrapTwiceAndExitWithWarningCount();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RawConnTest, ErrorClassification) {
  enum kind { reset, unreachable, msgSize, noBufs, wouldBlock, temporary, transient, kinds };
  using predicate = bool (*)(const vantle::util::Error&);
  const predicate preds[kinds] = {isConnectionResetError, isNetworkUnreachable, isMsgSizeError,
                                  isNoBufferSpaceError,   isWouldBlock,         isTemporaryReadError,
                                  isTransientSendError};
  struct classCase {
    int err;
    std::vector<kind> is;
  };
  for (const auto& tc : {classCase{ECONNRESET, {reset}}, classCase{ECONNREFUSED, {reset, transient}},
                         classCase{ENETUNREACH, {unreachable, transient}},
                         classCase{EHOSTUNREACH, {unreachable, transient}}, classCase{EMSGSIZE, {msgSize}},
                         classCase{ENOBUFS, {noBufs, transient}}, classCase{EAGAIN, {wouldBlock, temporary}},
                         classCase{EINTR, {temporary}}, classCase{EMFILE, {temporary}},
                         classCase{ENFILE, {temporary}}, classCase{ETIMEDOUT, {temporary}}, classCase{EACCES, {}},
                         classCase{EPERM, {transient}}, classCase{EBADF, {}}}) {
    auto err = vantle::util::Errorf("write failed: {}", makeSyscallError("sendmsg", tc.err));
    for (int k = 0; k < kinds; ++k) {
      bool want = std::find(tc.is.begin(), tc.is.end(), k) != tc.is.end();
      EXPECT_EQ(preds[k](err), want) << err.Message() << ", predicate " << k;
    }
  }
  EXPECT_TRUE(isTemporaryReadError(errIOTimeout)) << "a passed read deadline";
  EXPECT_FALSE(isTemporaryReadError(qerr::ErrNetClosed));
  EXPECT_FALSE(isNetworkUnreachable(vantle::util::Error::New("network is unreachable"))) << "only by errno";
  EXPECT_EQ(makeSyscallError("sendmsg", EHOSTUNREACH).Message(), "sendmsg: no route to host");
}

}  // namespace
}  // namespace quic
