// The tray's readers of the daemon's replies: the connect toggle state, the profile list
// and the profile action replies, the status sockets' messages (service status, update
// announcement, data-plane status with the table drawn from it). The first input byte
// picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/vantle-agent-gui/neighbour_data.h"
#include "cmd/vantle-agent-gui/status_tracking.h"
#include "cmd/vantle-agent-gui/toggle_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)vantle::gui::ParseToggleState(text);
      break;
    case 1: {
      auto list = vantle::gui::ParseProfilesReply(text);
      if (!list && list.error().Message().empty()) __builtin_trap();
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
    case 4:
      (void)vantle::gui::ParseUpdateMessage(text);
      break;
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
  }
  return 0;
}
