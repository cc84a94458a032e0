#include "cmd/vantle-agent-gui/tray_app.h"

#include "cmd/vantle-agent-gui/main_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/app_icon.h"
#include "cmd/vantle-agent-gui/config_io.h"
#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/device_auth_view.h"
#include "cmd/vantle-agent-gui/gui_log.h"
#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/settings_dialog.h"
#include "cmd/vantle-agent-gui/nat_dialog.h"
#include "cmd/vantle-agent-gui/single_instance.h"
#include "cmd/vantle-agent-gui/status_tracking.h"
#include "cmd/vantle-agent-gui/version_update.h"
#include "platform/paths.h"

namespace vantle::gui {

namespace {

constexpr int kWindowIconSize = 64;
constexpr int kMenuIconSize = 256;

// 1 when the indicator was activated while no window was visible; read and cleared by
// the show poll.
std::atomic<std::int32_t> showWindowRequested{0};

std::int32_t CheckShowWindowRequested() { return showWindowRequested.exchange(0); }

// A task of its own for the life of the process.
template <class F>
void Task(F f) {
  std::thread(std::move(f)).detach();
}

void Ticker(std::chrono::milliseconds period, std::function<void()> tick) {
  Task([period, tick = std::move(tick)] {
    for (;;) {
      std::this_thread::sleep_for(period);
      tick();
    }
  });
}

}  // namespace

void UpdateServiceStatusFromCheck(ConfigApp& app) {
  std::lock_guard lock(app.statusCheckMutex);
  try {
    if (app.statusCheck) app.statusCheck(app);
  } catch (const std::exception& e) {
    WriteGUILog("WARN", fmt::format("status check failed: {}", e.what()));
  } catch (...) {
    WriteGUILog("WARN", "status check failed");
  }
}

void LoadServiceToggleState(ConfigApp& app) {
  if (!app.requests) return;
  auto state = app.requests->GetServiceToggle();
  if (!state) return;
  app.connectOn = state->enable;
  app.connectOnBoot = state->enableOnBoot;
  if (app.loadToggle) app.loadToggle(*state);
}

void DisconnectBeforeQuit(ConfigApp& app) {
  if (app.requests) (void)app.requests->SetServiceToggle(false, app.connectOnBoot.load());
}

int RunTray(const TrayOptions& options) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  SingleInstance instance;
  if (!instance.Check(GetLockFilePath())) return 0;
  // Normally the daemon's; a failure changes nothing here.
  (void)::mkdir(platform::RunDir().c_str(), 0755);
  (void)::mkdir(platform::SupportDir().c_str(), 0755);

