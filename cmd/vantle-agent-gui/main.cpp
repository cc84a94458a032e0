// vantle-agent-gui: the logged-in user's window and status-bar menu onto the daemon.
#include "cmd/vantle-agent-gui/tray_app.h"

int main() { return vantle::gui::RunTray({}); }
