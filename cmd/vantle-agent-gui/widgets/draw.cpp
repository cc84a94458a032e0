// Drawing and input of the widgets on ImGui's draw lists.
#include <GL/gl.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "cmd/vantle-agent-gui/widgets/widgets.h"

namespace vantle::gui {

namespace {

// Paints the widgets and handles their pointer input in one pass per frame. A Draw returns at once
// for a hidden widget; the composite ones otherwise have Place work out rectangles relative to the
// widget's own corner, which At then shifts into the window. Hover and taps come from the shared
// InputFrame and respect the claims made so far, so an overlay has to claim its area before the
// widgets beneath it are drawn.
constexpr float kTooltipTextSize = 12;

ImU32 Col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 Min(Rect r) { return ImVec2(r.x, r.y); }
ImVec2 Max(Rect r) { return ImVec2(r.x + r.w, r.y + r.h); }
Vec2 Size(ImVec2 v) { return Vec2{v.x, v.y}; }
// Without a font this measures in the current one, otherwise at the given font's own size.
// StatusIndicator::Draw picks its font the same way, so measured and painted text agree.
Vec2 TextSize(const std::string& s, ImFont* font = nullptr) {
  if (!font) return Size(ImGui::CalcTextSize(s.c_str()));
  return Size(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.c_str()));
}
Vec2 TooltipTextSize(const std::string& s) {
  return Size(ImGui::GetFont()->CalcTextSizeA(kTooltipTextSize, FLT_MAX, 0, s.c_str()));
}

// Switches the blend to premultiplied colours for what follows, until the reset.
void PremultipliedBlend(const ImDrawList*, const ImDrawCmd*) {
  // Runs when the draw list is rendered, not when the callback is added, so it affects only
  // commands queued after it. The source colour is added in full; what lies beneath is scaled by
  // one minus alpha.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

void DrawTooltip(const TooltipLayout& l, Vec2 origin, const std::string& text) {
  ImDrawList* top = ImGui::GetForegroundDrawList();
  top->AddRectFilled(Min(l.background.At(origin)), Max(l.background.At(origin)), IM_COL32(50, 50, 50, 230), 4);
  top->AddText(ImGui::GetFont(), kTooltipTextSize, Min(l.text.At(origin)), IM_COL32_WHITE, text.c_str());
}

}  // namespace

float CentredWrapped(ImDrawList* dl, ImFont* font, unsigned color, const std::string& text, float centreX, float y,
                     float width) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  const float lineH = font->FontSize + 2;
  while (p < end) {
    const char* nl = std::find(p, end, '\n');
    if (nl == p) {  // an empty line between paragraphs
      y += lineH;
      ++p;
      continue;
    }
    const char* cut = font->CalcWordWrapPositionA(1.0f, p, nl, width);
    // If the wrap made no progress, the rest of the paragraph becomes one overwide line; otherwise
    // p would stay put and the loop would never end.
    if (cut == p) cut = nl;
    const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, p, cut);
    if (dl) dl->AddText(font, font->FontSize, ImVec2(centreX - size.x / 2, y), color, p, cut);
    y += lineH;
    p = cut;
    while (p < nl && *p == ' ') ++p;
    // The newline that ended this line is consumed here, so only a further one counts as an empty
    // line: two words with one newline between them take two line heights, with two newlines
    // three.
    if (p == nl && nl < end) ++p;
  }
  return y;
}

InputFrame InputFrame::FromImGui() {
  InputFrame in;
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsMousePosValid(&io.MousePos)) in.mouse = Vec2{io.MousePos.x, io.MousePos.y};
  return in;
}

