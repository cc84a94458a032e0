// Icons drawn in code: each is drawn on a large RGBA canvas (premultiplied alpha, all
// transparent at the start), reduced by integer block averaging and kept as a named PNG
// resource. The start-up set is made once, before the window exists, and only read
// afterwards; the 128-pixel dialog icons are drawn again on each use.
//
// Thread safety: the drawing functions are pure; StartupIcons is written once by
// MakeStartupIcons before other threads run and is read-only afterwards. UploadTexture
// needs the current GL context (UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/vantle-agent-gui/theme.h"
#include "util/result.h"

namespace vantle::gui {

// An RGBA image, rows top to bottom, 4 bytes a pixel.
class Canvas {
 public:
  Canvas() = default;
  Canvas(int width, int height)
      : width_(width), height_(height), px_(static_cast<std::size_t>(width) * height * 4, 0) {}
  int width() const { return width_; }
  int height() const { return height_; }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  // Outside the canvas, nothing: shapes that reach past the edge are cut by it.
  void Set(int x, int y, Rgba c) {
    if (!Inside(x, y)) return;
    std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * width_ + x) * 4];
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }
  Rgba At(int x, int y) const {
    const std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * width_ + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  }
  const std::vector<std::uint8_t>& bytes() const { return px_; }
  std::vector<std::uint8_t>& bytes() { return px_; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> px_;
};

struct IconResource {
  std::string name;
  std::vector<std::uint8_t> png;
  Canvas image;  // the reduced, premultiplied image the PNG was made from
};

// Output pixel (x, y) is the channel-wise sum of the factor x factor block at
// (factor x, factor y) shifted right by `shift`.
Canvas Reduce(const Canvas& big, int factor, int shift);

// The large canvases, before reduction (edge 4 x size; the dot 8 x size).
Canvas DrawGearCanvas(int size);
Canvas DrawPlusCanvas(int size);
Canvas DrawTrashCanvas(int size);
Canvas DrawSwitchCanvas(int size);
Canvas DrawProfileCanvas(int size);
Canvas DrawColoredCircleCanvas(Rgba color, int size);
// The NAT icon visits only each shape's bounding box (cut to its clip's half-planes);
// `everyPixel` tests the whole canvas for every shape (the same picture, for comparison).
Canvas DrawNATDetectCanvas(int size, bool everyPixel = false);

IconResource CreateGearIcon(int size);
IconResource CreateNATDetectIcon(int size);
IconResource CreateTrashIcon(int size);
IconResource CreatePlusIcon(int size);
IconResource CreateSwitchIcon(int size);
IconResource CreateProfileIcon(int size);
IconResource CreateColoredCircleIcon(Rgba color, int size);

// The reduced image as PNG; the premultiplied channels are written as straight alpha,
// a channel above its alpha clamped to 255.
util::Result<std::vector<std::uint8_t>> EncodePng(const Canvas& image);
// Straight-alpha copy of a premultiplied image.
Canvas Unpremultiplied(const Canvas& image);

// A GL texture (straight alpha, linear filtering) of the image; 0 when GL refuses.
unsigned UploadTexture(const Canvas& image);

struct StartupIcons {
  IconResource gear, natDetect, trash, plus, switchIcon, profile, greenCircle, redCircle;
};
inline constexpr Rgba kGreenDot{52, 199, 89, 255};
inline constexpr Rgba kRedDot{255, 59, 48, 255};

// Makes the start-up set once (later calls return the same set).
const StartupIcons& MakeStartupIcons();

}  // namespace vantle::gui
