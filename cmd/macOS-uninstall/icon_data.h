// The application icon, a 512 x 512 PNG picture compiled into the program.
#pragma once

#include <cstddef>

namespace vantle::uninstall::ui {

extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

}  // namespace vantle::uninstall::ui
