// What the main window's controls do, without the widgets: the short peer identifier,
// the profile selector's contents, and the Connect and Switch Profile flows. The flows
// run in a task and hand every widget change to `WindowSink`, whose calls the window
// posts to its UI thread in the order they come.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantle-agent-gui/toggle_requests.h"

namespace vantle::gui {

// 8 bytes or more: the first 4, "..." and the last 4; shorter: whole.
std::string ShortPeerID(std::string_view id);

// The selector's options from a profile list: the names in order, the profile marked in
// use (the last such wins; empty when none is), and the entry to select (the in-use one,
// else the first; -1 for an empty list).
struct ProfileSelection {
  std::vector<std::string> names;
  std::string current;
  int selected = -1;
};
ProfileSelection SelectProfiles(const std::vector<ProfileInfo>& profiles);

// The dialog text that stops a Switch Profile tap before anything is sent, or none.
std::optional<std::string> SwitchProfileRefusal(std::string_view choice, std::string_view current);

inline constexpr const char* kSlowToggleTitle = "Connect toggle";
inline constexpr const char* kSlowToggleText =
    "toggle processing is taking longer than expected; the switch position will update automatically once it "
    "completes.";

struct WindowSink {
  std::function<void(const std::string& message)> showProcessing;
  std::function<void()> hideProcessing;
  std::function<void(const std::string& text)> showError;
  std::function<void(const std::string& message)> showProfileDialog;
  std::function<void(const std::string& title, const std::string& text)> showInfo;
  // The Connect switch set without its change handler.
  std::function<void(bool on)> setConnectSilent;
  // loadServiceToggleState's update: both switches and their "On"/"Off" texts.
  std::function<void(const ServiceToggleState& state)> toggleLoaded;
  std::function<void(const ProfileSelection& selection)> profilesLoaded;
};

// Reads the toggle; a failed read changes nothing.
void LoadToggleInto(DaemonRequests& requests, const WindowSink& sink);
// Reloads the profile list; a failed read changes nothing.
void RefreshProfilesInto(DaemonRequests& requests, const WindowSink& sink);
// The task behind a change of the Connect switch to `on`; connect-on-boot is sent as the
// daemon last reported it, never changed here.
void RunConnectFlow(DaemonRequests& requests, bool on, bool connectOnBoot, const WindowSink& sink);
// The task behind Switch Profile once the choice passed SwitchProfileRefusal (the
// processing overlay is already shown).
void RunUseProfileFlow(DaemonRequests& requests, const std::string& choice, const WindowSink& sink);

}  // namespace vantle::gui
