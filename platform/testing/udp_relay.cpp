/*
 * Relays datagrams between a client and a target through a queue ordered by due time. One thread
 * runs loop, which forwards what is due, sleeps until the next due time or an arrival, and has
 * receive drain the sockets into the queue. Losses by count are decided on arrival, while the size
 * and number limits towards the target apply on sending. Setters reach the thread through atomics;
 * the queue and the client address belong to it alone.
 */
#include "platform/testing/udp_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vantle::platform::testing {

namespace {

constexpr size_t kMaxDatagram = 65535;
constexpr int kSocketBuffer = 8 << 20;

socklen_t addrLen(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

sockaddr_storage withPort0(sockaddr_storage a) {
  if (a.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(a).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(a).sin_port = 0;
  }
  return a;
}

int openSocket(const sockaddr_storage& a) {
  const int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int pmtu = IP_PMTUDISC_DO;
  if (a.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  // Large buffers, so the relay itself does not drop a burst (the forced form needs root).
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) ::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), addrLen(a));
  return fd;
}

sockaddr_storage localAddr(int fd) {
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return a;
}

}  // namespace

UDPRelay::UDPRelay(const sockaddr_storage& listen, const sockaddr_storage& target, Options o)
    : target_(target), o_(o), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), buf_(kMaxDatagram) {
  front_ = openSocket(listen);
  // At least one back socket is made, so index 0 exists even when backSockets is 0. Port 0 lets
  // the kernel pick each port.
  for (int i = 0; i < std::max(o_.backSockets, 1); ++i) backs_.push_back(openSocket(withPort0(listen)));
  tallies_ = std::make_unique<atomicTally[]>(backs_.size());
}

UDPRelay::~UDPRelay() {
  // The flag is set before the wake-up so that the woken loop sees it. The join comes before the
  // closes because the loop still uses these descriptors.
  stop_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (t_.joinable()) t_.join();
  ::close(front_);
  for (int fd : backs_) ::close(fd);
  ::close(wake_);
}

void UDPRelay::Start() {
  t_ = std::thread([this] { loop(); });
}

sockaddr_storage UDPRelay::Addr() const { return localAddr(front_); }

sockaddr_storage UDPRelay::BackAddr(int i) const { return localAddr(backs_.at(static_cast<size_t>(i))); }

UDPRelay::Tally UDPRelay::BackTally(int i) const {
  // An index past the end reads the last socket's tally, whereas BackAddr throws for it.
  const atomicTally& t = tallies_[std::min(static_cast<size_t>(i), backs_.size() - 1)];
  return {t.bytesToTarget.load(), t.datagramsToTarget.load(), t.largeToTarget.load(), t.bytesFromTarget.load(),
          t.datagramsFromTarget.load()};
}

bool UDPRelay::drop(std::atomic<uint64_t>& counter) {
  if (o_.dropEvery <= 0 || !dropping_.load()) return false;
  // The counter moves only while dropping is on. With dropEvery 3, datagrams 3, 6 and 9 are lost.
  if (++counter % static_cast<uint64_t>(o_.dropEvery) != 0) return false;
  ++dropped_;
  return true;
}

void UDPRelay::receive(int fd, int back, clock::time_point now) {
  const bool toTarget = back < 0;
  for (;;) {
    sockaddr_storage from{};
    socklen_t l = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
    // The sockets are non-blocking, so a failed read normally means the socket is drained.
    if (n < 0) return;
    // Noted before the drop, so even a lost datagram makes its sender the client that replies go
    // to.
    if (toTarget) client_ = from;
    if (drop(toTarget ? toTargetCount_ : toClientCount_)) continue;
    if (!toTarget) {
      tallies_[static_cast<size_t>(back)].bytesFromTarget += static_cast<uint64_t>(n);
      ++tallies_[static_cast<size_t>(back)].datagramsFromTarget;
    }
    auto due = now + o_.delay;
    // With delay 10 ms and extra 5 ms, a datagram picked at 0 ms is due at 15 and one arriving at
    // 2 ms is due at 12, so it overtakes. Equal due times keep their arrival order.
    if (o_.reorderEvery > 0 && rng_() % static_cast<unsigned>(o_.reorderEvery) == 0) due += o_.reorderExtra;
    queue_.emplace(due, pending{std::vector<uint8_t>(buf_.begin(), buf_.begin() + n), toTarget});
  }
}

void UDPRelay::forward(const pending& d) {
  // A send that fails (a datagram too large for the path) is a loss, as at a router.
  if (d.toTarget) {
    // Chosen on sending, so a switch also affects datagrams already queued.
    const size_t i = static_cast<size_t>(std::clamp(back_.load(), 0, static_cast<int>(backs_.size()) - 1));
    const size_t large = dropLargeToTarget_.load();
    if (large > 0 && d.data.size() >= large) return;
    if (forwardedToTarget_.load() >= toTargetLimit_.load()) return;
    if (::sendto(backs_[i], d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                 addrLen(target_)) < 0) {
      return;
    }
    // Reached only after a successful send, so refused datagrams use up none of the limit.
    ++forwardedToTarget_;
    tallies_[i].bytesToTarget += d.data.size();
    ++tallies_[i].datagramsToTarget;
    if (d.data.size() >= 1200) ++tallies_[i].largeToTarget;
  } else if (client_.ss_family != AF_UNSPEC) {
    (void)::sendto(front_, d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
                   addrLen(client_));
  }
}

void UDPRelay::loop() {
  // Slot 0 is the front socket, slot 1 the wake-up and the back sockets follow, hence i - 2 below.
  std::vector<pollfd> p{{front_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (int fd : backs_) p.push_back({fd, POLLIN, 0});
  while (!stop_.load()) {
    auto now = clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      forward(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
    // A due time already past gives zero, never a negative wait.
    if (!queue_.empty()) wait = std::max<std::chrono::nanoseconds>(queue_.begin()->first - now, {});
    // ppoll takes nanoseconds, so a wait of 1.5 ms becomes 0 s and 1500000 ns instead of being
    // rounded to whole milliseconds.
    const timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(p.data(), p.size(), &ts, nullptr) < 0) continue;
    now = clock::now();
    if (p[0].revents & POLLIN) receive(front_, -1, now);
    for (size_t i = 2; i < p.size(); ++i) {
      if (p[i].revents & POLLIN) receive(p[i].fd, static_cast<int>(i - 2), now);
    }
  }
}

}  // namespace vantle::platform::testing
