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

#include "platform/net_config.h"

namespace vantle::platform {
namespace {

thread_local TunSyscallCounters t_counters;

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

util::Result<std::unique_ptr<TunDevice>> TunDevice::Open(std::string_view name) {
  if (name.size() >= IFNAMSIZ) return OpenError(name, EINVAL);
  util::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int e = errno;
    return util::Error::WithCauses(
        fmt::format("failed to open /dev/net/tun: {}", util::Error(MakeSysError(e)).Message()),
        {MakeSysError(e)});
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return OpenError(name, errno);
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return OpenError(name, errno);
  std::string assigned(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(fd), std::move(wake), std::move(assigned)));
}

TunDevice::TunDevice(util::UniqueFd fd, util::UniqueFd wake_fd, std::string name)
    : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)), name_(std::move(name)) {}

TunDevice::~TunDevice() { (void)Close(); }

bool TunDevice::Enter() {
  uint32_t prev = users_.fetch_add(1, std::memory_order_acquire);
  if (prev & kClosedBit) {
    Leave();
    return false;
  }
  return true;
}

void TunDevice::Leave() {
  uint32_t now = users_.fetch_sub(1, std::memory_order_release) - 1;
  if (now == kClosedBit) users_.notify_all();
}

util::Result<std::optional<size_t>> TunDevice::ReadOnce(std::span<uint8_t> buf) {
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

util::Result<std::optional<size_t>> TunDevice::TryRead(std::span<uint8_t> buf) {
  if (!Enter()) return util::ErrClosed;
  auto out = ReadOnce(buf);
  Leave();
  return out;
}

util::Result<size_t> TunDevice::Read(std::span<uint8_t> buf) {
  if (!Enter()) return util::ErrClosed;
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
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    ++t_counters.polls;
    int r = ::poll(p, 2, -1);  // Close() is the way out, through wake_fd_
    if (r < 0 && errno != EINTR) {
      out = util::Error(MakeSysError(errno));
      break;
    }
    if (p[1].revents) break;
  }
  Leave();
  return out;
}

util::Result<size_t> TunDevice::Write(std::span<const uint8_t> packet) {
  if (!Enter()) return util::ErrClosed;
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
  uint32_t prev = users_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  if (prev & kClosedBit) return {};
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  // Wait for the calls in progress; a reader leaves as soon as the eventfd fires.
  for (uint32_t v = users_.load(std::memory_order_acquire); v != kClosedBit;
       v = users_.load(std::memory_order_acquire)) {
    users_.wait(v, std::memory_order_acquire);
  }
  const int rc = fd_.close();
  const int e = errno;
  wake_fd_.reset();
  if (rc != 0) return util::Error(MakeSysError(e));
  return {};
}

}  // namespace vantle::platform
