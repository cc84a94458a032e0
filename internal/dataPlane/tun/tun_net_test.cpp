// The TUN device in network namespaces of the test's own: packets cross two devices,
// and addresses, routes, DNS and the stale-state clean-up act on the system as `ip`
// and the resolver file show. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/dataPlane/tun/cleanup.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/network/wan/wan.h"
#include "util/log_sink.h"
#include "platform/dns_config.h"
#include "platform/paths.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace vantle::dataplane::tun {
namespace {

namespace fs = std::filesystem;
using platform::testing::NetNamespace;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Collects log lines so tests can see what an operation reported.
class CaptureSink : public util::LogSink {
 public:
  void Write(util::LogLevel level, std::string_view, std::string_view message,
             std::span<const util::LogField>) override {
    // Log lines can come from whichever thread runs the operation, so access to lines_ is locked
    // here and in the readers.
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(message)});
  }
  // Accepts every level, so debug and info lines can be counted as well as warnings.
  bool Enabled(util::LogLevel, std::string_view) const override { return true; }
  int Count(std::string_view part) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
    for (const auto& l : lines_) n += Has(l.second, std::string(part));
    return n;
  }
  // Called between phases of a test so that a later Count sees only the lines of the next step.
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<util::LogLevel, std::string>> lines_;
};

// Capabilities are per thread: dropping CAP_NET_ADMIN from the calling thread's
// effective set makes its route requests fail with EPERM.
void SetNetAdmin(bool on) {
  // Pid 0 addresses the calling thread. Version 3 of the interface carries 64 capability bits in
  // two 32-bit entries, hence the array of two.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // The current sets are read first so that capset changes one bit and writes the others back as
  // they were.
  ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
  if (on) {
    // Raising the bit again works because the permitted set was never reduced. CAP_NET_ADMIN is
    // below 32, so its bit lies in data[0].
    data[0].effective |= 1u << CAP_NET_ADMIN;
  } else {
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
  }
  ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
}

class TunNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; it then resets a
    // sink that was never set.
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    sink_ = std::make_shared<CaptureSink>();
    util::SetLogSink(sink_);
  }
  void TearDown() override { util::SetLogSink(nullptr); }

  static std::unique_ptr<NetNamespace> MakeNs(const char* tag) {
    auto ns = std::make_unique<NetNamespace>(tag);
    // EXPECT is used because ASSERT needs a void function. Tests therefore check ok() themselves
    // before they use the namespace.
    EXPECT_TRUE(ns->ok()) << ns->error().Message();
    return ns;
  }
  static std::string Ip(const NetNamespace& ns, std::vector<std::string> args) {
    auto r = ns.Ip(std::move(args));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed command is recorded as a test failure and yields an empty string, so callers can
    // search the result without a check.
    return r.ok() ? *r : std::string();
  }
  // A WAN inside `ns`: a veth end with an address and a default route via .1.
  static void AddWAN(const NetNamespace& ns, const std::string& name, const std::string& prefix) {
    // The peer end stays in the same namespace and has to be up as well, or the WAN end would have
    // no carrier.
    Ip(ns, {"link", "add", name, "type", "veth", "peer", "name", name + "-p"});
    Ip(ns, {"link", "set", name + "-p", "up"});
    Ip(ns, {"link", "set", name, "up"});
    Ip(ns, {"addr", "add", prefix + ".2/24", "dev", name});
    Ip(ns, {"route", "add", "default", "via", prefix + ".1", "dev", name});
  }
  static std::unique_ptr<TUN> NewTun(const NetNamespace& ns, std::vector<Option> opts) {
    // The device is created in the namespace the callback runs in. Later calls that change
    // addresses or routes need ns.Run too, while packet reads and writes go through the open
    // device.
    auto r = ns.Run([&] { return TUN::New(kDefaultName, opts); });
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::shared_ptr<CaptureSink> sink_;
};