  // Drawn once, before the window exists; only read afterwards.
  (void)MakeStartupIcons();
  UiOptions uiOptions = options.ui;
  MainWindow* window = nullptr;  // made once the window exists; UI thread only
  uiOptions.view = [&window] {
    if (window) window->Draw();
  };
  UiLoop ui(uiOptions);
  if (!ui.Init()) {
    WriteGUILog("WARN", "cannot open the window (no display or no OpenGL 3)");
    return 1;
  }
  DaemonLink::Options linkOptions;
  DaemonLink link(linkOptions);
  // Made once and kept for the life of the process: tasks and the menu hold it.
  auto* app = new ConfigApp();
  app->ui = &ui;
  app->link = &link;
  DaemonRequests::Options requestOptions;
  requestOptions.waits = options.toggle;
  DaemonRequests requests(link, requestOptions);
  app->requests = &requests;
  // Device verification: the button's shields with the start-up set, and the monitor,
  // whose state the window's button takes up when it attaches.
  (void)MakeDeviceAuthIcons();
  DeviceAuth deviceAuth(link, util::DefaultTimerService(), options.deviceAuth);
  app->deviceAuth = &deviceAuth;
  deviceAuth.StartMonitor();
  app->disconnectBeforeQuit = DisconnectBeforeQuit;
  WidgetHost host = MakeWidgetHost(ui);
  MainWindow mainWindow(*app, host);
  window = &mainWindow;
  app->loadToggle = [&mainWindow](const ServiceToggleState& st) {
    mainWindow.Sink().toggleLoaded(st);
  };
  app->refreshProfiles = [app, &mainWindow] { RefreshProfilesInto(*app->requests, mainWindow.Sink()); };
  // Each tap starts a check of its own in a task.
  mainWindow.onNatTypeDetect = [app, &mainWindow] {
    Task([app, &mainWindow, sink = mainWindow.Sink()] {
      DetectNATType(*app->link, sink, [app, &mainWindow](const NATDialogContent& c) {
        app->ui->Post([app, &mainWindow, c] { ShowNATTypeDialog(mainWindow, *app->ui, c); });
      });
    });
  };
  // The selector's first fill, as the window is built; the check fills it again each time
  // it finds the daemon running.
  Task([app] { app->refreshProfiles(); });
  // The configuration copy with its load and save; the restart wait's check goes to the
  // tracker, made below.
  StatusTracker* tracker = nullptr;
  ConfigView configView;
  configView.showError = mainWindow.Sink().showError;
  configView.showInfo = mainWindow.Sink().showInfo;
  configView.repaint = [app, &mainWindow] {
    app->ui->Post([app, &mainWindow] { mainWindow.PaintRunning(app->serviceRunning); });
  };
  configView.restartChecked = [app, &tracker](bool alive) {
    tracker->ApplyDefiniteCheck(alive);
    app->serviceRunning = tracker->State().serviceRunning;
  };
  auto* config = new ConfigIO(link, std::move(configView));
  auto* settings = new SettingsDialog(*app, mainWindow, *config);
  mainWindow.onSettings = [settings] { settings->Open(); };
  mainWindow.modalShown = [settings] { return settings->Shown(); };
  mainWindow.drawModal = [settings](InputFrame& in) { settings->Draw(in); };
  mainWindow.disabledOverlayContent = CreateConfigDisabledOverlay(*app);
  StatusActions statusActions;
  statusActions.loadConfig = [config] { (void)config->LoadConfigWithDialog(); };
  statusActions.loadToggle = [app] { LoadServiceToggleState(*app); };
  statusActions.refreshProfiles = [app] {
    if (app->refreshProfiles) app->refreshProfiles();
  };
  // Kept for the life of the process, as the tasks that use it are.
  auto* updater =
      new VersionUpdate(link, util::DefaultTimerService(), MakeVersionUpdateView(*app, mainWindow), options.update);
  statusActions.updateAvailable = [updater](const UpdateAnnouncement& u) {
    WriteGUILog("INFO", fmt::format("update available new_version={} current_version={}", u.newVersion,
                                    u.currentVersion));
    updater->SetTrayUpdateAvailable(u.newVersion);
    updater->ShowUpdatePrompt(u.newVersion, u.currentVersion);
  };
  // Kept for the life of the process, as the tasks that use it are.
  tracker = new StatusTracker(link, mainWindow.StatusViewOn(), std::move(statusActions), util::SystemClock(),
                              options.status);
  app->statusCheck = [tracker](ConfigApp& a) {
    tracker->UpdateServiceStatusFromCheck();
    a.serviceRunning = tracker->State().serviceRunning;
  };

  TrayMenu::Actions actions;
  actions.settings = [app, tracker] {
    app->ui->Post([app] { app->ui->Show(); });
    Task([tracker] { tracker->RefreshOnWindowShow(); });
  };
  actions.quit = [app] {
    Task([app] {
      if (app->disconnectBeforeQuit) app->disconnectBeforeQuit(*app);
      app->ui->Quit();
    });
  };
  actions.update = [updater] { updater->StartVersionUpdate(); };
  actions.secondaryActivate = [app] {
    if (!app->ui->Visible()) showWindowRequested = 1;
  };
  ui.SetIcon(DrawAppIcon(kWindowIconSize), kWindowIconSize);
  std::string iconDir;
  if (auto dir = WriteAppIconPng(kMenuIconSize)) {
    iconDir = *dir;
  } else {
    WriteGUILog("WARN", fmt::format("the status-bar icon could not be written: {}", dir.error().Message()));
  }
  auto menu = StartIndicatorMenu(actions, iconDir);
  app->trayMenu = menu.get();

  Task([tracker] { tracker->StartUpdateWebSocket(); });
  Task([app, delay = options.firstCheckDelay] {
    std::this_thread::sleep_for(delay);
    UpdateServiceStatusFromCheck(*app);
  });
  Task([app, period = options.showPollPeriod] {
    for (;;) {
      std::this_thread::sleep_for(period);
      if (CheckShowWindowRequested() != 1) continue;
      app->ui->Post([app] { app->ui->Show(); });
      UpdateServiceStatusFromCheck(*app);
    }
  });
  if (options.checkPeriod.count() > 0) {
    Ticker(options.checkPeriod, [app] { UpdateServiceStatusFromCheck(*app); });
  }

  ui.Run(*app);
  instance.Cleanup();
  // Tasks may be inside a request that takes seconds more; the process ends without
  // waiting for them.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace vantle::gui
