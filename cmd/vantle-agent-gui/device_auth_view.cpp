/*
 * Draws the device verification button and the modal dialog behind it, and paints their shield
 * icons in code. An icon is drawn at four times its size on a 24-unit grid, has its symbol cut
 * out, and is then reduced and uploaded once for each variant. Changes to the button's face come
 * in through a callback that posts them to the UI loop. Opening creates a session whose face is
 * read anew at each draw, and Send and Close act on that session only after the popup has ended.
 */
#include "cmd/vantle-agent-gui/device_auth_view.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/theme.h"
#include "cmd/vantle-agent-gui/ui_loop.h"

namespace vantle::gui {

namespace {

constexpr Rgba kAuthClear{0, 0, 0, 0};
// Full width in grid units. The cut compares against half of it, 1.1 to either side of the line.
constexpr double kStrokeWidth = 2.2;
constexpr float kDialogPad = 8;
constexpr float kAuthButtonPadX = 16, kAuthButtonPadY = 6;

struct Stroke {
  double x1, y1, x2, y2;
};
// The symbols on the 24-unit grid.
constexpr Stroke kExclamation[] = {{12, 6.5, 12, 13.2}};
constexpr double kDotX = 12, kDotY = 16.6, kDotR = 1.4;
constexpr Stroke kCross[] = {{9.2, 8.7, 14.8, 14.3}, {14.8, 8.7, 9.2, 14.3}};
constexpr Stroke kCheck[] = {{8.2, 12, 10.9, 14.8}, {10.9, 14.8, 15.9, 8.9}};

// Projects the point on the line and clamps t to the segment, which rounds the stroke's ends. For
// (12, 15) against the exclamation bar, t is about 1.27 and becomes 1, so the distance is 1.8 to
// the end at (12, 13.2), outside the 1.1 that is cut. A segment without length keeps t at 0 and
// avoids dividing by zero.
double SegmentDistance(double x, double y, const Stroke& s) {
  const double vx = s.x2 - s.x1, vy = s.y2 - s.y1, len2 = vx * vx + vy * vy;
  double t = len2 > 0 ? ((x - s.x1) * vx + (y - s.y1) * vy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(x - (s.x1 + t * vx), y - (s.y1 + t * vy));
}

// Each pixel's point on the grid, for every pixel of the canvas.
template <class F>
void ForEachPoint(Canvas& c, F&& f) {
  // One scale taken from the width serves both axes, so the canvas has to be square. The half
  // added to a pixel samples its centre: on a 256-pixel canvas, pixel 128 lies at about 12.05.
  const double unit = c.width() / 24.0;
  for (int py = 0; py < c.height(); ++py) {
    for (int px = 0; px < c.width(); ++px) f(px, py, (px + 0.5) / unit, (py + 0.5) / unit);
  }
}

void CutStrokes(Canvas& c, std::span<const Stroke> strokes) {
  ForEachPoint(c, [&](int px, int py, double x, double y) {
    for (const Stroke& s : strokes) {
      if (SegmentDistance(x, y, s) <= kStrokeWidth / 2) c.Set(px, py, kAuthClear);
    }
  });
}

ImU32 AuthCol(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
// Widens the texture number to pointer size first, so that the cast to ImTextureID does not change
// size.
ImTextureID AsTexture(unsigned t) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t)); }

// A wrap of 0 measures the text without wrapping. A wrapped text must be measured with the width
// it is drawn with, or its height will be wrong.
Vec2 AuthTextSize(ImFont* font, const std::string& s, float wrap = 0) {
  const ImVec2 v = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, s.c_str());
  return Vec2{v.x, v.y};
}

}  // namespace

// White serves "ok" and any string that is not one of the three tested. The symbol and the icon
// choice below fall back the same way, so colour and picture agree.
Rgba DeviceAuthColor(std::string_view variant) {
  if (variant == kDeviceAuthWarn) return Rgba{255, 170, 40, 255};
  if (variant == kDeviceAuthBlocked) return Rgba{240, 90, 90, 255};
  if (variant == kDeviceAuthUnknown) return Rgba{128, 128, 128, 255};
  return Rgba{255, 255, 255, 255};
}

Canvas DrawDeviceAuthCanvas(int size, std::string_view variant) {
  Canvas c(4 * size, 4 * size);
  const Rgba colour = DeviceAuthColor(variant);
  // Straight sides from y 2.5 to 12, then tapering to the point at (12, 21.5).
  ForEachPoint(c, [&](int px, int py, double x, double y) {
    if (y < 2.5 || y > 21.5) return;
    // The half-width is 8 down to y 12 and then shrinks evenly to 0 at the point. At y 16.75 it is
    // 8 * 4.75 / 9.5 = 4, so the row runs from x 8 to 16.
    const double half = y <= 12 ? 8 : 8 * (21.5 - y) / 9.5;
    if (std::abs(x - 12) <= half) c.Set(px, py, colour);
  });
  if (variant == kDeviceAuthUnknown) return c;  // no symbol: nothing is claimed
  if (variant == kDeviceAuthWarn) {
    CutStrokes(c, kExclamation);
    ForEachPoint(c, [&](int px, int py, double x, double y) {
      if (std::hypot(x - kDotX, y - kDotY) <= kDotR) c.Set(px, py, kAuthClear);
    });
  } else if (variant == kDeviceAuthBlocked) {
    CutStrokes(c, kCross);
  } else {
    CutStrokes(c, kCheck);
  }
  return c;
}

