// vantle-agent-gui-test: the tray for the window tests, with their aids.
// VANTLE_GUI_TEST_DUMP=FILE writes each changed frame's drawn items as JSON lines,
// VANTLE_GUI_TEST_FRAMES=FILE the number of frames drawn so far, and
// VANTLE_GUI_TEST_CHECK_PERIOD_MS the periodic check's period (0: none) and
// VANTLE_GUI_TEST_DEVICE_AUTH_STATUS_MS the verification dialog's status period. Built
// with the tests, never installed.
#include <cstdlib>

#include "cmd/vantle-agent-gui/tray_app.h"

int main() {
  vantle::gui::TrayOptions options;
  if (const char* d = std::getenv("VANTLE_GUI_TEST_DUMP")) options.ui.dumpFile = d;
  if (const char* f = std::getenv("VANTLE_GUI_TEST_FRAMES")) options.ui.frameCountFile = f;
  if (const char* p = std::getenv("VANTLE_GUI_TEST_CHECK_PERIOD_MS")) {
    options.checkPeriod = std::chrono::milliseconds(std::strtoll(p, nullptr, 10));
  }
  if (const char* p = std::getenv("VANTLE_GUI_TEST_DEVICE_AUTH_STATUS_MS")) {
    options.deviceAuth.dialogStatus = std::chrono::milliseconds(std::strtoll(p, nullptr, 10));
  }
  return vantle::gui::RunTray(options);
}
