// The controller's way to the management API against an entry's: GET
// "/api/v1/service/status" from a second control-plane stack (the controller's side,
// wired to the agent's stack by a packet bridge) through a management port's proxy,
// which delivers to the HTTP server's controller socket without a token, and through
// an entry's proxy to the same server on 127.0.0.1 with a token. One connection per
// request, in turns so that a change in the machine's load falls on both alike. Prints
// the rates and the ratio.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/routes/routes.h"
#include "internal/controller/controlPlane/userspaceNetwork/testing/stack_bridge.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"
#include "platform/testing/temp_root.h"
#include "internal/webServer/testing/token.h"

namespace {

namespace cp = vantle::controlplane;
using namespace std::chrono_literals;

constexpr int kTurns = 5;
constexpr int kPerTurn = 200;
constexpr std::uint16_t kControllerPort = 9001;
constexpr std::uint16_t kEntryPort = 9002;

}  // namespace

int main() {
  vantle::platform::testing::TempDir dir("vantle-proxybench");
  const std::vector<std::uint8_t> key(32, 3);
  auto engine = vantle::api::routes::BuildEngine(std::make_shared<vantle::logger::CaptureWriter>(), key);
  const std::string socket = dir.path() + "/ctl-http.sock";
  auto server = vantle::webserver::Server::New(engine, {.port = "0", .controller_socket = socket});
  if (!server || !(*server)->Start()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi((*server)->Port()));
  const std::string token = vantle::webserver::testing::HourToken(key);

  auto agent = cp::UserspaceTUN::New("cp-tun0", "100.64.0.7/10", 1280);
  auto controller = cp::UserspaceTUN::New("ctl", "100.64.0.1/10", 1280);
  if (!agent || !controller) return 1;
  cp::testing::PacketWire wire(cp::testing::StackEnd(**agent), cp::testing::StackEnd(**controller));
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  std::thread toSocket([&, c = ctx] { (void)(*agent)->RunTCPListener(c, "100.64.0.7", kControllerPort, 0, socket); });
  std::thread toLoopback([&, c = ctx] { (void)(*agent)->RunTCPListener(c, "100.64.0.7", kEntryPort, port); });

  auto client = (*controller)->HTTPClient(10s);
  const auto get = [&](std::uint16_t through, bool withToken) {
    vantle::util::HTTPRequest req{"GET", "http://100.64.0.7:" + std::to_string(through) + "/api/v1/service/status", {}, ""};
    if (withToken) req.headers.push_back({"Authorization", token});
    auto r = client->Do(req);
    return r.ok() && r->status_code == 200;
  };
  // Both proxies answer before the clock starts.
  for (int i = 0; i < 200 && !(get(kControllerPort, false) && get(kEntryPort, true)); ++i) std::this_thread::sleep_for(10ms);
  if (get(kEntryPort, false)) {
    std::fprintf(stderr, "the entry's path answered without a token\n");
    return 1;
  }

  std::chrono::nanoseconds viaSocket{0}, viaLoopback{0};
  int failures = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (auto [through, withToken, total] : {std::tuple{kControllerPort, false, &viaSocket},
                                             std::tuple{kEntryPort, true, &viaLoopback}}) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerTurn; ++i) failures += get(through, withToken) ? 0 : 1;
      *total += std::chrono::steady_clock::now() - start;
    }
  }
  cancel();
  toSocket.join();
  toLoopback.join();
  const double n = kTurns * kPerTurn;
  const double socketRate = n / std::chrono::duration<double>(viaSocket).count();
  const double loopbackRate = n / std::chrono::duration<double>(viaLoopback).count();
  std::printf("controller socket path: %.0f requests/s\n", socketRate);
  std::printf("entry path (127.0.0.1, token): %.0f requests/s\n", loopbackRate);
  std::printf("time ratio controller/entry: %.3f (goal <= 1.2), failures %d\n", loopbackRate / socketRate, failures);
  return failures == 0 ? 0 : 1;
}
