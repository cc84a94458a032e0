/*
 * Draws the tray and window icons in code and turns them into PNG bytes and GL textures. A Draw
 * function paints on a canvas several times the wanted size; Finish passes that canvas to Reduce,
 * whose block averaging softens the edges, and then to EncodePng. Pixels stay premultiplied until
 * they leave: EncodePng and UploadTexture both go through Unpremultiplied first. The drawing scale
 * and the reduction factor belong together, 4 for the white shapes and 8 for the coloured dot.
 * Later shapes overwrite earlier ones, so the drawing order matters where they overlap.
 */
#include "cmd/vantle-agent-gui/icons.h"

#include <GL/gl.h>
#include <png.h>

#include <algorithm>
#include <cmath>

namespace vantle::gui {

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};

// A position of k grid units (24 across the canvas) as a pixel, truncated toward zero.
struct Grid {
  // On a 256-pixel canvas s is 10.67, so g(4) is 42 and g(3.5) is 37.
  double s;
  explicit Grid(int canvas) : s(canvas / 24.0) {}
  int operator()(double k) const { return static_cast<int>(k * s); }
};

// Both ranges are half-open, so an empty or reversed range paints nothing.
void FillRect(Canvas& c, int x0, int x1, int y0, int y1, Rgba colour) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) c.Set(x, y, colour);
  }
}

// The shift must be the base-2 logarithm of factor squared, or Reduce does not give an average: 4
// x 4 blocks take shift 4, 8 x 8 blocks take shift 6. If encoding fails, the resource still
// carries its name and image and png stays empty.
IconResource Finish(const Canvas& big, int factor, int shift, std::string name) {
  IconResource icon;
  icon.name = std::move(name);
  icon.image = Reduce(big, factor, shift);
  // Encoding an image of our own making fails only when memory runs out.
  if (auto png = EncodePng(icon.image)) icon.png = std::move(*png);
  return icon;
}

// NAT icon shapes, in units of S / 74 with pixels tested at their centres. A shape
// visits its bounding box (the whole canvas when `everyPixel`).
struct NatPainter {
  Canvas& canvas;
  // Pixels per unit: a 256-pixel canvas gives 256 / 74, about 3.46.
  double u;
  bool everyPixel;

  // Calls `inside` with each pixel centre in shape units. The box is widened by the full stroke w,
  // although a stroke reaches only w / 2 past its centre line, and is rounded outwards: it may be
  // too large, but must not cut off a pixel that `inside` accepts.
  template <class Pred>
  void Paint(double lowX, double lowY, double highX, double highY, double w, Rgba colour, Pred&& inside) {
    const int last = canvas.width() - 1;
    int x0 = 0, x1 = last, y0 = 0, y1 = last;
    if (!everyPixel) {
      x0 = std::max(0, static_cast<int>(std::floor((lowX - w) * u)));
      y0 = std::max(0, static_cast<int>(std::floor((lowY - w) * u)));
      x1 = std::min(last, static_cast<int>(std::ceil((highX + w) * u)));
      y1 = std::min(last, static_cast<int>(std::ceil((highY + w) * u)));
    }
    for (int py = y0; py <= y1; ++py) {
      for (int px = x0; px <= x1; ++px) {
        const double x = (px + 0.5) / u, y = (py + 0.5) / u;
        if (inside(x, y)) canvas.Set(px, py, colour);
      }
    }
  }

  static double Distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

  static double Square(double v) { return v * v; }

  // |d - r| <= w/2, compared squared: no root per pixel.
  void Ring(double cx, double cy, double r, double w) {
    // Needs r >= w / 2, since squaring loses the sign of a negative inner radius. The globe's r 32
    // and w 3 accept squared distances from 930.25 to 1122.25.
    const double in2 = Square(r - w / 2), out2 = Square(r + w / 2);
    Paint(cx - r, cy - r, cx + r, cy + r, w, kWhite, [&](double x, double y) {
      const double d2 = Square(x - cx) + Square(y - cy);
      return d2 >= in2 && d2 <= out2;
    });
  }

  // The clip's half-planes, which also bound the clipped shape's box.
  struct Limits {
    // The defaults lie far beyond the 74-unit drawing, so a side left unset cuts nothing.
    double minX = -1e9, maxX = 1e9, minY = -1e9, maxY = 1e9;
  };