// Copies packets from one device to the other until the source closes.
std::thread Forward(Interface* from, Interface* to, std::atomic<int>* count) {
  // The pointers are copied into the thread, not what they point to. Devices and counter must
  // outlive it, so the caller closes the source and joins before they go out of scope.
  return std::thread([=] {
    // Larger than the 1280-byte MTU of the devices it serves, so a packet fits whole.
    std::vector<uint8_t> buf(2000);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1] = {};
    for (;;) {
      auto n = from->ReadBatch(bufs, sizes, 0);
      if (!n.ok()) return;  // closed
      if (*n == 0) continue;
      // Passes on the bytes of this packet only; the rest of the buffer may hold an older one.
      std::span<const uint8_t> out[1] = {std::span<const uint8_t>(buf.data(), sizes[0])};
      // A refused write is not counted and does not end the loop, as if the packet had been lost
      // on the way.
      if (to->WriteBatch(out, 0).n == 1) count->fetch_add(1);
    }
  });
}

TEST_F(TunNetTest, PingCrossesTwoDevices) {
  auto a = MakeNs("tuna"), b = MakeNs("tunb");
  ASSERT_TRUE(a->ok() && b->ok());
  // Both devices can have the same name because each lives in a namespace of its own.
  auto ta = NewTun(*a, {Address("10.8.0.5/16"), MTU(1280), DestAddress("10.8.0.5/16")});
  auto tb = NewTun(*b, {Address("10.8.0.6/16"), MTU(1280), DestAddress("10.8.0.6/16")});
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->Name(), "dp-tun0");
  EXPECT_EQ(ta->Src, "10.8.0.5");
  EXPECT_EQ(ta->Dst, "10.8.0.5");
  EXPECT_EQ(ta->Iface->BatchSize(), 1);
  for (auto [ns, t] : {std::pair{a.get(), ta.get()}, std::pair{b.get(), tb.get()}}) {
    // A structured binding can't be captured directly before C++20, hence the copy `t = t`.
    ns->Run([t = t] {
      auto up = t->Up();
      EXPECT_TRUE(up.ok()) << up.error().Message();
      auto rt = t->SetRoute("add", {"10.8.0.0/16"});
      EXPECT_TRUE(rt.ok()) << rt.error().Message();
    });
  }
  // The option said /16, but Up puts the address on the interface as a host address.
  EXPECT_TRUE(Has(Ip(*a, {"addr", "show", "dev", "dp-tun0"}), "inet 10.8.0.5/32"));
  EXPECT_TRUE(Has(Ip(*a, {"link", "show", "dp-tun0"}), "mtu 1280"));

  std::atomic<int> ab{0}, ba{0};
  std::thread f1 = Forward(ta->Iface.get(), tb->Iface.get(), &ab);
  std::thread f2 = Forward(tb->Iface.get(), ta->Iface.get(), &ba);
  // The echo request leaves through the first device, is copied to the second, and the reply takes
  // the way back. Three pings thus mean at least three packets each way.
  auto ping = a->Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.8.0.6"});
  EXPECT_TRUE(ping.ok()) << ping.error().Message();
  if (ping.ok()) {
    EXPECT_TRUE(Has(*ping, "3 received")) << *ping;
  }
  // Closing the devices ends both forwarders' blocked reads.
  EXPECT_TRUE(ta->Close().ok());
  EXPECT_TRUE(tb->Close().ok());
  f1.join();
  f2.join();
  // A lower bound, since the kernel may send packets of its own through the devices.
  EXPECT_GE(ab.load(), 3);
  EXPECT_GE(ba.load(), 3);
  std::vector<uint8_t> after(100);
  // Reading after Close must return an error and not block or touch a reused descriptor.
  EXPECT_FALSE(ta->Read(after).ok());
  // A closed device is gone from the system.
  EXPECT_FALSE(a->Ip({"link", "show", "dp-tun0"}).ok());
}

