// The user-space stack without the kernel: stacks wired to each other in the process,
// raw packets on the device, and New/Close cycles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/controller/controlPlane/userspaceNetwork/testing/stack_bridge.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "platform/testing/http_server.h"
#include "platform/testing/self_figures.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/unix_http_server.h"
#include "util/testing/test_deadline.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_USERNET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_USERNET_ASAN 1
#endif
#endif
#ifdef VANTLE_USERNET_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vantle::controlplane {
namespace {

using namespace std::chrono_literals;
using platform::testing::HTTPReply;
using platform::testing::HTTPTestServer;
using testing::PacketWire;
using testing::StackEnd;
using util::testutil::Soon;

std::unique_ptr<UserspaceTUN> MustNew(const std::string& cidr) {
  auto t = UserspaceTUN::New("cp-tun0", cidr, 1280);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? std::move(*t) : nullptr;
}

uint16_t Sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A TCP SYN from 100.64.0.1:40000 to `dst`:`port`, checksums filled in.
std::vector<uint8_t> Syn(std::array<uint8_t, 4> dst, uint16_t port) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {100, 64, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const uint16_t ipsum = Sum16(p.data(), 20);
  p[10] = ipsum >> 8;
  p[11] = ipsum & 0xff;
  uint8_t* t = p.data() + 20;
  t[0] = 40000 >> 8;
  t[1] = 40000 & 0xff;
  t[2] = port >> 8;
  t[3] = port & 0xff;
  t[7] = 1;          // sequence number
  t[12] = 5 << 4;    // header length
  t[13] = 0x02;      // SYN
  t[14] = 0xff;      // window
  uint8_t pseudo[12] = {};
  std::copy(p.begin() + 12, p.begin() + 20, pseudo);
  pseudo[9] = 6;
  pseudo[11] = 20;
  uint32_t partial = 0;
  for (int i = 0; i < 12; i += 2) partial += (uint32_t{pseudo[i]} << 8) | pseudo[i + 1];
  const uint16_t tsum = Sum16(t, 20, partial);
  t[16] = tsum >> 8;
  t[17] = tsum & 0xff;
  return p;
}

// Every packet the stack has queued now.
std::vector<std::vector<uint8_t>> Drain(UserspaceTUN& t) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto n = t.Read(buf, ctx);
    if (!n.ok()) return out;
    out.emplace_back(buf.begin(), buf.begin() + *n);
  }
}

size_t OpenFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

size_t HeapBytes() {
#ifdef VANTLE_USERNET_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(UserspaceTUN, NewTakesTheAddressBeforeThePrefix) {
  auto t = MustNew("100.64.0.7/10");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Address(), "100.64.0.7");
  EXPECT_EQ(t->ipAddr(), "100.64.0.7/10");
  EXPECT_EQ(t->MTU(), 1280);
  EXPECT_TRUE(t->EndPointRoutes().Keys().empty());

  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"abc", "ParseAddr(\"abc\"): unable to parse IP"},
      {"abc/10", "ParseAddr(\"abc\"): unable to parse IP"},
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"fd00::1/64", "ParseAddr(\"fd00::1\"): unable to parse IP"},
  };
  const size_t interfaces = UserspaceTUN::Interfaces();
  EXPECT_EQ(interfaces, 1u);
  for (const auto& c : bad) {
    auto r = UserspaceTUN::New("cp-tun0", c.in, 1280);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(UserspaceTUN::Interfaces(), interfaces);
  }
  t->Close();
  EXPECT_EQ(UserspaceTUN::Interfaces(), 0u);
}