  // The shape's own test comes before the clip's: most pixels of a box fail it, and the
  // clip costs as much again.
  template <class Clip>
  void EllipseRing(double cx, double cy, double rx, double ry, double w, Limits lim, Clip&& clip) {
    // Distance is measured on the ellipse scaled to a unit circle, so the stroke is w wide at the
    // ends of the longer axis and thinner at the ends of the shorter. With rx 20, ry 32 and w 1.8
    // the tolerance is 0.028: 0.9 units either way at the top, about 0.56 at the side.
    const double tolerance = (w / 2) / std::max(rx, ry);
    Paint(std::max(cx - rx, lim.minX), std::max(cy - ry, lim.minY), std::min(cx + rx, lim.maxX),
          std::min(cy + ry, lim.maxY), w, kWhite, [&](double x, double y) {
            // Still needed after the box was cut to the limits: Paint widens that box by w, and
            // `everyPixel` ignores it.
            if (x < lim.minX || x > lim.maxX || y < lim.minY || y > lim.maxY) return false;
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            return std::abs(std::sqrt(dx * dx + dy * dy) - 1) <= tolerance && clip(x, y);
          });
  }

  template <class Clip>
  void Segment(double ax, double ay, double bx, double by, double w, Clip&& clip) {
    // The two ends must differ, as len2 is the divisor for t.
    const double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
    Paint(std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by), w, kWhite, [&](double x, double y) {
      // The pixel's projection onto the segment, 0 at a and 1 at b.
      const double t = ((x - ax) * vx + (y - ay) * vy) / len2;
      if (t < 0 || t > 1) return false;  // square ends
      return Distance(x - (ax + t * vx), y - (ay + t * vy)) <= w / 2 && clip(x, y);
    });
  }

  // Overwrites with transparent pixels, so it has to run after the shapes it cuts and before those
  // that belong on top.
  void ClearDisc(double cx, double cy, double r) {
    Paint(cx - r, cy - r, cx + r, cy + r, 0, kClear,
          [&](double x, double y) { return Square(x - cx) + Square(y - cy) <= r * r; });
  }
};

}  // namespace

// Averages premultiplied values, so transparent pixels add no colour to an edge. The shift
// truncates: 16 samples of 255 sum to 4080 and give 255, while 8 of 16 give 2040 >> 4 = 127.
// Source rows and columns beyond a whole multiple of factor are dropped.
Canvas Reduce(const Canvas& big, int factor, int shift) {
  Canvas out(big.width() / factor, big.height() / factor);
  const auto& in = big.bytes();
  auto& o = out.bytes();
  for (int y = 0; y < out.height(); ++y) {
    for (int x = 0; x < out.width(); ++x) {
      unsigned sum[4] = {0, 0, 0, 0};
      for (int j = 0; j < factor; ++j) {
        const std::uint8_t* row = &in[(static_cast<std::size_t>(y * factor + j) * big.width() + x * factor) * 4];
        // The row is interleaved RGBA, so i % 4 picks the channel.
        for (int i = 0; i < factor * 4; ++i) sum[i % 4] += row[i];
      }
      std::uint8_t* p = &o[(static_cast<std::size_t>(y) * out.width() + x) * 4];
      for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(sum[k] >> shift);
    }
  }
  return out;
}

// At size 64 the canvas is 256 wide, the hole has radius 30.72, the body 99.84 and the tooth tips
// 133.12. The tips pass the half-width of 128, so teeth that touch the axes are cut by the canvas
// edge.
Canvas DrawGearCanvas(int size) {
  const int S = 4 * size;
  Canvas c(S, S);
  const double mid = S / 2.0, hole = 0.12 * S, body = 0.42 * S - 0.3 * 0.1 * S, tip = 0.42 * S + 0.1 * S;
  for (int py = 0; py < S; ++py) {
    for (int px = 0; px < S; ++px) {
      const double dx = px - mid, dy = py - mid, d = std::hypot(dx, dy);
      if (d <= hole) continue;
      const double theta = std::atan2(dy, dx);
      // Adding pi makes the angle non-negative for fmod. Each of the eight sectors of pi / 4 has
      // its tooth in the first half and a gap in the second.
      const bool tooth = d <= tip && std::fmod(theta + M_PI, M_PI / 4) < M_PI / 8;
      if (d <= body || tooth) c.Set(px, py, kWhite);
    }
  }
  return c;
}

Canvas DrawPlusCanvas(int size) {
  const int S = 4 * size;
  Canvas c(S, S);
  const Grid g(S);
  // Halving t first keeps both bars symmetric about m: at size 64, t is 37 and h is 18, so each
  // bar covers 110 to 146.
  const int m = S / 2, t = g(3.5), h = t / 2;
  FillRect(c, g(4), g(20), m - h, m + h, kWhite);
  FillRect(c, m - h, m + h, g(4), g(20), kWhite);
  return c;
}