TEST_F(TunNetTest, DeviceCreationAndBatches) {
  auto ns = MakeNs("tunc");
  ASSERT_TRUE(ns->ok());
  // An MTU the device refuses: the error names the command, and no device is left.
  auto bad = ns->Run([] { return TUN::New(kDefaultName, {MTU(100000)}); });
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Has(bad.error().Message(), "ip [link set dev dp-tun0 mtu 100000] failed: ")) << bad.error().Message();
  EXPECT_FALSE(ns->Ip({"link", "show", "dp-tun0"}).ok());

  auto t = NewTun(*ns, {Address("10.8.0.5/16")});
  ASSERT_TRUE(t);
  // No destination was given, so Address filled it with the source address.
  EXPECT_EQ(t->Dst, "10.8.0.5");
  // Address keeps a destination already set.
  ASSERT_TRUE(t->Apply({DestAddress("10.8.0.9/16"), Address("10.8.0.7")}).ok());
  EXPECT_EQ(t->Src, "10.8.0.7");
  EXPECT_EQ(t->Dst, "10.8.0.9");

  // The first device still holds the name, so a second one with the same name is refused.
  auto busy = ns->Run([] { return TUN::New(kDefaultName); });
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Has(busy.error().Message(), "device or resource busy")) << busy.error().Message();

  Interface& i = *t->Iface;
  std::vector<uint8_t> small(10);
  std::span<uint8_t> bufs[3] = {small, small, small};
  size_t sizes[3] = {};
  // With no room for sizes the batch has zero slots, and the call returns 0 instead of waiting for
  // a packet.
  EXPECT_EQ(*i.ReadBatch(bufs, std::span<size_t>(), 0), 0);
  // One past the buffer length of 10, the smallest offset that must be refused.
  auto off = i.ReadBatch(bufs, sizes, 11);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "tun read offset 11 exceeds buffer length 10");
  EXPECT_EQ(*i.Write({}), 0u);
  EXPECT_EQ(i.WriteRawVNetBatch({}).error().Message(), "raw vnet batch write is not available");
  EXPECT_FALSE(i.File().has_value());

  ns->Run([&] { ASSERT_TRUE(t->Up().ok()); });
  // Buffers of 0, 60 and 20 bytes with offset 20: only the second is written, from
  // byte 20 on, and it is a 40-byte IPv4 packet.
  std::vector<uint8_t> none, packet(60, 0), shortb(20, 0);
  // The 20 bytes before the packet are the room skipped by the write offset.
  uint8_t* ip = packet.data() + 20;
  // Version 4 in the high nibble and a header of 5 words, or 20 bytes, in the low one.
  ip[0] = 0x45;
  // The low byte of the length field; 60 bytes less the offset of 20 leaves 40. The header
  // checksum stays zero because the test asks only whether the device accepts the packet.
  ip[3] = 40;  // total length
  ip[8] = 64;
  ip[9] = 17;  // UDP
  const uint8_t src[4] = {10, 8, 0, 9}, dst[4] = {10, 8, 0, 7};
  // Source and destination sit at bytes 12 and 16 of an IPv4 header.
  std::copy(src, src + 4, ip + 12);
  std::copy(dst, dst + 4, ip + 16);
  std::span<const uint8_t> out[3] = {none, packet, shortb};
  BatchResult w = i.WriteBatch(out, 20);
  EXPECT_TRUE(w.err.ok()) << w.err.Message();
  EXPECT_EQ(w.n, 1);
  // A packet the device refuses (not IP) ends the batch with the error.
  std::vector<uint8_t> junk(40, 0xff);
  std::span<const uint8_t> mixed[2] = {junk, junk};
  BatchResult wj = i.WriteBatch(mixed, 0);
  // The first packet already fails, so none is counted as written.
  EXPECT_EQ(wj.n, 0);
  EXPECT_FALSE(wj.err.ok());

  // Up without addresses, and the 0.0.0.0 start-up state.
  auto blank = ns->Run([] {
    // Created without options, so source and destination are both empty for the first check of Up.
    auto r = TUN::New("dp-tun1");
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : nullptr;
  });
  ASSERT_TRUE(blank);
  ns->Run([&] {
    EXPECT_EQ(blank->Up().error().Message(), "source address not set");
    ASSERT_TRUE(blank->Apply({Address("0.0.0.0"), DestAddress("0.0.0.0")}).ok());
    EXPECT_TRUE(blank->Up().ok());
  });
  auto show = Ip(*ns, {"addr", "show", "dev", "dp-tun1"});
  // The trailing space matters: "inet " does not match "inet6 ", so an automatic IPv6 address does
  // not fail the check.
  EXPECT_FALSE(Has(show, "inet ")) << show;
  // The leading comma picks the UP flag in the flag list; "LOWER_UP" and "state UP" do not match.
  EXPECT_TRUE(Has(show, ",UP")) << show;
}

