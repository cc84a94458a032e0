// uninstall-ui-test: the uninstaller's windows for the window tests. `--command
// PROGRAM` is run as "PROGRAM SCRIPT" in place of the privileged command;
// VANTLE_GUI_TEST_DUMP=FILE writes each changed frame's drawn items, and
// VANTLE_GUI_TEST_FRAMES=FILE the number of frames drawn so far. Built with the tests,
// never installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/macOS-uninstall/ui_app.h"

int main(int argc, char** argv) {
  vantle::uninstall::ui::AppOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--command") == 0 && i + 1 < argc) {
      options.flow.commandProgram = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--command PROGRAM]\n", argv[0]);
      return 2;
    }
  }
  if (const char* d = std::getenv("VANTLE_GUI_TEST_DUMP")) options.dumpFile = d;
  if (const char* f = std::getenv("VANTLE_GUI_TEST_FRAMES")) options.frameCountFile = f;
  return vantle::uninstall::ui::RunApp(options);
}
