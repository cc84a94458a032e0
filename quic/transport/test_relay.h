// Test helper: a UDP relay that delays every datagram and holds some back longer, so
// that they arrive out of order. Clients send to Addr(); the relay forwards to the
// target from its own socket and sends the target's answers back to the last client.
// Its sockets set the don't-fragment bit, as a router on the path would refuse to
// fragment a datagram marked so.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "quic/sys/addr.h"

namespace quic::testing {

class udpRelay {
 public:
  struct Options {
    std::chrono::microseconds delay{10000};
    // Every reorderEvery-th datagram (on average) waits reorderExtra more.
    int reorderEvery = 10;
    std::chrono::microseconds reorderExtra{5000};
  };

  // Sockets are made in the caller's network namespace; the relay thread is started by
  // Start (from any namespace).
  udpRelay(const sockaddr_storage& listen, const sockaddr_storage& target, Options o)
      : target_(target), o_(o), wake_(::eventfd(0, EFD_NONBLOCK)) {
    front_ = open(listen);
    sockaddr_storage any = listen;
    reinterpret_cast<sockaddr_in&>(any).sin_port = 0;
    back_ = open(any);
  }
  ~udpRelay() {
    stop_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (t_.joinable()) t_.join();
    ::close(front_);
    ::close(back_);
    ::close(wake_);
  }
  void Start() {
    t_ = std::thread([this] { loop(); });
  }
  sockaddr_storage Addr() const { return local(front_); }

 private:
  struct pending {
    std::vector<uint8_t> data;
    bool toTarget;
  };
  using clock = std::chrono::steady_clock;

  static int open(const sockaddr_storage& a) {
    int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int pmtu = IP_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    int buf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), addrLen(a));
    return fd;
  }
  static sockaddr_storage local(int fd) {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return a;
  }

  void receive(int fd, bool toTarget, clock::time_point now) {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_storage from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 0) return;
      if (toTarget) client_ = from;
      auto due = now + o_.delay;
      if (o_.reorderEvery > 0 && rng_() % o_.reorderEvery == 0) due += o_.reorderExtra;
      queue_.emplace(due, pending{std::vector<uint8_t>(buf, buf + n), toTarget});
    }
  }

  void loop() {
    pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load()) {
      auto now = clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        auto& d = queue_.begin()->second;
        if (d.toTarget) {
          (void)::sendto(back_, d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                         addrLen(target_));
        } else if (client_.ss_family != AF_UNSPEC) {
          (void)::sendto(front_, d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
                         addrLen(client_));
        }
        queue_.erase(queue_.begin());
      }
      std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
      if (!queue_.empty()) wait = std::max<std::chrono::nanoseconds>(queue_.begin()->first - now, {});
      const timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      if (::ppoll(p, 3, &ts, nullptr) < 0) continue;
      now = clock::now();
      if (p[0].revents & POLLIN) receive(front_, true, now);
      if (p[1].revents & POLLIN) receive(back_, false, now);
    }
  }

  const sockaddr_storage target_;
  const Options o_;
  int front_ = -1, back_ = -1, wake_ = -1;
  sockaddr_storage client_{};
  std::multimap<clock::time_point, pending> queue_;
  std::mt19937 rng_{12345};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace quic::testing
