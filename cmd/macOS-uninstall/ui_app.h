// The uninstaller's windows on GLFW and Dear ImGui: one GLFW window with its own ImGui
// context per open window of the flow model, all on the calling (UI) thread. The loop
// waits for events and redraws only for input, posted work and, while a spinner runs,
// a timer (at most 40 frames a second).
#pragma once

#include <string>

#include "cmd/macOS-uninstall/uninstall_flow.h"

namespace vantle::uninstall::ui {

struct AppOptions {
  Options flow;
  // Test aids of the test program only: each changed frame's drawn items as JSON
  // lines, and the number of frames drawn so far.
  std::string dumpFile;
  std::string frameCountFile;
};

// Runs the program until a master window closes or Quit; the exit status.
int RunApp(const AppOptions& options);

}  // namespace vantle::uninstall::ui
