/*
 * Creates a TUN interface and moves IP packets between callers and the kernel over one
 * non-blocking descriptor. Each I/O call registers itself in users_ with Enter and signs off with
 * Leave; Close sets the top bit of that same word, wakes sleeping readers through an eventfd and
 * waits for the count to drain before it releases the descriptor. With the virtio-net header,
 * reads pass through a scratch buffer and a segmenter that deals out single packets, and batch
 * writes join packets of one TCP flow. Without it, packets go straight between the caller's buffer
 * and the kernel.
 */
#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/net_config.h"

namespace vantle::platform {
namespace {

thread_local TunSyscallCounters t_counters;

// Room for the largest segment the kernel hands over (64 KiB) and its header.
constexpr size_t kScratchSize = size_t{1} << 17;
// What the device takes with its virtio-net header: checksums left to finish, and TCP
// segments over IPv4 and IPv6 (no ECN-marked ones, no UDP: the kernel cuts those).
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Adds a hint for the errno values a user can act on; other values keep just the system's text.
// The system error also travels as a cause, apart from the message.
util::Error OpenError(std::string_view name, int e) {
  std::string reason;
  switch (e) {
    case EBUSY:
      reason = "the name is held by another open TUN device";
      break;
    case EINVAL:
      reason = "the name belongs to an interface that is not a TUN device, or is not valid";
      break;
    case EPERM:
    case EACCES:
      reason = "creating TUN devices needs CAP_NET_ADMIN";
      break;
    default:
      break;
  }
  std::string text = util::Error(MakeSysError(e)).Message();
  if (!reason.empty()) text += " (" + reason + ")";
  return util::Error::WithCauses(
      fmt::format("failed to create TUN device {:?}: {}", std::string(name), text),
      {MakeSysError(e)});
}

}  // namespace

TunSyscallCounters ThisThreadTunSyscalls() { return t_counters; }

util::Result<std::unique_ptr<TunDevice>> TunDevice::Open(std::string_view name, bool offload) {
  // IFNAMSIZ counts the terminating zero, so with its value of 16 the longest name is 15
  // characters. The check also keeps the memcpy below inside ifr_name.
  if (name.size() >= IFNAMSIZ) return OpenError(name, EINVAL);
  // Non-blocking, so that a read with nothing queued returns EAGAIN; TryRead answers from that and
  // Read turns to poll.
  util::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int e = errno;
    return util::Error::WithCauses(
        fmt::format("failed to open /dev/net/tun: {}", util::Error(MakeSysError(e)).Message()),
        {MakeSysError(e)});
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // Creates the interface, or attaches to an existing one, and writes the final name back into
  // ifr.
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return OpenError(name, errno);
  bool offloaded = false;
  if (offload) {
    int len = static_cast<int>(kVNetHeaderLen);
    // Settled before any packet moves, because each read and write puts exactly kVNetHeaderLen
    // bytes in front of the packet. Unlike a refused offload, a failure here is an error.
    if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &len) != 0) return OpenError(name, errno);
    offloaded = ::ioctl(fd.get(), TUNSETOFFLOAD, kOffloads) == 0;
  }
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return OpenError(name, errno);
  std::string assigned(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return std::unique_ptr<TunDevice>(
      new TunDevice(std::move(fd), std::move(wake), std::move(assigned), offload, offloaded));
}

TunDevice::TunDevice(util::UniqueFd fd, util::UniqueFd wake_fd, std::string name, bool vnet, bool offloaded)
    : fd_(std::move(fd)),
      wake_fd_(std::move(wake_fd)),
      name_(std::move(name)),
      vnet_(vnet),
      offloaded_(offloaded),
      scratch_(vnet ? std::make_unique<uint8_t[]>(kScratchSize) : nullptr) {}

TunDevice::~TunDevice() { (void)Close(); }

// Counts the caller first and looks at the closed bit second, in one atomic step. So either Close
// sees the caller in the count and waits for it, or the caller sees the bit and backs out.
bool TunDevice::Enter() {
  uint32_t prev = users_.fetch_add(1, std::memory_order_acquire);
  if (prev & kClosedBit) {
    Leave();
    return false;
  }
  return true;
}