// The device takes only IPv4 packets for the stack's own address: a SYN to a closed
// port is answered with a reset, the same SYN for another address (which the library
// would forward) and garbage produce nothing. The outgoing queue keeps the newest
// kDeviceQueue packets.
TEST(UserspaceTUN, DeviceTakesOnlyPacketsForItsAddress) {
  auto t = MustNew("100.64.0.7/10");
  ASSERT_TRUE(t);
  auto syn = Syn({100, 64, 0, 7}, 81);
  ASSERT_EQ(t->Write(syn).value_or(0), syn.size());
  auto out = Drain(*t);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_GE(out[0].size(), 40u);
  EXPECT_EQ(out[0][0], 0x45);
  EXPECT_EQ(out[0][9], 6);
  EXPECT_TRUE(out[0][33] & 0x04) << "not a reset";  // RST
  EXPECT_EQ(std::vector<uint8_t>(out[0].begin() + 16, out[0].begin() + 20),
            (std::vector<uint8_t>{100, 64, 0, 1}));

  const std::vector<std::vector<uint8_t>> ignored = {
      Syn({100, 64, 0, 8}, 81),                 // another address
      Syn({10, 0, 0, 1}, 81),                   // a forwardable one
      {0x60, 0, 0, 0, 0, 0, 6, 64},             // IPv6
      {0x45, 0, 0},                             // short
      std::vector<uint8_t>(70000, 0x45),        // too long for IPv4
  };
  for (const auto& p : ignored) EXPECT_EQ(t->Write(p).value_or(0), p.size());
  EXPECT_TRUE(Drain(*t).empty());

  for (size_t i = 0; i < kDeviceQueue + 44; ++i) {
    auto s = Syn({100, 64, 0, 7}, static_cast<uint16_t>(1000 + i));
    ASSERT_TRUE(t->Write(s).ok());
  }
  out = Drain(*t);
  ASSERT_EQ(out.size(), kDeviceQueue);
  // The oldest were dropped: the first kept answers the 45th SYN (source port 1044).
  EXPECT_EQ((out[0][20] << 8) | out[0][21], 1044);

  t->Close();
  EXPECT_TRUE(util::Is(t->Write(syn).error(), util::ErrClosed));
  std::vector<uint8_t> buf(64);
  EXPECT_TRUE(util::Is(t->Read(buf).error(), util::ErrClosed));
}

// A lender takes what the stack sends on the thread whose call made it; when it
// declines, the packet waits for the reader, whom WaitReadable lets go. WakeReader
// alone lets it go too; Close ends both ways of reading.
TEST(UserspaceTUN, LenderTakesPacketsWhereTheyAreMade) {
  auto t = MustNew("100.64.0.7/10");
  ASSERT_TRUE(t);
  std::atomic<bool> take{true};
  std::vector<std::thread::id> lentOn;
  std::vector<std::vector<uint8_t>> lent;
  t->SetLender([&] {
    lentOn.push_back(std::this_thread::get_id());
    if (!take) return false;
    std::vector<uint8_t> buf(2048);
    for (auto n = t->TryRead(buf); n.ok() && *n > 0; n = t->TryRead(buf)) lent.emplace_back(buf.begin(), buf.begin() + *n);
    return true;
  });
  auto syn = Syn({100, 64, 0, 7}, 81);
  ASSERT_TRUE(t->Write(syn).ok());
  ASSERT_EQ(lentOn, std::vector<std::thread::id>{std::this_thread::get_id()});
  ASSERT_EQ(lent.size(), 1u);
  EXPECT_TRUE(lent[0][33] & 0x04) << "not the reset";
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(t->TryRead(buf).value_or(99), 0u);

  take = false;
  auto reader = std::async(std::launch::async, [&] {
    auto st = t->WaitReadable(util::Background());
    auto n = t->TryRead(buf);
    return st.ok() && n.ok() ? *n : 0;
  });
  ASSERT_TRUE(t->Write(syn).ok());
  ASSERT_EQ(reader.wait_until(Soon()), std::future_status::ready);
  EXPECT_GE(reader.get(), 40u);
  EXPECT_EQ(lentOn.size(), 2u);

  auto kicked = std::async(std::launch::async, [&] { return t->WaitReadable(util::Background()).ok(); });
  t->WakeReader();
  ASSERT_EQ(kicked.wait_until(Soon()), std::future_status::ready);
  EXPECT_TRUE(kicked.get());
  EXPECT_EQ(t->TryRead(buf).value_or(99), 0u);

  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  EXPECT_FALSE(t->WaitReadable(ctx).ok());
  t->Close();
  EXPECT_TRUE(util::Is(t->WaitReadable(util::Background()).error(), util::ErrClosed));
  EXPECT_TRUE(util::Is(t->TryRead(buf).error(), util::ErrClosed));
}

TEST(UserspaceTUN, DialerTakesAddressesAndHonoursItsDeadline) {
  auto t = MustNew("100.64.0.7/10");
  ASSERT_TRUE(t);
  auto named = t->Dial("controller.example", 8080, Soon());
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().Message(),
            "dial tcp controller.example:8080: the control-plane stack dials addresses only");
  // Nothing answers on the unwired device: the dial ends at its deadline.
  const auto start = std::chrono::steady_clock::now();
  auto silent = t->Dial("100.64.0.1", 8080, start + 200ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(util::Is(silent.error(), util::ErrTimeout)) << silent.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // No time-out given: the client keeps the 10 s of every controller client.
  EXPECT_EQ(t->HTTPClient(std::chrono::nanoseconds(0))->Timeout(), 10s);
  t->Close();
  auto closed = t->Dial("100.64.0.1", 8080, Soon());
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(util::Is(closed.error(), util::ErrClosed)) << closed.error().Message();
}

