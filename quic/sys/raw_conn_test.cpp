/*
 * Exercises rawConn over real loopback sockets, so the kernel itself decides what arrives. Most
 * tests wrap a receiver and a sender with mustWrap, write to the receiver's actual port and read
 * back with readWithin, comparing bytes, ECN mark, source and packet info. The environment
 * switches take effect when a socket is wrapped, so a variable has to be set before the mustWrap
 * call it is meant for. State that would outlast a test is confined: a system-call filter lives on
 * a thread of its own, while the dropped capability and the once-per-process warning live in
 * death-test child processes.
 */
#include "quic/sys/raw_conn.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "util/executor.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/send_conn.h"
#include "quic/sys/sys_test_util.h"

namespace quic {
namespace {

using namespace quic::testing;
using protocol::ECN;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Changes one environment variable for a scope and then restores what was there, keeping "unset"
// apart from "set but empty". The environment belongs to the whole process, so no other thread may
// be reading or changing it at either end of the scope.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while "" leaves it present but empty; the ECN test uses both.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    // An empty old_ means the variable did not exist before, so it is removed again rather than
    // set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// One pairing of socket families. The bind addresses use port 0, so the kernel picks a free port,
// and dest is a bare IP that atIP combines with the receiver's port.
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
  // The unmarked write comes last on the same pair of sockets, so a mark that stuck to the sender
  // after the CE write would show up here as CE instead of Not-ECT.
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

// In the last two rows an IPv6 socket sends to an IPv4 destination, so the mark's control message
// cannot be chosen by the socket's own family.
INSTANTIATE_TEST_SUITE_P(Families, ECNRoundTrip,
                         ::testing::Values(ecnCase{"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
                                           ecnCase{"[::1]:0", "[::1]:0", "::1"},
                                           // dual-stack receiver and sender, IPv4 traffic
                                           ecnCase{"[::]:0", "[::]:0", "::ffff:127.0.0.1"},
                                           ecnCase{"0.0.0.0:0", "[::]:0", "127.0.0.1"}));

// Asks the kernel for the option as well as checking the capability flag, since path-MTU discovery
// depends on the option really being set.
TEST(RawConnTest, DontFragmentIsSet) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    // The packetSocket is kept beside its wrapper because the rawConn interface gives no access to
    // the descriptor.
    auto sock = mustListen(addr);
    auto c = mustWrap(sock);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->capabilities().DF) << addr;
    bool v6 = sock->Family() == AF_INET6;
    // Starts at a value that is neither expected mode, so a getsockopt that leaves it untouched
    // fails the comparison below.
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
    // The sender is wrapped while the variable is unset and keeps its ECN capability through the
    // loop below, where later sockets are wrapped with it disabled.
    scopedEnv env("CORVANE_DISABLE_ECN", nullptr);
    tx = mustWrap("127.0.0.1:0");
    ASSERT_TRUE(tx && tx->capabilities().ECN);
  }
  // The first six values are the spellings envBool reads as true. The others, including the
  // plausible "yes" and an empty value, leave ECN on.
  for (const envCase& tc : {envCase{"1", false}, envCase{"t", false}, envCase{"T", false}, envCase{"TRUE", false},
                            envCase{"true", false}, envCase{"True", false}, envCase{"yes", true},
                            envCase{"0", true}, envCase{"false", true}, envCase{"", true}, envCase{nullptr, true}}) {
    scopedEnv env("CORVANE_DISABLE_ECN", tc.value);
    auto rx = mustWrap("127.0.0.1:0");
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->capabilities().ECN, tc.ecnOn) << (tc.value ? tc.value : "unset");
    if (tc.ecnOn) continue;
    // The mark has to come from tx: sending ECT0 through rx would abort the process, because its
    // ECN capability is off.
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
  // The family is that of the datagram, not of the socket: IPv4 traffic on a [::] socket is
  // reported as AF_INET. Rows without info carry AF_UNSPEC, which is not compared.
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
    // A colon tells an IPv6 literal from an IPv4 one. The client is bound in the destination's
    // family, so the dual-stack server in the third row receives genuine IPv4 traffic.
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
    // The info holds an address without a port, 4 bytes of it for IPv4 and 16 for IPv6. Adding the
    // destination's port lets both sides be compared as whole address strings.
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

// A 1500-byte payload fits the usual loopback MTU, so it can leave whole despite the
// don't-fragment bit. The read keeps the first 1452 bytes, and the remaining 48 must not turn up
// as the next datagram.
TEST(RawConnTest, LongDatagramIsCut) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    auto rx = mustWrap(addr);
    auto tx = mustWrap(addr);
    ASSERT_TRUE(rx && tx);
    std::vector<uint8_t> big(1500);
    // Multiplying by an odd number runs through all 256 byte values before repeating, so a shifted
    // or partly overwritten copy would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(tx->WritePacket(big, rx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
    ASSERT_TRUE(tx->WritePacket(bytes("next"), rx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
    auto p = readWithin(*rx);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    ASSERT_EQ(p->Size(), 1452u) << addr;
    EXPECT_TRUE(std::equal(p->data.begin(), p->data.end(), big.begin()));
    EXPECT_EQ(p->buffer.Len(), 1452u);
    // A count of one means the packet is the sole owner of its buffer, so a lone datagram does not
    // keep a large shared read buffer alive.
    EXPECT_EQ(p->buffer.UseCount(), 1u);
    auto q = readWithin(*rx);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(text(q->data), "next") << "the rest of the long datagram is gone";
    // The first packet is still held here, so its buffer cannot have gone back to the pool and
    // been reused legitimately.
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
  // 2 * 8 + 3 = 19 datagrams need at least three batches in each direction, the last of them not
  // full when the earlier ones are.
  constexpr size_t kCount = 2 * kReadBatchSize + 3;
  std::vector<std::string> sent;
  std::vector<outDatagram> burst;
  // Each length differs, from 10 bytes for the first to 911 for the last, so mixed-up lengths
  // within a batch are noticed while every datagram stays below the 1452-byte cut.
  for (size_t i = 0; i < kCount; ++i) sent.push_back("datagram " + std::to_string(i) + std::string(i * 50, 'x'));
  // The burst holds spans rather than copies, so sent is filled completely first; growing it
  // afterwards could move the strings the spans point into.
  for (size_t i = 0; i < kCount; ++i) burst.push_back({bytes(sent[i]), i % 2 ? ECN::ECT0 : ECN::ECT1});
  size_t written = 0;
  // One call takes at most 8 datagrams and may take fewer, so the loop resumes at the first one
  // not yet written: 8, 8 and 3 when each call takes a full batch.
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
    // Holding each packet keeps its buffer in use, so later batches have to read into other
    // buffers; the loop below then compares all contents once more.
    held.push_back(std::move(*p));
  }
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(text(held[i].data), sent[i]) << "a held datagram was overwritten";
  // This read is expected to run into its time limit, so the limit is short: the test waits for
  // all of it whenever it passes.
  EXPECT_FALSE(readWithin(*rx, std::chrono::milliseconds(20)).ok()) << "nothing is handed out twice";
}

// Runs fn on a thread of its own whose sendmsg calls all fail with EIO, as the kernel
// answers a segmented send on a route it cannot segment for (sendmmsg still works).
void withSendmsgFailingEIO(const std::function<void()>& fn) {
  // A seccomp filter cannot be removed and applies to the thread that installs it and to threads
  // that one creates later. Installing it on a short-lived thread keeps the rest of the test
  // process unaffected.
  std::thread t([&] {
    // Loads the system call number and compares it with sendmsg. A match falls through to the EIO
    // return; anything else skips one instruction and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // A thread without CAP_SYS_ADMIN may install a filter only after setting no_new_privs. A
    // failed assertion returns from the lambda alone, so fn never runs unfiltered and the join
    // below still happens.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0) << std::strerror(errno);
    fn();
  });
  t.join();
}

// A batch of segments, the last shorter; segment i is filled with 'a' + i.
packetBuffer segments(size_t segSize, size_t count, size_t lastSize) {
  packetBuffer b = standardPacketBufferPool().Get(65507);
  size_t len = 0;
  for (size_t i = 0; i < count; ++i) {
    // Only the final segment takes lastSize: 1200, 4 and 500 give 3 * 1200 + 500 = 4100 bytes.
    // With a count of one the batch is just lastSize bytes.
    const size_t n = i + 1 == count ? lastSize : segSize;
    std::memset(b.Data() + len, 'a' + static_cast<int>(i), n);
    len += n;
  }
  EXPECT_TRUE(b.SetLen(len));
  return b;
}

// Reads the segments back in order. Checking both the first and the last byte catches a datagram
// that straddles two segments, since neighbours have different fill bytes. A failed assertion
// leaves this helper only, not the calling test.
void expectSegments(rawConn& rx, size_t segSize, size_t count, size_t lastSize) {
  SCOPED_TRACE(segSize);
  for (size_t i = 0; i < count; ++i) {
    auto p = readWithin(rx);
    ASSERT_TRUE(p.ok()) << p.status().Message();
    EXPECT_EQ(p->Size(), i + 1 == count ? lastSize : segSize) << i;
    EXPECT_EQ(p->data[0], 'a' + i);
    EXPECT_EQ(p->data.back(), 'a' + i);
  }
}

// A UDP socket offers segmented sends unless CORVANE_DISABLE_GSO says no; a segmented
// write leaves as datagrams of the segment size. When the kernel refuses one with EIO,
// the socket stops offering it for good (logged once) and the send queue sends the
// same batch one datagram per segment, so nothing is lost; so too a batch queued before
// the refusal was seen.
TEST(RawConnTest, SegmentedSendsAndTheEIOFallback) {
  {
    // The inner block ends before the loop below wraps its sockets, which have to offer GSO.
    scopedEnv off("CORVANE_DISABLE_GSO", "true");
    auto c = mustWrap("127.0.0.1:0");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->capabilities().GSO);
  }
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    auto rx = mustWrap(addr);
    auto tx = mustWrap(addr);
    ASSERT_TRUE(rx && tx);
    // Has to hold before anything is sent, because a segment size on a socket that never offered
    // GSO aborts the process.
    ASSERT_TRUE(tx->capabilities().GSO);
    // The EIO filter reaches only the thread it is installed on, so the test depends on the queue
    // writing from the thread that calls Send, which is what Inline asks for.
    auto q = newSendQueue(newSendConn(tx, rx->LocalAddr(), {}, utils::Logger()), vantle::util::DefaultExecutor(),
                          sendQueueWrites::Inline);
    q->Run(nullptr);
    // Shows segmentation working before the refusal: 4100 bytes arrive as three datagrams of 1200
    // and one of 500.
    q->Send(segments(1200, 4, 500), 1200, ECN::Unsupported);
    expectSegments(*rx, 1200, 4, 500);

