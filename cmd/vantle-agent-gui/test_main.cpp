// vantle-agent-gui-test: the tray for the window tests, with their aids.
// VANTLE_GUI_TEST_DUMP=FILE writes each changed frame's drawn items as JSON lines,
// VANTLE_GUI_TEST_FRAMES=FILE the number of frames drawn so far, and
// VANTLE_GUI_TEST_CHECK_PERIOD_MS the periodic check's period (0: none) and
// VANTLE_GUI_TEST_DEVICE_AUTH_STATUS_MS the verification dialog's status period. So that
// a case need not wait out the real limits, these set them in milliseconds:
// VANTLE_GUI_TEST_TOGGLE_RETRY_MS the toggle's retries while nothing listens,
// VANTLE_GUI_TEST_TOGGLE_APPLY_MS its wait for the daemon to apply it,
// VANTLE_GUI_TEST_STUCK_AFTER_MS when a silent status socket counts as stuck, and
// VANTLE_GUI_TEST_UPDATE_POLL_MS the installation's progress period. Built with the
// tests, never installed.
#include <chrono>
#include <cstdlib>

#include "cmd/vantle-agent-gui/tray_app.h"

namespace {

// Sets `d` from the variable `name` when it is set.
template <class Duration>
void FromEnv(const char* name, Duration& d) {
  if (const char* p = std::getenv(name)) {
    d = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(std::strtoll(p, nullptr, 10)));
  }
}

}  // namespace

int main() {
  vantle::gui::TrayOptions options;
  if (const char* d = std::getenv("VANTLE_GUI_TEST_DUMP")) options.ui.dumpFile = d;
  if (const char* f = std::getenv("VANTLE_GUI_TEST_FRAMES")) options.ui.frameCountFile = f;
  FromEnv("VANTLE_GUI_TEST_CHECK_PERIOD_MS", options.checkPeriod);
  FromEnv("VANTLE_GUI_TEST_DEVICE_AUTH_STATUS_MS", options.deviceAuth.dialogStatus);
  FromEnv("VANTLE_GUI_TEST_TOGGLE_RETRY_MS", options.toggle.notListening);
  FromEnv("VANTLE_GUI_TEST_TOGGLE_APPLY_MS", options.toggle.apply);
  FromEnv("VANTLE_GUI_TEST_STUCK_AFTER_MS", options.status.stuckAfter);
  FromEnv("VANTLE_GUI_TEST_UPDATE_POLL_MS", options.update.poll);
  return vantle::gui::RunTray(options);
}
