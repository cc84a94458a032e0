// Test support for the tray's window tests: the tray's test program started on the
// test's X server with a private home, and its windows read and clicked through the
// frame dump it writes (a JSON line a frame: the window's title and its items, each with
// a kind, a text and a rectangle inside the window).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/x11/x_harness.h"

namespace vantle::gui::testing {

// The item of `kind` showing `text`, when `items` has one.
std::optional<nlohmann::json> FindItem(const std::optional<nlohmann::json>& items, const std::string& kind,
                                       const std::string& text);
// The first item of `kind`, when `items` has one.
std::optional<nlohmann::json> FindKind(const std::optional<nlohmann::json>& items, const std::string& kind);
int CentreX(const nlohmann::json& item);
int CentreY(const nlohmann::json& item);

// The items of the latest frame of the window `title` in the dump at `dump`.
std::optional<nlohmann::json> LastItems(const std::string& dump, const std::string& title);
// Waits for an item of that window's latest frame and returns it.
std::optional<nlohmann::json> WaitItem(const std::string& dump, const std::string& title, const std::string& kind,
                                       const std::string& text);
// Clicks the middle of `item` of the window at `w`.
void ClickItem(platform::testing::XSession& x, const platform::testing::XWindowInfo& w, const nlohmann::json& item);
// Clicks the item where the window's latest frame has it until `done` holds: the clicks
// sent again are ignored once one took effect, and a window or dialog that has just
// opened may not take input yet or still be finding its size.
bool ClickUntil(platform::testing::XSession& x, const platform::testing::XWindowInfo& w, const std::string& dump,
                const std::string& title, const std::string& kind, const std::string& text,
                const std::function<bool()>& done);

// The directories the tray's environment names below `home`, the runtime one private.
void MakeTrayHome(const std::string& home);
// The environment the tray runs alone with on `display`: the agent root `root`; its
// home, state, runtime and temporary directories and its frame dump ("dump.jsonl")
// below `home`; the daemon checked every `checkPeriodMs` (0: the program's own period).
std::vector<std::string> TrayEnv(const std::string& display, const std::string& root, const std::string& home,
                                 int checkPeriodMs = 0);

}  // namespace vantle::gui::testing