    vantle::util::ScopedLogCapture capture;
    withSendmsgFailingEIO([&] {
      // The segmented write fails with EIO, and the five segments must then leave as single
      // datagrams through a call the filter lets pass. The second batch meets a socket whose GSO
      // is already off and has to take the same way out.
      q->Send(segments(1000, 5, 1000), 1000, ECN::ECT0);
      q->Send(segments(800, 3, 10), 800, ECN::Unsupported);  // queued before the refusal was seen
    });
    expectSegments(*rx, 1000, 5, 1000);
    expectSegments(*rx, 800, 3, 10);
    EXPECT_FALSE(readWithin(*rx, std::chrono::milliseconds(20)).ok()) << "nothing is sent twice";
    EXPECT_FALSE(tx->capabilities().GSO);
    size_t lines = 0;
    // Each matching entry adds one. Two batches needed the fallback, yet the refusal is logged
    // once for the socket, so the sum stays at 1.
    for (const auto& e : capture.Entries()) lines += e.message.find("segmentation offload refused") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    std::atomic<bool> closed{false};
    // Completion is reported through a callback that may run on another thread, hence the atomic
    // flag and the polling. The wait also keeps the captured flag alive until the callback has
    // used it.
    q->Close([&] { closed = true; });
    EXPECT_TRUE(vantle::util::testutil::Eventually([&] { return closed.load(); }));
  }
}

