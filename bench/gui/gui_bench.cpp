// The 128-pixel NAT-detection icon (a 512 x 512 canvas) drawn with each shape visiting
// only its bounding box, against every shape testing every pixel of the canvas; the
// median CPU time of a few draws of each, and their ratio (goal <= 0.3).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmd/vantle-agent-gui/icons.h"

namespace {

// This thread's CPU time: on a shared machine it does not count the time others take.
double CpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double MedianMs(bool everyPixel, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const double t0 = CpuMs();
    const auto canvas = vantle::gui::DrawNATDetectCanvas(128, everyPixel);
    const double t1 = CpuMs();
    if (canvas.bytes().empty()) std::abort();
    ms.push_back(t1 - t0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  (void)MedianMs(false, 1);  // warm the caches and the allocator
  const double box = MedianMs(false, rounds), every = MedianMs(true, rounds);
  std::printf("NAT icon 128 px, bounding boxes:  %.2f ms CPU (median of %d)\n", box, rounds);
  std::printf("NAT icon 128 px, every pixel:     %.2f ms\n", every);
  std::printf("ratio bounding boxes/every pixel: %.3f  (goal <= 0.3)\n", box / every);
  return 0;
}