TEST_F(TunNetTest, AddressesRoutesAndLeakProtection) {
  auto ns = MakeNs("tunr");
  ASSERT_TRUE(ns->ok());
  auto t = NewTun(*ns, {Address("10.8.0.5/16"), DestAddress("10.8.0.5/16")});
  ASSERT_TRUE(t);
  // A second interface that stands for foreign network state, used below to hold routes the tunnel
  // must not touch.
  Ip(*ns, {"link", "add", "other0", "type", "veth", "peer", "name", "other0-p"});
  Ip(*ns, {"link", "set", "other0", "up"});
  Ip(*ns, {"link", "set", "other0-p", "up"});

  ns->Run([&] {
    ASSERT_TRUE(t->Up().ok());
    EXPECT_EQ(t->UpdateTunAddr("x", "", "").error().Message(), "new IP address cannot be empty");
    // Without a prefix length there is no network to route, so a bare address is refused.
    EXPECT_EQ(t->UpdateTunAddr("x", "", "10.8.0.7").error().Message(),
              "invalid new tun ip address \"10.8.0.7\": invalid CIDR address: 10.8.0.7");
    auto u = t->UpdateTunAddr("x", "10.8.0.5/16", "10.8.0.7/16");
    EXPECT_TRUE(u.ok()) << u.error().Message();
  });
  auto addr = Ip(*ns, {"-4", "addr", "show", "dev", "dp-tun0"});
  EXPECT_TRUE(Has(addr, "inet 10.8.0.7/32")) << addr;
  EXPECT_FALSE(Has(addr, "10.8.0.5")) << addr;
  // UpdateTunAddr added this route; the /32 address shown above would not have brought it.
  EXPECT_TRUE(Has(Ip(*ns, {"route", "show", "dev", "dp-tun0"}), "10.8.0.0/16"));

  const std::vector<std::string> subnets = {"10.1.2.3/16", "192.168.50.0/24", "0.0.0.0/1",
                                            "128.0.0.0/1"};
  ns->Run([&] {
    auto add = t->SetRoute("add", subnets);
    EXPECT_TRUE(add.ok()) << add.error().Message();
    EXPECT_TRUE(t->SetRoute("add", subnets).ok());  // present already: done
  });
  auto routes = Ip(*ns, {"route", "show", "dev", "dp-tun0"});
  for (const char* r : {"10.1.0.0/16", "192.168.50.0/24", "0.0.0.0/1", "128.0.0.0/1"})
    EXPECT_TRUE(Has(routes, r)) << r << "\n" << routes;

  ns->Run([&] {
    auto rm = t->SetRoute("remove", subnets);
    EXPECT_TRUE(rm.ok()) << rm.error().Message();
    EXPECT_TRUE(t->SetRoute("remove", subnets).ok());  // absent already: done
    // A bad subnet is skipped with a warning; those before and after it are applied.
    sink_->Clear();
    auto mixed = t->SetRoute("add", {"10.2.0.0/16", "bad", "10.3.0.0/16"});
    EXPECT_TRUE(mixed.ok()) << mixed.error().Message();
    EXPECT_EQ(sink_->Count("Skipping subnet \"bad\""), 1);
    EXPECT_TRUE(t->SetRoute("flush", {"nope"}).ok());
    EXPECT_TRUE(t->SetRoute("flush", {"10.5.0.0/16"}).ok());
  });
  routes = Ip(*ns, {"route", "show", "dev", "dp-tun0"});
  EXPECT_FALSE(Has(routes, "10.1.0.0/16")) << routes;
  EXPECT_FALSE(Has(routes, "0.0.0.0/1")) << routes;
  EXPECT_TRUE(Has(routes, "10.2.0.0/16")) << routes;
  EXPECT_TRUE(Has(routes, "10.3.0.0/16")) << routes;
  EXPECT_FALSE(Has(routes, "10.5.0.0/16")) << routes;

  // Another interface's route for the same subnet is left alone, with a warning; a
  // remove through us does not touch it.
  Ip(*ns, {"route", "add", "10.4.0.0/16", "dev", "other0"});
  sink_->Clear();
  ns->Run([&] {
    EXPECT_TRUE(t->SetRoute("add", {"10.4.0.0/16"}).ok());
    // The delete names dp-tun0, where no such route exists; that counts as done and other0 keeps
    // its route.
    EXPECT_TRUE(t->SetRoute("remove", {"10.4.0.0/16"}).ok());
  });
  EXPECT_EQ(sink_->Count("already exists through another interface"), 1);
  EXPECT_TRUE(Has(Ip(*ns, {"route", "show", "10.4.0.0/16"}), "dev other0"));

  // IPv6 leak protection: the unreachable halves come and go; another interface's
  // ::/1 stays.
  Ip(*ns, {"-6", "route", "add", "::/1", "dev", "other0", "metric", "50"});
  ns->Run([&] {
    auto en = t->SetIPv6LeakProtection("enable");
    EXPECT_TRUE(en.ok()) << en.error().Message();
    // The second enable finds both routes present and succeeds; an unknown action is accepted
    // without effect.
    EXPECT_TRUE(t->SetIPv6LeakProtection("enable").ok());
    EXPECT_TRUE(t->SetIPv6LeakProtection("sideways").ok());
  });
  auto v6 = Ip(*ns, {"-6", "route", "show"});
  EXPECT_TRUE(Has(v6, "unreachable ::/1")) << v6;
  EXPECT_TRUE(Has(v6, "unreachable 8000::/1")) << v6;
  ns->Run([&] {
    auto dis = t->SetIPv6LeakProtection("disable");
    EXPECT_TRUE(dis.ok()) << dis.error().Message();
    // Nothing unreachable is listed any more, so the second disable has nothing to delete.
    EXPECT_TRUE(t->SetIPv6LeakProtection("disable").ok());
  });
  v6 = Ip(*ns, {"-6", "route", "show"});
  EXPECT_FALSE(Has(v6, "unreachable")) << v6;
  // Disable matched on the route kind too, so the same prefix through other0 is still there.
  EXPECT_TRUE(Has(v6, "::/1 dev other0")) << v6;

  ns->Run([&] {
    EXPECT_TRUE(t->SetIPRule("anything", 100).ok());
    auto down = t->Down();
    EXPECT_TRUE(down.ok()) << down.error().Message();
  });
  addr = Ip(*ns, {"-4", "addr", "show", "dev", "dp-tun0"});
  // Down removes the IPv4 addresses and then takes the link down; both effects are checked.
  EXPECT_FALSE(Has(addr, "inet ")) << addr;
  EXPECT_FALSE(Has(Ip(*ns, {"link", "show", "dp-tun0"}), ",UP")) << addr;
}