// A plain socket's segmented send to `to` with a TOS / traffic-class byte; segment i
// filled with 'a' + i.
void sendSegmented(bool v6, const sockaddr_storage& to, size_t segSize, size_t count, size_t lastSize, int tos) {
  // A plain system socket keeps the sending side independent of the wrapper under test. The v6
  // argument has to agree with the family of the destination address.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> b;
  for (size_t i = 0; i < count; ++i) b.insert(b.end(), i + 1 == count ? lastSize : segSize, 'a' + i);
  iovec iov{b.data(), b.size()};
  // Room for two control messages including their padding, aligned for the header type. It is
  // zeroed because CMSG_NXTHDR may inspect the next header's length before that has been written.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to);
  msg.msg_namelen = addrLen(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // UDP_SEGMENT takes a 16-bit value, unlike the int used for the TOS byte. Both are copied with
  // memcpy because CMSG_DATA need not be suitably aligned for a direct store.
  const auto seg = static_cast<uint16_t>(segSize);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  // The step to the second header is computed from the first one's cmsg_len, so that length must
  // be set before this call.
  c = CMSG_NXTHDR(&msg, c);
  c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
  // The kernel reports the bytes of the whole batch, not of one segment.
  EXPECT_EQ(::sendmsg(fd, &msg, 0), static_cast<ssize_t>(b.size())) << std::strerror(errno);
  ::close(fd);
}

// The loopback hands a socket with UDP_GRO a segmented send as one read: what the
// splitting below has to undo.
TEST(RawConnTest, LoopbackCoalescesForGROSockets) {
  // Uses the bare packetSocket, because a wrapped socket would split the coalesced read before the
  // test could see it.
  auto rx = mustListen("127.0.0.1:0");
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rx->Control([](int fd) -> vantle::util::Status {
                  int on = 1;
                  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return makeSyscallError("setsockopt", errno);
                  return {};
                }).ok());
  sendSegmented(false, rx->LocalAddr(), 1000, 5, 1000, 0);
  std::vector<uint8_t> buf(65536);
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  (void)rx->SetReadDeadline(steady_clock::now() + std::chrono::seconds(5));
  auto n = rx->ReadMsg(msg);
  ASSERT_TRUE(n.ok()) << n.status().Message();
  // 5 * 1000 bytes in a single read; without coalescing the first read would return 1000.
  EXPECT_EQ(*n, 5000u);
}

