#include "cmd/vantle-agent-gui/testing/tray_window.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "util/testing/test_deadline.h"

namespace vantle::gui::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using util::testutil::Eventually;

std::optional<Json> FindItem(const std::optional<Json>& items, const std::string& kind, const std::string& text) {
  if (!items) return std::nullopt;
  for (const auto& i : *items) {
    if (i["kind"] == kind && i["text"] == text) return i;
  }
  return std::nullopt;
}

std::optional<Json> FindKind(const std::optional<Json>& items, const std::string& kind) {
  if (!items) return std::nullopt;
  for (const auto& i : *items) {
    if (i["kind"] == kind) return i;
  }
  return std::nullopt;
}

int CentreX(const Json& item) { return item["x"].get<int>() + item["w"].get<int>() / 2; }
int CentreY(const Json& item) { return item["y"].get<int>() + item["h"].get<int>() / 2; }

std::optional<Json> LastItems(const std::string& dump, const std::string& title) {
  // Read from the end: the dump grows by a line a frame, and parsing all of it at every
  // poll of a long case costs seconds of the cores the tray needs. A line of the window
  // holds its title as the tray wrote it; only those are parsed.
  std::ifstream in(dump, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string quoted = Json(title).dump();
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t nl = end > 1 ? text.rfind('\n', end - 2) : std::string::npos;
    const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    const std::string_view line(text.data() + begin, end - begin);
    end = begin;
    if (line.find(quoted) == std::string_view::npos) continue;
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["window"] == title) return j["items"];
  }
  return std::nullopt;
}

std::optional<Json> WaitItem(const std::string& dump, const std::string& title, const std::string& kind,
                             const std::string& text) {
  std::optional<Json> found;
  Eventually([&] { return (found = FindItem(LastItems(dump, title), kind, text)).has_value(); }, 20ms);
  return found;
}

void ClickItem(platform::testing::XSession& x, const platform::testing::XWindowInfo& w, const Json& item) {
  x.Click(w.x + CentreX(item), w.y + CentreY(item));
}

bool ClickUntil(platform::testing::XSession& x, const platform::testing::XWindowInfo& w, const std::string& dump,
                const std::string& title, const std::string& kind, const std::string& text,
                const std::function<bool()>& done) {
  return Eventually(
      [&] {
        if (done()) return true;
        auto i = FindItem(LastItems(dump, title), kind, text);
        if (!i) return false;
        ClickItem(x, w, *i);
        // A second of the program's time to take the click before the next: on a loaded
        // machine a click sent again while the first is still queued may undo it (a
        // selector opened and closed).
        return util::testutil::EventuallyWithin(1s, done, 20ms);
      },
      20ms);
}

void MakeTrayHome(const std::string& home) {
  for (const char* d : {"/xdg", "/tmp", "/state"}) std::filesystem::create_directories(home + d);
  ::chmod((home + "/xdg").c_str(), 0700);
}

std::vector<std::string> TrayEnv(const std::string& display, const std::string& root, const std::string& home,
                                 int checkPeriodMs) {
  return {"DISPLAY=" + display,
          "VANTLE_AGENT_ROOT=" + root,
          "HOME=" + home,
          "XDG_STATE_HOME=" + home + "/state",
          "XDG_RUNTIME_DIR=" + home + "/xdg",
          "TMPDIR=" + home + "/tmp",
          "VANTLE_GUI_TEST_DUMP=" + home + "/dump.jsonl",
          "VANTLE_GUI_TEST_CHECK_PERIOD_MS=" + std::to_string(checkPeriodMs),
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
          // Mesa's software driver keeps allocations no unwinder can name.
          "ASAN_OPTIONS=detect_leaks=0",
          // No accessibility bus, on a test's own session bus or without one.
          "NO_AT_BRIDGE=1"};
}

}  // namespace vantle::gui::testing
