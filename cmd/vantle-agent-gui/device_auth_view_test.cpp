// The shield icons on the reduced buffer: the body's colour clear of every symbol, each
// symbol cut out at its strokes' midpoints, the tip the last row drawn.
#include "cmd/vantle-agent-gui/device_auth_view.h"

#include <gtest/gtest.h>

namespace vantle::gui {
namespace {

// The reduced pixel under a point of the 24-unit grid.
Rgba At(const Canvas& c, double ux, double uy) {
  // The cast truncates, so a grid point picks the pixel that contains it: (12, 16.6) on a 64-pixel
  // canvas gives (32, 44).
  return c.At(static_cast<int>(ux * c.width() / 24), static_cast<int>(uy * c.height() / 24));
}

// Any non-zero alpha counts, so a faint antialiased row is included; a blank canvas gives -1.
int LastRowDrawn(const Canvas& c) {
  int last = -1;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      if (c.At(x, y).a > 0) last = y;
    }
  }
  return last;
}

// Coordinates are in the 24-unit grid, not pixels, so the same points serve both sizes tested.
struct Point {
  double x, y;
};
// Each symbol's stroke midpoints, and the exclamation's dot.
const Point kWarnCuts[] = {{12, (6.5 + 13.2) / 2}, {12, 16.6}};
const Point kBlockedCuts[] = {{12, 11.5}};
// The tick runs (8.2, 12) to (10.9, 14.8) to (15.9, 8.9), which puts the midpoints at (9.55, 13.4)
// and (13.4, 11.85).
const Point kOkCuts[] = {{(8.2 + 10.9) / 2, (12 + 14.8) / 2}, {(10.9 + 15.9) / 2, (14.8 + 8.9) / 2}};

TEST(DeviceAuthIcons, ShieldPixelsPerVariant) {
  struct Row {
    std::string_view variant;
    Rgba body;
    std::span<const Point> cuts;
    const char* name;
  };
  const Row rows[] = {
      {kDeviceAuthWarn, {255, 170, 40, 255}, kWarnCuts, "device_auth_icon_warn.png"},
      {kDeviceAuthBlocked, {240, 90, 90, 255}, kBlockedCuts, "device_auth_icon_blocked.png"},
      {kDeviceAuthOK, {255, 255, 255, 255}, kOkCuts, "device_auth_icon_ok.png"},
      {"verified", {255, 255, 255, 255}, kOkCuts, "device_auth_icon_verified.png"},
      {kDeviceAuthUnknown, {128, 128, 128, 255}, {}, "device_auth_icon_unknown.png"},
  };
  // The unknown row has no cuts of its own, so its loop over them checks nothing; this list lets
  // it be tested against every symbol's place.
  std::vector<Point> everyCut;
  for (auto cuts : {std::span<const Point>(kWarnCuts), std::span<const Point>(kBlockedCuts),
                    std::span<const Point>(kOkCuts)}) {
    everyCut.insert(everyCut.end(), cuts.begin(), cuts.end());
  }
  for (int size : {64, 128}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.variant << " at " << size);
      const IconResource icon = CreateDeviceAuthIcon(size, r.variant);
      EXPECT_EQ(icon.name, r.name);
      // Must stop the test here: the next line reads bytes 1 to 3, which a shorter buffer would
      // not have.
      ASSERT_GT(icon.png.size(), 8u);
      EXPECT_EQ(std::string(icon.png.begin() + 1, icon.png.begin() + 4), "PNG");
      ASSERT_EQ(icon.image.width(), size);
      EXPECT_EQ(At(icon.image, 6, 10), r.body);
      for (const Point& p : r.cuts) EXPECT_EQ(At(icon.image, p.x, p.y), (Rgba{0, 0, 0, 0})) << p.x << "," << p.y;
      // Without a symbol, every symbol's place keeps the body's colour.
      if (r.variant == kDeviceAuthUnknown) {
        for (const Point& p : everyCut) EXPECT_EQ(At(icon.image, p.x, p.y), r.body) << p.x << "," << p.y;
      }
      // Truncated like the drawn pixels: 21.5 * 64 / 24 = 57.3 gives row 57, and at 128 pixels row
      // 114.
      EXPECT_EQ(LastRowDrawn(icon.image), static_cast<int>(21.5 * size / 24)) << "the tip";
      EXPECT_EQ(icon.image.At(0, 0), (Rgba{0, 0, 0, 0}));
    }
  }
}

TEST(DeviceAuthIcons, TheButtonSetIsMadeOnceAndPicksByVariant) {
  const DeviceAuthIcons& set = MakeDeviceAuthIcons();
  // Compares addresses, so a set rebuilt with equal contents would fail.
  EXPECT_EQ(&set, &MakeDeviceAuthIcons());
  EXPECT_EQ(set.ForVariant("warn").name, "device_auth_icon_warn.png");
  EXPECT_EQ(set.ForVariant("blocked").name, "device_auth_icon_blocked.png");
  EXPECT_EQ(set.ForVariant("").name, "device_auth_icon_unknown.png");
  EXPECT_EQ(set.ForVariant("ok").name, "device_auth_icon_ok.png");
  // The set falls back to the ok icon for a variant it does not hold, whereas CreateDeviceAuthIcon
  // names its icon after whatever variant it is given.
  EXPECT_EQ(set.ForVariant("anything").name, "device_auth_icon_ok.png");
  EXPECT_EQ(set.ok.image.width(), 64);
}

}  // namespace
}  // namespace vantle::gui
