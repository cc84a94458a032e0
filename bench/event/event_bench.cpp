// Event socket round trips: each one connects, writes {"event":"Service-GetStatus"},
// reads the reply to its end and closes, against the daemon's server (peer check,
// a pool job per connection, the table) and against a bare unix-socket server that
// answers the same bytes on its accepting thread. 1000 in a row, then 50 clients in
// parallel doing 20 each, the two sides taking turns; prints the mean times and the
// ratios.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/eventReceiver/event_table.h"
#include "internal/eventSender/event_sender.h"
#include "internal/eventSender/event_server.h"
#include "internal/logger/logger.h"
#include "platform/testing/temp_root.h"
#include "util/blocking_pool.h"
#include "util/fd.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kInARow = 1000;
constexpr int kParallel = 50;
constexpr int kEach = 20;
constexpr std::string_view kRequest = R"({"data":null,"event":"Service-GetStatus"})";
constexpr std::string_view kReply = R"({"status":true})";

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// One round trip; false when the reply was not the expected one.
bool RoundTrip(const std::string& path) {
  vantle::util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = Address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == kReply;
}

// The bare server: reads the request's bytes, writes the reply, closes; all on the
// accepting thread.
class Echo {
 public:
  explicit Echo(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = Address(path_);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), SOMAXCONN) != 0) {
      std::perror("echo listen");
      std::exit(1);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~Echo() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void Loop() {
    while (!stop_) {
      vantle::util::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      size_t have = 0;
      char buf[256];
      while (have < kRequest.size()) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      (void)!::send(c.get(), kReply.data(), kReply.size(), MSG_NOSIGNAL);
    }
  }

  std::string path_;
  vantle::util::UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

constexpr int kSides = 2;  // the event socket, the echo
// The in-a-row trips go in blocks, each side in turn (the first one alternating), and
// the parallel ones in rounds, so that a change in the machine's load falls on both.
constexpr int kBlock = 50;
constexpr int kRounds = 4;

using Seconds = std::chrono::duration<double, std::micro>;

struct Means {
  double us[kSides] = {0, 0};  // mean microseconds per round trip
  int bad[kSides] = {0, 0};
};

// Which side goes first in block or round `i`.
int First(int i) { return i % 2; }

Means InARow(const std::string (&paths)[kSides], int total) {
  Means m;
  for (int b = 0; b < total / kBlock; ++b) {
    for (int k = 0; k < kSides; ++k) {
      const int side = (First(b) + k) % kSides;
      const auto start = Clock::now();
      for (int i = 0; i < kBlock; ++i) m.bad[side] += !RoundTrip(paths[side]);
      m.us[side] += Seconds(Clock::now() - start).count();
    }
  }
  for (double& us : m.us) us /= total;
  return m;
}

// `clients` threads, started once; each round, every thread makes each/kRounds trips
// to one side, then to the other. A side's time is from the round's start to its last
// trip's end: throughput, as the clients overlap.
Means InParallel(const std::string (&paths)[kSides], int clients, int each) {
  Means m;
  const int perRound = each / kRounds;
  std::barrier sync(clients + 1);
  std::atomic<int> bad[kSides] = {0, 0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kSides; ++k) {
          const int side = (First(r) + k) % kSides;
          sync.arrive_and_wait();  // the phase starts
          for (int i = 0; i < perRound; ++i) bad[side] += !RoundTrip(paths[side]);
          sync.arrive_and_wait();  // every client is done
        }
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kSides; ++k) {
      const int side = (First(r) + k) % kSides;
      const auto start = Clock::now();
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      m.us[side] += Seconds(Clock::now() - start).count();
    }
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kSides; ++k) {
    m.us[k] /= clients * perRound * kRounds;
    m.bad[k] = bad[k].load();
  }
  return m;
}

void Print(const char* what, const Means& m, const std::string (&paths)[kSides]) {
  for (int k = 0; k < kSides; ++k) {
    if (m.bad[k] > 0) std::printf("  %d round trips failed on %s\n", m.bad[k], paths[k].c_str());
  }
  std::printf("  %-18s event %8.1f us   echo %8.1f us   ratio %.2f\n", what, m.us[0], m.us[1], m.us[0] / m.us[1]);
}

}  // namespace

int main() {
  vantle::platform::testing::TempRoot root("vantle-event-bench");
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Error);
  const std::string path = vantle::eventsender::EventSocketPath();
  fs::create_directories(fs::path(path).parent_path());

  vantle::eventsender::Dispatcher table;
  vantle::eventreceiver::Services s;
  s.controlPlaneStatus = [] { return std::optional<json>(); };
  s.useProfile = [](const std::string&) { return vantle::util::Status(); };
  s.serviceStatus = [] { return json{{"status", true}}; };
  s.detectNATType = [] { return vantle::network::NATType::Unknown; };
  s.deviceAuth = [] { return vantle::deviceauth::Snapshot{}; };
  s.resend = [] {
    return vantle::util::Result<vantle::model::controller::MagicLinkResendResult>(
        vantle::model::controller::MagicLinkResendResult{});
  };
  s.shutdown = [] { return vantle::util::Status(); };
  vantle::eventreceiver::RegisterEvents(table, std::move(s));
  vantle::util::BlockingPool pool;
  vantle::eventsender::EventServerOptions o;
  o.pool = &pool;
  o.allowedUid = ::geteuid();
  auto server = vantle::eventsender::EventServer::Start(table, o);
  if (!server) {
    std::fprintf(stderr, "event server: %s\n", server.error().Message().c_str());
    return 1;
  }
  Echo echo(path + ".echo");
  const std::string paths[kSides] = {path, path + ".echo"};

  // Warm both (the pool's threads, the page cache).
  (void)InARow(paths, 2 * kBlock);
  (void)InParallel(paths, kParallel, kRounds);

  const Means row = InARow(paths, kInARow);
  const Means par = InParallel(paths, kParallel, kEach);
  std::printf("event socket round trip, Service-GetStatus (mean per round trip)\n");
  Print("1000 in a row:", row, paths);
  Print("50 clients x 20:", par, paths);
  return 0;
}
