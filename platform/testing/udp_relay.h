// Test support: a UDP relay between clients and one target that adds what this
// kernel cannot (it has no netem): delay, reordering, loss, and a NAT rebinding.
// Clients send to Addr(); the relay forwards each datagram to the target from its
// current back socket and sends whatever reaches any back socket to the client it
// heard from last. Its sockets set the don't-fragment bit, as a router on the path
// would refuse to fragment a datagram marked so. It tallies what each back socket
// carries. The setters and tallies may be used from any thread while the relay runs.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace vantle::platform::testing {

class UDPRelay {
 public:
  struct Options {
    std::chrono::microseconds delay{0};  // added to every datagram
    // One datagram in reorderEvery (on average) waits reorderExtra longer; 0: none.
    int reorderEvery = 0;
    std::chrono::microseconds reorderExtra{0};
    // While dropping is on, every dropEvery-th datagram of each direction is lost; 0: none.
    int dropEvery = 0;
    int backSockets = 1;  // the ports a rebinding switches between
  };

  // The sockets are made here, in the caller's network namespace: the front one on
  // listen, the back ones on its address with a port of their own. Start runs the
  // relay's thread, from any namespace. Dropping starts on.
  UDPRelay(const sockaddr_storage& listen, const sockaddr_storage& target, Options o);
  ~UDPRelay();
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  void Start();
  sockaddr_storage Addr() const;
  sockaddr_storage BackAddr(int i) const;

  // Later datagrams to the target leave from back socket i (a NAT rebinding).
  void SwitchBack(int i) { back_.store(i); }
  void SetDropping(bool on) { dropping_.store(on); }
  uint64_t Dropped() const { return dropped_.load(); }
  // While set, datagrams to the target of at least n bytes are lost (0: none); the
  // tallies below leave them out.
  void DropLargeToTarget(size_t n) { dropLargeToTarget_.store(n); }
  // Only the first n datagrams to the target pass; later ones are lost.
  void LimitToTarget(uint64_t n) { toTargetLimit_.store(n); }

  // What crossed back socket i, counted on the socket: the bytes and datagrams it sent
  // to the target, those of at least 1200 bytes, and the bytes it got from the target.
  struct Tally {
    uint64_t bytesToTarget = 0, datagramsToTarget = 0, largeToTarget = 0;
    uint64_t bytesFromTarget = 0, datagramsFromTarget = 0;
  };
  Tally BackTally(int i) const;

 private:
  struct pending {
    std::vector<uint8_t> data;
    bool toTarget;
  };
  using clock = std::chrono::steady_clock;

  struct atomicTally {
    std::atomic<uint64_t> bytesToTarget{0}, datagramsToTarget{0}, largeToTarget{0};
    std::atomic<uint64_t> bytesFromTarget{0}, datagramsFromTarget{0};
  };

  bool drop(std::atomic<uint64_t>& counter);
  // back: the back socket fd is, or -1 for the front one.
  void receive(int fd, int back, clock::time_point now);
  void forward(const pending& d);
  void loop();

  const sockaddr_storage target_;
  const Options o_;
  int front_ = -1, wake_ = -1;
  std::vector<int> backs_;
  std::atomic<int> back_{0};
  std::atomic<bool> dropping_{true}, stop_{false};
  std::atomic<uint64_t> toTargetCount_{0}, toClientCount_{0}, dropped_{0};
  std::atomic<size_t> dropLargeToTarget_{0};
  std::atomic<uint64_t> toTargetLimit_{UINT64_MAX}, forwardedToTarget_{0};
  std::unique_ptr<atomicTally[]> tallies_;  // one per back socket
  // Owned by the relay's thread.
  sockaddr_storage client_{};
  std::multimap<clock::time_point, pending> queue_;
  std::mt19937 rng_{12345};
  std::vector<uint8_t> buf_;
  std::thread t_;
};

}  // namespace vantle::platform::testing
