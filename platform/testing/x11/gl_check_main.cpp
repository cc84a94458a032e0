// vantle-gl-check DISPLAY: the window tests' OpenGL check, run apart from the test
// process. Exit 0 when OpenGL draws on DISPLAY, else 1 with the error on stdout.
#include <cstdio>

#include "platform/testing/x11/x_harness.h"

// Mesa's software driver keeps allocations to the end that no unwinder can name; this
// program reports the check, not them.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DISPLAY\n", argv[0]);
    return 2;
  }
  auto st = vantle::platform::testing::CheckOpenGLDrawsInThisProcess(argv[1]);
  if (st.ok()) return 0;
  std::fputs(st.error().Message().c_str(), stdout);
  return 1;
}
