// What the settings dialog's controls do, without the widgets: the Save step that writes
// the form into the configuration copy, the save task with its connect-on-boot update,
// and the Profile tab's refusals and messages. The tasks block on the daemon and hand
// every widget change to their sinks, whose calls the window posts to its UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/config_io.h"
#include "cmd/vantle-agent-gui/toggle_requests.h"
#include "cmd/vantle-agent-gui/window_flows.h"

namespace vantle::gui {

// The Settings tab's fields as the user left them.
struct SettingsForm {
  std::string provisionKey;  // empty keeps the stored key
  std::string hostName;
  bool checkForUpdate = true;
  bool intranetMode = false;
};
// The copy with the form written into it: a typed key replaces the stored one, the host
// name is taken as it is, empty or not.
ConfigCopy WithSettingsForm(ConfigCopy copy, const SettingsForm& form);

inline constexpr const char* kConnectOnBootTitle = "Connect on boot";

// The task behind Save once the form is in the copy and the processing overlay shows:
// the configuration save, then, only when the user changed "Connect on Boot" from its
// value at opening, the toggle with the daemon's own `enable` read now (a failed read
// sends nothing), so saving settings never switches the connection.
void RunSettingsSave(ConfigIO& config, DaemonRequests& requests, bool bootAtOpen, bool bootBox,
                     const WindowSink& sink);

// A line of the Profile tab's status label.
enum class Emphasis { Normal, Danger, Success, Unchanged };
struct ProfileMessage {
  std::string text;
  Emphasis emphasis = Emphasis::Normal;
  friend bool operator==(const ProfileMessage&, const ProfileMessage&) = default;
};
// The message that stops a use, delete or create before anything is sent, or none.
std::optional<ProfileMessage> ProfileUseRefusal(std::string_view selected, std::string_view current);
std::optional<ProfileMessage> ProfileDeleteRefusal(std::string_view selected, std::string_view current);
// `name` with the white space at both ends taken off.
std::string TrimProfileName(std::string_view name);
std::optional<ProfileMessage> ProfileCreateRefusal(std::string_view name);

enum class ProfileAction { Use, Delete, Create };
ProfileMessage ProfileStartedMessage(ProfileAction action);
// The outcome's message for `name`.
ProfileMessage ProfileOutcomeMessage(ProfileAction action, std::string_view name, const util::Status& outcome);
// "Are you sure you want to delete profile '<name>'?"
std::string DeleteConfirmText(std::string_view name);

}  // namespace vantle::gui
