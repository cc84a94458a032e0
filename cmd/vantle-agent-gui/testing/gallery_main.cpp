// vantle-gui-gallery: every tray widget in each of its states at fixed places of a
// 700 x 520 window, for the window tests. The widgets' clock stands still and moves
// only when told on standard input:
//   "advance MS"  moves the clock, "sync" does nothing;
// after the next frame each line is answered on standard output with
//   "ok SEQ clock=MS hovered=0|1 tooltip=0|1 blocked=N open=N label=N switch=0|1".
// End of input ends the program. With VANTLE_GALLERY_REAL_CLOCK=1 the widgets run on the
// window's own clock and timed frames instead ("advance" then changes nothing they see).
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <memory>
#include <thread>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/theme.h"
#include "cmd/vantle-agent-gui/ui_loop.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"

using namespace vantle::gui;

namespace {

struct Gallery {
  explicit Gallery(WidgetHost& h, unsigned gear)
      : on(h, nullptr),
        off(h, nullptr),
        disabled(h, nullptr),
        tip(h, gear, "Settings", nullptr),
        blank(h, gear, "   ", nullptr),
        covered(h, gear, "Covered", [this] { ++blocked; }),
        open(h, gear, "Open", [this] { ++opened; }),
        status(h, "", "Running", "", Rgba{38, 162, 105, 255}),
        cell(h, "Direct", Rgba{38, 162, 105, 255}),
        emptyCell(h, "", Rgba{28, 113, 216, 255}),
        label("Open log", [this] { ++labelTaps; }) {
    on.SetCheckedSilent(true);
    disabled.Disabled = true;
    overlay.shown = true;
  }
  ToggleSwitch on, off, disabled;
  TooltipIconButton tip, blank, covered, open;
  BlockingOverlay overlay;
  StatusIndicator status;
  TableStatusCell cell, emptyCell;
  ClickableLabel label;
  int blocked = 0, opened = 0, labelTaps = 0;
};

}  // namespace

int main() {
  std::int64_t clockMs = 0;  // UI thread only
  WidgetHost host;
  host.now = [&clockMs] { return UiTime{} + std::chrono::milliseconds(clockMs); };
  std::unique_ptr<Gallery> g;
  UiLoop* ui = nullptr;  // made once GL is up (the icon is a texture)
  std::atomic<int> asked{0};
  int answered = 0;

  UiOptions options;
  options.title = "VantleGallery";
  options.view = [&] {
    if (!g) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    InputFrame in = ui->Input();
    // The overlay claims its rectangle before anything beneath is drawn.
    const Rect overlayAt{290, 90, 60, 60};
    g->overlay.Claim(in, overlayAt);
    g->on.Draw(dl, in, Rect{20, 20, 44, 30});
    g->off.Draw(dl, in, Rect{100, 20, 44, 30});
    g->disabled.Draw(dl, in, Rect{180, 20, 44, 30});
    g->tip.Draw(dl, in, Rect{100, 100, 40, 40});
    g->blank.Draw(dl, in, Rect{200, 100, 40, 40});
    g->covered.Draw(dl, in, Rect{300, 100, 40, 40});
    g->open.Draw(dl, in, Rect{400, 100, 40, 40});
    g->status.Draw(dl, Rect{20, 200, 300, 30});
    g->cell.Draw(dl, in, Rect{20, 260, 200, 30});
    g->emptyCell.Draw(dl, in, Rect{240, 260, 200, 30});
    g->label.Draw(dl, in, Vec2{20, 320});
    g->overlay.Draw(in, overlayAt, [dl](Rect r) {
      dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), IM_COL32(0, 0, 0, 160));
    });
  };
  options.afterFrame = [&] {
    if (!g) return;
    for (const int last = asked.load(); answered < last;) {
      ++answered;
      std::printf("ok %d clock=%lld hovered=%d tooltip=%d blocked=%d open=%d label=%d switch=%d\n", answered,
                  static_cast<long long>(clockMs), g->tip.hovered(), g->tip.tooltipShowing(), g->blocked, g->opened,
                  g->labelTaps, g->on.Checked());
    }
    std::fflush(stdout);
  };

  const StartupIcons& icons = MakeStartupIcons();
  UiLoop loop(options);
  ui = &loop;
  if (!loop.Init()) {
    std::fprintf(stderr, "no display or no OpenGL 3\n");
    return 1;
  }
  if (const char* real = std::getenv("VANTLE_GALLERY_REAL_CLOCK"); real && *real == '1') {
    host = MakeWidgetHost(loop);
  } else {
    host.requestFrame = [ui] { ui->Post([] {}); };
  }
  g = std::make_unique<Gallery>(host, UploadTexture(icons.gear.image));

  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
      std::int64_t step = 0;
      if (line.rfind("advance ", 0) == 0) step = std::strtoll(line.c_str() + 8, nullptr, 10);
      ui->Post([&clockMs, &asked, step] {
        clockMs += step;
        ++asked;
      });
    }
    ui->Quit();
  });
  input.detach();
  ConfigApp app;
  app.ui = ui;
  ui->Run(app);
  std::fflush(stdout);
  std::_Exit(0);
}
