/*
 * Checks the icons by sampling pixels whose colour follows from the drawing geometry, at points
 * well inside or outside a shape so that edge rounding cannot change the answer. Other tests
 * decode each start-up PNG and compare it with the reduced image, and compare the two ways of
 * drawing the NAT icon. No window or GL context is needed, as UploadTexture is not called.
 */
#include "cmd/vantle-agent-gui/icons.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>

namespace vantle::gui {
namespace {

constexpr Rgba kW{255, 255, 255, 255};
constexpr Rgba kT{0, 0, 0, 0};

std::string Show(Rgba c) { return fmt::format("({}, {}, {}, {})", c.r, c.g, c.b, c.a); }

TEST(TrayIcons, GearHasAHoleAndEightTeethAtSize64) {
  const IconResource gear = CreateGearIcon(64);
  ASSERT_EQ(gear.image.width(), 64);
  EXPECT_EQ(gear.name, "gear_icon.png");
  // The hole's radius is 7.68 pixels after reduction, so the centre pixels lie wholly inside it.
  EXPECT_EQ(gear.image.At(32, 32), kT);
  EXPECT_EQ(gear.image.At(31, 31), kT);
  // Tooth k spans angles (-pi + k pi/4) .. +pi/8; the gaps lie between.
  for (int k = 0; k < 8; ++k) {
    // pi / 16 is the middle of a tooth and 3 pi / 16 the middle of the gap after it. Radius 28.5
    // lies between the body at 24.96 and the tips at 33.28, so only a tooth can be white there.
    for (const auto& [offset, want] : {std::pair{M_PI / 16, kW}, std::pair{3 * M_PI / 16, kT}}) {
      const double theta = -M_PI + k * M_PI / 4 + offset;
      const int x = static_cast<int>(std::floor(32 + 28.5 * std::cos(theta)));
      const int y = static_cast<int>(std::floor(32 + 28.5 * std::sin(theta)));
      EXPECT_EQ(gear.image.At(x, y), want) << "k " << k << " at " << x << "," << y;
    }
  }
  // The body ring, and the teeth that start on the axes, cut by the edge.
  EXPECT_EQ(gear.image.At(32, 12), kW);
  EXPECT_EQ(gear.image.At(63, 33), kW);
  EXPECT_EQ(gear.image.At(31, 63), kW);
  // Just above the right-hand axis the angle is slightly negative, which falls at the end of a
  // gap.
  EXPECT_EQ(gear.image.At(63, 30), kT);
}

TEST(TrayIcons, StatusDotIs32WithClearCornersAndAFullCentre) {
  const IconResource dot = CreateColoredCircleIcon(kRedDot, 32);
  ASSERT_EQ(dot.image.width(), 32);
  ASSERT_EQ(dot.image.height(), 32);
  EXPECT_EQ(dot.name, "circle.png");
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(dot.image.At(x, y), kT) << x << "," << y;
  // 64 equal samples shifted right by 6 give back the exact colour, so no tolerance is needed.
  EXPECT_EQ(dot.image.At(16, 16), kRedDot);
  EXPECT_EQ(CreateColoredCircleIcon(kGreenDot, 32).image.At(15, 16), kGreenDot);
}

TEST(TrayIcons, NatIconLensIsEmptyAndTheHandleWhite) {
  const IconResource nat = CreateNATDetectIcon(128);
  ASSERT_EQ(nat.image.width(), 128);
  // The canvas is 512 wide for size 128; 14.5 is the lens radius 16 less half its stroke of 3.
  const double u = 512 / 74.0, cx = 47 * u, inner = 14.5 * u;
  int checked = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      // Only pixels whose whole 4 x 4 block lies inside the ring's inner edge.
      double far = 0;
      for (int cy : {4 * y, 4 * y + 4}) {
        // The lens centre lies on the diagonal, so cx serves for both coordinates; cy here is a
        // corner of the block. A disc is convex, so four corners inside mean the whole block is.
        for (int cxp : {4 * x, 4 * x + 4}) far = std::max(far, std::hypot(cxp - cx, cy - cx));
      }
      if (far >= inner - 1) continue;
      ++checked;
      EXPECT_EQ(nat.image.At(x, y), kT) << x << "," << y;
    }
  }
  // Guards against a loop that skips every pixel and so passes without testing anything.
  EXPECT_GT(checked, 1500);
  for (double t : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    // The handle runs along x = y from 58 to 71 units, so one number gives both coordinates;
    // dividing by 4 turns canvas pixels into icon pixels.
    const int p = static_cast<int>(std::floor((58 + 13 * t) * u / 4));
    EXPECT_EQ(nat.image.At(p, p), kW) << t;
  }
  // The globe's outline outside the lens.
  EXPECT_EQ(nat.image.At(static_cast<int>(35 * u / 4), static_cast<int>(3 * u / 4)), kW);
}