void TunDevice::Leave() {
  // fetch_sub returns the old value, hence the - 1. With closing begun and one call left,
  // 0x80000001 drops to 0x80000000, which is kClosedBit alone, and Close is woken.
  uint32_t now = users_.fetch_sub(1, std::memory_order_release) - 1;
  if (now == kClosedBit) users_.notify_all();
}

// An empty optional means nothing is queued, which is not an error; a signal just repeats the
// read.
util::Result<std::optional<size_t>> TunDevice::ReadOnce(std::span<uint8_t> buf) {
  if (vnet_) return ReadOnceVNet(buf);
  for (;;) {
    ++t_counters.reads;
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) return std::optional<size_t>();
    return util::Error(MakeSysError(e));
  }
}

util::Result<std::optional<size_t>> TunDevice::ReadOnceVNet(std::span<uint8_t> buf) {
  // Guards the scratch buffer and the segmenter together, since packets still to be cut live in
  // the buffer. The read below does not block, so the lock is not held while waiting for traffic.
  std::lock_guard lk(read_mu_);
  for (;;) {
    // Leftovers of the last read go first; reading again would overwrite them.
    if (!segments_.Done()) {
      ++t_counters.segmented;
      return std::optional<size_t>(segments_.Next(buf));
    }
    ++t_counters.reads;
    ssize_t n = ::read(fd_.get(), scratch_.get(), kScratchSize);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) return std::optional<size_t>();
      return util::Error(MakeSysError(e));
    }
    // A header this code cannot cut drops that read alone, as a corrupt packet.
    if (!segments_.Reset({scratch_.get(), static_cast<size_t>(n)}).ok()) continue;
    // A read that holds no packet is reported as length 0.
    if (segments_.Done()) return std::optional<size_t>(size_t{0});
    // Cancels the increment made when the loop comes round: a segment cut into 5 packets counts as
    // 1 read and 4 segmented.
    --t_counters.segmented;  // the first packet of a read counts as that read's
  }
}

util::Result<std::optional<size_t>> TunDevice::TryRead(std::span<uint8_t> buf) {
  if (!Enter()) return util::ErrClosed;
  auto out = ReadOnce(buf);
  Leave();
  return out;
}

util::Result<size_t> TunDevice::Read(std::span<uint8_t> buf) {
  if (!Enter()) return util::ErrClosed;
  // Stays ErrClosed for both ways out that Close causes: the closed bit and the eventfd.
  util::Result<size_t> out = util::ErrClosed;
  for (;;) {
    auto got = ReadOnce(buf);
    if (!got) {
      out = got.error();
      break;
    }
    if (*got) {
      out = **got;
      break;
    }
    // Nothing waits: poll until a packet or Close.
    if (users_.load(std::memory_order_acquire) & kClosedBit) break;
    // Several readers may wake for one packet; those that find it taken get nothing from ReadOnce
    // and poll again.
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    ++t_counters.polls;
    int r = ::poll(p, 2, -1);  // Close() is the way out, through wake_fd_
    if (r < 0 && errno != EINTR) {
      out = util::Error(MakeSysError(errno));
      break;
    }
    // The eventfd is never read, so it stays readable and wakes every blocked reader, not just
    // one.
    if (p[1].revents) break;
  }
  Leave();
  return out;
}

// The length returned includes the virtio-net header when iov carries one.
util::Result<size_t> TunDevice::WriteV(const ::iovec* iov, int n) {
  for (;;) {
    ++t_counters.writes;
    ssize_t w = ::writev(fd_.get(), iov, n);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    return util::Error(MakeSysError(errno));
  }
}

