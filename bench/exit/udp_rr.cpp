// vantle-udp-rr: UDP request-response, one request in flight, for the exit benchmark
// (bench/exit/exit_bench.sh), which runs its server and its client in namespaces.
//
//   vantle-udp-rr serve IP PORT                 echoes every datagram until killed
//   vantle-udp-rr client IP PORT SECONDS [SIZE] requests of SIZE bytes (64) for SECONDS
//
// The client waits for each answer before it sends the next request; a request not
// answered within 200 ms counts as lost and is followed by a new one (its late answer,
// told apart by the sequence number, is ignored). Before the timed window, one second
// of the same exchange warms the path (the exit's flow, ARP, caches). Prints
// "<transactions/s> transactions/s <mean RTT> us mean <lost> lost <n> transactions".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLostAfterMs = 200;
constexpr auto kWarmUp = std::chrono::seconds(1);

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in Address(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "vantle-udp-rr: not an IPv4 address: %s\n", ip);
    std::exit(2);
  }
  return a;
}

int Serve(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) Die("bind");
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    (void)::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

struct Tally {
  uint64_t done = 0;
  uint64_t lost = 0;
  Clock::duration busy{};
};

// Request-response until `until`; `seq` carries on across calls.
Tally Exchange(int fd, std::vector<uint8_t>& request, uint64_t& seq, Clock::time_point until) {
  Tally t;
  std::vector<uint8_t> reply(65536);
  while (Clock::now() < until) {
    ++seq;
    std::memcpy(request.data(), &seq, sizeof seq);
    const auto sent = Clock::now();
    if (::send(fd, request.data(), request.size(), 0) < 0) Die("send");
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int waited = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
      if (waited >= kLostAfterMs || ::poll(&p, 1, kLostAfterMs - waited) <= 0) {
        ++t.lost;
        break;
      }
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      uint64_t got = 0;
      if (n >= static_cast<ssize_t>(sizeof got)) std::memcpy(&got, reply.data(), sizeof got);
      if (got != seq) continue;  // a late answer to a request counted as lost
      ++t.done;
      t.busy += Clock::now() - sent;
      break;
    }
  }
  return t;
}

int Client(const sockaddr_in& to, double seconds, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Die("connect");
  std::vector<uint8_t> request(std::max<std::size_t>(size, sizeof(uint64_t)), 'q');
  uint64_t seq = 0;
  (void)Exchange(fd, request, seq, Clock::now() + kWarmUp);
  const auto start = Clock::now();
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const Tally t = Exchange(fd, request, seq, start + window);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double mean_us =
      t.done ? std::chrono::duration<double, std::micro>(t.busy).count() / static_cast<double>(t.done) : 0;
  std::printf("%.0f transactions/s %.1f us mean %llu lost %llu transactions\n",
              static_cast<double>(t.done) / elapsed, mean_us, static_cast<unsigned long long>(t.lost),
              static_cast<unsigned long long>(t.done));
  return t.done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(Address(argv[2], argv[3]));
  if (mode == "client" && (argc == 5 || argc == 6)) {
    const double seconds = std::atof(argv[4]);
    const long size = argc == 6 ? std::atol(argv[5]) : 64;
    if (seconds > 0 && size > 0 && size <= 65507) {
      return Client(Address(argv[2], argv[3]), seconds, static_cast<std::size_t>(size));
    }
  }
  std::fputs("usage: vantle-udp-rr serve IP PORT | client IP PORT SECONDS [SIZE]\n", stderr);
  return 2;
}