// Coalesced reads come out as the datagrams that were sent, each with the read's ECN
// mark, source and (on a wildcard socket) packet info, small and large reads alike.
TEST(RawConnTest, CoalescedReadsAreSplitIntoDatagrams) {
  // The low two bits of tos are the ECN field: 0 is Not-ECT, 1 is ECT(1), 2 is ECT(0) and 3 is CE.
  struct tcase {
    const char* receiver;
    const char* dest;
    size_t segSize, count, lastSize;
    int tos;
  };
  // The totals run from 2450 bytes (2 * 1200 + 50) to 58080 (40 * 1452), which covers copied small
  // reads and large reads with a shared buffer while staying below 64 KiB. Several rows end in a
  // short segment, whose length has to come from what is left of the read.
  for (const auto& tc : {tcase{"127.0.0.1:0", "127.0.0.1", 1200, 4, 1200, 0},
                         tcase{"127.0.0.1:0", "127.0.0.1", 1000, 4, 300, 2},
                         tcase{"127.0.0.1:0", "127.0.0.1", 1452, 40, 1452, 3},
                         tcase{"127.0.0.1:0", "127.0.0.1", 1400, 30, 17, 1},
                         tcase{"0.0.0.0:0", "127.0.0.2", 1350, 6, 100, 3},
                         tcase{"[::]:0", "::1", 1300, 20, 1300, 3},
                         tcase{"[::]:0", "127.0.0.1", 1200, 3, 50, 2}}) {
    SCOPED_TRACE(std::string(tc.receiver) + " -> " + tc.dest + " x" + std::to_string(tc.count) + " tos " +
                 std::to_string(tc.tos));
    auto rx = mustWrap(tc.receiver);
    ASSERT_TRUE(rx);
    const sockaddr_storage to = atIP(*rx, tc.dest);
    // Only a receiver bound to the unspecified address is told local addresses, so this decides
    // whether packet info is expected at all.
    const bool wildcard = addrIsUnspecified(rx->LocalAddr());
    sendSegmented(to.ss_family == AF_INET6, to, tc.segSize, tc.count, tc.lastSize, tc.tos);
    std::vector<receivedPacket> held;
    for (size_t i = 0; i < tc.count; ++i) {
      auto p = readWithin(*rx);
      ASSERT_TRUE(p.ok()) << i << ": " << p.status().Message();
      ASSERT_EQ(p->Size(), i + 1 == tc.count ? tc.lastSize : tc.segSize) << i;
      EXPECT_EQ(p->data.front(), 'a' + i);
      EXPECT_EQ(p->data.back(), 'a' + i);
      EXPECT_EQ(p->ecn, protocol::ParseECNHeaderBits(static_cast<uint8_t>(tc.tos))) << i;
      EXPECT_EQ(p->groSize, 0) << "a datagram of its own";
      EXPECT_EQ(p->info.hasAddr(), wildcard);
      if (wildcard) {
        const bool v4 = std::strchr(tc.dest, ':') == nullptr;
        EXPECT_EQ(p->info.family, v4 ? AF_INET : AF_INET6);
        EXPECT_GT(p->info.ifIndex, 0u);
      }
      held.push_back(std::move(*p));
    }
    // Checked again once all reads are done, because datagrams from a large read share one buffer,
    // which must not be reused while any of them is held.
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].data.front(), 'a' + i) << "a held datagram changed";
    EXPECT_FALSE(readWithin(*rx, std::chrono::milliseconds(20)).ok()) << "nothing is handed out twice";
  }
}