TunDevice::BatchWritten TunDevice::WriteBatch(std::span<const std::span<const uint8_t>> packets) {
  BatchWritten out;
  if (!vnet_) {
    for (const auto& p : packets) {
      if (p.empty()) continue;
      if (auto w = Write(p); !w) {
        out.err = w.error();
        return out;
      }
      ++out.n;
    }
    return out;
  }
  // One Enter covers the whole batch here, so Close waits for all of it; the plain path above
  // enters once per packet.
  if (!Enter()) {
    out.err = util::ErrClosed;
    return out;
  }
  // Header, then the payloads of a run (the first packet's headers rewritten for it).
  uint8_t head[kVNetHeaderLen + 128];
  ::iovec iov[65];
  static constexpr uint8_t kPlain[kVNetHeaderLen] = {};
  for (size_t i = 0; i < packets.size();) {
    if (packets[i].empty()) {
      ++i;
      continue;
    }
    // A group ends at an empty packet or at 64 packets, which with the header entry fills the 65
    // iovecs.
    size_t end = i + 1;
    while (end < packets.size() && !packets[end].empty() && end - i < 64) ++end;
    const auto group = packets.subspan(i, end - i);
    const size_t run = CoalescibleRun(group);
    auto single = [&](std::span<const uint8_t> p) {
      // A zeroed header asks for neither checksum nor segmentation work. The const_casts are there
      // because iovec has no const form; writev only reads.
      iov[0] = {const_cast<uint8_t*>(kPlain), kVNetHeaderLen};
      iov[1] = {const_cast<uint8_t*>(p.data()), p.size()};
      return WriteV(iov, 2);
    };
    util::Result<size_t> w = size_t{0};
    size_t done = 0;
    if (run == 1) {
      w = single(packets[i]);
    } else {
      const auto members = group.first(run);
      const size_t hl = CoalescedHeader(members, head);
      const size_t headers = hl - kVNetHeaderLen;
      iov[0] = {head, hl};
      for (size_t k = 0; k < run; ++k) {
        // Each packet's own headers are skipped, as the rewritten ones in head stand for all. With
        // 40 header bytes, three 1500-byte packets go out as 40 + 3 * 1460 = 4420 bytes after the
        // virtio-net header.
        iov[k + 1] = {const_cast<uint8_t*>(members[k].data() + headers), members[k].size() - headers};
      }
      w = WriteV(iov, static_cast<int>(run + 1));
      // A kernel that will not take the segment still gets its packets, one by one.
      for (; !w && done < run; ++done) {
        if (auto one = single(members[done]); !one) {
          w = one.error();
          break;
        }
        // w still holds the joined write's error; it is cleared only after the last packet has
        // gone out singly.
        if (done + 1 == run) w = size_t{0};
      }
    }
    if (!w) {
      // If the third of five fails when sent singly, done is 2 and those two still count.
      out.n += done;
      out.err = w.error();
      break;
    }
    out.n += run;
    i += run;
  }
  Leave();
  return out;
}

util::Result<size_t> TunDevice::Write(std::span<const uint8_t> packet) {
  if (!Enter()) return util::ErrClosed;
  if (vnet_) {
    static constexpr uint8_t kPlain[kVNetHeaderLen] = {};
    const ::iovec iov[2] = {{const_cast<uint8_t*>(kPlain), kVNetHeaderLen},
                            {const_cast<uint8_t*>(packet.data()), packet.size()}};
    auto w = WriteV(iov, 2);
    Leave();
    if (!w) return w.error();
    // Callers get the packet's length without the header; the comparison keeps the unsigned
    // subtraction from wrapping.
    return *w >= kVNetHeaderLen ? *w - kVNetHeaderLen : 0;
  }
  util::Result<size_t> out = util::ErrClosed;
  for (;;) {
    ++t_counters.writes;
    ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
    if (n >= 0) {
      out = static_cast<size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    out = util::Error(MakeSysError(errno));
    break;
  }
  Leave();
  return out;
}

util::Status TunDevice::Close() {
  // Setting the bit first turns new calls away, so the count can only drain. A second caller
  // returns at once, possibly before the first has finished.
  uint32_t prev = users_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  if (prev & kClosedBit) return {};
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  // Wait for the calls in progress; a reader leaves as soon as the eventfd fires.
  for (uint32_t v = users_.load(std::memory_order_acquire); v != kClosedBit;
       v = users_.load(std::memory_order_acquire)) {
    users_.wait(v, std::memory_order_acquire);
  }
  // Comes after the wait because a descriptor number freed earlier could be reused while a call
  // still held it. errno is saved before the reset, which may change it.
  const int rc = fd_.close();
  const int e = errno;
  wake_fd_.reset();
  if (rc != 0) return util::Error(MakeSysError(e));
  return {};
}

}  // namespace vantle::platform