TEST(TrayIcons, GridIconsAtChosenPoints) {
  // The clear points sit in gaps: (34, 30) between two trash slats, (32, 36) between the profile's
  // head and shoulders.
  const struct {
    const char* name;
    IconResource icon;
    std::vector<std::tuple<int, int, Rgba>> points;
  } cases[] = {
      {"plus", CreatePlusIcon(64), {{32, 32, kW}, {12, 32, kW}, {32, 12, kW}, {20, 20, kT}}},
      {"trash", CreateTrashIcon(64), {{32, 4, kW}, {32, 10, kW}, {32, 30, kW}, {34, 30, kT}}},
      {"switch", CreateSwitchIcon(64), {{20, 17, kW}, {40, 45, kW}, {5, 5, kT}}},
      {"profile", CreateProfileIcon(64), {{32, 24, kW}, {32, 42, kW}, {32, 36, kT}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.icon.image.width(), 64) << c.name;
    for (const auto& [x, y, want] : c.points) {
      EXPECT_EQ(c.icon.image.At(x, y), want) << c.name << " at " << x << "," << y << ": " << Show(c.icon.image.At(x, y));
    }
  }
}

// Decodes the PNG, premultiplies it again and compares with the reduced image.
void ExpectPngRoundTrip(const IconResource& icon) {
  ASSERT_FALSE(icon.png.empty()) << icon.name;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, icon.png.data(), icon.png.size())) << icon.name;
  // Set after the header is read, since that call fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which depends on it.
  img.format = PNG_FORMAT_RGBA;
  ASSERT_EQ(static_cast<int>(img.width), icon.image.width());
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << icon.name;
  const auto& want = icon.image.bytes();
  ASSERT_EQ(px.size(), want.size());
  int clamped = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const unsigned a = px[i + 3];
    ASSERT_EQ(a, want[i + 3]) << icon.name << " pixel " << i / 4;
    for (int k = 0; k < 3; ++k) {
      // Undoes the division by alpha: 100 at alpha 200 is stored as 128, and (128 * 200 + 127) /
      // 255 gives 100 again. A clamped channel of 255 comes back as the alpha itself, hence the
      // minimum below.
      const unsigned back = (px[i + k] * a + 127) / 255;
      const unsigned expect = std::min<unsigned>(want[i + k], a);
      clamped += want[i + k] > a;
      ASSERT_EQ(back, expect) << icon.name << " pixel " << i / 4 << " channel " << k;
    }
  }
  if (icon.name == "circle.png") {
    EXPECT_GT(clamped, 0) << "the dot's rim has channels above its alpha";
  }
}

TEST(TrayIcons, EveryPngDecodesToItsReducedImage) {
  const StartupIcons& set = MakeStartupIcons();
  // The same address both times shows that the set is built once.
  EXPECT_EQ(&set, &MakeStartupIcons());
  for (const IconResource* icon : {&set.gear, &set.natDetect, &set.trash, &set.plus, &set.switchIcon, &set.profile,
                                   &set.greenCircle, &set.redCircle}) {
    ExpectPngRoundTrip(*icon);
  }
  ExpectPngRoundTrip(CreateNATDetectIcon(128));
  ExpectPngRoundTrip(CreateSwitchIcon(128));
}

TEST(TrayIcons, NatBoundingBoxesDrawTheSamePictureAsEveryPixel) {
  // Compares byte for byte, so a bounding box that cuts off even one painted pixel fails here.
  EXPECT_EQ(DrawNATDetectCanvas(64, false).bytes(), DrawNATDetectCanvas(64, true).bytes());
}

}  // namespace
}  // namespace vantle::gui