Canvas DrawTrashCanvas(int size) {
  const int S = 4 * size;
  Canvas c(S, S);
  const Grid g(S);
  FillRect(c, g(9), g(15), g(1), g(3), kWhite);  // handle
  FillRect(c, g(4), g(20), g(3), g(5), kWhite);  // lid
  const int y0 = g(6), y1 = g(21), w = g(1.5);
  for (int y = y0; y < y1; ++y) {
    // f grows from 0 at the top towards 1 and pulls both walls inward: at size 64, row 144 has f
    // 0.5, so L has moved from 53 to 63 and R from 202 to 191.
    const double f = static_cast<double>(y - y0) / (y1 - y0);
    const int L = static_cast<int>(g(5) + (g(7) - g(5)) * f);
    const int R = static_cast<int>(g(19) + (g(17) - g(19)) * f);
    FillRect(c, L, L + w, y, y + 1, kWhite);
    FillRect(c, R - w, R, y, y + 1, kWhite);
    if (y >= y1 - w) FillRect(c, L, R, y, y + 1, kWhite);  // the bottom band
  }
  // Half of r goes to each side: at size 64 the slats are 12 pixels wide, centred on 96, 128 and
  // 160.
  const int r = g(1.2);
  for (int x : {g(9), g(12), g(15)}) FillRect(c, x - r / 2, x + r / 2, g(8), g(18), kWhite);
  return c;
}

Canvas DrawSwitchCanvas(int size) {
  const int S = 4 * size;
  Canvas c(S, S);
  const Grid g(S);
  const int t = g(2), h = t / 2, head = g(5);
  FillRect(c, g(4), g(17), g(7) - h, g(7) + h, kWhite);
  // Two strokes run back from the tip at g(17), moving one pixel up or down per column, which
  // makes a 45-degree head pointing right.
  for (int i = 0; i < head; ++i) {
    for (int dy = -h; dy < h; ++dy) {
      c.Set(g(17) - i, g(7) + dy - i, kWhite);
      c.Set(g(17) - i, g(7) + dy + i, kWhite);
    }
  }
  FillRect(c, g(7), g(20), g(17) - h, g(17) + h, kWhite);
  // Mirrored: the tip is at g(7) and the strokes run rightwards, so this arrow points left.
  for (int i = 0; i < head; ++i) {
    for (int dy = -h; dy < h; ++dy) {
      c.Set(g(7) + i, g(17) + dy - i, kWhite);
      c.Set(g(7) + i, g(17) + dy + i, kWhite);
    }
  }
  return c;
}

// A disc for the head above the upper half of a ring for the shoulders. At size 64 the head ends
// at 138.67 and the ring begins at 149.33, which leaves a clear gap.
Canvas DrawProfileCanvas(int size) {
  const int S = 4 * size;
  Canvas c(S, S);
  const double s = S / 24.0, mid = S / 2.0;
  for (int py = 0; py < S; ++py) {
    for (int px = 0; px < S; ++px) {
      if (std::hypot(px - mid, py - (mid - 3 * s)) <= 4 * s) c.Set(px, py, kWhite);
    }
  }
  const double shoulderY = mid + 10 * s;
  // mid + 2s equals shoulderY - 8s, the top of the ring, so the rows skipped hold none of it;
  // stopping at shoulderY leaves out the lower half.
  for (int py = static_cast<int>(mid + 2 * s); py < S; ++py) {
    if (py >= shoulderY) break;
    for (int px = 0; px < S; ++px) {
      const double d = std::hypot(px - mid, py - shoulderY);
      if (d >= 5.5 * s && d <= 8 * s) c.Set(px, py, kWhite);
    }
  }
  return c;
}

Canvas DrawNATDetectCanvas(int size, bool everyPixel) {
  const int S = 4 * size;
  Canvas c(S, S);
  NatPainter p{c, S / 74.0, everyPixel};
  // Radius 33.5 is the outer edge of the globe's ring, so the grid lines can run into the outline
  // but not past it.
  auto globe = [](double x, double y) {
    return NatPainter::Square(x - 35) + NatPainter::Square(y - 35) <= NatPainter::Square(32 + 1.5);
  };
  p.Ring(35, 35, 32, 3);
  // Both straight lines end at 36, one unit past the centre, which is the far edge of the other
  // 2-unit stroke, so they meet in a full corner.
  p.Segment(35, 3, 35, 36, 2, globe);
  p.Segment(3, 35, 36, 35, 2, globe);
  using L = NatPainter::Limits;
  p.EllipseRing(35, 35, 20, 32, 1.8, L{.maxX = 35}, globe);
  p.EllipseRing(35, 35, 18, 32, 1.8, L{.minX = 35, .maxY = 31}, globe);
  p.EllipseRing(34, 35, 29, 17, 1.8, L{.maxY = 35}, globe);
  p.EllipseRing(35, 35, 28, 16, 1.8, L{.maxX = 31, .minY = 35}, globe);
  p.ClearDisc(47, 47, 16 + 1.5);  // the globe does not show through the lens
  p.Ring(47, 47, 16, 3);
  // Starts about 15.6 units from the lens centre, inside the ring's stroke of 14.5 to 17.5, so
  // handle and ring join. The globe's clip would cut most of it away, hence the test that accepts
  // everything.
  p.Segment(58, 58, 71, 71, 4, [](double, double) { return true; });
  return c;
}

