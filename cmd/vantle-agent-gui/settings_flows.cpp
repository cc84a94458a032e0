/*
 * Holds the settings dialog's decisions apart from its drawing. RunSettingsSave is the one
 * function here that calls the daemon, reporting through its sink; the others work only from their
 * arguments. For a profile request, a refusal of nullopt lets it go ahead, and the started and
 * outcome messages then bracket it.
 */
#include "cmd/vantle-agent-gui/settings_flows.h"

#include <fmt/format.h>

namespace vantle::gui {

ConfigCopy WithSettingsForm(ConfigCopy copy, const SettingsForm& form) {
  if (!form.provisionKey.empty()) copy.provisionKey = form.provisionKey;
  copy.hostName = form.hostName;
  // The form asks whether to check and the configuration stores whether not to, so a ticked box is
  // written as false.
  copy.disableCheckUpdate = !form.checkForUpdate;
  copy.enableIntranetMode = form.intranetMode;
  return copy;
}

void RunSettingsSave(ConfigIO& config, DaemonRequests& requests, bool bootAtOpen, bool bootBox,
                     const WindowSink& sink) {
  config.SaveConfig();
  if (bootBox != bootAtOpen) {
    // The request carries both flags, so `enable` is passed back as just read: with enable true
    // and the box newly ticked, true and true are sent.
    auto state = requests.GetServiceToggle();
    if (!state) {
      sink.showError(fmt::format("failed to update enable on boot setting: {}", state.error().Message()));
    } else if (util::Status s = requests.ApplyServiceToggle(state->enable, bootBox); s.ok()) {
      LoadToggleInto(requests, sink);
    } else if (s.error() == ErrToggleOutcomeUnknown) {
      // The change may or may not have taken effect, so the toggle is read again instead of
      // assuming either value, and the user gets a notice rather than an error.
      LoadToggleInto(requests, sink);
      sink.showInfo(kConnectOnBootTitle, kSlowToggleText);
    } else {
      sink.showError(fmt::format("failed to update enable on boot setting: {}", s.error().Message()));
    }
  }
  // No branch above returns early, so the processing overlay also comes down after a failed
  // toggle.
  sink.hideProcessing();
}

std::optional<ProfileMessage> ProfileUseRefusal(std::string_view selected, std::string_view current) {
  // Tested before the comparison, so an empty selection with no current profile asks for a choice
  // instead of claiming a match.
  if (selected.empty()) return ProfileMessage{"❌ Please select a profile", Emphasis::Danger};
  if (selected == current) return ProfileMessage{"ℹ️ Already using this profile", Emphasis::Normal};
  return std::nullopt;
}

std::optional<ProfileMessage> ProfileDeleteRefusal(std::string_view selected, std::string_view current) {
  if (selected.empty()) return ProfileMessage{"❌ Please select a profile", Emphasis::Danger};
  if (selected == current) return ProfileMessage{"❌ Cannot delete the profile currently in use", Emphasis::Danger};
  return std::nullopt;
}

std::string TrimProfileName(std::string_view name) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = name.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  // A non-space character exists here, so the last search cannot fail. For "  lab " first is 2 and
  // last is 4, giving length 3.
  return std::string(name.substr(first, name.find_last_not_of(kSpace) - first + 1));
}

std::optional<ProfileMessage> ProfileCreateRefusal(std::string_view name) {
  if (TrimProfileName(name).empty()) return ProfileMessage{"❌ Please enter a profile name", Emphasis::Danger};
  return std::nullopt;
}

ProfileMessage ProfileStartedMessage(ProfileAction action) {
  switch (action) {
    case ProfileAction::Use:
      return {"Switching profile...", Emphasis::Unchanged};
    case ProfileAction::Delete:
      return {"Deleting profile...", Emphasis::Unchanged};
    case ProfileAction::Create:
      break;
  }
  return {"Creating profile...", Emphasis::Unchanged};
}

ProfileMessage ProfileOutcomeMessage(ProfileAction action, std::string_view name, const util::Status& outcome) {
  // Failure is handled ahead of the action, so all three actions share one failure text, without
  // the profile name.
  if (!outcome.ok()) return {fmt::format("❌ Failed: {}", outcome.error().Message()), Emphasis::Danger};
  switch (action) {
    case ProfileAction::Use:
      return {fmt::format("✅ Switched to profile: {}", name), Emphasis::Success};
    case ProfileAction::Delete:
      return {fmt::format("✅ Deleted profile: {}", name), Emphasis::Success};
    case ProfileAction::Create:
      break;
  }
  return {fmt::format("✅ Created profile: {}", name), Emphasis::Success};
}

std::string DeleteConfirmText(std::string_view name) {
  return fmt::format("Are you sure you want to delete profile '{}'?", name);
}

}  // namespace vantle::gui