// What the Transport's read thread relies on: a deadline ends a blocked read (and a
// later one clears it), and Close ends it for good.
TEST(RawConnTest, DeadlineAndCloseWakeABlockedRead) {
  auto rx = mustWrap("127.0.0.1:0");
  auto tx = mustWrap("127.0.0.1:0");
  ASSERT_TRUE(rx && tx);
  // No deadline, so the read below can end only through a datagram, a new deadline or Close.
  ASSERT_TRUE(rx->SetReadDeadline({}).ok());

  auto blocked = std::async(std::launch::async, [&] { return rx->ReadPacket(); });
  // A timeout is the expected outcome here and shows that the read is blocking. The steps after it
  // do not need the thread to be inside the system call: a deadline already past ends a read that
  // starts late as well.
  EXPECT_EQ(blocked.wait_for(milliseconds(50)), std::future_status::timeout) << "no datagram yet";
  ASSERT_TRUE(rx->SetReadDeadline(steady_clock::now()).ok());
  ASSERT_EQ(blocked.wait_for(vantle::util::testutil::kSoonAfter), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();

  // A passed deadline stays in force until it is changed, so without this the next read would time
  // out instead of delivering the datagram.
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
  // Closing is permanent: later reads report the same error, writes fail, and a second Close
  // returns an error rather than success.
  EXPECT_TRUE(vantle::util::Is(rx->ReadPacket().error(), qerr::ErrNetClosed));
  EXPECT_FALSE(rx->WritePacket(bytes("x"), tx->LocalAddr(), {}, 0, ECN::Unsupported).ok());
  EXPECT_FALSE(rx->Close().ok());
}

// A datagram socket that is not UDP: no ECN, no packet info, plain reads and writes.
TEST(RawConnTest, NonUDPSocketGetsTheBasicMode) {
  // Binds a Unix datagram socket to an abstract name, which has a zero first byte in sun_path and
  // leaves no file to remove.
  auto bindUnix = [](const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path + 1, name.data(), name.size());  // abstract name
    // The length passed is that of the whole structure, so the zero bytes after the name count as
    // part of the abstract address.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    auto s = packetSocket::Adopt(fd);
    EXPECT_TRUE(s.ok());
    return mustWrap(*s);
  };
  // The process id keeps test processes running at the same time from colliding over the same
  // abstract names.
  std::string tag = std::to_string(::getpid());
  auto a = bindUnix("quic-sys-test-a-" + tag);
  auto b = bindUnix("quic-sys-test-b-" + tag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->capabilities(), (connCapabilities{false, false, false}));
  ASSERT_TRUE(a->WritePacket(bytes("plain"), b->LocalAddr(), OOB(packetInfo{}), 0, ECN::Unsupported).ok());
  auto p = readWithin(*b);
  ASSERT_TRUE(p.ok()) << p.status().Message();
  EXPECT_EQ(text(p->data), "plain");
  // No TOS byte exists on such a socket, so the mark is Unsupported, not the Not-ECT that an
  // unmarked UDP datagram yields.
  EXPECT_EQ(p->ecn, ECN::Unsupported);
  EXPECT_FALSE(p->info.hasAddr());
  // The reply works because the first socket was bound to a name; an unbound Unix sender has no
  // address to answer.
  ASSERT_TRUE(b->WritePacket(bytes("back"), p->remoteAddr, {}, 0, ECN::Unsupported).ok());
  EXPECT_EQ(text(readWithin(*a)->data), "back");

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(packetSocket::Adopt(fds[0]).ok()) << "a stream socket is refused";
}

