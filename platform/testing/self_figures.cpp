/*
 * Counts the entries of /proc/self/task and reads /proc/self/statm, afresh on each call.
 */
#include "platform/testing/self_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace vantle::platform::testing {

std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

std::size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  // statm counts in pages: 1000 resident pages of 4096 bytes give 4096000.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace vantle::platform::testing
