// The tray's main window on a private Xvfb display: the median time of a frame with 500
// neighbours in the table against the same window with none (goal <= 3x), then the
// frames drawn in 10 s in which nothing changes (goal <= 20). One run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/main_window.h"
#include "cmd/vantle-agent-gui/ui_loop.h"
#include "platform/testing/x11/x_harness.h"

namespace {

using namespace vantle::gui;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 200;
constexpr int kNeighbours = 500;

StatusData Neighbours(int n) {
  StatusData d;
  d.peerId = "12D3KooWBenchBenchBench";
  d.deviceName = "bench-host";
  d.tunnelIp = "10.0.0.1";
  const char* states[] = {"direct", "relay", "offline", "idle"};
  const char* qualities[] = {"Good", "Bad", "Offline"};
  for (int i = 0; i < n; ++i) {
    NeighbourStatus s;
    s.status = states[i % 4];
    s.quality = qualities[i % 3];
    s.deviceName = fmt::format("device-{:03}", i);
    s.tunnelIp = fmt::format("10.0.{}.{}", i / 250, i % 250 + 2);
    s.os = i % 2 ? "linux" : "macos";
    s.tx = 125000LL * i;
    s.rx = 1000LL * i;
    d.neighbours.push_back(std::move(s));
  }
  return d;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  vantle::platform::testing::Xvfb server;
  if (!server.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", server.error().Message().c_str());
    return 1;
  }
  ::setenv("DISPLAY", server.display().c_str(), 1);
  (void)MakeStartupIcons();

  enum Phase { kEmpty, kFull, kIdle, kDone };
  std::atomic<int> phase{kEmpty};
  int framesInPhase = 0;
  Clock::time_point frameStart;
  std::vector<double> emptyMs, fullMs;
  std::atomic<int> idleFrames{0};
  MainWindow* window = nullptr;
  UiLoop* loop = nullptr;
  ConfigApp app;

  UiOptions options;
  options.view = [&] {
    frameStart = Clock::now();
    if (window) window->Draw();
  };
  options.afterFrame = [&] {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - frameStart).count();
    switch (phase.load()) {
      case kEmpty:
        if (++framesInPhase > 10) emptyMs.push_back(ms);  // past the first frames' set-up
        if (framesInPhase == kFrames + 10) {
          window->SetStatusData(Neighbours(kNeighbours));
          framesInPhase = 0;
          phase = kFull;
        }
        loop->Post([] {});
        break;
      case kFull:
        if (++framesInPhase > 10) fullMs.push_back(ms);
        if (framesInPhase == kFrames + 10) {
          phase = kIdle;
          // Nothing changes from here on: the frames still to settle, then none.
          std::thread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idleFrames = 0;
            std::this_thread::sleep_for(std::chrono::seconds(10));
            phase = kDone;
            loop->Quit();
          }).detach();
        } else {
          loop->Post([] {});
        }
        break;
      case kIdle:
        ++idleFrames;
        break;
      default:
        break;
    }
  };
  UiLoop ui(options);
  if (!ui.Init()) {
    std::fprintf(stderr, "cannot open the window\n");
    return 1;
  }
  loop = &ui;
  app.ui = &ui;
  WidgetHost host = MakeWidgetHost(ui);
  MainWindow mainWindow(app, host);
  mainWindow.PaintRunning(true);  // the table without the overlay over it
  window = &mainWindow;
  ui.Run(app);
  while (phase.load() != kDone) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const double empty = Median(emptyMs), full = Median(fullMs);
  std::printf("frame, no neighbours:        %.3f ms (median of %zu)\n", empty, emptyMs.size());
  std::printf("frame, %d neighbours:       %.3f ms (median of %zu)\n", kNeighbours, full, fullMs.size());
  std::printf("ratio 500/none:              %.2f  (goal <= 3)\n", empty > 0 ? full / empty : 0.0);
  std::printf("frames in 10 s of no change: %d  (goal <= 20)\n", idleFrames.load());
  std::fflush(stdout);
  ::_exit(0);  // the window's thread-local GL state is not worth tearing down
}
