// The tray's readers of the daemon's replies: the connect toggle state, the profile list
// (with the selector filled from it) and the profile action replies, the status sockets' messages (service status, update
// announcement, data-plane status with the table drawn from it), the device-authorisation
// status and the send result, the NAT type reply, the update's install answer and
// progress record, the configuration read (written back as a save's body), the
// provision state and a save's reply. The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/config_io.h"
#include "cmd/vantle-agent-gui/device_auth.h"
#include "cmd/vantle-agent-gui/nat_dialog.h"
#include "cmd/vantle-agent-gui/neighbour_data.h"
#include "cmd/vantle-agent-gui/status_tracking.h"
#include "cmd/vantle-agent-gui/toggle_requests.h"
#include "cmd/vantle-agent-gui/version_update.h"
#include "cmd/vantle-agent-gui/window_flows.h"

namespace {

// The texts shown for a read record: none may be empty, whatever the daemon said.
void ShowDeviceAuth(const vantle::gui::DeviceAuthStatus& s) {
  using namespace vantle::gui;
  const DeviceAuthStatusState st{true, s};
  if (DeviceAuthHint(st).empty() || DeviceAuthTooltip(st).empty()) __builtin_trap();
  (void)DeviceAuthVariant(s);
  (void)DeviceAuthSendAllowed(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
    case 0:
      (void)vantle::gui::ParseToggleState(text);
      break;
    case 1: {
      auto list = vantle::gui::ParseProfilesReply(text);
      if (!list && list.error().Message().empty()) __builtin_trap();
      if (list) {
        // The selector's choice always names one of the options, and only an empty list
        // has none.
        const auto sel = vantle::gui::SelectProfiles(*list);
        const int n = static_cast<int>(sel.names.size());
        if (n != static_cast<int>(list->size()) || (n == 0) != (sel.selected < 0) || sel.selected >= n) __builtin_trap();
        if (!sel.current.empty() && sel.names[static_cast<std::size_t>(sel.selected)] != sel.current) __builtin_trap();
      }
      break;
    }
    case 2: {
      auto s = vantle::gui::ParseProfileActionReply(text, "failed to use profile");
      // A failure always has a text to show.
      if (!s.ok() && s.error().Message().empty()) __builtin_trap();
      break;
    }
    case 3: {
      const auto r = vantle::gui::ParseServiceStatusMessage(text);
      if (r.text.empty()) __builtin_trap();
      break;
    }
    case 4: {
      auto a = vantle::gui::ParseUpdateMessage(text);
      if (a && vantle::gui::UpdatePromptText(a->newVersion, a->currentVersion).empty()) __builtin_trap();
      break;
    }
    case 5: {
      auto d = vantle::gui::ParseDataPlaneStatus(text);
      if (!d) break;
      // Every cell of the table it gives can be drawn and tapped.
      const int rows = vantle::gui::TableRows(*d);
      for (int row = 0; row < rows && row < 64; ++row) {
        for (int col = 0; col < vantle::gui::kTableColumns; ++col) {
          (void)vantle::gui::CellAt(*d, row, col);
          (void)vantle::gui::SelectionCopy(*d, row, col);
        }
      }
      break;
    }
    case 6: {
      auto s = vantle::gui::ParseDeviceAuthStatus(text);
      if (!s) {
        if (s.error().Message().empty()) __builtin_trap();
        break;
      }
      ShowDeviceAuth(*s);
      break;
    }
    case 8: {
      // The NAT type reply: any text gets a grade and a sentence.
      auto t = vantle::gui::ParseNATTypeReply(text);
      if (!t) {
        if (t.error().Message().empty()) __builtin_trap();
        break;
      }
      const auto& r = vantle::gui::RateNATTypeText(*t);
      if (r.compatibility.empty() || r.explanation.empty()) __builtin_trap();
      break;
    }
    case 9: {
      // The install answer and the progress record; the face stays within its bar.
      auto s = vantle::gui::ParseVersionUpdateStart(text);
      if (!s && s.error().Message().empty()) __builtin_trap();
      auto p = vantle::gui::ParseVersionUpdateProgress(text);
      if (!p) {
        if (p.error().Message().empty()) __builtin_trap();
        break;
      }
      const auto f = vantle::gui::VersionUpdateProgressFace(p->message, p->percent);
      if (f.fraction < 0 || f.fraction > 1) __builtin_trap();
      break;
    }
    case 10: {
      auto c = vantle::gui::ParseConfigOutput(text);
      if (!c) {
        if (c.error().Message().empty()) __builtin_trap();
        break;
      }
      // What was read goes back as the save's body, which reads back the same (keys that
      // are not UTF-8 come back replaced, so only valid text is compared).
      const std::string body = vantle::gui::ConfigInputBody(*c);
      auto again = vantle::gui::ParseConfigOutput(body);
      if (!again) __builtin_trap();
      if (vantle::gui::ConfigInputBody(*again) != body) __builtin_trap();
      break;
    }
    case 11:
      (void)vantle::gui::ParseProvisionStatus(text);
      break;
    case 12: {
      const auto o = vantle::gui::ReadSaveReply(200, text);
      if (o.kind == vantle::gui::SaveReplyOutcome::Kind::Refused && o.message.empty()) __builtin_trap();
      break;
    }
    default: {
      auto r = vantle::gui::ParseDeviceAuthResend(text);
      if (!r) {
        if (r.error().Message().empty()) __builtin_trap();
        break;
      }
      // The result's text for a first and a later send, and the dialog's face after it
      // on the real clock (a huge retry time must not overflow the deadline).
      if (vantle::gui::DeviceAuthResendMessage(*r, true).empty()) __builtin_trap();
      vantle::gui::DeviceAuthDialog dialog(vantle::util::SystemClock(), std::chrono::seconds(5));
      dialog.BeginSend();
      dialog.FinishSend(*r, false);
      if (dialog.face().sendText.empty()) __builtin_trap();
      break;
    }
  }
  return 0;
}