void ClickableLabel::Draw(ImDrawList* dl, InputFrame& in, Vec2 pos) {
  if (!shown) return;
  const Vec2 m = TextSize(text);
  const Rect r{pos.x, pos.y, m.x, m.y};
  if (in.Over(r)) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (in.Tapped(r) && OnTapped) OnTapped();
  dl->AddText(Min(r), ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
}

void StatusIndicator::Draw(ImDrawList* dl, Rect at, ImFont* bold) {
  if (!shown) return;
  const Vec2 p = TextSize(prefix_, bold), s = TextSize(status_, bold), u = TextSize(suffix_, bold);
  const Layout l = Place(Vec2{at.w, at.h}, p, s, u);
  const Vec2 o{at.x, at.y};
  ImFont* font = bold ? bold : ImGui::GetFont();
  const float size = bold ? bold->FontSize : ImGui::GetFontSize();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  dl->AddText(font, size, Min(l.prefix.At(o)), text, prefix_.c_str());
  const Rect dot = l.dot.At(o);
  dl->AddCircleFilled(ImVec2(dot.x + kDot / 2, dot.y + kDot / 2), kDot / 2, Col(color_), 24);
  dl->AddText(font, size, Min(l.status.At(o)), text, status_.c_str());
  dl->AddText(font, size, Min(l.suffix.At(o)), text, suffix_.c_str());
}

void BlockingOverlay::Claim(InputFrame& in, Rect at) const {
  if (shown) in.Claim(at, layer);
}

void BlockingOverlay::Draw(InputFrame& in, Rect at, const std::function<void(Rect)>& content) const {
  if (!shown) return;
  // Claims block only lower layers, so the content is drawn on the overlay's own layer to escape
  // the overlay's claim; the former layer returns for whatever is drawn next.
  const int below = in.layer;
  in.layer = layer;
  content(PlaceContent(Vec2{at.w, at.h}).At(Vec2{at.x, at.y}));
  in.layer = below;
}

void TooltipIconButton::Draw(ImDrawList* dl, InputFrame& in, Rect at) {
  if (!shown) {
    hovered_ = false;
    timer_.Stop();
    return;
  }
  const bool over = in.Over(at);
  // Only the change from outside to inside starts the delay; starting it on each hovered frame
  // would keep moving the due time forward and the tooltip would never appear.
  if (over && !hovered_) {
    hovered_ = true;
    timer_.Start(tooltip_, *host_);
  } else if (!over && hovered_) {
    hovered_ = false;
    timer_.Stop();
  }
  timer_.Fire(host_->now(), hovered_);
  if (in.Tapped(at) && onTapped_) onTapped_();

  const Layout l = Place(Vec2{at.w, at.h}, TooltipTextSize(tooltip_));
  const Vec2 o{at.x, at.y};
  if (hovered_) {
    // The glow is a premultiplied colour: it adds its light to what lies beneath.
    dl->AddCallback(PremultipliedBlend, nullptr);
    // Over a ground of (36, 36, 36), red becomes 60 + 36 * (1 - 60/255), about 88; green and blue
    // reach about 158 and 248.
    dl->AddRectFilled(Min(l.glow.At(o)), Max(l.glow.At(o)), IM_COL32(60, 130, 220, 60), 6);
    // Brings back ImGui's own blend before the icon is painted.
    dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  }
  if (texture_) {
    dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture_)), Min(l.icon.At(o)),
                 Max(l.icon.At(o)));
  }
  if (timer_.showing) DrawTooltip(TooltipLayout{l.tooltipBg, l.tooltipText}, o, tooltip_);
}

void TableStatusCell::Draw(ImDrawList* dl, InputFrame& in, Rect at) {
  if (!shown) {
    // Forgetting the hover makes a cell shown again under the pointer count as newly entered, with
    // a full delay.
    inside_ = false;
    timer_.Stop();
    return;
  }
  const bool over = in.Over(at);
  if (over && !inside_) {
    inside_ = true;
    timer_.Start(tooltip_, *host_);
  } else if (!over && inside_) {
    inside_ = false;
    timer_.Stop();
  }
  // Shows once the delay has run out, unless the pointer left first (which stopped it).
  timer_.Fire(host_->now(), true);

  const bool empty = text_.empty();
  const Layout l = Place(Vec2{at.w, at.h}, TextSize(text_), TooltipTextSize(tooltip_), empty);
  const Vec2 o{at.x, at.y};
  const Rect dot = l.dot.At(o);
  dl->AddCircleFilled(ImVec2(dot.x + kDot / 2, dot.y + kDot / 2), kDot / 2, Col(color_), 20);
  if (!empty) {
    // An overlong text is clipped at the cell's edge.
    dl->PushClipRect(Min(at), Max(at), true);
    dl->AddText(Min(l.label.At(o)), ImGui::GetColorU32(ImGuiCol_Text), text_.c_str());
    dl->PopClipRect();
  }
  if (timer_.showing) DrawTooltip(TooltipLayout{l.tooltipBg, l.tooltipText}, o, tooltip_);
}

void ToggleSwitch::Draw(ImDrawList* dl, InputFrame& in, Rect at) {
  if (!shown) return;
  if (in.Over(at) && !Disabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // The tap comes before Place and CurrentColors so that a flipped switch is painted in its new
  // state in this same frame.
  if (in.Tapped(at)) Tap();
  const Layout l = Place(Vec2{at.w, at.h}, checked_);
  const Colors c = CurrentColors();
  const Vec2 o{at.x, at.y};
  dl->AddRectFilled(Min(l.track.At(o)), Max(l.track.At(o)), Col(c.track), 12);
  const Rect th = l.thumb.At(o);
  const ImVec2 centre(th.x + kThumb / 2, th.y + kThumb / 2);
  dl->AddCircleFilled(centre, kThumb / 2, Col(c.thumb), 32);
  dl->AddCircle(centre, kThumb / 2, IM_COL32(0, 0, 0, 20), 32, 1);
}

}  // namespace vantle::gui
