/*
 * Carries out the Connect and Switch Profile actions against the daemon and reports each step
 * through the sink. Each flow sends its request, hides the processing overlay and then reports the
 * outcome; after a success it reads the state back from the daemon rather than assuming it.
 */
#include "cmd/vantle-agent-gui/window_flows.h"

#include <fmt/format.h>

namespace vantle::gui {

std::string ShortPeerID(std::string_view id) {
  if (id.size() < 8) return std::string(id);
  return fmt::format("{}...{}", id.substr(0, 4), id.substr(id.size() - 4));
}

ProfileSelection SelectProfiles(const std::vector<ProfileInfo>& profiles) {
  ProfileSelection s;
  int inUse = -1;
  for (const auto& p : profiles) {
    if (p.inUsed) {
      s.current = p.name;
      // Taken before the name is added, so the size is this entry's own index.
      inUse = static_cast<int>(s.names.size());
    }
    s.names.push_back(p.name);
  }
  if (!s.names.empty()) s.selected = inUse >= 0 ? inUse : 0;
  return s;
}

std::optional<std::string> SwitchProfileRefusal(std::string_view choice, std::string_view current) {
  // Tested first, so an empty choice with no current profile asks for a selection.
  if (choice.empty()) return "Please select a profile";
  if (choice == current) return "Already using this profile";
  return std::nullopt;
}

void LoadToggleInto(DaemonRequests& requests, const WindowSink& sink) {
  auto state = requests.GetServiceToggle();
  // The two load callbacks may be left empty. The others are called unchecked, and an empty
  // `std::function` throws when called.
  if (state && sink.toggleLoaded) sink.toggleLoaded(*state);
}

void RefreshProfilesInto(DaemonRequests& requests, const WindowSink& sink) {
  auto list = requests.GetProfiles();
  if (list && sink.profilesLoaded) sink.profilesLoaded(SelectProfiles(*list));
}

void RunConnectFlow(DaemonRequests& requests, bool on, bool connectOnBoot, const WindowSink& sink) {
  sink.showProcessing(fmt::format("Setting connect toggle to {}...", OnOffText(on)));
  util::Status s = requests.ApplyServiceToggle(on, connectOnBoot);
  sink.hideProcessing();
  if (s.ok()) {
    LoadToggleInto(requests, sink);
    return;
  }
  if (s.error() == ErrToggleOutcomeUnknown) {
    // The daemon may still apply it; the switch shows what it reports now and follows
    // later.
    LoadToggleInto(requests, sink);
    sink.showInfo(kSlowToggleTitle, kSlowToggleText);
    return;
  }
  // Only a definite failure reverses the switch, and silently, so that the reversal does not start
  // another flow.
  sink.setConnectSilent(!on);
  sink.showError(fmt::format("failed to set connect toggle: {}", s.error().Message()));
}

void RunUseProfileFlow(DaemonRequests& requests, const std::string& choice, const WindowSink& sink) {
  util::Status s = requests.UseProfile(choice);
  sink.hideProcessing();
  if (!s.ok()) {
    sink.showError(fmt::format("Failed to switch profile: {}", s.error().Message()));
    return;
  }
  sink.showProfileDialog(fmt::format("Switched to profile: {}", choice));
  RefreshProfilesInto(requests, sink);
  LoadToggleInto(requests, sink);
}

}  // namespace vantle::gui