Canvas DrawColoredCircleCanvas(Rgba color, int size) {
  const int S = 8 * size;
  Canvas c(S, S);
  const double mid = S / 2.0, R = mid - 0.5;
  constexpr double kOffsets[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
  for (int py = 0; py < S; ++py) {
    for (int px = 0; px < S; ++px) {
      double cover = 0;
      for (const auto& o : kOffsets) {
        // Each of the four sample points counts fully up to R and fades to nothing over the next
        // pixel: at size 32, R is 127.5, so a sample at distance 128 adds 0.5.
        const double d = std::hypot(px + o[0] - mid, py + o[1] - mid);
        cover += d <= R ? 1 : (d <= R + 1 ? 1 - (d - R) : 0);
      }
      cover /= 4;
      // The colour stays as given and only the alpha takes the coverage: the rim's
      // channels lie above its alpha, as the reduced image shows.
      if (cover > 0) c.Set(px, py, Rgba{color.r, color.g, color.b, static_cast<std::uint8_t>(color.a * cover)});
    }
  }
  return c;
}

IconResource CreateGearIcon(int size) { return Finish(DrawGearCanvas(size), 4, 4, "gear_icon.png"); }
IconResource CreateNATDetectIcon(int size) { return Finish(DrawNATDetectCanvas(size), 4, 4, "nat_detect_icon.png"); }
IconResource CreateTrashIcon(int size) { return Finish(DrawTrashCanvas(size), 4, 4, "trash_icon.png"); }
IconResource CreatePlusIcon(int size) { return Finish(DrawPlusCanvas(size), 4, 4, "plus_icon.png"); }
IconResource CreateSwitchIcon(int size) { return Finish(DrawSwitchCanvas(size), 4, 4, "switch_icon.png"); }
IconResource CreateProfileIcon(int size) { return Finish(DrawProfileCanvas(size), 4, 4, "profile_icon.png"); }
IconResource CreateColoredCircleIcon(Rgba color, int size) {
  return Finish(DrawColoredCircleCanvas(color, size), 8, 6, "circle.png");
}

// Divides each colour by its alpha, rounding to nearest: 100 at alpha 200 becomes (25500 + 100) /
// 200 = 128. A channel above its alpha would pass 255 and is clamped.
Canvas Unpremultiplied(const Canvas& image) {
  Canvas out(image.width(), image.height());
  const auto& in = image.bytes();
  auto& o = out.bytes();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const unsigned a = in[i + 3];
    // Avoids a division by zero; the output pixel stays transparent black, as the Canvas
    // constructor left it.
    if (a == 0) continue;
    for (int k = 0; k < 3; ++k) o[i + k] = static_cast<std::uint8_t>(std::min(255u, (in[i + k] * 255u + a / 2) / a));
    o[i + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

util::Result<std::vector<std::uint8_t>> EncodePng(const Canvas& image) {
  const Canvas straight = Unpremultiplied(image);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width());
  img.height = static_cast<png_uint_32>(image.height());
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  // With a null buffer libpng only reports the size needed. Row stride 0 means tightly packed
  // rows, which is how Canvas stores them.
  if (!png_image_write_to_memory(&img, nullptr, &bytes, 0, straight.bytes().data(), 0, nullptr)) {
    return util::Errorf("PNG encoding failed: {}", img.message);
  }
  std::vector<std::uint8_t> out(bytes);
  if (!png_image_write_to_memory(&img, out.data(), &bytes, 0, straight.bytes().data(), 0, nullptr)) {
    return util::Errorf("PNG encoding failed: {}", img.message);
  }
  out.resize(bytes);
  return out;
}

// The caller owns the returned texture. The earlier 2D binding is put back at the end, while the
// unpack alignment stays at 4.
unsigned UploadTexture(const Canvas& image) {
  // ImGui blends straight alpha, so the texture takes the straight form.
  const Canvas straight = Unpremultiplied(image);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (!tex) return 0;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter needs mipmaps; with only level 0 uploaded, the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Without clamping, linear filtering at one edge would blend in pixels from the opposite edge.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               straight.bytes().data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return tex;
}

const StartupIcons& MakeStartupIcons() {
  // Initialised by position, so the order must match the fields of StartupIcons.
  static const StartupIcons icons{
      CreateGearIcon(64),   CreateNATDetectIcon(64),   CreateTrashIcon(64),
      CreatePlusIcon(64),   CreateSwitchIcon(64),      CreateProfileIcon(64),
      CreateColoredCircleIcon(kGreenDot, 32), CreateColoredCircleIcon(kRedDot, 32),
  };
  return icons;
}

}  // namespace vantle::gui