TEST_F(TunNetTest, EndpointRoutesThroughTheGateway) {
  auto ns = MakeNs("tune");
  ASSERT_TRUE(ns->ok());
  // The endpoint route goes through the WAN's gateway, so a default route has to exist before the
  // first add.
  AddWAN(*ns, "wan0", "192.168.77");
  auto t = NewTun(*ns, {Address("10.8.0.5/16")});
  ASSERT_TRUE(t);
  ns->Run([&] {
    auto add = t->AddEndPointRoute("203.0.113.7/32");
    EXPECT_TRUE(add.ok()) << add.error().Message();
    EXPECT_TRUE(t->AddEndPointRoute("203.0.113.7/32").ok());
    // A key joins destination and gateway with a space. The repeated add leaves a single key.
    EXPECT_EQ(t->EndPointRoutes.Keys(), std::set<std::string>{"203.0.113.7/32 192.168.77.1"});
    EXPECT_EQ(t->AddEndPointRoute("203.0.113.7").error().Message(),
              "invalid CIDR address: 203.0.113.7");
  });
  EXPECT_TRUE(Has(Ip(*ns, {"route", "show", "203.0.113.7"}), "via 192.168.77.1 dev wan0"));
  ns->Run([&] { EXPECT_TRUE(t->RemoveAllEndPointRoute().ok()); });
  EXPECT_TRUE(t->EndPointRoutes.Keys().empty());
  // `ip route show` with a bare prefix lists exact matches, so the default route does not appear
  // and an absent route gives empty output.
  EXPECT_EQ(Ip(*ns, {"route", "show", "203.0.113.7"}), "");
  ns->Run([&] {
    // Added again after the removal: the cleared keys must not make the route count as present,
    // which the check of the system below confirms.
    EXPECT_TRUE(t->AddEndPointRoute("203.0.113.7/32").ok());
    EXPECT_TRUE(t->AddEndPointRoute("203.0.113.8/32").ok());
  });
  EXPECT_TRUE(Has(Ip(*ns, {"route", "show", "203.0.113.7"}), "via 192.168.77.1"));

  // One destination removed alone; the other stays, and an unknown one is no error.
  ns->Run([&] {
    EXPECT_TRUE(t->RemoveEndPointRoute("203.0.113.7/32").ok());
    EXPECT_TRUE(t->RemoveEndPointRoute("198.51.100.1/32").ok());
    EXPECT_EQ(t->RemoveEndPointRoute("203.0.113.8").error().Message(),
              "invalid CIDR address: 203.0.113.8");
  });
  EXPECT_EQ(t->EndPointRoutes.Keys(), std::set<std::string>{"203.0.113.8/32 192.168.77.1"});
  EXPECT_EQ(Ip(*ns, {"route", "show", "203.0.113.7"}), "");
  EXPECT_TRUE(Has(Ip(*ns, {"route", "show", "203.0.113.8"}), "via 192.168.77.1"));

  // A delete the kernel refuses (the thread lacks CAP_NET_ADMIN) keeps its key.
  ns->Run([&] {
    // Dropped for the one call under test and restored before the assertions, because a failing
    // ASSERT leaves the lambda and would otherwise leave the thread without the capability.
    SetNetAdmin(false);
    auto st = t->RemoveEndPointRoute("203.0.113.8/32");
    SetNetAdmin(true);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Has(st.error().Message(), "failed to remove route for endpoint 203.0.113.8/32: "
                                          "ip route del 203.0.113.8/32 via 192.168.77.1 failed"))
        << st.error().Message();
  });
  EXPECT_EQ(t->EndPointRoutes.Keys(), std::set<std::string>{"203.0.113.8/32 192.168.77.1"});
  // The kept key lets the same removal be tried again, and with the capability back it succeeds.
  ns->Run([&] { EXPECT_TRUE(t->RemoveEndPointRoute("203.0.113.8/32").ok()); });
  EXPECT_EQ(Ip(*ns, {"route", "show", "203.0.113.8"}), "");
}