TEST(RawConnDeathTest, WritesItDoesNotOffer) {
  // The threadsafe style runs the child by executing the test binary anew, so threads already
  // running in this process cannot disturb it. The setenv calls below happen in the child, so
  // nothing needs restoring here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::setenv("CORVANE_DISABLE_GSO", "1", 1);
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

// Gives -1 when the file cannot be opened. That is below any size compared with it, so the buffer
// test then runs rather than being skipped.
long sysctlValue(const char* path) {
  std::ifstream f(path);
  long v = -1;
  f >> v;
  return v;
}

// Drops CAP_NET_ADMIN from this thread's effective set, so SO_RCVBUFFORCE fails and
// the system limit applies.
void dropNetAdmin() {
  // A pid of 0 means the calling thread. Version 3 of the interface describes capabilities in two
  // 32-bit words, which is why two data elements follow.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return;
  // Selects the word and then the bit: capability 12 is bit 12 of word 0. Only the effective bit
  // is cleared, which is the one the kernel checks.
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  (void)::syscall(SYS_capset, &hdr, data);
}

// Counts the warnings of wrapping two sockets, prints them and exits with the count.
[[noreturn]] void wrapTwiceAndExitWithWarningCount() {
  // Has to precede the wrapping, because a forced buffer size would succeed with the capability
  // and no warning would appear.
  dropNetAdmin();
  int warnings = 0;
  {
    vantle::util::ScopedLogCapture capture;
    auto a = mustWrap("127.0.0.1:0");
    auto b = mustWrap("[::1]:0");
    // An exit code no warning count here can be confused with, so a failed wrap is not mistaken
    // for a result.
    if (!a || !b) std::_Exit(100);
    for (const auto& e : capture.Entries()) {
      if (e.level != vantle::util::LogLevel::Warn) continue;
      ++warnings;
      // Printed to stderr because that is the output EXPECT_EXIT matches its pattern against.
      std::fprintf(stderr, "%s\n", e.message.c_str());
    }
  }
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so the messages
  // are flushed explicitly first.
  std::fflush(stderr);
  std::_Exit(warnings);
}

TEST(RawConnDeathTest, BufferWarningOncePerProcess) {
  // 32 << 20 is 33554432 bytes, the 32768 kiB named in the expected message. A system limit at
  // least that high lets the enlargement succeed, leaving no warning to test.
  if (sysctlValue("/proc/sys/net/core/rmem_max") >= (32 << 20)) {
    GTEST_SKIP() << "the system grants 32 MiB receive buffers";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two sockets are wrapped but the exit code must be 1, the single warning per process. Each
  // child is a fresh process, so neither expectation sees a warning already used up by the other.
  EXPECT_EXIT(
      {
        ::unsetenv("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING");
        wrapTwiceAndExitWithWarningCount();
      },
      ::testing::ExitedWithCode(1),
      "^failed to sufficiently increase receive buffer size \\(was: [0-9]+ kiB, wanted: 32768 kiB, got: [0-9]+ "
      "kiB\\)\\. See socket\\(7\\)");
  // The empty pattern accepts any output; the exit code of 0 is what shows that no warning was
  // logged.
  EXPECT_EXIT(
      {
        ::setenv("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING", "true", 1);
        wrapTwiceAndExitWithWarningCount();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RawConnTest, ErrorClassification) {
  // The values index preds, so both have to keep the same order; the final kinds is their count.
  enum kind { reset, unreachable, msgSize, noBufs, wouldBlock, temporary, transient, kinds };
  using predicate = bool (*)(const vantle::util::Error&);
  const predicate preds[kinds] = {isConnectionResetError, isNetworkUnreachable, isMsgSizeError,
                                  isNoBufferSpaceError,   isWouldBlock,         isTemporaryReadError,
                                  isTransientSendError};
  // The list names every predicate that must hold, and the unlisted ones must be false.
  // ECONNREFUSED is both a reset and transient, for instance, while ECONNRESET is a reset only.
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
    // The system error is wrapped in another one, so a predicate that looked only at the outermost
    // error would miss the errno.
    auto err = vantle::util::Errorf("write failed: {}", makeSyscallError("sendmsg", tc.err));
    for (int k = 0; k < kinds; ++k) {
      bool want = std::find(tc.is.begin(), tc.is.end(), k) != tc.is.end();
      EXPECT_EQ(preds[k](err), want) << err.Message() << ", predicate " << k;
    }
  }
  // This one is recognised by its Timeout trait, unlike the cases above, which are told apart by
  // errno.
  EXPECT_TRUE(isTemporaryReadError(errIOTimeout)) << "a passed read deadline";
  EXPECT_FALSE(isTemporaryReadError(qerr::ErrNetClosed));
  EXPECT_FALSE(isNetworkUnreachable(vantle::util::Error::New("network is unreachable"))) << "only by errno";
  EXPECT_EQ(makeSyscallError("sendmsg", EHOSTUNREACH).Message(), "sendmsg: no route to host");
}

}  // namespace
}  // namespace quic
