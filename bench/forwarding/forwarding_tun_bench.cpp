// Packets per second from a TUN device through the outbound path to a recording
// sender, against a bare read loop on the same device, in the same run.
//
// Inside a namespace of its own, a writer injects UDP packets into device A; the
// kernel forwards them to device B. The bare loop reads B one packet per read. The
// pipeline runs the TUN reader on B (classification, the per-peer stage, flow queues),
// the fair scheduler thread, and a sender per peer that takes its batches from the
// send queue on its serial queue and counts them. Prints packets/s of both (from the
// first write to the last arrival), their loss and their ratio, at 1 and 4 peers. Needs root; without it, prints why and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/tun_reader.h"
#include "platform/net_config.h"
#include "platform/testing/netns.h"
#include "util/executor.h"
#include "util/go.h"
#include "util/wait_group.h"

namespace {

using namespace vantle::dataplane::forwarding;
using namespace vantle;
using Clock = std::chrono::steady_clock;

uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

bool WriteProc(const char* path, const char* value) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value, std::strlen(value)) > 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<platform::TunDevice> Open(const char* name, platform::IPAddr addr) {
  auto tun = platform::TunDevice::Open(name);
  if (!tun) {
    std::fprintf(stderr, "open %s: %s\n", name, tun.error().Message().c_str());
    std::exit(1);
  }
  auto idx = platform::LinkIndex((*tun)->Name());
  if (!idx || !platform::AddAddress(*idx, {addr, 24, {}}).ok() || !platform::SetLinkUp(*idx, true).ok()) {
    std::fprintf(stderr, "configure %s failed\n", name);
    std::exit(1);
  }
  return std::move(*tun);
}

class IdleLinks final : public PeerHooks {
 public:
  // Idle over TCP: no fast path, every packet goes through the scheduler.
  std::optional<LinkSnapshot> PeerLink(const std::string&) override { return LinkSnapshot{"idle", "TCP"}; }
  bool HasDirectConnection(const std::string&) override { return false; }
  void ClosePooledStreams(const std::string&) override {}
};

// Writes `count` packets to 10.90.2.2 .. 10.90.2.(1+peers) into A; returns when done.
void Inject(platform::TunDevice& a, long count, int peers, size_t size) {
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < peers; ++i) {
    std::vector<uint8_t> out(2048);
    std::vector<uint8_t> body(size - 28, 0xab);
    out.resize(BuildUDPPacket(out, {.src = Addr(10, 90, 1, 2), .dst = Addr(10, 90, 2, 2 + i)},
                              static_cast<uint16_t>(40000 + i), 9000, body));
    pkts.push_back(std::move(out));
  }
  for (long i = 0; i < count; ++i) (void)a.Write(pkts[i % peers]);
}

struct Figure {
  double pps;
  long got;
  uint64_t send_queue_full = 0;  // batches a sender's queue dropped
};

