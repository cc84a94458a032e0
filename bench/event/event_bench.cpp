// Event socket round trips: each one connects, writes {"event":"Service-GetStatus"},
// reads the reply to its end and closes, against the daemon's server (peer check,
// a pool job per connection, the table) and against a bare unix-socket server that
// answers the same bytes on its accepting thread. 1000 in a row, then 50 clients in
// parallel doing 20 each; prints the mean times and the ratios.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

// Mean microseconds per round trip of `total` trips made by `clients` threads.
double Measure(const std::string& path, int clients, int each) {
  std::atomic<int> bad{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < each; ++k) bad += !RoundTrip(path);
    });
  }
  for (auto& t : threads) t.join();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (bad > 0) std::printf("  %d round trips failed on %s\n", bad.load(), path.c_str());
  return us / (clients * each);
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

  // Warm both (the pool's threads, the page cache).
  (void)Measure(path, 1, 50);
  (void)Measure(path + ".echo", 1, 50);

  const double rowEvent = Measure(path, 1, kInARow), rowEcho = Measure(path + ".echo", 1, kInARow);
  const double parEvent = Measure(path, kParallel, kEach), parEcho = Measure(path + ".echo", kParallel, kEach);
  std::printf("event socket round trip, Service-GetStatus (mean per round trip)\n");
  std::printf("  %4d in a row:      event %8.1f us   echo %8.1f us   ratio %.2f\n", kInARow, rowEvent, rowEcho,
              rowEvent / rowEcho);
  std::printf("  %2d clients x %2d:   event %8.1f us   echo %8.1f us   ratio %.2f\n", kParallel, kEach, parEvent, parEcho,
              parEvent / parEcho);
  return 0;
}
