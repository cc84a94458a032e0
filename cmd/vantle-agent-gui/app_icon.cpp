/*
 * Draws a white ring and dot on a dark blue rounded square, entirely by arithmetic, and stores the
 * picture as a PNG in a per-user directory. Each shape is a signed distance that is turned into
 * soft-edged coverage, and the coverages are then blended into RGBA bytes. The writer hands back
 * the directory, not the path of the PNG.
 */
#include "cmd/vantle-agent-gui/app_icon.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/errno_text.h"

namespace vantle::gui {

namespace {

// Coverage of a pixel centre by a shape given as a signed distance (negative inside),
// with a one-pixel soft edge.
double Cover(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

// Measured from the square's centre. With half 47 and radius 18, (47, 0) gives 18 - 18 = 0, on the
// edge, while the corner (47, 47) gives about 25.5 - 18 = 7.5, outside.
double RoundedSquare(double x, double y, double half, double radius) {
  const double qx = std::abs(x) - (half - radius), qy = std::abs(y) - (half - radius);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

}  // namespace

std::vector<std::uint8_t> DrawAppIcon(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
  const double s = size, c = s / 2;
  for (int j = 0; j < size; ++j) {
    for (int i = 0; i < size; ++i) {
      const double x = i + 0.5 - c, y = j + 0.5 - c;
      const double ground = Cover(RoundedSquare(x, y, s * 0.47, s * 0.18));
      const double r = std::hypot(x, y);
      // At size 100 the band covers radii 20.5 to 29.5.
      const double ring = Cover(std::abs(r - s * 0.25) - s * 0.045);
      const double node = Cover(r - s * 0.085);
      const double white = std::max(ring, node) * ground;
      std::uint8_t* p = &px[(static_cast<std::size_t>(j) * size + i) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(0 * (1 - white) + 255 * white));
      p[1] = static_cast<std::uint8_t>(std::lround(51 * (1 - white) + 255 * white));
      p[2] = static_cast<std::uint8_t>(std::lround(102 * (1 - white) + 255 * white));
      // Only alpha carries the square's edge; the colours are not premultiplied by it.
      p[3] = static_cast<std::uint8_t>(std::lround(255 * ground));
    }
  }
  return px;
}

util::Result<std::string> WriteAppIconPng(int size) {
  // An empty variable counts as unset.
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  const std::string dir = fmt::format("{}/vantle-agent-gui-{}", base, ::geteuid());
  // An existing entry is let through here and judged by the check below, where lstat does not
  // follow a symbolic link, so a link is refused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::ErrnoError("mkdir " + dir, errno);
  struct stat st {};
  // The directory must be this user's own, not one planted in a shared place.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
    return util::Errorf("{} is not a private directory of this user", dir);
  }
  const std::string file = dir + "/vantle-agent-gui.png";
  const auto pixels = DrawAppIcon(size);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(size);
  img.height = static_cast<png_uint_32>(size);
  img.format = PNG_FORMAT_RGBA;
  const std::string tmp = file + ".tmp";
  // A row stride of 0 means tightly packed rows, as DrawAppIcon lays them out.
  if (!png_image_write_to_file(&img, tmp.c_str(), 0, pixels.data(), 0, nullptr)) {
    return util::Errorf("writing {} failed", tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  // Renaming within one directory replaces an older icon in one step, so a reader never meets a
  // half-written file.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return util::ErrnoError("rename " + tmp, errno);
  return dir;
}

}  // namespace vantle::gui
