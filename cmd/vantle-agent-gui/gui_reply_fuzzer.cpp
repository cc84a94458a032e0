// The tray's readers of the daemon's replies: the connect toggle state, the profile list
// and the profile action replies. The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/vantle-agent-gui/toggle_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)vantle::gui::ParseToggleState(text);
      break;
    case 1: {
      auto list = vantle::gui::ParseProfilesReply(text);
      if (!list && list.error().Message().empty()) __builtin_trap();
      break;
    }
    default: {
      auto s = vantle::gui::ParseProfileActionReply(text, "failed to use profile");
      // A failure always has a text to show.
      if (!s.ok() && s.error().Message().empty()) __builtin_trap();
      break;
    }
  }
  return 0;
}
