// The NAT Type Detect button's check: the daemon detects the NAT type; the tray asks,
// waits behind the processing overlay, grades the answer from a table of its own and
// shows it in the "NAT Type Detect" dialog. Also the addresses of the daemon's NAT-type
// and control-plane status resources.
//
// Thread safety: the table and readers are pure. DetectNATType blocks on the daemon
// and runs in a task; every widget change goes through the sink, which posts. The
// dialog itself is drawn on the UI thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "cmd/vantle-agent-gui/window_flows.h"
#include "util/result.h"

namespace vantle::gui {

inline constexpr std::string_view kNATTypePath = "/api/v1/network/nat/type";
inline constexpr std::string_view kControlPlaneStatusPath = "/api/v1/controlplane/status";
inline constexpr int kNATTypeAttempts = 3;
inline constexpr auto kNATTypeRetryDelay = std::chrono::seconds(1);

// "http://127.0.0.1:<port>/api/v1/network/nat/type" with the port read now.
util::Result<std::string> GetNATTypeURL(DaemonLink& link);
// Its twin for "/api/v1/controlplane/status".
util::Result<std::string> GetControlPlaneStatusURL(DaemonLink& link);

// A grade and its explanation for one NAT type.
struct NATRating {
  std::string_view natType, compatibility, explanation;
};
// The graded types, compared exactly (case and spacing included).
std::span<const NATRating> NATRatings();
// The grade of any other text, the daemon's "Unknown" and the empty text included.
const NATRating& UnknownNATRating();
const NATRating& RateNATTypeText(std::string_view natType);

// The daemon's reply as the tray reads it: only `nat_type` (absent or null is empty).
// Not a JSON object, or a `nat_type` that is not text, fails.
util::Result<std::string> ParseNATTypeReply(std::string_view body);

struct NATDialogContent {
  std::string natType, compatibility, note;
};
// The whole check: the overlay, up to three attempts a second apart, then the dialog
// or the error. `showDialog` posts the dialog.
void DetectNATType(DaemonLink& link, const WindowSink& sink,
                   const std::function<void(const NATDialogContent&)>& showDialog);

class MainWindow;
// The dialog, modal over the main window, with the 128-pixel NAT icon (UI thread).
class UiLoop;
void ShowNATTypeDialog(MainWindow& window, UiLoop& ui, const NATDialogContent& content);

}  // namespace vantle::gui
