// The tray's two parsers of what the daemon's side hands it: the runtime copy's YAML
// and the token socket's reply line. The first input byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/vantle-agent-gui/daemon_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto p = vantle::gui::ParseRuntimeCopy(text);
    if (p.reason.empty() && p.port.empty()) __builtin_trap();  // a port or a reason, always
  } else {
    auto t = vantle::gui::ParseTokenReply(text);
    if (t && (t->token.empty() || t->expiresIn.count() <= 0)) __builtin_trap();
  }
  return 0;
}