// Two stacks wired to each other, each with a proxy on the same port to a different
// local server: each side's connections reach the other's listener only.
TEST(UserspaceTUN, TwoStacksKeepTheirConnectionsApart) {
  auto x = MustNew("100.64.0.7/10");
  auto y = MustNew("100.64.0.8/10");
  ASSERT_TRUE(x && y);
  HTTPTestServer one([](const std::string&) { return HTTPReply(200, "one"); });
  HTTPTestServer two([](const std::string&) { return HTTPReply(200, "two"); });
  PacketWire wire(StackEnd(*x), StackEnd(*y));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread lx([&, c = ctx] { EXPECT_TRUE(x->RunTCPListener(c, "100.64.0.7", 9000, one.port()).ok()); });
  std::thread ly([&, c = ctx] { EXPECT_TRUE(y->RunTCPListener(c, "100.64.0.8", 9000, two.port()).ok()); });

  auto get = [](UserspaceTUN& from, const std::string& url) {
    std::string body;
    util::testutil::Eventually([&] {  // until the listener is open
      auto r = from.HTTPClient(10s)->Do({"GET", url, {}, ""});
      if (r.ok()) body = r->body;
      return r.ok();
    }, 10ms);
    return body;
  };
  EXPECT_EQ(get(*x, "http://100.64.0.8:9000/"), "two");
  EXPECT_EQ(get(*y, "http://100.64.0.7:9000/"), "one");
  // The listener of one stack is on its own address only.
  auto other = x->RunTCPListener(ctx, "100.64.0.7", 9000, 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "failed to listen on TCP 100.64.0.7:9000: address already in use");
  cancel();
  lx.join();
  ly.join();
}

// A proxy whose target is a unix socket joins its tunnel connections to that socket,
// not to 127.0.0.1; a socket that is not there closes the tunnel connection.
TEST(UserspaceTUN, AProxyToAUnixSocketReachesThatSocket) {
  auto x = MustNew("100.64.0.7/10");
  auto y = MustNew("100.64.0.8/10");
  ASSERT_TRUE(x && y);
  platform::testing::TempDir dir("vantle-usock");
  const std::string path = dir.path() + "/ctl.sock";
  platform::testing::UnixHTTPServer sock(path, "through the socket");
  ASSERT_TRUE(sock.ok());
  HTTPTestServer loopback([](const std::string&) { return HTTPReply(200, "loopback"); });
  PacketWire wire(StackEnd(*x), StackEnd(*y));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread lx([&, c = ctx] { EXPECT_TRUE(x->RunTCPListener(c, "100.64.0.7", 9001, loopback.port(), path).ok()); });
  std::thread missing([&, c = ctx] {
    EXPECT_TRUE(x->RunTCPListener(c, "100.64.0.7", 9002, loopback.port(), dir.path() + "/none.sock").ok());
  });
  std::string body;
  EXPECT_TRUE(util::testutil::Eventually([&] {
    auto r = y->HTTPClient(10s)->Do({"GET", "http://100.64.0.7:9001/", {}, ""});
    if (r.ok()) body = r->body;
    return r.ok();
  }, 10ms));
  EXPECT_EQ(body, "through the socket");
  EXPECT_EQ(loopback.connections(), 0);
  auto refused = y->HTTPClient(5s)->Do({"GET", "http://100.64.0.7:9002/", {}, ""});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(loopback.connections(), 0);
  cancel();
  lx.join();
  missing.join();
}

// New and Close a thousand times, each stack answering one packet: threads,
// descriptors and heap end where they started.
TEST(UserspaceTUN, ThousandCyclesLeaveNothingBehind) {
  auto cycle = [] {
    auto t = MustNew("100.64.0.7/10");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Write(Syn({100, 64, 0, 7}, 81)).ok());
    std::vector<uint8_t> buf(256);
    ASSERT_TRUE(t->Read(buf).ok());
    t->Close();
  };
  for (int i = 0; i < 20; ++i) cycle();  // the library's thread and first allocations
  const size_t threads = platform::testing::ThreadCount();
  const size_t fds = OpenFds();
  const size_t heap = HeapBytes();
  for (int i = 0; i < 1000; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(platform::testing::ThreadCount(), threads);
  EXPECT_EQ(OpenFds(), fds);
  // A cycle holds a few KiB; a leak of one would show as megabytes.
  EXPECT_LT(HeapBytes(), heap + (256u << 10)) << "heap grew from " << heap;
}

}  // namespace
}  // namespace vantle::controlplane
