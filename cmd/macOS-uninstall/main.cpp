// vantle-agent-uninstall: removes the system from this computer after the user
// confirmed twice, through a removal script run as root.
#include "cmd/macOS-uninstall/ui_app.h"

int main() {
  // The installed program runs only the host's privileged command.
  return vantle::uninstall::ui::RunApp({});
}
