// Interface byte counters on Linux.
//
// Read from /proc/thread-self/net/dev: the kernel's 64-bit counters (the same values
// as /sys/class/net/<if>/statistics) of every interface in one read, and of the
// calling thread's network namespace. /sys/class/net would show the namespace that
// sysfs was mounted in, which is wrong for a thread that entered another one.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/interface_counters.h"
#include "platform/net_config.h"

namespace vantle::platform {
namespace {

constexpr const char* kNetDevPath = "/proc/thread-self/net/dev";

}  // namespace

util::Result<std::vector<InterfaceCounters>> ParseNetDev(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<InterfaceCounters> out;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    if (++lineno <= 2) continue;  // two header lines
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t b = line.find_first_not_of(' ');
    InterfaceCounters c;
    c.name = line.substr(b, colon - b);
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[16] = {};
    int n = 0;
    while (n < 16 && fields >> v[n]) ++n;
    if (n < 9) return util::Errorf("malformed counters line for {}", c.name);
    c.bytes_recv = v[0];
    c.bytes_sent = v[8];
    out.push_back(std::move(c));
  }
  return out;
}

util::Result<std::vector<InterfaceCounters>> ReadInterfaceCounters() {
  try {
    std::ifstream in(kNetDevPath);
    if (!in) return util::Errorf("open {}: {}", kNetDevPath, MakeSysError(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return ParseNetDev(text.str());
  } catch (const std::exception& e) {
    return util::Errorf("reading interface counters: {}", e.what());
  }
}

}  // namespace vantle::platform