// A private VANTLE_AGENT_ROOT with a resolver file of the "system".
class ResolverRoot : public platform::testing::TempRoot {
 public:
  ResolverRoot() : TempRoot("vantle-tun") {
    // The base class has run by now, so the resolver path already points into the temporary root
    // and the file written is not the host's own.
    fs::create_directories(path() + "/etc");
    std::ofstream(platform::ResolverFile()) << kSystem;
  }
  static std::string Resolver() {
    std::ifstream in(platform::ResolverFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static constexpr const char* kSystem = "nameserver 192.168.77.1\n";
};

TEST_F(TunNetTest, DNSThroughTheResolverFile) {
  auto ns = MakeNs("tund");
  ASSERT_TRUE(ns->ok());
  ResolverRoot root;
  // Stops the test before any DNS change if the path were the real resolver file.
  ASSERT_TRUE(platform::ResolverFile().starts_with("/tmp/vantle-tun-"));
  auto t = NewTun(*ns, {Address("10.8.0.5/16")});
  ASSERT_TRUE(t);

  // No WAN yet: the failure is returned and the value is not recorded.
  ns->Run([&] {
    // The WAN lookup is cached, and a result from another namespace would hide that this one has
    // no default route yet.
    network::InvalidateCachedWAN();
    EXPECT_EQ(t->SetDNS("10.8.0.1").error().Message(),
              "failed to get highest priority WAN: no default route found");
    EXPECT_EQ(t->DNS(), "");
  });
  AddWAN(*ns, "wan0", "192.168.77");
  ns->Run([&] {
    // Drops the cached lookup again so that the newly added wan0 is found.
    network::InvalidateCachedWAN();
    auto st = t->SetDNS("10.8.0.1, 10.8.0.2");
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(t->DNS(), "10.8.0.1, 10.8.0.2");
    // The marker comes first, then one line per server in the order given.
    EXPECT_EQ(ResolverRoot::Resolver(), std::string(platform::kResolverFileMarker) +
                                            "nameserver 10.8.0.1\nnameserver 10.8.0.2\n");
    // The value already applied: nothing runs (the file is not rewritten).
    const std::string applied = ResolverRoot::Resolver();
    // Text SetDNS would never write: if it survives the call, the file was not rewritten.
    std::ofstream(platform::ResolverFile(), std::ios::trunc) << "sentinel\n";
    EXPECT_TRUE(t->SetDNS("10.8.0.1, 10.8.0.2").ok());
    EXPECT_EQ(ResolverRoot::Resolver(), "sentinel\n");
    // Puts the applied text back so that the clearing below starts from the file SetDNS had left.
    std::ofstream(platform::ResolverFile(), std::ios::trunc) << applied;
    // Text that is not a list of addresses never reaches the file.
    EXPECT_FALSE(t->SetDNS("10.8.0.3\noptions debug").ok());
    EXPECT_EQ(t->DNS(), "10.8.0.1, 10.8.0.2");
    // An empty value takes the tunnel's servers out: the system's own file is back and its backup
    // is removed.
    EXPECT_TRUE(t->SetDNS("").ok());
    EXPECT_EQ(ResolverRoot::Resolver(), ResolverRoot::kSystem);
    EXPECT_FALSE(fs::exists(platform::ResolverBackupFile()));
    // Keeps later tests from getting wan0 of this namespace out of the cache.
    network::InvalidateCachedWAN();
  });
}

TEST_F(TunNetTest, StaleStateIsCleaned) {
  auto ns = MakeNs("tuns");
  ASSERT_TRUE(ns->ok());
  ResolverRoot root;
  AddWAN(*ns, "wan0", "192.168.77");
  // What a run that died leaves: a persistent dp-tun0 with the split default, the
  // IPv6 halves, and the tunnel DNS in the resolver file. Beside it another VPN's
  // routes, which must survive.
  Ip(*ns, {"tuntap", "add", "dev", "dp-tun0", "mode", "tun"});
  Ip(*ns, {"link", "set", "dp-tun0", "up"});
  Ip(*ns, {"route", "add", "0.0.0.0/1", "dev", "dp-tun0"});
  Ip(*ns, {"route", "add", "128.0.0.0/1", "dev", "dp-tun0"});
  Ip(*ns, {"-6", "route", "add", "unreachable", "::/1"});
  Ip(*ns, {"-6", "route", "add", "unreachable", "8000::/1"});
  Ip(*ns, {"link", "add", "vpn9", "type", "veth", "peer", "name", "vpn9-p"});
  Ip(*ns, {"link", "set", "vpn9", "up"});
  Ip(*ns, {"link", "set", "vpn9-p", "up"});
  // The same prefixes as the stale routes, kept apart by metric and interface, so clean-up by
  // prefix alone would be caught here.
  Ip(*ns, {"route", "add", "0.0.0.0/1", "dev", "vpn9", "metric", "10"});
  Ip(*ns, {"-6", "route", "add", "8000::/1", "dev", "vpn9", "metric", "10"});
  ASSERT_TRUE(platform::WriteResolverFile(*platform::ParseDNSServers("10.8.0.1,10.8.0.2")).ok());

  auto stored = [](std::string v) {
    // Captures the text by value because the returned lookup is called after `stored` has ended.
    return [v]() -> util::Result<std::string> { return v; };
  };
  ns->Run([&] {
    network::InvalidateCachedWAN();
    // Listed in another order: not ours, left alone.
    CleanupStaleState(stored("10.8.0.2,10.8.0.1"));
  });
  EXPECT_EQ(sink_->Count("System DNS does not match the tunnel DNS; leaving it untouched"), 1);
  // Two IPv4 halves on dp-tun0 and two unreachable IPv6 halves; the two routes on vpn9 are not
  // among them.
  EXPECT_EQ(sink_->Count("Removed stale route: "), 4);
  EXPECT_EQ(sink_->Count("No stale routes found"), 0);
  EXPECT_TRUE(Has(ResolverRoot::Resolver(), "nameserver 10.8.0.1"));

  auto v4 = Ip(*ns, {"route", "show"});
  EXPECT_FALSE(Has(v4, "dev dp-tun0")) << v4;
  EXPECT_TRUE(Has(v4, "0.0.0.0/1 dev vpn9")) << v4;
  auto v6 = Ip(*ns, {"-6", "route", "show"});
  EXPECT_FALSE(Has(v6, "unreachable")) << v6;
  EXPECT_TRUE(Has(v6, "8000::/1 dev vpn9")) << v6;

  sink_->Clear();
  // Now the order agrees with the resolver file. The space after the comma makes no difference, as
  // addresses are compared and not text.
  ns->Run([&] { CleanupStaleState(stored("10.8.0.1, 10.8.0.2")); });
  EXPECT_EQ(sink_->Count("Found stale tunnel DNS still applied to the system; clearing it"), 1);
  EXPECT_EQ(sink_->Count("Cleared stale tunnel DNS from network service wan0"), 1);
  // The first run already removed the routes even though it left DNS alone, so the two clean-ups
  // do not depend on each other.
  EXPECT_EQ(sink_->Count("No stale routes found"), 1);
  EXPECT_EQ(ResolverRoot::Resolver(), ResolverRoot::kSystem);

  sink_->Clear();
  ns->Run([&] {
    // Four lookups that give no usable servers: blank text, a host name, a returned error and a
    // thrown exception. Each must end in its own log line, and the exception must not leave the
    // function.
    cleanupStaleDNS(stored("  "));
    cleanupStaleDNS(stored("dns.example"));
    cleanupStaleDNS([]() -> util::Result<std::string> { return util::Error::New("db locked"); });
    cleanupStaleDNS([]() -> util::Result<std::string> { throw std::runtime_error("no cfg"); });
    network::InvalidateCachedWAN();
  });
  EXPECT_EQ(sink_->Count("No tunnel DNS configured; nothing to clean up"), 1);
  EXPECT_EQ(sink_->Count("Configured tunnel DNS did not parse to any address"), 1);
  EXPECT_EQ(sink_->Count("Unable to read the dataplane configuration; skipping stale DNS cleanup"), 1);
  EXPECT_EQ(sink_->Count("Stale DNS cleanup skipped after configuration lookup panic: no cfg"), 1);
}

}  // namespace
}  // namespace vantle::dataplane::tun