IconResource CreateDeviceAuthIcon(int size, std::string_view variant) {
  IconResource icon;
  // The unknown variant is an empty string and would leave a gap in the file name, so it is
  // spelled out.
  icon.name = "device_auth_icon_" + std::string(variant.empty() ? "unknown" : variant) + ".png";
  icon.image = Reduce(DrawDeviceAuthCanvas(size, variant), 4, 4);
  // Encoding an image of our own making fails only when memory runs out.
  if (auto png = EncodePng(icon.image)) icon.png = std::move(*png);
  return icon;
}

const IconResource& DeviceAuthIcons::ForVariant(std::string_view variant) const {
  if (variant == kDeviceAuthWarn) return warn;
  if (variant == kDeviceAuthBlocked) return blocked;
  if (variant == kDeviceAuthUnknown) return unknown;
  return ok;
}

const DeviceAuthIcons& MakeDeviceAuthIcons() {
  // Built on the first call and kept for the life of the program, so references handed out by
  // ForVariant stay valid. The initialisers must follow the order of the struct's members.
  static const DeviceAuthIcons icons{
      CreateDeviceAuthIcon(64, kDeviceAuthOK),
      CreateDeviceAuthIcon(64, kDeviceAuthWarn),
      CreateDeviceAuthIcon(64, kDeviceAuthBlocked),
      CreateDeviceAuthIcon(64, kDeviceAuthUnknown),
  };
  return icons;
}

DeviceAuthView::DeviceAuthView(ConfigApp& app, WidgetHost& host)
    : app_(app), button_(host, 0, "Device Auth", [this] { Open(); }) {
  // Gives the button a picture even when there is no deviceAuth, in which case no callback will
  // deliver one.
  button_.SetIcon(ButtonTexture(variant_));
  if (app_.deviceAuth) {
    UiLoop* ui = app_.ui;
    // The callback can run on the monitor's task, while SetFace may upload a texture and so
    // belongs on the UI loop. The strings are copied into the job because it runs after this call
    // has returned.
    app_.deviceAuth->AttachButton([this, ui](const std::string& v, const std::string& t) {
      ui->Post([this, v, t] { SetFace(v, t); });
    });
  }
}

void DeviceAuthView::SetFace(const std::string& variant, const std::string& tooltip) {
  variant_ = variant;
  tooltip_ = tooltip;
  button_.SetIcon(ButtonTexture(variant));
  button_.SetTooltip(tooltip);
}

unsigned DeviceAuthView::ButtonTexture(const std::string& variant) {
  auto it = buttonTextures_.find(variant);
  if (it != buttonTextures_.end()) return it->second;
  return buttonTextures_[variant] = UploadTexture(MakeDeviceAuthIcons().ForVariant(variant).image);
}

// Kept apart from the button's textures because the same variant is drawn here at another size.
unsigned DeviceAuthView::DialogTexture(const std::string& variant) {
  auto it = dialogTextures_.find(variant);
  if (it != dialogTextures_.end()) return it->second;
  return dialogTextures_[variant] = UploadTexture(CreateDeviceAuthIcon(kDialogIconSize, variant).image);
}

void DeviceAuthView::DrawButton(ImDrawList* dl, InputFrame& in, Rect at) {
  button_.Draw(dl, in, at);
  // The dump names the button by its tooltip and shows its shield's colour.
  app_.ui->Item("device-auth", tooltip_, at.x, at.y, at.w, at.h, AuthCol(DeviceAuthColor(variant_)), true);
}

void DeviceAuthView::Open() {
  // A tap while the dialog is open must not replace the running session.
  if (session_ || !app_.deviceAuth) return;
  UiLoop* ui = app_.ui;
  session_ = app_.deviceAuth->OpenDialog([ui](std::function<void()> job) { ui->Post(std::move(job)); });
  // The count becomes part of the popup's id, so a reopened dialog is a new popup to ImGui and
  // inherits nothing from the last one.
  ++opened_;
}

