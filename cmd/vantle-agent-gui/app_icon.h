// The application's icon, drawn in code: a rounded square in the bar colour with a
// white ring around a node. Used as the window's icon and, written as a PNG into a
// private directory, as the status-bar item's icon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantle::gui {

// `size` x `size` RGBA pixels, rows top to bottom.
std::vector<std::uint8_t> DrawAppIcon(int size);

// Writes the icon as "<dir>/vantle-agent-gui.png" (0600) in a directory of this user,
// made 0700 under XDG_RUNTIME_DIR (else TMPDIR, else /tmp); the directory.
util::Result<std::string> WriteAppIconPng(int size);

}  // namespace vantle::gui
