// Packets per second and system calls per packet through the data plane's TUN I/O.
//
// Inside a namespace of its own, a writer injects UDP packets into device A with
// Interface::Write; the kernel forwards them to device B, where a reader takes them
// with Interface::ReadBatch (batch size 1), as the data plane's packet path does.
// Prints, per packet size: packets/s written and read, loss, and the system calls
// each side made per packet. Needs root; without it, prints why and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/dataPlane/tun/tun.h"
#include "platform/testing/netns.h"

namespace {

using vantle::dataplane::tun::Address;
using vantle::dataplane::tun::DestAddress;
using vantle::dataplane::tun::TUN;
using Clock = std::chrono::steady_clock;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A UDP packet from 10.90.1.2 (behind A) to 10.90.2.2 (behind B), no UDP checksum.
std::vector<uint8_t> MakePacket(size_t size) {
  std::vector<uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  const uint8_t addrs[8] = {10, 90, 1, 2, 10, 90, 2, 2};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  uint16_t c = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  size_t udp = size - 20;
  p[20] = 0x9c; p[21] = 0x40;  // 40000
  p[22] = 0x9c; p[23] = 0x41;  // 40001
  p[24] = static_cast<uint8_t>(udp >> 8);
  p[25] = static_cast<uint8_t>(udp);
  p[26] = p[27] = 0;
  return p;
}

bool WriteProc(const char* path, const char* value) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value, std::strlen(value)) > 0;
  ::close(fd);
  return ok;
}

void Run(const vantle::platform::testing::NetNamespace& ns, size_t size, long count) {
  auto made = ns.Run([&] {
    auto a = TUN::New("bt-a", {Address("10.90.1.1"), DestAddress("10.90.1.2")});
    auto b = TUN::New("bt-b", {Address("10.90.2.1"), DestAddress("10.90.2.2")});
    if (!a.ok() || !b.ok()) {
      std::fprintf(stderr, "create: %s %s\n", a.ok() ? "" : a.error().Message().c_str(),
                   b.ok() ? "" : b.error().Message().c_str());
      std::exit(1);
    }
    for (auto* t : {a->get(), b->get()}) {
      if (auto st = t->Up(); !st.ok()) {
        std::fprintf(stderr, "up: %s\n", st.error().Message().c_str());
        std::exit(1);
      }
    }
    (void)(*b)->SetRoute("add", {"10.90.2.0/24"});
    WriteProc("/proc/sys/net/ipv4/ip_forward", "1");
    WriteProc("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
    return std::pair{std::move(*a), std::move(*b)};
  });
  auto& [a, b] = made;
  (void)ns.Ip({"link", "set", "bt-b", "txqueuelen", "10000"});

  std::vector<uint8_t> packet = MakePacket(size);
  std::atomic<long> received{0};
  vantle::platform::TunSyscallCounters rc{}, wc{};
  std::mutex mu;
  std::condition_variable cv;
  bool reader_done = false;

  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1];
    auto before = vantle::platform::ThisThreadTunSyscalls();
    for (;;) {
      auto n = b->Iface->ReadBatch(bufs, sizes, 0);
      if (!n.ok()) break;
      if (received.fetch_add(*n, std::memory_order_relaxed) + *n >= count) break;
    }
    auto after = vantle::platform::ThisThreadTunSyscalls();
    rc = {after.reads - before.reads, after.writes - before.writes, after.polls - before.polls};
    std::lock_guard lk(mu);
    reader_done = true;
    cv.notify_all();
  });

  auto start = Clock::now();
  long written = 0;
  auto before = vantle::platform::ThisThreadTunSyscalls();
  for (long i = 0; i < count; ++i) {
    if (a->Iface->Write(packet).ok()) ++written;
  }
  auto after = vantle::platform::ThisThreadTunSyscalls();
  wc = {after.reads - before.reads, after.writes - before.writes, after.polls - before.polls};
  auto write_end = Clock::now();
  {
    // Packets still in flight get a second to arrive; what has not by then was dropped.
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(1), [&] { return reader_done; });
  }
  auto read_end = Clock::now();
  (void)b->Close();
  reader.join();

  long got = received.load();
  double wsec = std::chrono::duration<double>(write_end - start).count();
  double rsec = std::chrono::duration<double>(read_end - start).count();
  if (got < count) rsec = std::chrono::duration<double>(write_end - start).count();
  std::printf("%5zu B  write %9.0f pkt/s  read %9.0f pkt/s  loss %5.2f%%  "
              "syscalls/pkt: writer %.3f, reader %.3f (%.3f read + %.3f poll)\n",
              size, written / wsec, got / rsec, 100.0 * (count - got) / count,
              double(wc.writes) / std::max(written, 1L),
              double(rc.reads + rc.polls) / std::max(got, 1L), double(rc.reads) / std::max(got, 1L),
              double(rc.polls) / std::max(got, 1L));
  (void)a->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (!vantle::platform::testing::HaveNetAdmin()) {
    std::printf("tun bench: needs root and /dev/net/tun; skipped\n");
    return 0;
  }
  long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  vantle::platform::testing::NetNamespace ns("tbench");
  if (!ns.ok()) {
    std::fprintf(stderr, "namespace: %s\n", ns.error().Message().c_str());
    return 1;
  }
  std::printf("%ld packets per size, A -> kernel forwarding -> B\n", count);
  for (size_t size : {64, 512, 1400}) Run(ns, size, count);
  return 0;
}