void DeviceAuthView::DrawDialog(InputFrame& in) {
  if (!session_) return;
  UiLoop& ui = *app_.ui;
  // A reference into the session, used until the end of the drawing. The session must not be
  // dropped before then.
  const DeviceAuthDialogFace& f = session_->dialog().face();
  const std::string id = "Device Verification##deviceauth" + std::to_string(opened_);
  // The session decides whether the dialog is open: as long as it exists, a popup that is not open
  // is opened again.
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // EndPopup may be called only when this returns true. The input layer has not been changed yet,
  // so leaving here needs no cleanup.
  if (!ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
    return;
  }
  // The dialog's own taps sit above the claim the window makes while it is open.
  const int below = in.layer;
  in.layer = 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* regular = ImGui::GetFont();
  ImFont* bold = ui.fonts().bold ? ui.fonts().bold : regular;
  const ImU32 text = IM_COL32_WHITE;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = kDialogMinW;
  float y = origin.y;

  const Rect icon{origin.x + (width - kDialogIconShown) / 2, y, kDialogIconShown, kDialogIconShown};
  dl->AddImage(AsTexture(DialogTexture(f.iconVariant)), ImVec2(icon.x, icon.y),
               ImVec2(icon.x + icon.w, icon.y + icon.h));
  ui.Item("image", f.iconVariant, icon.x, icon.y, icon.w, icon.h, AuthCol(DeviceAuthColor(f.iconVariant)), true);
  y += icon.h + kDialogPad;

  // The form: bold names, plain values; the email row only with an email.
  const std::string names[] = {"Verification:", "State:", "Data Plane:", "Email:"};
  const std::string values[] = {f.verification, f.state, f.dataPlane, f.email};
  FormObject objects[8];
  for (int i = 0; i < 4; ++i) {
    // Name and value share one flag, so a row is shown or hidden as a whole.
    const bool shown = i < 3 || f.emailShown;
    objects[2 * i] = FormObject{AuthTextSize(bold, names[i]), shown};
    objects[2 * i + 1] = FormObject{AuthTextSize(regular, values[i]), shown};
  }
  const Vec2 formMin = TwoColumnFormMinSize(objects);
  const auto placed = TwoColumnFormPlace(objects, Vec2{width, formMin.y});
  for (int i = 0; i < 4; ++i) {
    // Testing the name's place is enough, since the pair gets both rectangles or neither.
    if (!placed[2 * i]) continue;
    const Rect l = placed[2 * i]->At(Vec2{origin.x, y});
    const Rect v = placed[2 * i + 1]->At(Vec2{origin.x, y});
    dl->AddText(bold, bold->FontSize, ImVec2(l.x, l.y), text, names[i].c_str());
    ui.Item("label", names[i], l.x, l.y, l.w, l.h, text, true);
    dl->AddText(regular, regular->FontSize, ImVec2(v.x, v.y), text, values[i].c_str());
    ui.Item("value", values[i], v.x, v.y, v.w, v.h, text, true);
  }
  y += formMin.y + kDialogPad;
  dl->AddLine(ImVec2(origin.x, y), ImVec2(origin.x + width, y), IM_COL32(90, 90, 90, 255));
  y += kDialogPad;

  auto wrapped = [&](const char* kind, const std::string& s) {
    const Vec2 m = AuthTextSize(regular, s, width);
    dl->AddText(regular, regular->FontSize, ImVec2(origin.x, y), text, s.c_str(), nullptr, width);
    ui.Item(kind, s, origin.x, y, m.x, m.y, text, true);
    y += m.y + kDialogPad;
  };
  wrapped("hint", f.hint);
  if (f.resultShown) wrapped("result", f.result);

  // A button drawn and tapped through the window's own ordered taps.
  auto button = [&](const std::string& label, bool enabled, Rgba fill) {
    // Centres the button on its label's width. A disabled button is drawn and listed too, but its
    // taps are not looked up.
    const Vec2 m = AuthTextSize(regular, label);
    const Rect r{origin.x + (width - m.x - 2 * kAuthButtonPadX) / 2, y, m.x + 2 * kAuthButtonPadX,
                 m.y + 2 * kAuthButtonPadY};
    const Rgba face = enabled ? fill : Rgba{70, 70, 70, 255};
    dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), AuthCol(face), 4);
    dl->AddText(regular, regular->FontSize, ImVec2(r.x + kAuthButtonPadX, r.y + kAuthButtonPadY),
                enabled ? text : IM_COL32(160, 160, 160, 255), label.c_str());
    ui.Item("button", label, r.x, r.y, r.w, r.h, AuthCol(face), enabled);
    y += r.h + kDialogPad;
    return enabled && in.Tapped(r);
  };
  bool send = false;
  if (f.sendShown) send = button(f.sendText, f.sendEnabled, AppTheme().Color(ColorRole::Primary, Variant::Dark));
  // Keeps Close from starting higher than the minimum height when the texts are short.
  y = std::max(y, origin.y + kDialogMinH);
  const bool close = button("Close", true, Rgba{60, 60, 60, 255});
  // The content's room, so the window sizes itself around it.
  ImGui::SetCursorScreenPos(origin);
  // Shapes added straight to the draw list take no room in ImGui's layout, and the automatic
  // sizing would ignore them without this.
  ImGui::Dummy(ImVec2(width, y - origin.y));
  const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
  ui.Item("dialog", "Device Verification", wp.x, wp.y, ws.x, ws.y, text, true);
  if (close) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  in.layer = below;
  // Waits until the popup has ended and the face is no longer in use, and comes before the session
  // can be dropped.
  if (send) session_->Send();
  // Closing drops the dialog: its tasks end, and what they still post finds nothing.
  if (close) session_.reset();
}

}  // namespace vantle::gui