// When the last packet so far arrived, in steady-clock nanoseconds.
using Stamp = std::atomic<int64_t>;
void MarkArrival(Stamp& last) {
  last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Packets per second from the first write to the last arrival.
Figure Finish(Clock::time_point start, Clock::time_point write_end, const std::atomic<long>& got,
              const Stamp& last, long count) {
  // Packets in flight get a second to arrive; what has not by then was dropped.
  auto until = write_end + std::chrono::seconds(1);
  while (got.load() < count && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Clock::time_point end{Clock::duration(last.load())};
  return {got.load() / std::chrono::duration<double>(end - start).count(), got.load()};
}

Figure Bare(platform::TunDevice& a, platform::TunDevice& b, long count, int peers, size_t size) {
  std::atomic<long> got{0};
  std::atomic<bool> stop{false}, stopped{false};
  Stamp last{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    while (!stop.load() && got.load(std::memory_order_relaxed) < count) {
      if (!b.Read(buf) || stop.load()) break;
      got.fetch_add(1, std::memory_order_relaxed);
      MarkArrival(last);
    }
    stopped = true;
  });
  auto start = Clock::now();
  Inject(a, count, peers, size);
  Figure f = Finish(start, Clock::now(), got, last, count);
  // Unblock the reader, which waits in Read when packets were lost: more packets until
  // it has seen the stop (bounded; they arrive unless the kernel drops every one).
  stop = true;
  for (int i = 0; i < 10000 && !stopped.load(); ++i) {
    Inject(a, 10, peers, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  // What the unblocking left queued must not count for the next run.
  std::vector<uint8_t> buf(2048);
  for (auto r = b.TryRead(buf); r && *r; r = b.TryRead(buf)) {
  }
  return f;
}

Figure Pipeline(platform::TunDevice& a, std::unique_ptr<platform::TunDevice>& b, long count, int peers,
                size_t size) {
  util::BufferPool pool;
  util::Executor executor(2, "senders");
  IdleLinks links;
  FlowShards shards;
  DropLog drops;
  std::atomic<TunnelMode> mode{TunnelMode::kHighThroughput};
  FairScheduler* sched_ptr = nullptr;
  PeerStageEnv env{.shards = &shards, .hooks = &links, .drops = &drops,
                   .wake_scheduler = [&sched_ptr] { sched_ptr->Wake(); }};
  PeerLanes lanes(env);
  FairScheduler sched({.shards = &shards, .sink = &lanes, .mode = &mode});
  sched_ptr = &sched;
  PeerRouteTable table;
  Classifier classifier(table, nullptr, &drops);
  std::atomic<long> got{0};
  Stamp last{0};
  std::vector<std::shared_ptr<SendQueue>> queues;
  for (int i = 0; i < peers; ++i) {
    PeerRef p = MakePeerRef("peer-" + std::to_string(i));
    table.Set("10.90.2." + std::to_string(2 + i), p);
    auto strand = util::SerialQueue::Create(executor);
    auto q = lanes.Join(p, strand);
    std::weak_ptr<SendQueue> wq = q;
    q->SetOnReady([strand, wq, &got, &last] {
      strand->Post([wq, &got, &last] {
        auto q = wq.lock();
        if (!q) return;
        PacketBatch batch;
        while (q->TryPop(batch)) {
          got.fetch_add(static_cast<long>(batch.size()), std::memory_order_relaxed);
          MarkArrival(last);
        }
      });
    });
    queues.push_back(q);
  }
  TunReader reader({.device = b.get(), .pool = &pool, .mtu = 1500, .classifier = &classifier,
                    .lanes = &lanes, .scheduler = &sched, .clock = &util::SystemClock(), .device_auth_block = nullptr,
                    .report_tx = {}});
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  util::Go(ctx, wg, "", [&](const util::ContextPtr& c) { sched.Run(c); });
  std::thread reader_thread([&, c = ctx] { reader.Run(c); });
  auto start = Clock::now();
  Inject(a, count, peers, size);
  Figure f = Finish(start, Clock::now(), got, last, count);
  f.send_queue_full = drops.Count(kDropSendQueueFull);
  cancel();
  sched.Wake();
  (void)b->Close();
  reader_thread.join();
  wg.Wait();
  executor.Shutdown();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::testing::HaveNetAdmin()) {
    std::printf("forwarding tun bench: needs root and /dev/net/tun; skipped\n");
    return 0;
  }
  const long count = argc > 1 ? std::atol(argv[1]) : 300000;
  platform::testing::NetNamespace ns("fbench");
  if (!ns.ok()) {
    std::fprintf(stderr, "namespace: %s\n", ns.error().Message().c_str());
    return 1;
  }
  std::printf("%ld packets of 512 B per run, A -> kernel forwarding -> B\n", count);
  for (int peers : {1, 4}) {
    auto [a, b] = ns.Run([&] {
      auto a = Open("fb-a", platform::IPAddr::V4(10, 90, 1, 1));
      auto b = Open("fb-b", platform::IPAddr::V4(10, 90, 2, 1));
      WriteProc("/proc/sys/net/ipv4/ip_forward", "1");
      WriteProc("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
      return std::pair{std::move(a), std::move(b)};
    });
    (void)ns.Ip({"link", "set", "fb-b", "txqueuelen", "10000"});
    Figure bare = Bare(*a, *b, count, peers, 512);
    Figure pipe = Pipeline(*a, b, count, peers, 512);
    std::printf("%d peer%s: bare read loop %9.0f pkt/s (loss %5.2f%%), reader->scheduler->sender "
                "%9.0f pkt/s (loss %5.2f%%, %lu full send-queue drops), ratio %.2f\n",
                peers, peers == 1 ? " " : "s", bare.pps, 100.0 * (count - bare.got) / count, pipe.pps,
                100.0 * (count - pipe.got) / count, static_cast<unsigned long>(pipe.send_queue_full),
                pipe.pps / bare.pps);
    (void)a->Close();
  }
  return 0;
}
